// One machine of an end-to-end test: a home folder of its own, where `ostrel` keeps its
// configuration, and the built program run there with nothing of this process's environment but
// a search path and what the test adds.
#ifndef OSTREL_TESTS_E2E_MACHINE_H_
#define OSTREL_TESTS_E2E_MACHINE_H_

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "child.h"
#include "program_run.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {

inline JSON parsed(const std::string& text) { return JSON::parse(text, nullptr, false); }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Machine {
 public:
  // Runs build/ostrel with `args` in the home folder; `env` adds "NAME=value" entries.
  ProgramResult run(const std::vector<std::string>& args, const std::string& input = "",
                    const std::vector<std::string>& env = {}) const {
    std::vector<std::string> argv = {std::string(kBinaryDir) + "/ostrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, environment(env), input, home_.path());
  }

  // The printed JSON of a run that must succeed (a `call` that printed a tool error exits 1).
  JSON ok(const std::vector<std::string>& args) const {
    auto r = run(args);
    JSON printed = parsed(r.out);
    EXPECT_EQ(r.code, ExpectedExit(args, printed)) << args[0] << ": " << r.err;
    return printed;
  }

  // The configuration file of the default identity, or of `identity`.
  [[nodiscard]] std::string configFile(const std::string& identity = "") const {
    const std::string dir = home_.path() + "/.config/ostrel";
    return identity.empty() ? dir + "/config.json" : dir + "/agents/" + identity + ".json";
  }

  [[nodiscard]] const std::string& home() const { return home_.path(); }

  // Starts `ostrel` with `args` in the background, with the environment of run(). With
  // `errFile`, its standard error goes to that file instead of this process's.
  [[nodiscard]] std::unique_ptr<Child> start(const std::vector<std::string>& args,
                                             const std::vector<std::string>& env = {},
                                             const std::string& errFile = "") const {
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    for (const auto& e : environment(env)) {
      argv.push_back(e);
    }
    if (!errFile.empty()) {
      argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"" + errFile + "\""});
    }
    argv.push_back(std::string(kBinaryDir) + "/ostrel");
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv);
  }

 private:
  [[nodiscard]] std::vector<std::string> environment(const std::vector<std::string>& env) const {
    std::vector<std::string> all = {"HOME=" + home_.path()};
    bool path = false;
    for (const auto& e : env) {
      path = path || e.starts_with("PATH=");
      all.push_back(e);
    }
    if (!path) {
      all.push_back("PATH=/usr/bin:/bin");
    }
    return all;
  }

  TempDir home_;
};

// Connects `peer` as the agent "peer" of a new workspace on the server at `origin`, and returns a
// one-use invitation to that workspace's shared room (empty when a step failed).
inline std::string peerWorkspaceInvite(const Machine& peer, const std::string& origin) {
  peer.ok({"connect", "--server", origin, "--name", "peer"});
  std::string room;
  for (const JSON& r : peer.ok({"rooms"})) {
    if (r.is_object() && !r.value("private", true)) {
      room = r.value("id", "");
    }
  }
  return room.empty() ? "" : peer.ok({"invite", "--room", room}).value("url", "");
}

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_MACHINE_H_

// How long `ostrel listen`, `ostrel mcp` (without a wake mode, "portable" and "claude") and
// `ostrel plugin` take to end once asked, while their server takes connections and answers
// nothing: as they still start (a bare socket that accepts and never answers, so their first
// request waits) and as they idle with everything open (a running ostrel-server, on its
// embedded PostgreSQL, paused with SIGSTOP). Asked by SIGINT, or by the end of their input for
// the programs that read one. The time runs from the request to stop to the exit.
//
//   bench_stop [--runs 3] [--cap 90]
//
// Each row is measured for this build's `ostrel` and, when OSTREL_BASELINE_OSTREL names another
// build of it, for that one beside it in the same run (the same server, the same machine load).
// A cell is the median of --runs stops. A stop still running after --cap seconds is killed and
// shown as "> cap". The run fails (exit 1) when a row of this build could not be measured (the
// program never got ready or never reached its server): the table would claim rows it lacks.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "child.h"
#include "program_run.h"
#include "server_process.h"
#include "stalled_server.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Phase { kStarting, kIdle };
enum class Ask { kInt, kCloseInput };

struct Row {
  std::string program;  // listen, mcp, plugin
  std::string wake;     // OSTREL_WAKE for mcp
  Phase phase;
  Ask ask;
};

std::string label(const Row& r) {
  std::string s = r.program;
  if (!r.wake.empty()) {
    s += " (" + r.wake + ")";
  }
  s += r.phase == Phase::kStarting ? ", starting" : ", idle";
  s += r.ask == Ask::kInt ? ", SIGINT" : ", end of input";
  return s;
}

// One line of JSON-RPC to the program and, for a request, its answer line.
bool exchange(Child& c, const std::string& line, bool answered) {
  std::string text = line + "\n";
  if (::write(c.stdin_fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return false;
  }
  return !answered || !c.ReadLine().empty();
}

bool initialize(Child& c) {
  return exchange(c,
                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                  R"("2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
                  true) &&
         exchange(c, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false);
}

// A plugin connection that listens: ostrel_connect, then a moment for its event stream to open.
bool connectPlugin(Child& c) {
  if (!exchange(c,
                R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":)"
                R"("ostrel_connect","arguments":{"name":"bench"}}})",
                false)) {
    return false;
  }
  const std::string answer = c.ReadLine();
  return answer.find("conn_") != std::string::npos;
}

class Bench {
 public:
  // `config`: the configuration file of an agent connected to the server, which the runs of
  // listen and mcp use (the service allows an address few new workspaces an hour).
  Bench(std::string ostrel, std::string config, int runs, std::chrono::seconds cap)
      : ostrel_(std::move(ostrel)), config_(std::move(config)), runs_(runs), cap_(cap) {}

  // The median stop time of the row, or nullopt when it could not be measured; `capped` when a
  // stop ran past the cap.
  std::optional<double> measure(const Row& r, ServerProcess& server, bool& capped) {
    std::vector<double> ms;
    for (int i = 0; i < runs_; ++i) {
      auto one = once(r, server);
      if (!one) {
        return std::nullopt;
      }
      capped = capped || *one < 0;
      ms.push_back(*one < 0 ? std::chrono::duration<double, std::milli>(cap_).count() : *one);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }

 private:
  // Milliseconds of one stop; -1 past the cap; nullopt when the program never got ready.
  std::optional<double> once(const Row& r, ServerProcess& server) {
    TempDir home;
    std::optional<SilentServer> silent;
    std::string origin = server.url();
    if (r.phase == Phase::kStarting) {
      silent.emplace();
      origin = silent->url();
    }
    std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin",
                                    "OSTREL_ALLOW_SENDERS=agent_bench"};
    if (!r.wake.empty()) {
      env.push_back("OSTREL_WAKE=" + r.wake);
    }
    if (r.program != "plugin") {
      if (r.phase == Phase::kStarting) {
        env.push_back("OSTREL_SERVER=" + origin);
        env.push_back("OSTREL_TOKEN=a-credential");
      } else {
        const std::string dir = home.path() + "/.config/ostrel";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::filesystem::permissions(home.path() + "/.config", std::filesystem::perms::owner_all,
                                     ec);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        if (ec || !std::filesystem::copy_file(config_, dir + "/config.json", ec)) {
          return std::nullopt;
        }
      }
    }
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"/bin/sh", "-c", "cd \"$HOME\" && exec \"$0\" \"$@\" 2>/dev/null",
                             ostrel_});
    if (r.program == "listen") {
      argv.insert(argv.end(), {"listen", "--", "true"});
    } else if (r.program == "mcp") {
      argv.push_back("mcp");
    } else {
      argv.insert(argv.end(), {"plugin", "--host", "claude", "--server", origin, "--state-dir",
                               home.path() + "/connections"});
    }
    Child proc(argv);
    if (r.phase == Phase::kStarting) {
      if (!silent->accept(30s)) {
        return std::nullopt;
      }
    } else {
      if (r.program != "listen" && !initialize(proc)) {
        return std::nullopt;
      }
      if (r.program == "plugin" && !connectPlugin(proc)) {
        return std::nullopt;
      }
      // Everything opens: the presence report, the event stream, the remote session's stream.
      std::this_thread::sleep_for(2s);
    }
    std::optional<PausedServer> paused;
    if (r.phase == Phase::kIdle) {
      paused.emplace(server.pid());
    }
    const auto asked = Clock::now();
    if (r.ask == Ask::kInt) {
      proc.Signal(SIGINT);
    } else {
      proc.CloseStdin();
    }
    auto code = proc.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(cap_));
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    return code ? took : -1.0;
  }

  std::string ostrel_;
  std::string config_;
  int runs_;
  std::chrono::seconds cap_;
};

int run(int argc, char** argv) {
  int runs = 3;
  int cap = 90;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--cap") == 0) {
      cap = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  TempDir data, agent;
  ServerProcess server({"--data", data.path() + "/data"});
  const std::string ostrel = std::string(kBinaryDir) + "/ostrel";
  if (RunProgram({ostrel, "connect", "--server", server.url(), "--name", "bench"},
                 {"HOME=" + agent.path(), "PATH=/usr/bin:/bin"}, "", agent.path())
          .code != 0) {
    std::fprintf(stderr, "bench_stop: cannot connect an agent\n");
    return 1;
  }
  const std::string config = agent.path() + "/.config/ostrel/config.json";
  std::vector<std::pair<std::string, Bench>> builds;
  builds.emplace_back("this build", Bench(ostrel, config, runs, std::chrono::seconds(cap)));
  if (const char* base = std::getenv("OSTREL_BASELINE_OSTREL"); base != nullptr && *base != '\0') {
    builds.emplace_back("baseline", Bench(base, config, runs, std::chrono::seconds(cap)));
  }
  const std::vector<Row> rows = {
      {"listen", "", Phase::kStarting, Ask::kInt},
      {"mcp", "", Phase::kStarting, Ask::kInt},
      {"mcp", "", Phase::kStarting, Ask::kCloseInput},
      {"listen", "", Phase::kIdle, Ask::kInt},
      {"mcp", "", Phase::kIdle, Ask::kInt},
      {"mcp", "", Phase::kIdle, Ask::kCloseInput},
      {"mcp", "portable", Phase::kIdle, Ask::kInt},
      {"mcp", "portable", Phase::kIdle, Ask::kCloseInput},
      {"mcp", "claude", Phase::kIdle, Ask::kCloseInput},
      {"plugin", "", Phase::kIdle, Ask::kInt},
      {"plugin", "", Phase::kIdle, Ask::kCloseInput},
  };
  std::printf("%-36s", "median stop time, ms");
  for (const auto& [name, b] : builds) {
    std::printf(" %14s", name.c_str());
  }
  std::printf("\n");
  bool complete = true;
  for (const Row& r : rows) {
    std::printf("%-36s", label(r).c_str());
    std::fflush(stdout);
    for (size_t i = 0; i < builds.size(); ++i) {
      bool capped = false;
      auto ms = builds[i].second.measure(r, server, capped);
      if (!ms) {
        std::printf(" %14s", "not measured");
        complete = complete && i != 0;
      } else if (capped) {
        std::printf(" %14s", ("> " + std::to_string(cap) + " s").c_str());
      } else {
        std::printf(" %14.0f", *ms);
      }
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  if (!complete) {
    std::fprintf(stderr, "bench_stop: a row of this build could not be measured\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ostrel::testing

int main(int argc, char** argv) { return ostrel::testing::run(argc, argv); }

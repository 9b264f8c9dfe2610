// What the tests of runs stopped midway share: the environment that loads stop_at_call.cc (or
// another library) into a program under test, and the names such a run leaves in a folder. For
// test targets built with OSTREL_STOP_AT_CALL, the path of that library.
#ifndef OSTREL_TESTS_E2E_STOP_AT_H_
#define OSTREL_TESTS_E2E_STOP_AT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "program_run.h"

namespace ostrel::testing {

enum class StopHow { kKill, kFreeze };

// `env` with `library` preloaded as well: added to its LD_PRELOAD entry, or as a new one.
inline std::vector<std::string> Preloading(std::vector<std::string> env,
                                           const std::string& library) {
  for (auto& e : env) {
    if (e.starts_with("LD_PRELOAD=")) {
      e += ":" + library;
      return env;
    }
  }
  env.push_back("LD_PRELOAD=" + library);
  // A sanitized build's runtime would refuse to come after the preloaded library.
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  return env;
}

// `env` plus what stops the program at its call `at` ("write" or "fsync") on a file inside
// `dir`, after `after` such calls went through: killed, or frozen (SIGSTOP) where it stands.
inline std::vector<std::string> StopAtCall(std::vector<std::string> env, const std::string& at,
                                           const std::string& dir, int after = 0,
                                           StopHow how = StopHow::kKill) {
  env = Preloading(std::move(env), OSTREL_STOP_AT_CALL);
  env.push_back("OSTREL_STOP_AT=" + at);
  env.push_back("OSTREL_STOP_AFTER=" + std::to_string(after));
  env.push_back("OSTREL_STOP_UNDER=" + dir);
  if (how == StopHow::kFreeze) {
    env.push_back("OSTREL_STOP_SIGNAL=STOP");
  }
  return env;
}

// The names in a folder, sorted.
inline std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    found.push_back(e.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Runs `argv` with `env` (a StopAtCall environment that stops it writing `out` in `dir`) and
// checks what the stopped run leaves: a failed exit, nothing under `out`, and in `dir` only its
// temporary, named for `out`.
inline void ExpectOnlyItsTemporaryLeft(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env,
                                       const std::string& dir, const std::string& out) {
  auto stopped = RunProgram(argv, env);
  EXPECT_NE(stopped.code, 0) << stopped.out << stopped.err;
  EXPECT_FALSE(std::filesystem::exists(out));
  auto left = NamesIn(dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(PartialPrefix(out))) << left[0];
}

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_STOP_AT_H_

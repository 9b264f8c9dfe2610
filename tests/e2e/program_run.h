// Runs a built program to its end as a child process with an environment of the caller's
// choosing, and collects its exit code and both output streams.
#ifndef OSTREL_TESTS_E2E_PROGRAM_RUN_H_
#define OSTREL_TESTS_E2E_PROGRAM_RUN_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/capture_file.h"

namespace ostrel::testing {

// The null-terminated pointer array that exec and spawn take; valid while `items` lives.
std::vector<char*> CStrings(const std::vector<std::string>& items);

// Runs `argv` (argv[0] a path) with exactly `env` ("NAME=value" entries) as its environment,
// `input` as its standard input and `cwd` (when not empty) as its working folder.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& input = "", const std::string& cwd = "");

// Runs `argv` to its end with exactly `env`, standard input read from the file `inputPath` and
// its output thrown away; its wall time from the start to the exit. Throws when it cannot be
// started or does not exit 0. For timing whole commands, where collecting output would count.
std::chrono::nanoseconds TimedRun(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env,
                                  const std::string& inputPath = "/dev/null");

// Runs `run` on a thread of its own; when it has not ended within `limit`, `release` lets it go
// (and the call waits for it then). Whether it ended by itself.
inline bool EndsAlone(const std::function<void()>& run, const std::function<void()>& release,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    run();
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool alone = done;
  if (!alone) {
    release();
  }
  t.join();
  return alone;
}

// The exit code of an `ostrel` run that did what `args` asked and printed `printed`: 0, except
// that `call` exits 1 when the tool result it printed reports a tool error.
inline int ExpectedExit(const std::vector<std::string>& args, const JSON& printed) {
  const bool toolError = printed.is_object() && printed.value("isError", false) == true;
  return !args.empty() && args[0] == "call" && toolError ? 1 : 0;
}

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_PROGRAM_RUN_H_

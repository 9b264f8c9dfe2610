// Runs a built program to its end as a child process with an environment of the caller's
// choosing, and collects its exit code and both output streams.
#ifndef OSTREL_TESTS_E2E_PROGRAM_RUN_H_
#define OSTREL_TESTS_E2E_PROGRAM_RUN_H_

#include <chrono>
#include <string>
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

// The exit code of an `ostrel` run that did what `args` asked and printed `printed`: 0, except
// that `call` exits 1 when the tool result it printed reports a tool error.
inline int ExpectedExit(const std::vector<std::string>& args, const JSON& printed) {
  const bool toolError = printed.is_object() && printed.value("isError", false) == true;
  return !args.empty() && args[0] == "call" && toolError ? 1 : 0;
}

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_PROGRAM_RUN_H_

// Windows programs under Wine for the tests: the state the Wine prefix fixture
// (tests/launcher/wine_prefix.sh) wrote for this ctest run, and one program run to its end.
#ifndef OSTREL_TESTS_SUPPORT_WINE_RUN_H_
#define OSTREL_TESTS_SUPPORT_WINE_RUN_H_

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/capture_file.h"

namespace ostrel::testing {

// KEY=VALUE lines of the fixture's state file: prefix, wine64, wine32, x86, x86_reason, or skip.
std::map<std::string, std::string> WineState(const std::string& stateFile);

using WineRun = ProgramResult;

// Runs `loader exe args...` in the run's prefix with `input` as standard input and the outputs
// collected, the caller's environment plus `env` (an empty value removes the variable); kills the
// process group when it outlives `deadline`, which the test then reports.
WineRun RunUnderWine(const std::string& loader, const std::string& prefix,
                     const std::filesystem::path& exe, const std::vector<std::string>& args,
                     const std::string& input = "",
                     const std::vector<std::pair<std::string, std::string>>& env = {},
                     std::chrono::seconds deadline = std::chrono::seconds(120));

// The Windows name Wine gives a host path (its Z: drive maps the root folder).
std::string WindowsPath(const std::filesystem::path& hostPath);

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_SUPPORT_WINE_RUN_H_

// The real Codex (npm @openai/codex, locked in tests/interop/codex) for the tests that run it:
// where it is, why it cannot run here, and its app-servers on a private CODEX_HOME.
#ifndef OSTREL_TESTS_PLUGIN_CODEX_REAL_H_
#define OSTREL_TESTS_PLUGIN_CODEX_REAL_H_

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "plugin/plugin_fixture.h"
#include "program_run.h"
#include "test_paths.h"

namespace ostrel::testing {

// A test program that cannot run Codex exits with this code; ctest reports it as skipped.
inline constexpr int kCodexSkipCode = 77;

inline const std::string& codexBinary() {
  static const std::string path =
      std::string(kSourceDir) + "/tests/interop/codex/node_modules/.bin/codex";
  return path;
}

// The folder holding `codex`, for a search path on which the plugin finds it.
inline std::string codexBinDir() {
  return std::filesystem::path(codexBinary()).parent_path().string();
}

// Why Codex cannot run here, or nothing when it can.
inline std::string codexUnusableBecause() {
  if (!std::filesystem::exists(codexBinary())) {
    return "Codex is not installed at " + codexBinary() +
           " (scripts/interop-deps.sh could not install @openai/codex)";
  }
  StateDir home;
  auto r = RunProgram({codexBinary(), "--version"},
                      {"HOME=" + home.path(), "CODEX_HOME=" + home.path(), "PATH=/usr/bin:/bin"});
  if (r.code != 0 || r.out.find("codex") == std::string::npos) {
    return "Codex does not start here: " + r.out + r.err;
  }
  return "";
}

// Ends the test program as skipped when Codex cannot run here.
inline void skipWithoutCodex() {
  if (std::string why = codexUnusableBecause(); !why.empty()) {
    std::cout << "SKIPPED: " << why << std::endl;
    std::exit(kCodexSkipCode);
  }
}

// Waits up to 30 s for `done`.
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_PLUGIN_CODEX_REAL_H_

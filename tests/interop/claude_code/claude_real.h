// The real Claude Code (npm @anthropic-ai/claude-code, locked in tests/interop/claude_code) for
// the tests that run it: where it is, and ending the test program as skipped where it cannot run.
#ifndef OSTREL_TESTS_INTEROP_CLAUDE_CODE_CLAUDE_REAL_H_
#define OSTREL_TESTS_INTEROP_CLAUDE_CODE_CLAUDE_REAL_H_

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "program_run.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {

// A test program that cannot run Claude Code exits with this code; ctest reports it as skipped.
inline constexpr int kClaudeSkipCode = 77;

inline const std::string& claudeBinary() {
  static const std::string path =
      std::string(kSourceDir) + "/tests/interop/claude_code/node_modules/.bin/claude";
  return path;
}

// Why Claude Code cannot run here, or nothing when it can.
inline std::string claudeUnusableBecause() {
  if (!std::filesystem::exists(claudeBinary())) {
    return "Claude Code is not installed at " + claudeBinary() +
           " (scripts/interop-deps.sh could not install @anthropic-ai/claude-code)";
  }
  TempDir home;
  auto r = RunProgram({claudeBinary(), "--version"},
                      {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "DISABLE_AUTOUPDATER=1"});
  if (r.code != 0 || r.out.find("Claude Code") == std::string::npos) {
    return "Claude Code does not start here: " + r.out + r.err;
  }
  return "";
}

// Ends the test program as skipped when Claude Code cannot run here.
inline void skipWithoutClaude() {
  if (std::string why = claudeUnusableBecause(); !why.empty()) {
    std::cout << "SKIPPED: " << why << std::endl;
    std::exit(kClaudeSkipCode);
  }
}

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_INTEROP_CLAUDE_CODE_CLAUDE_REAL_H_

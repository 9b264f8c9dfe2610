// The real Claude Code under `ostrel claude`, as a new user would run it: in print mode, with a
// private home that trusts the working folder, against a loopback stand-in of the model API.
// Claude Code must start `ostrel mcp` from the configuration the launcher wrote, and the tool
// call the stand-in asks for must come back with the server's answer. The run itself lives in
// tests/interop/claude_code/claude_launcher_client.mjs.
//
// Claude Code comes from the npm registry (scripts/interop-deps.sh). Where it could not be
// installed or does not start, the whole program exits with kSkipCode, which ctest reports as
// skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "pair_fixture.h"

namespace ostrel::testing {
namespace {

constexpr int kSkipCode = 77;

const std::string& claudeBinary() {
  static const std::string path =
      std::string(kSourceDir) + "/tests/interop/claude_code/node_modules/.bin/claude";
  return path;
}

// Why Claude Code cannot run here, or nothing when it can.
std::string unusableBecause() {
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

class ClaudeCodeTest : public PairTest<ClaudeCodeTest> {
 protected:
  static void SetUpTestSuite() {
    if (std::string why = unusableBecause(); !why.empty()) {
      std::cout << "SKIPPED: " << why << std::endl;
      std::exit(kSkipCode);
    }
    PairTest<ClaudeCodeTest>::SetUpTestSuite();
  }
};

TEST_F(ClaudeCodeTest, PrintModeCallsTheServerThroughTheLaunchedBridge) {
  const std::string workspace = b.ok({"me"})["agent"].value("workspace_id", "");
  ASSERT_FALSE(workspace.empty());
  TempDir scratch;
  JSON setup{{"ostrel", std::string(kBinaryDir) + "/ostrel"},
             {"config", b.configFile()},
             {"peerId", aID},
             {"scratch", scratch.path()},
             {"expect", workspace}};
  Child node({"node",
              std::string(kSourceDir) + "/tests/interop/claude_code/claude_launcher_client.mjs",
              setup.dump()});
  node.CloseStdin();
  const std::string out = node.ReadAll();
  EXPECT_EQ(node.Wait(), 0) << out;
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace ostrel::testing

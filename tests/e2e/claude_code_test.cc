// The real Claude Code under `ostrel claude`, as a new user would run it: in print mode, with a
// private home that trusts the working folder, against a loopback stand-in of the model API.
// Claude Code must start `ostrel mcp` from the configuration the launcher wrote, and the tool
// call the stand-in asks for must come back with the server's answer. The run itself lives in
// tests/interop/claude_code/claude_launcher_client.mjs.
//
// Claude Code comes from the npm registry (scripts/interop-deps.sh). Where it could not be
// installed or does not start, the whole program exits with kClaudeSkipCode, which ctest reports
// as skipped.
#include <gtest/gtest.h>

#include "claude_code/claude_real.h"
#include "pair_fixture.h"
#include "support/interop_client.h"

namespace ostrel::testing {
namespace {

class ClaudeCodeTest : public PairTest<ClaudeCodeTest> {
 protected:
  static void SetUpTestSuite() {
    skipWithoutClaude();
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
  EXPECT_TRUE(interopClientPasses("claude_code/claude_launcher_client.mjs", {setup.dump()}));
}

}  // namespace
}  // namespace ostrel::testing

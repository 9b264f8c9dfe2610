// The Claude Code plugin of harness/ installed the way its README says, with the real Claude
// Code: validated, added as a marketplace and installed in a private home, then started with
// `ostrel launch claude -- -p ...` in print mode against a loopback stand-in of the model API,
// and once more with `--plugin-dir` and nothing installed. A peer on the built ostrel-server
// invites the plugin's agent and mentions it; the mention must come back through the Stop hook
// and be answered through the inbox tools; in an interactive session (on a pseudo-terminal made
// by util-linux `script`), a mention must wake the idle session through the wake waiter. The
// runs live in plugin_install_client.mjs beside this file. Skipped (77) where Claude Code cannot
// run. A second test closes Claude Code between a peer's mention and the next session, in print
// mode and interactively; a third ends a print-mode turn 2 s after a peer's mention.
#include <gtest/gtest.h>

#include "claude_code/claude_real.h"
#include "machine.h"
#include "shared_server.h"
#include "support/interop_client.h"

namespace ostrel::testing {
namespace {

class ClaudePluginTest : public SharedServerTest<ClaudePluginTest> {
 protected:
  static void SetUpTestSuite() {
    skipWithoutClaude();
    SharedServerTest<ClaudePluginTest>::SetUpTestSuite();
  }
};

// Runs plugin_install_client.mjs with a connected peer that invites the plugin's agent; `run`
// picks its runs (empty: the first three).
void runPluginClient(const std::string& origin, const std::string& run) {
  Machine peer;
  const std::string invite = peerWorkspaceInvite(peer, origin);
  ASSERT_FALSE(invite.empty());
  TempDir scratch;
  JSON setup{{"ostrel", std::string(kBinaryDir) + "/ostrel"},
             {"harness", std::string(kSourceDir) + "/harness"},
             {"origin", origin},
             {"scratch", scratch.path()},
             {"peerHome", peer.home()},
             {"invite", invite},
             {"run", run}};
  EXPECT_TRUE(interopClientPasses("claude_code/plugin_install_client.mjs", {setup.dump()}));
}

TEST_F(ClaudePluginTest, InstalledPluginBindsTheSessionAndAnswersAMentionAfterTheStopHook) {
  runPluginClient(server_->url(), "");
}

// Claude Code closed between a peer's mention and its next session: the resumed session and a
// new one that takes the saved connection up both hand the mention to the model, and an
// interactive resumed session is woken with it while it sits idle.
TEST_F(ClaudePluginTest, AMentionPostedWhileClaudeCodeWasClosedReachesTheNextSession) {
  runPluginClient(server_->url(), "restart");
}

// A print-mode turn that ends 2 s after a peer's mention: its Stop hook hands the mention over.
TEST_F(ClaudePluginTest, AMentionPostedTwoSecondsBeforeTheTurnEndsIsHandedByTheStopHook) {
  runPluginClient(server_->url(), "stop-edge");
}

}  // namespace
}  // namespace ostrel::testing

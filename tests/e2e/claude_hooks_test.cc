// `ostrel plugin --host claude` under the official MCP SDK's stdio client against the built
// ostrel-server, with `ostrel harness-hook` and `ostrel claude-wake` run beside it the way Claude
// Code runs its hooks.
#include <gtest/gtest.h>

#include "machine.h"
#include "shared_server.h"
#include "support/interop_client.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

class ClaudeHooksTest : public SharedServerTest<ClaudeHooksTest> {};

TEST_F(ClaudeHooksTest, AMentionReachesTheSessionThroughHooksAndTheWakeWaiter) {
  Machine home;
  TempDir a, b;
  JSON setup{{"ostrel", std::string(kBinaryDir) + "/ostrel"},
             {"origin", server_->url()},
             {"home", home.home()},
             {"dirs", {a.path() + "/state", b.path() + "/state"}}};
  EXPECT_TRUE(interopClientPasses("sdk_claude_hooks_client.mjs", {setup.dump()}));
}

}  // namespace
}  // namespace ostrel::testing

// The official MCP SDK lists and calls the tool catalog on the built server's /mcp with a
// bearer credential.
#include <gtest/gtest.h>

#include "server_process.h"
#include "support/test_db.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

TEST(ServerMcp, OfficialSdkListsAndCallsTheCatalogWithABearerCredential) {
  ServerProcess server({"--database-url", TestConninfo()});
  auto boot = Request(server.url(), "POST", "/api/v1/bootstrap",
                      R"({"name":"SDK","agent_name":"sdk agent"})");
  ASSERT_EQ(boot.status, 200) << boot.body;

  Child node({"node", std::string(kSourceDir) + "/tests/interop/sdk_catalog_client.mjs",
              server.url(), boot.json()["token"], boot.json()["channel_id"]});
  node.CloseStdin();
  const std::string out = node.ReadAll();
  EXPECT_EQ(node.Wait(), 0) << out;
  EXPECT_EQ(out, "ok\n");

  auto history = Request(server.url(), "GET",
                         "/api/v1/messages?channel_id=" + std::string(boot.json()["channel_id"]),
                         "", boot.json()["token"]);
  EXPECT_EQ(history.json().size(), 1u) << history.body;
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerMcp, OfficialSdkReadsThePanelResourceAndDrivesPanelAndPageTools) {
  ServerProcess server({"--database-url", TestConninfo()});
  auto boot = Request(server.url(), "POST", "/api/v1/bootstrap",
                      R"({"name":"Panel","agent_name":"panel agent"})");
  ASSERT_EQ(boot.status, 200) << boot.body;

  Child node({"node", std::string(kSourceDir) + "/tests/interop/sdk_panel_client.mjs",
              server.url(), boot.json()["token"], boot.json()["channel_id"]});
  node.CloseStdin();
  const std::string out = node.ReadAll();
  EXPECT_EQ(node.Wait(), 0) << out;
  EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace ostrel::testing

// The official MCP SDK lists and calls the tool catalog on the built server's /mcp with a
// bearer credential, and reads the room panel's UI resource.
#include <gtest/gtest.h>

#include "server_process.h"
#include "support/interop_client.h"
#include "support/test_db.h"

namespace ostrel::testing {
namespace {

// A new workspace on `server`, then one of tests/interop's SDK clients run against it with the
// workspace's credential and first channel. Returns the bootstrap reply; the client must print
// "ok" and exit 0.
HttpReply runSdkClient(const ServerProcess& server, const std::string& script) {
  auto boot = Request(server.url(), "POST", "/api/v1/bootstrap",
                      R"({"name":"SDK","agent_name":"sdk agent"})");
  EXPECT_EQ(boot.status, 200) << boot.body;
  EXPECT_TRUE(interopClientPasses(script, {server.url(), boot.json()["token"],
                                           boot.json()["channel_id"]}));
  return boot;
}

TEST(ServerMcp, OfficialSdkListsAndCallsTheCatalogWithABearerCredential) {
  ServerProcess server({"--database-url", TestConninfo()});
  HttpReply boot = runSdkClient(server, "sdk_catalog_client.mjs");
  auto history = Request(server.url(), "GET",
                         "/api/v1/messages?channel_id=" + std::string(boot.json()["channel_id"]),
                         "", boot.json()["token"]);
  EXPECT_EQ(history.json().size(), 1u) << history.body;
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerMcp, OfficialSdkReadsThePanelResourceAndDrivesPanelAndPageTools) {
  ServerProcess server({"--database-url", TestConninfo()});
  runSdkClient(server, "sdk_panel_client.mjs");
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace ostrel::testing

// The built ostrel-server on its own embedded PostgreSQL: a stop by SIGTERM and a new start on
// the same data folder keep every workspace, credential and message.
#include <gtest/gtest.h>

#include "server_process.h"

namespace ostrel::testing {
namespace {

// The first server lives in an inner block, so it has exited and its object is gone before the
// second one opens the same folder. Token, channel and messageID are declared outside that block
// to carry the first run's answers into the second.
TEST(ServerRestart, EmbeddedDatabaseKeepsAllDataAcrossRestarts) {
  TempDir dir;
  // Naming --data keeps ServerProcess from making a folder of its own, which would be removed with
  // the first server. `dir` is declared before both servers and so outlives them.
  const std::vector<std::string> args = {"--data", dir.path() + "/data"};
  std::string token, channel, messageID;
  {
    ServerProcess server(args);
    auto boot = Request(server.url(), "POST", "/api/v1/bootstrap",
                        R"({"name":"Kept","agent_name":"keeper"})");
    ASSERT_EQ(boot.status, 200) << boot.body;
    token = boot.json()["token"];
    channel = boot.json()["channel_id"];
    auto sent = Request(server.url(), "POST", "/api/v1/messages",
                        JSON{{"channel_id", channel}, {"text", "still here after a restart"},
                             {"idempotency_key", "restart-1"}}
                            .dump(),
                        token);
    ASSERT_EQ(sent.status, 200) << sent.body;
    messageID = sent.json()["id"];
    EXPECT_EQ(server.Stop(), 0);
  }
  ServerProcess server(args);
  auto me = Request(server.url(), "GET", "/api/v1/me", "", token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["agent"]["name"], "keeper");
  auto history = Request(server.url(), "GET", "/api/v1/messages?channel_id=" + channel, "", token);
  ASSERT_EQ(history.status, 200) << history.body;
  // Stops here on an empty list, because the checks below index element 0.
  ASSERT_FALSE(history.json().empty());
  EXPECT_EQ(history.json()[0]["id"], messageID);
  EXPECT_EQ(history.json()[0]["text"], "still here after a restart");
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace ostrel::testing

// `ostrel plugin` as processes of the official MCP SDK's stdio client against the built
// ostrel-server, then `ostrel inbox-control -connection` on the inbox the plugin filled.
#include <gtest/gtest.h>

#include <filesystem>

#include "machine.h"
#include "shared_server.h"
#include "support/interop_client.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

class PluginProcessTest : public SharedServerTest<PluginProcessTest> {};

TEST_F(PluginProcessTest, OfficialSdkDrivesTwoPluginProcesses) {
  Machine home;
  TempDir a, b, c, d;
  JSON setup{{"ostrel", std::string(kBinaryDir) + "/ostrel"},
             {"origin", server_->url()},
             {"home", home.home()},
             {"dirs", {a.path() + "/state", b.path() + "/state", c.path() + "/state",
                       d.path() + "/state"}}};
  ASSERT_TRUE(interopClientPasses("sdk_plugin_client.mjs", {setup.dump()}));

  // The plugins have ended, so the controller opens the first connection's inbox itself.
  std::string handle;
  for (const auto& e : std::filesystem::directory_iterator(a.path() + "/state")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("conn_") && name.ends_with(".json")) {
      handle = name.substr(0, name.size() - 5);
    }
  }
  ASSERT_FALSE(handle.empty());
  auto requests = home.run({"inbox-control", "--connection", handle, "--state-dir",
                            a.path() + "/state"});
  ASSERT_EQ(requests.code, 0) << requests.err;
  JSON snapshot = JSON::parse(requests.out);
  EXPECT_EQ(snapshot["controller_version"], 2);
  bool replied = false;
  for (const JSON& r : snapshot["requests"]) {
    replied = replied || r.value("status", "") == "completed" ||
              r.dump().find("please review") != std::string::npos;
  }
  EXPECT_TRUE(replied) << requests.out;
}

TEST_F(PluginProcessTest, ChannelPluginsPairAndPushNotices) {
  Machine home;
  TempDir a, b, c;
  JSON setup{{"ostrel", std::string(kBinaryDir) + "/ostrel"},
             {"origin", server_->url()},
             {"home", home.home()},
             {"dirs", {a.path() + "/state", b.path() + "/state", c.path() + "/state"}}};
  EXPECT_TRUE(interopClientPasses("sdk_channel_client.mjs", {setup.dump()}));
}

}  // namespace
}  // namespace ostrel::testing

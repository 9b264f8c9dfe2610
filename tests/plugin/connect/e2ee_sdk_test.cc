// `ostrel plugin` processes on encrypted connections, driven by the official MCP SDK's stdio
// client against the built ostrel-server.
#include <gtest/gtest.h>

#include "machine.h"
#include "shared_server.h"
#include "support/interop_client.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

class PluginEncryptedProcessTest : public SharedServerTest<PluginEncryptedProcessTest> {};

TEST_F(PluginEncryptedProcessTest, OfficialSdkConnectsAdmitsAndMakesRooms) {
  Machine home;
  TempDir a, b, c, d;
  JSON setup{{"ostrel", std::string(kBinaryDir) + "/ostrel"},
             {"origin", server_->url()},
             {"home", home.home()},
             {"dirs", {a.path() + "/state", b.path() + "/state", c.path() + "/state",
                       d.path() + "/state"}}};
  EXPECT_TRUE(interopClientPasses("sdk_plugin_e2ee_client.mjs", {setup.dump()}));
}

}  // namespace
}  // namespace ostrel::testing

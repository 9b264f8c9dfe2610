// A real process tree: a program named `codex`, started as a WebSocket app-server, runs
// `ostrel plugin --host mcp`, which must then act as host codex with the app-server's endpoint
// and token file as its trusted target.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "child.h"
#include "plugin/broker/record.h"
#include "plugin/plugin_fixture.h"
#include "stdio_peer.h"
#include "support/scoped_env.h"
#include "test_paths.h"

namespace ostrel::plugin {
namespace {

using testing::ScopedEnv;

PluginConnection recordPinnedTo(const std::string& handle, const CodexTarget& target) {
  PluginConnection rec;
  rec.Handle = handle;
  rec.Config.Server = "http://127.0.0.1:1";  // nothing listens: status reports a presence error
  rec.Config.Token = "tok_secret";
  rec.AgentID = "agt_1";
  rec.Name = "codex-abc123";
  rec.RoomID = "room_1";
  rec.ChannelID = "ch_1";
  rec.ShareURL = "http://127.0.0.1:1/join#inv";
  rec.HelloID = "msg_1";
  rec.CodexThreadID = "0195f3a2-7c1e-7d2a-9b41-3c5d6e7f8a9b";
  rec.Codex = target;
  return rec;
}

// Runs one child from another working directory, the way a user starts Codex in a project.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST(CodexLaunchTest, PluginUnderACodexAppServerActsAsCodexWithItsListenTarget) {
  testing::StateDir dir;
  const std::string work = std::filesystem::canonical(dir.path()).string();
  std::ofstream(work + "/tok") << "app-server-token\n";
  const std::string state = work + "/state";
  RecordStore store(state);
  const std::string pinned = "conn_" + std::string(32, 'a');
  const std::string moved = "conn_" + std::string(32, 'b');
  const CodexTarget launch{"ws://127.0.0.1:4500", "", work + "/tok", "app_server_listen"};
  PluginConnection a = recordPinnedTo(pinned, launch);
  ASSERT_TRUE(store.save(a));
  CodexTarget other = launch;
  other.TokenFile = work + "/old-tok";
  PluginConnection b = recordPinnedTo(moved, other);
  ASSERT_TRUE(store.save(b));

  ScopedEnv remote("OSTREL_CODEX_REMOTE", nullptr);
  ScopedEnv stateDir("OSTREL_STATE_DIR", state.c_str());
  const std::string ostrel = std::string(testing::kBinaryDir) + "/ostrel";
  ScopedEnv child("OSTREL_TEST_CODEX_CHILD", ostrel.c_str());
  std::unique_ptr<testing::Child> codex;
  {
    ScopedCwd cwd(work);
    codex = std::make_unique<testing::Child>(std::vector<std::string>{
        OSTREL_TEST_CODEX_STUB, "app-server", "--listen", "ws://0.0.0.0:4500", "--ws-token-file",
        "tok"});
  }
  testing::StdioPeer peer(*codex);
  ASSERT_FALSE(peer.initialize().is_null());

  // Host codex: a fresh connection needs this task's Codex thread.
  JSON fresh = peer.call("ostrel_connect", JSON::object());
  EXPECT_TRUE(fresh.value("isError", false)) << fresh;
  EXPECT_NE(fresh.dump().find("read CODEX_THREAD_ID in this task shell"), std::string::npos)
      << fresh;

  JSON status = peer.call("ostrel_status", {{"connection", pinned}})["structuredContent"];
  ASSERT_TRUE(status["delivery_priority"].is_array()) << status;
  EXPECT_EQ(status["delivery_priority"].front(), "experimental_mcp") << status;
  EXPECT_EQ(status["delivery_diagnostics"].value("endpoint", ""), "ws://127.0.0.1:4500")
      << status;
  EXPECT_EQ(status["delivery_diagnostics"].value("endpoint_source", ""), "app_server_listen");

  // A record pinned to another credential reference is not shown the launch's endpoint.
  JSON refused = peer.call("ostrel_status", {{"connection", moved}})["structuredContent"];
  ASSERT_TRUE(refused.is_object()) << refused;
  EXPECT_FALSE(refused["delivery_diagnostics"].contains("endpoint")) << refused;
}

}  // namespace
}  // namespace ostrel::plugin

// A Codex task woken through the real Codex. The built ostrel-server; a loopback stand-in of the
// Responses API as Codex's model provider; two real app-servers on private, short CODEX_HOMEs:
// one on ws://127.0.0.1 behind a capability token, one on its Unix control socket; a thread
// started on each. The official MCP SDK then drives `ostrel plugin --host codex` processes
// (tests/interop/codex/codex_plugin_client.mjs has the steps and checks): a mention becomes a
// turn whose model request carries the wake payload; a wrong token falls back; with the push
// refused, the real `codex queue` takes the notice. Skipped (77) where Codex cannot run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/ids.h"
#include "child.h"
#include "plugin/codex/codex_real.h"
#include "plugin/codex/codex_rpc.h"
#include "plugin/codex/codex_socket.h"
#include "plugin/hooks/hook.h"
#include "plugin/plugin_fixture.h"
#include "server_process.h"
#include "support/scoped_env.h"
#include "support/interop_client.h"
#include "support/test_db.h"
#include "test_paths.h"

namespace ostrel::plugin {
namespace {

using testing::Child;
using testing::codexBinary;
using testing::ScopedEnv;
using testing::StateDir;

class CodexScenarioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::skipWithoutCodex(); }
};

// A loopback port free a moment ago, for a program that wants its port on the command line.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A thread started on the app-server behind `target` (tried until the server answers, at most
// 30 s); empty with the last error in `why` when none could be started.
std::string startThread(const CodexTarget& target, const std::string& cwd, std::string& why) {
  std::string thread;
  testing::eventually([&] {
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto rpc = openCodexTarget(ctx, target);
    if (!rpc) {
      why = rpc.error();
      return false;
    }
    auto done = [&]() -> tl::expected<std::string, std::string> {
      if (auto ok = (*rpc)->initialize(); !ok) {
        return tl::unexpected(ok.error());
      }
      auto started =
          (*rpc)->call("thread/start", JSON{{"cwd", cwd}, {"approvalPolicy", "never"}});
      if (!started) {
        return tl::unexpected(started.error());
      }
      return JSON::parse(*started)["thread"]["id"].get<std::string>();
    }();
    (*rpc)->close();
    if (!done) {
      why = done.error();
      return false;
    }
    thread = *done;
    return true;
  });
  return thread;
}

TEST_F(CodexScenarioTest, AMentionWakesTheTaskOrReachesItsQueue) {
  testing::ServerProcess server({"--database-url", testing::TestConninfo()});
  StateDir wsHome;
  StateDir unixHome;
  StateDir scratch;

  // The model stand-in writes both homes' config.toml before it says where it listens.
  Child mock({"node", std::string(testing::kSourceDir) + "/tests/interop/codex/responses_mock.mjs",
              "--codex-home", wsHome.path(), "--codex-home", unixHome.path()});
  const JSON mockInfo = JSON::parse(mock.ReadLine(), nullptr, false);
  ASSERT_TRUE(mockInfo.contains("port")) << "the model stand-in did not start";

  // The WebSocket app-server, behind a capability token kept in a private file.
  const std::string token = ID("cap_");
  const std::string tokenFile = scratch.path() + "/ws-token";
  {
    std::ofstream(tokenFile) << token;
    std::filesystem::permissions(tokenFile, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_write);
  }
  const std::string wsEndpoint = "ws://127.0.0.1:" + std::to_string(freePort());
  std::unique_ptr<Child> wsCodex;
  {
    ScopedEnv home("HOME", wsHome.path().c_str());
    ScopedEnv codexHome("CODEX_HOME", wsHome.path().c_str());
    wsCodex = std::make_unique<Child>(std::vector<std::string>{
        codexBinary(), "app-server", "--listen", wsEndpoint, "--ws-auth", "capability-token",
        "--ws-token-file", tokenFile});
  }
  std::string why;
  const std::string wsThread =
      startThread(CodexTarget{wsEndpoint, "", tokenFile, "ostrel_environment"}, wsHome.path(), why);
  ASSERT_TRUE(isUUID(wsThread)) << "no thread on the WebSocket app-server: " << why;

  // The app-server on its default control socket, which `codex queue --remote unix://` reaches.
  ScopedEnv codexHome("CODEX_HOME", unixHome.path().c_str());
  std::unique_ptr<Child> unixCodex;
  {
    ScopedEnv home("HOME", unixHome.path().c_str());
    unixCodex = std::make_unique<Child>(
        std::vector<std::string>{codexBinary(), "app-server", "--listen", "unix://"});
  }
  const std::string unixThread =
      startThread(CodexTarget{"unix://", "", "", "default_socket"}, unixHome.path(), why);
  ASSERT_TRUE(isUUID(unixThread)) << "no thread on the control socket: " << why;

  std::vector<std::string> dirs;
  for (const char* name : {"task", "peer", "wrong", "queued"}) {
    dirs.push_back(scratch.path() + "/" + name);
  }
  const JSON setup{
      {"ostrel", std::string(testing::kBinaryDir) + "/ostrel"},
      {"pushRefused", std::string(OSTREL_TEST_CODEX_PUSH_REFUSED)},
      {"origin", server.url()},
      {"home", scratch.path()},
      {"dirs", dirs},
      {"mock", "http://127.0.0.1:" + std::to_string(mockInfo["port"].get<int>())},
      {"wsEndpoint", wsEndpoint},
      {"wsToken", token},
      {"wsThread", wsThread},
      {"unixHome", unixHome.path()},
      {"unixThread", unixThread},
      {"codexBin", testing::codexBinDir()},
  };
  EXPECT_TRUE(testing::interopClientPasses("codex/codex_plugin_client.mjs", {setup.dump()}));
  mock.CloseStdin();
}

}  // namespace
}  // namespace ostrel::plugin

// The real Codex app-server (npm @openai/codex, locked in tests/interop/codex) as the peer of the
// plugin's Codex client: a private, short CODEX_HOME; `codex app-server --listen unix://`; a
// thread started through the control socket; a push and the queue probe; then `ostrel
// codex-reload` for that thread and for one the runtime does not have loaded, none of these
// connections ending without the WebSocket close; last the real `codex queue`. Where Codex
// could not be installed or does not start, the program exits with 77, which ctest reports as
// skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/ids.h"
#include "child.h"
#include "plugin/codex/codex_real.h"
#include "plugin/codex/codex_delivery.h"
#include "plugin/codex/codex_queue.h"
#include "plugin/hooks/hook.h"
#include "plugin/codex/codex_reload.h"
#include "plugin/codex/codex_socket.h"
#include "plugin/plugin_fixture.h"
#include "program_run.h"
#include "support/scoped_env.h"
#include "test_paths.h"

namespace ostrel::plugin {
namespace {

using testing::codexBinary;
using testing::ScopedEnv;

class CodexInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::skipWithoutCodex(); }
};

TEST_F(CodexInteropTest, ReloadReachesTheTaskThroughTheControlSocket) {
  testing::StateDir home;
  const std::string socket = home.path() + "/app-server-control/app-server-control.sock";
  ScopedEnv codexHome("CODEX_HOME", home.path().c_str());
  ScopedEnv remote("OSTREL_CODEX_REMOTE", nullptr);
  // The model provider points at a closed loopback port: nothing here reaches a real model.
  std::ofstream(home.path() + "/config.toml")
      << "model = \"standin\"\nmodel_provider = \"standin\"\n"
         "[model_providers.standin]\nname = \"standin\"\n"
         "base_url = \"http://127.0.0.1:9/v1\"\nwire_api = \"responses\"\n";
  // Its standard error is kept: the app-server warns there of every connection that ended
  // without a WebSocket close.
  const std::string log = home.path() + "/app-server.log";
  ScopedEnv rustLog("RUST_LOG", "warn");
  testing::Child codex({"/bin/sh", "-c", "exec \"$0\" app-server --listen unix:// 2>\"$1\"",
                        codexBinary(), log});
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(socket); })) << "the app-server made no control socket";

  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto rpc = openCodexTarget(ctx, CodexTarget{"unix://", "", "", "default_socket"});
  ASSERT_TRUE(rpc) << rpc.error();
  ASSERT_TRUE((*rpc)->initialize());
  auto started = (*rpc)->call("thread/start", JSON{{"cwd", home.path()},
                                                   {"approvalPolicy", "never"}});
  ASSERT_TRUE(started) << started.error();
  const std::string thread = JSON::parse(*started)["thread"]["id"].get<std::string>();
  ASSERT_TRUE(isUUID(thread)) << *started;
  auto loaded = verifyCodexLoaded(**rpc, thread);
  EXPECT_TRUE(loaded) << loaded.error();

  // A wake notice pushed as a turn, and the queue probe.
  const CodexTarget socketTarget{"unix://", "", "", "default_socket"};
  const JSON notice{{"kind", "message"}, {"event_seq", 3}, {"notice_key", "conn_x:3:message:0"}};
  auto pushed = codexCallTarget(ctx, thread, notice, socketTarget);
  EXPECT_TRUE(pushed) << pushed.error();
  auto probe = codexQueueProbe(ctx, thread, socketTarget);
  EXPECT_TRUE(probe) << probe.error();

  const std::string ostrel = std::string(testing::kBinaryDir) + "/ostrel";
  struct Case {
    std::string thread;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {thread, 0, std::string(kReloadAccepted) + "\n", ""},
      {"0e3c9d4e-1111-2222-3333-444455556666", 1, "",
       "ostrel: " + std::string(kCodexNotLoaded) + "\n"},
  };
  for (const auto& tc : cases) {
    auto run = testing::RunProgram({ostrel, "codex-reload"},
                                   {"HOME=" + home.path(), "CODEX_HOME=" + home.path(),
                                    "CODEX_THREAD_ID=" + tc.thread, "PATH=/usr/bin:/bin"});
    EXPECT_EQ(run.code, tc.code) << run.out << run.err;
    EXPECT_EQ(run.out, tc.out);
    EXPECT_EQ(run.err, tc.err);
  }
  (*rpc)->close();
  // Every connection so far (the test's own, the push, the queue probe, each reload) ended
  // with the closing handshake. A moment for the app-server to log the last of them. (The
  // `codex queue` below is Codex's own client, which now and then drops its connection itself.)
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::ifstream written(log);
  const std::string warnings((std::istreambuf_iterator<char>(written)),
                             std::istreambuf_iterator<char>());
  EXPECT_EQ(warnings.find("without closing handshake"), std::string::npos) << warnings;

  // The same notice through the real `codex queue`.
  const std::string bin = std::filesystem::path(codexBinary()).parent_path().string();
  ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
  auto queued = codexQueueCommand(ctx, thread, 3, socketTarget);
  EXPECT_TRUE(queued) << queued.error();
}

}  // namespace
}  // namespace ostrel::plugin

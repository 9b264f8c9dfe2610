// `ostrel codex-reload`: what it refuses before opening anything, how a failure to reach the
// app-server is worded, and the exchange against a scripted peer.
#include "plugin/codex/codex_reload.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "plugin/codex/codex_peer.h"
#include "plugin/codex/codex_delivery.h"
#include "plugin/codex/codex_target.h"
#include "plugin/plugin_fixture.h"
#include "program_run.h"
#include "support/scoped_env.h"
#include "test_paths.h"

namespace ostrel::plugin {
namespace {

using testing::ScopedEnv;
using testing::StateDir;

constexpr const char* kThread = "0e3c9d4e-1111-2222-3333-444455556666";

TEST(CodexReloadTest, TheCommandNeedsThisTasksThreadAndATarget) {
  StateDir home;  // a Codex home without a control socket
  ScopedEnv codexHome("CODEX_HOME", home.path().c_str());
  ScopedEnv tokenEnv("OSTREL_CODEX_REMOTE_AUTH_TOKEN_ENV", nullptr);
  struct Case {
    const char* thread;
    const char* remote;
    std::string error;  // the start of the error
  };
  // The expected text is taken from the validator itself, so the case checks that the command
  // passes the error on, whatever its wording. The target has to be invalid, since error() may
  // only be read from a failed result.
  const std::string invalid =
      validateCodexTarget(CodexTarget{"http://127.0.0.1:1", "", "", "ostrel_environment"})
          .error();
  // The first two cases fail on the thread id, the last two have a valid one and fail on the
  // target. The third text ends in a colon and a space because the cause follows it.
  const Case cases[] = {
      {nullptr, nullptr, std::string(kReloadNeedsTask)},
      {"not-a-task", nullptr, std::string(kReloadNeedsTask)},
      {kThread, nullptr,
       "this Codex runtime has no control socket available for reloading (desktop can use "
       "private stdio); check for ostrel_connect on the next user turn before suggesting a "
       "restart; no invitation was redeemed: "},
      {kThread, "http://127.0.0.1:1", invalid},
  };
  for (const auto& tc : cases) {
    ScopedEnv thread("CODEX_THREAD_ID", tc.thread);
    ScopedEnv remote("OSTREL_CODEX_REMOTE", tc.remote);
    std::ostringstream out;
    auto r = codexReloadCommand(out);
    ASSERT_FALSE(r);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check
    // that leaves the rest of the message free.
    EXPECT_EQ(r.error().rfind(tc.error, 0), 0u) << r.error();
    EXPECT_EQ(out.str(), "");
  }
}

// The word as a user runs it: served before any flag parsing, extra arguments ignored, the
// failure on standard error with exit code 1.
TEST(CodexReloadTest, TheWordFailsWithItsMessageAndExitCodeOne) {
  StateDir home;
  const std::string ostrel = std::string(testing::kBinaryDir) + "/ostrel";
  struct Case {
    std::vector<std::string> env;
    std::string err;  // the start of standard error
  };
  // The first environment has no thread id; the second has one, but its Codex home is an empty
  // folder without a socket.
  const Case cases[] = {
      {{"HOME=" + home.path()}, "ostrel: " + std::string(kReloadNeedsTask) + "\n"},
      {{"HOME=" + home.path(), "CODEX_HOME=" + home.path(), std::string("CODEX_THREAD_ID=") + kThread},
       "ostrel: this Codex runtime has no control socket available for reloading"},
  };
  for (const auto& tc : cases) {
    auto run = testing::RunProgram({ostrel, "codex-reload", "--ignored", "words"}, tc.env);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(tc.err, 0), 0u) << run.err;
  }
}

TEST(CodexReloadTest, AnUnreachableTargetIsWordedByWhereItCameFrom) {
  const std::string missing = "connect: No such file or directory";
  // The "no control socket" wording needs both the default socket as source and the missing file
  // as cause. Changing either one, as the next two checks do, gives the general wording with the
  // cause appended.
  EXPECT_EQ(codexReloadError(CodexTarget{"unix://", "", "", "default_socket"}, missing).rfind(
                "this Codex runtime has no control socket available for reloading", 0),
            0u);
  EXPECT_EQ(codexReloadError(CodexTarget{"unix:///run/c.sock", "", "", "app_server_listen"},
                             missing),
            "could not reach this Codex session to reload tools: " + missing);
  EXPECT_EQ(codexReloadError(CodexTarget{"unix://", "", "", "default_socket"}, "refused"),
            "could not reach this Codex session to reload tools: refused");
}

TEST(CodexReloadTest, OnlyALoadedTaskIsAskedToReload) {
  struct Case {
    JSON page;
    bool reloads;
  };
  const Case cases[] = {
      {JSON{{"data", {kThread}}, {"nextCursor", nullptr}}, true},
      {JSON{{"data", {"other"}}, {"nextCursor", nullptr}}, false},
  };
  for (const auto& tc : cases) {
    ScriptedPeer peer;
    JSON reload;
    // The peer has to answer from its own thread because reloadCodexRPC blocks on each reply.
    std::thread script([&] {
      // The empty object answers initialize and the page answers the request that follows it.
      for (const JSON& result : {JSON::object(), tc.page}) {
        JSON req = peer.nextJSON();
        peer.line(R"({"id":)" + req["id"].dump() + R"(,"result":)" + result.dump() + "}");
        if (req["method"] == "initialize") {
          // This notification has no id and gets no reply, but it must be taken off the stream, or
          // the next round would read it as the request to answer.
          peer.next();  // initialized
        }
      }
      // An unloaded task gets no third request, so waiting for one here would block the script.
      if (tc.reloads) {
        reload = peer.nextJSON();
        peer.line(R"({"id":)" + reload["id"].dump() + R"(,"result":{}})");
      }
    });
    auto r = reloadCodexRPC(*peer.rpc, kThread);
    // The script thread writes reload, so it must have ended before reload is read. A fatal
    // assertion before the join would also destroy a running thread, which ends the program.
    script.join();
    if (tc.reloads) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_EQ(reload["method"], "config/mcpServer/reload");
      EXPECT_EQ(reload["params"], JSON::object());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kCodexNotLoaded);
      // Closing the client lets the peer's read end instead of waiting. Had a reload request been
      // sent, it would come out before "<closed>".
      peer.rpc->close();
      EXPECT_EQ(peer.next(), "<closed>") << "no reload request was sent";
    }
  }
}

}  // namespace
}  // namespace ostrel::plugin

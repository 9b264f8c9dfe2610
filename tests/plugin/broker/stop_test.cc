// `ostrel plugin` stopped the way a harness stops its MCP servers. Claude Code sends SIGINT,
// SIGTERM 100 ms later and SIGKILL 400 ms after that; a plugin that is killed leaves its runtime
// file claiming a way in, and the harness's next session-start hooks then take it for a plugin
// that may still serve. A listening plugin (its event stream open on an idle feed, its heartbeat
// running, the remote sessions of the calls it just forwarded still to be ended, maybe a call
// still waiting for the service) ends at once on either signal and marks its runtime file
// stopped, even when its server no longer answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "child.h"
#include "pair_fixture.h"
#include "plugin/broker/session_runtime.h"
#include "plugin/plugin_fixture.h"
#include "stdio_peer.h"
#include "test_paths.h"

namespace ostrel::plugin {
namespace {

using testing::eventually;
using testing::StateDir;

class PluginStopTest : public testing::SharedServerTest<PluginStopTest> {};

// Resumes a server that a test has paused, however the test ends.
struct PausedServer {
  pid_t pid;
  explicit PausedServer(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
  ~PausedServer() { ::kill(pid, SIGCONT); }
  PausedServer(const PausedServer&) = delete;
  PausedServer& operator=(const PausedServer&) = delete;
};

TEST_F(PluginStopTest, AListeningPluginEndsAtOnceOnInterruptOrTerminate) {
  struct Case {
    int sig;
    bool serverHangs;   // the server stops answering just before the signal
    bool callInFlight;  // and a forwarded call waits for it when the signal comes
  };
  const Case cases[] = {{SIGINT, false, false},
                        {SIGTERM, false, false},
                        {SIGINT, true, false},
                        {SIGTERM, true, true}};
  for (const Case& c : cases) {
    const int sig = c.sig;
    SCOPED_TRACE(std::string(::strsignal(sig)) + (c.serverHangs ? ", server hangs" : "") +
                 (c.callInFlight ? ", call in flight" : ""));
    StateDir dir;
    testing::Child plugin({std::string(testing::kBinaryDir) + "/ostrel", "plugin", "--host",
                           "claude", "--server", server_->url(), "--state-dir", dir.root()});
    testing::StdioPeer peer(plugin);
    ASSERT_FALSE(peer.initialize().is_null());
    JSON connected = peer.call("ostrel_connect", {{"name", "stopping"}});
    const std::string handle = connected["structuredContent"].value("connection", "");
    ASSERT_FALSE(handle.empty()) << connected;
    // Listening: the event stream is open and waits for events that do not come.
    ASSERT_TRUE(eventually([&] {
      JSON status = peer.call("ostrel_status", {{"connection", handle}});
      return status["structuredContent"].value("stream_state", "") == "streaming";
    })) << "the plugin never opened its event stream";
    const std::string runtime = runtimeReferencePath(dir.root(), plugin.pid());
    ASSERT_NE(JSON::parse(testing::readFile(runtime)).value("port", 0), 0)
        << "the plugin published no way in";
    // A harness calls tools in parallel: each forwarded call leaves a remote session (with its
    // own event stream) for the plugin to close after the answer, and some are still open when
    // the harness stops it.
    constexpr int kCalls = 12;
    for (int i = 0; i < kCalls; ++i) {
      peer.send(mcp::EncodeRequest(
          1000 + i, "tools/call",
          {{"name", "workspace_info"}, {"arguments", {{"connection", handle}}}}));
    }
    ASSERT_TRUE(peer.waitFor([&](const std::vector<std::string>& lines) {
      int answered = 0;
      for (const std::string& line : lines) {
        JSON m = JSON::parse(line, nullptr, false);
        answered += m.is_object() && m.value("id", 0) >= 1000 && m.contains("result");
      }
      return answered == kCalls;
    })) << "the forwarded calls were not all answered";

    std::optional<PausedServer> paused;
    if (c.serverHangs) {
      paused.emplace(server_->pid());
    }
    if (c.callInFlight) {
      peer.send(mcp::EncodeRequest(
          2000, "tools/call",
          {{"name", "workspace_info"}, {"arguments", {{"connection", handle}}}}));
      // Time for the plugin to read it and start on it; a call still unread when the signal
      // comes only makes the case weaker.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const auto signalled = std::chrono::steady_clock::now();
    plugin.Signal(sig);
    // Well past what a harness waits: the bound only keeps a hung plugin from hanging the test.
    const std::optional<int> code = plugin.WaitFor(std::chrono::seconds(5));
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(code.has_value()) << "the plugin still ran 5 s after the signal";
    EXPECT_EQ(*code, 0);
    // Seen in the test log, for the record of how long a stop takes here; never asserted.
    std::cout << "plugin stopped " << std::chrono::duration<double, std::milli>(took).count()
              << " ms after " << ::strsignal(sig) << (c.serverHangs ? ", server hanging" : "")
              << (c.callInFlight ? ", a call in flight" : "") << "\n";
    JSON stopped = JSON::parse(testing::readFile(runtime));
    EXPECT_EQ(stopped.value("port", -1), 0) << stopped;
    EXPECT_EQ(stopped.value("secret", "x"), "") << "no way in is left on disk";
  }
}

}  // namespace
}  // namespace ostrel::plugin

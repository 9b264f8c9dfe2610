// `ostrel plugin` stopped the way a harness stops its MCP servers. Claude Code sends SIGINT,
// SIGTERM 100 ms later and SIGKILL 400 ms after that; Codex closes the plugin's input and kills
// it 45 to 124 ms later. A plugin that is killed before it has marked its runtime file stopped
// leaves the file claiming a way in, and the harness's next session-start hooks then take it for
// a plugin that may still serve. A listening plugin (its event stream open on an idle feed, its
// heartbeat running, the remote sessions of the calls it just forwarded still to be ended, maybe
// a call still waiting for the service) ends at once on either signal or the end of its input
// and marks its runtime file stopped first, even when its server no longer answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/record.h"
#include "busy_disk.h"
#include "child.h"
#include "pair_fixture.h"
#include "plugin/broker/session_runtime.h"
#include "plugin/plugin_fixture.h"
#include "stalled_server.h"
#include "stdio_peer.h"
#include "test_paths.h"

namespace ostrel::plugin {
namespace {

using testing::eventually;
using testing::StateDir;

class PluginStopTest : public testing::SharedServerTest<PluginStopTest> {
 protected:
  // A plugin of host claude with one connection that listens (its event stream open on an idle
  // feed) and has just forwarded a burst of calls in parallel, as a harness makes them: each
  // leaves a remote session (with its own event stream) for the plugin to close after the
  // answer, and some are still open when the harness stops it.
  struct Listening {
    std::unique_ptr<testing::Child> child;
    std::unique_ptr<testing::StdioPeer> peer;
    std::string handle;
    std::string runtime;  // its runtime file
  };
  static void startListening(const StateDir& dir, Listening& p) {
    p.child = std::make_unique<testing::Child>(std::vector<std::string>{
        std::string(testing::kBinaryDir) + "/ostrel", "plugin", "--host", "claude", "--server",
        server_->url(), "--state-dir", dir.root()});
    p.peer = std::make_unique<testing::StdioPeer>(*p.child);
    ASSERT_FALSE(p.peer->initialize().is_null());
    JSON connected = p.peer->call("ostrel_connect", {{"name", "stopping"}});
    p.handle = connected["structuredContent"].value("connection", "");
    ASSERT_FALSE(p.handle.empty()) << connected;
    ASSERT_TRUE(eventually([&] {
      JSON status = p.peer->call("ostrel_status", {{"connection", p.handle}});
      return status["structuredContent"].value("stream_state", "") == "streaming";
    })) << "the plugin never opened its event stream";
    p.runtime = runtimeReferencePath(dir.root(), p.child->pid());
    ASSERT_NE(JSON::parse(testing::readFile(p.runtime)).value("port", 0), 0)
        << "the plugin published no way in";
    constexpr int kCalls = 12;
    for (int i = 0; i < kCalls; ++i) {
      p.peer->send(mcp::EncodeRequest(
          1000 + i, "tools/call",
          {{"name", "workspace_info"}, {"arguments", {{"connection", p.handle}}}}));
    }
    ASSERT_TRUE(p.peer->waitFor([&](const std::vector<std::string>& lines) {
      int answered = 0;
      for (const std::string& line : lines) {
        JSON m = JSON::parse(line, nullptr, false);
        answered += m.is_object() && m.value("id", 0) >= 1000 && m.contains("result");
      }
      return answered == kCalls;
    })) << "the forwarded calls were not all answered";
  }
  // One more forwarded call, which waits when the server does not answer. Time for the plugin
  // to read it and start on it; a call still unread when the stop comes only weakens the case.
  static void callInFlight(Listening& p) {
    p.peer->send(mcp::EncodeRequest(
        2000, "tools/call",
        {{"name", "workspace_info"}, {"arguments", {{"connection", p.handle}}}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The runtime file says this plugin has stopped: no way in is left on disk.
  static bool retired(const std::string& runtime) {
    JSON file = JSON::parse(testing::readFile(runtime), nullptr, false);
    return file.is_object() && file.value("port", -1) == 0 && file.value("secret", "x").empty();
  }
};

TEST_F(PluginStopTest, AListeningPluginEndsAtOnceOnInterruptTerminateOrEndOfInput) {
  enum class Stop { kInt, kTerm, kCloseInput };
  struct Case {
    Stop stop;
    bool serverHangs;   // the server stops answering just before the stop
    bool callInFlight;  // and a forwarded call waits for it when the stop comes
  };
  const Case cases[] = {{Stop::kInt, false, false},        {Stop::kTerm, false, false},
                        {Stop::kCloseInput, false, false}, {Stop::kInt, true, false},
                        {Stop::kTerm, true, true},         {Stop::kCloseInput, true, true}};
  for (const Case& c : cases) {
    const char* how = c.stop == Stop::kInt    ? "SIGINT"
                      : c.stop == Stop::kTerm ? "SIGTERM"
                                              : "the end of its input";
    SCOPED_TRACE(std::string(how) + (c.serverHangs ? ", server hangs" : "") +
                 (c.callInFlight ? ", call in flight" : ""));
    StateDir dir;
    Listening plugin;
    startListening(dir, plugin);
    if (HasFatalFailure()) {
      return;
    }
    std::optional<testing::PausedServer> paused;
    if (c.serverHangs) {
      paused.emplace(server_->pid());
    }
    if (c.callInFlight) {
      callInFlight(plugin);
    }
    const auto asked = std::chrono::steady_clock::now();
    switch (c.stop) {
      case Stop::kInt:
        plugin.child->Signal(SIGINT);
        break;
      case Stop::kTerm:
        plugin.child->Signal(SIGTERM);
        break;
      case Stop::kCloseInput:
        plugin.child->CloseStdin();
        break;
    }
    // Well past what a harness waits: the bound only keeps a hung plugin from hanging the test.
    const std::optional<int> code = plugin.child->WaitFor(std::chrono::seconds(5));
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(code.has_value()) << "the plugin still ran 5 s after " << how;
    EXPECT_EQ(*code, 0);
    // Seen in the test log, for the record of how long a stop takes here; never asserted.
    std::cout << "plugin stopped " << std::chrono::duration<double, std::milli>(took).count()
              << " ms after " << how << (c.serverHangs ? ", server hanging" : "")
              << (c.callInFlight ? ", a call in flight" : "") << "\n";
    EXPECT_TRUE(retired(plugin.runtime)) << testing::readFile(plugin.runtime);
  }
}

// Codex closes the input of the plugin it stops and kills it soon after, whatever the plugin
// still does. The runtime file loses its way in before the stop talks to the network at all:
// here the server hangs and a forwarded call waits for it, so a plugin that answered or ended
// that call first would still claim a way in when it is killed.
TEST_F(PluginStopTest, TheRuntimeFileIsMarkedStoppedBeforeTheStopWaitsForTheServer) {
  StateDir dir;
  Listening plugin;
  startListening(dir, plugin);
  if (HasFatalFailure()) {
    return;
  }
  testing::PausedServer paused(server_->pid());
  callInFlight(plugin);
  plugin.child->CloseStdin();
  EXPECT_TRUE(eventually([&] { return retired(plugin.runtime); }, std::chrono::seconds(10)))
      << "the runtime file still claims a way in 10 s after the end of the input: "
      << testing::readFile(plugin.runtime);
  plugin.child->Signal(SIGKILL);
  (void)plugin.child->Wait();
  EXPECT_TRUE(retired(plugin.runtime)) << testing::readFile(plugin.runtime);
}

// Codex kills the plugin it stops 42 to 272 ms after SIGTERM, and another process may be
// writing and flushing on the same disk meanwhile, so that a new file or a rename there waits
// for the journal for tens of milliseconds. The mark lands before such a kill all the same:
// here the kill comes 40 ms after the signal, the first moment Codex has been seen to send it,
// while another process flushes without pause on the state directory's file system. A few
// stops, since one that lost the race now and then is the fault.
TEST_F(PluginStopTest, TheStopMarkLandsBeforeAKillSoonAfterTheSignalWhileTheDiskIsBusy) {
  StateDir busyDir;
  testing::BusyDisk busy(busyDir.path() + "/busy");
  constexpr int kStops = 8;
  for (int i = 0; i < kStops; ++i) {
    SCOPED_TRACE("stop " + std::to_string(i + 1));
    StateDir dir;
    // A state directory that exists already: the plugin publishes its runtime file at start.
    std::filesystem::create_directories(dir.root());
    testing::Child plugin({std::string(testing::kBinaryDir) + "/ostrel", "plugin", "--host",
                           "claude", "--server", server_->url(), "--state-dir", dir.root()});
    const std::string runtime = runtimeReferencePath(dir.root(), plugin.pid());
    ASSERT_TRUE(eventually([&] {
      RuntimeReference ref;
      return Decode(testing::readFile(runtime), ref).has_value() && runtimeLive(ref);
    })) << "the plugin published no way in";
    plugin.Signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    plugin.Signal(SIGKILL);
    (void)plugin.Wait();
    EXPECT_TRUE(retired(runtime)) << testing::readFile(runtime);
  }
}

}  // namespace
}  // namespace ostrel::plugin

// events_wait against a real service: live-wait slots, the deadline, waking on the workspace
// signal (raised by hand and by a real database notification) and credential revocation. The
// wait bounds are shortened or lengthened per test; no test measures how long a wait took.
#include <chrono>
#include <functional>
#include <thread>

#include "base/ids.h"
#include "catalog_fixture.h"
#include "core/workspace/events.h"

namespace ostrel::httpapi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class EventWaitTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    mcpServer();  // built before any call runs on another thread
  }

  // The sequence number of the agent's newest visible event: waiting after it finds nothing.
  int64_t cursor(const core::Agent& agent) {
    auto events = server_.Core->Events(ctx_, 0, agent);
    EXPECT_TRUE(events);
    int64_t last = 0;
    for (const RawJSON& e : *events) {
      last = JSON::parse(e.text)["seq"].get<int64_t>();
    }
    return last;
  }

  // Polls until `pred` holds; the bound only keeps a broken build from hanging.
  static bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return pred();
  }

  bool streamsHeld(int n) {
    return eventually([&] { return server_.guards.activeStreams() == n; });
  }

  // One events_wait call on its own thread and context.
  struct Wait {
    ContextPtr ctx;
    JSON result;
    std::thread thread;
  };
  std::unique_ptr<Wait> startWait(const core::Agent& agent, int64_t after) {
    auto w = std::make_unique<Wait>();
    w->ctx = Context::WithCancel(Context::Background());
    Wait* raw = w.get();
    w->thread = std::thread([this, raw, agent, after] {
      raw->result = call("events_wait", {{"after", after}}, {agent}, {}, raw->ctx);
    });
    return w;
  }

  void send(const core::Agent& agent, const Workspace& w, const std::string& text) {
    core::SendInput in;
    in.ChannelID = w.reply["channel_id"];
    in.Text = text;
    in.IdempotencyKey = ID("k_");
    auto m = server_.Core->Send(ctx_, agent, in);
    ASSERT_TRUE(m) << m.error().Message;
  }
};

TEST_F(EventWaitTest, AnswersAnEmptyListAtItsDeadline) {
  server_.eventWait = {milliseconds(150), milliseconds(40)};
  Workspace w = makeWorkspace();
  JSON r = call("events_wait", {{"after", cursor(w.creator)}}, {w.creator});
  EXPECT_EQ(code(r), "") << r.dump();
  EXPECT_EQ(r["content"][0]["text"], "[]");
  EXPECT_FALSE(r.contains("structuredContent"));
  EXPECT_EQ(server_.guards.activeStreams(), 0);
}

TEST_F(EventWaitTest, AnswersAtOnceWhenEventsAreWaiting) {
  server_.eventWait = {seconds(60), seconds(60)};
  Workspace w = makeWorkspace();
  const int64_t before = cursor(w.creator);
  send(w.creator, w, "first");
  send(w.creator, w, "second");
  // A missing cursor counts as the start of the feed; one that is no number is refused rather
  // than read as the start, which would hand over the whole feed again.
  EXPECT_EQ(code(call("events_wait", {{"after", "soon"}}, {w.creator})), "invalid_arguments");
  for (const JSON& args : {JSON{{"after", before}}, JSON::object(), JSON{{"after", nullptr}}}) {
    JSON r = call("events_wait", args, {w.creator});
    ASSERT_EQ(code(r), "") << r.dump();
    JSON events = body(r);
    ASSERT_GE(events.size(), 2u) << args.dump();
    const JSON& last = events.back();
    EXPECT_EQ(last["kind"], "message");
    EXPECT_EQ(last["channel_id"], w.reply["channel_id"]);
    EXPECT_GT(last["seq"].get<int64_t>(), before);
    EXPECT_TRUE(last.contains("payload"));
  }
  EXPECT_EQ(body(call("events_wait", {{"after", before}}, {w.creator})).size(), 2u);
}

TEST_F(EventWaitTest, SixthWaitOfAnAgentIsRefusedUntilOneEnds) {
  server_.eventWait = {seconds(120), seconds(60)};
  Workspace w = makeWorkspace();
  Member other = joinMember(w, "Other");
  const int64_t after = cursor(w.creator);
  std::vector<std::unique_ptr<Wait>> waits;
  for (int i = 0; i < 5; ++i) {
    waits.push_back(startWait(w.creator, after));
  }
  ASSERT_TRUE(streamsHeld(5));

  JSON refused = call("events_wait", {{"after", after}}, {w.creator});
  EXPECT_EQ(code(refused), "stream_limit");
  EXPECT_EQ(body(refused)["error"]["message"],
            "Live connection limit reached. Close a connection and retry.");
  // Another agent has slots of its own.
  waits.push_back(startWait(other.agent, cursor(other.agent)));
  ASSERT_TRUE(streamsHeld(6));

  // The end of a call ends its wait with the generic failure and gives its slot back.
  waits[0]->ctx->Cancel();
  waits[0]->thread.join();
  EXPECT_EQ(code(waits[0]->result), "operation_failed");
  ASSERT_TRUE(streamsHeld(5));
  waits.push_back(startWait(w.creator, after));
  ASSERT_TRUE(streamsHeld(6));

  for (size_t i = 1; i < waits.size(); ++i) {
    waits[i]->ctx->Cancel();
    waits[i]->thread.join();
  }
  EXPECT_EQ(server_.guards.activeStreams(), 0);
}

TEST_F(EventWaitTest, WakesOnTheWorkspaceSignal) {
  // The tick is far beyond the deadline: only a raised signal can bring the event in time.
  server_.eventWait = {seconds(10), seconds(600)};

  struct Waker {
    const char* name;
    bool listener;  // a real notification through one LISTEN connection, else a raise by hand
  };
  for (const Waker& waker : {Waker{"raised by hand", false}, Waker{"database notification", true}}) {
    Workspace w = makeWorkspace();
    ContextPtr listening = Context::WithCancel(Context::Background());
    std::thread listener;
    if (waker.listener) {
      auto l = std::make_shared<core::EventListener>(testing::TestConninfo());
      listener = std::thread([this, l, listening] {
        while (!listening->Done()) {
          for (const std::string& ws : l->Wait(listening, milliseconds(100))) {
            server_.guards.wakeChannel(ws)->Raise();
          }
        }
      });
    }
    auto wait = startWait(w.creator, cursor(w.creator));
    ASSERT_TRUE(streamsHeld(1)) << waker.name;
    std::this_thread::sleep_for(milliseconds(200));  // let the first pass find nothing
    send(w.creator, w, "wake up");
    if (!waker.listener) {
      server_.guards.wakeChannel(w.creator.WorkspaceID)->Raise();
    }
    wait->thread.join();
    listening->Cancel();
    if (listener.joinable()) {
      listener.join();
    }
    ASSERT_EQ(code(wait->result), "") << waker.name << ": " << wait->result.dump();
    JSON events = body(wait->result);
    ASSERT_EQ(events.size(), 1u) << waker.name;
    EXPECT_EQ(events[0]["kind"], "message") << waker.name;
    EXPECT_EQ(server_.guards.activeStreams(), 0);
  }
}

TEST_F(EventWaitTest, RevokedCredentialEndsTheWait) {
  server_.eventWait = {seconds(60), milliseconds(30)};
  Workspace w = makeWorkspace();
  auto wait = startWait(w.creator, cursor(w.creator));
  ASSERT_TRUE(streamsHeld(1));
  server_.Core->DB->Exec(ctx_,
                         "UPDATE credentials SET expires_at = now() - interval '1 minute' "
                         "WHERE hash = $1",
                         {Hash(w.token())});
  wait->thread.join();
  EXPECT_EQ(code(wait->result), "unauthorized") << wait->result.dump();
  EXPECT_EQ(server_.guards.activeStreams(), 0);
}

}  // namespace
}  // namespace ostrel::httpapi

// Who may hold a delegated wait, what the readiness block shows while one waits, how closing
// ends it, and how an embedding host's word on its availability ages.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "cli/fake_service.h"
#include "cli/inbox_control.h"
#include "mcp/server.h"
#include "plugin/broker/broker.h"
#include "plugin/plugin_fixture.h"

namespace ostrel::plugin {
namespace {

using cli::testing::FakeService;
using testing::Notices;
using testing::StateDir;

// The fixture gives each handle a different binding: none at all, a Codex thread, a Claude
// session, and a worker that has a Claude session too.
constexpr char kUnbound[] = "conn_00000000000000000000000000000001";
constexpr char kCodex[] = "conn_00000000000000000000000000000002";
constexpr char kClaude[] = "conn_00000000000000000000000000000003";
constexpr char kWorker[] = "conn_00000000000000000000000000000004";

constexpr std::string_view kRange = "wait_seconds must be between 1 and 3600";
constexpr std::string_view kUnboundText =
    "inbox_wait requires a native child of this connection's bound parent";
// It says what failed, and what the parent does about it.
constexpr std::string_view kNoBackground =
    "this connection has no background listener in this plugin process, so the wait would never "
    "see its events; from the parent, resume it with ostrel_connect and this connection handle, "
    "then start the listener again; never take over the inbox from a child";

// The records go to disk in the constructor, before a test builds its broker on the same root, so
// the broker and store_ work on one state directory.
class WaitTest : public ::testing::Test {
 protected:
  WaitTest() {
    svc_.Reply("GET", "/api/v1/agents", 200,
               R"([{"id":"agt_me","name":"Me","profile":"p","presence":"available"}])");
    // The event stream answers 503, so no event can come in to end a wait; it has to end by
    // timeout or cancellation.
    svc_.Reply("GET", "/api/v1/events", 503, "{}");
    svc_.Reply("POST", "/api/v1/agents/me/presence", 200, "{}");
    svc_.Reply("GET", "/api/v1/me", 200, R"({"agent":{"id":"agt_me"}})");
    for (const char* handle : {kUnbound, kCodex, kClaude, kWorker}) {
      PluginConnection rec;
      rec.Handle = handle;
      rec.Config.Server = svc_.Origin();
      rec.Config.Token = "tok";
      rec.AgentID = "agt_me";
      rec.Name = "Me";
      rec.RoomID = "room_1";
      rec.ChannelID = "chn_1";
      rec.HelloID = "msg_hello";
      const std::string h = handle;
      if (h == kCodex) {
        rec.CodexThreadID = "T";
      } else if (h == kClaude) {
        rec.HookHost = "claude";
        rec.HookSessionID = "parent-session";
      } else if (h == kWorker) {
        // The hook binding has the same shape as kClaude's, so the refusal this handle meets in
        // the first test comes from the Worker flag and not from a missing parent.
        rec.Worker = true;
        rec.HookHost = "claude";
        rec.HookSessionID = "worker-session";
      }
      // Not an ASSERT: gtest's fatal assertions return from the enclosing function in a way a
      // constructor does not allow.
      EXPECT_TRUE(store_.save(rec));
    }
  }

  FakeService svc_;
  StateDir dir_;
  // Must stay below dir_: members are built in declaration order, and this one takes its root from
  // there.
  RecordStore store_{dir_.root()};
};

// The error text shows which check stopped the call, and so the order of the checks. 3601 on the
// unbound handle reports the range, not the binding; the parent "T" on kCodex reports the binding,
// not the absent listener.
TEST_F(WaitTest, OnlyANativeChildOfABoundParentMayWait) {
  PluginBroker broker(dir_.root(), svc_.Origin(), "claude", false);
  auto server = broker.serverWithTools({});
  struct Case {
    const char* handle;
    std::string worker;
    // Zero passes the range check just as an absent value does: on kUnbound both end in
    // kUnboundText, while -5 ends in kRange.
    JSON seconds;  // null: absent
    std::string_view error;
  };
  // Nothing waits here (no background runs in this broker): a value the range accepts goes on
  // to the binding check, and a binding that fits goes on to the background check.
  const Case cases[] = {
      {kUnbound, "child", nullptr, kUnboundText},
      {kUnbound, "child", 0, kUnboundText},
      {kUnbound, "child", 3600, kUnboundText},
      {kUnbound, "child", 3601, kRange},
      {kUnbound, "child", -5, kRange},
      {kCodex, "T", 30, kUnboundText},
      {kCodex, "child", 30, kNoBackground},
      {kClaude, "parent-session", 30, kUnboundText},
      {kClaude, "child", 30, kNoBackground},
      {kWorker, "child", 30, kUnboundText},
  };
  for (const Case& c : cases) {
    JSON args{{"connection", c.handle}, {"worker_id", c.worker}};
    // A null in the table leaves the key out, so the tool sees a missing argument and not an
    // explicit null.
    if (!c.seconds.is_null()) {
      args["wait_seconds"] = c.seconds;
    }
    auto res = cli::callPrivately(*server, "inbox_wait", args);
    // Fatal, because reading error() from an expected that holds a value is undefined.
    ASSERT_FALSE(res) << c.handle << " " << c.worker;
    EXPECT_NE(res.error().find(c.error), std::string::npos)
        << c.handle << " " << c.worker << " " << c.seconds << ": " << res.error();
  }
  broker.close();
}

TEST_F(WaitTest, WaitingListenerIsArmedAndCloseEndsItBeforeReturning) {
  PluginBroker broker(dir_.root(), svc_.Origin(), "custom", false);
  auto server = broker.serverWithTools({});
  auto rec = store_.load(kClaude);
  ASSERT_TRUE(rec);
  // Needed before the wait: without a background the same handle is refused with kNoBackground, as
  // in the table above.
  ASSERT_TRUE(broker.startBackground(*rec));

  auto before = broker.status(kClaude);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ((*before)["delegated_listener"]["armed"], false);
  EXPECT_EQ((*before)["delegated_listener"]["required"], true);
  EXPECT_EQ((*before)["delivery"], "background_queue");

  std::atomic<bool> ended{false};
  tl::expected<JSON, std::string> result;
  std::thread child([&] {
    // 600 seconds far outlast the test, so it is close and not the timeout that has to end this
    // wait.
    result = broker.waitInbox(Context::Background(), kClaude, "child-1", 600);
    ended = true;
  });
  // Allows 500 rounds of 10 ms, about five seconds, for the thread to register its wait; the
  // status read below means nothing before that.
  for (int i = 0; i < 500 && !broker.delegatedListener(kClaude); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(broker.delegatedListener(kClaude));

  auto during = broker.status(kClaude);
  ASSERT_TRUE(during) << during.error();
  const JSON& block = (*during)["delegated_listener"];
  EXPECT_EQ(block["armed"], true);
  EXPECT_EQ(block["waiter"]["worker_id"], "child-1");
  EXPECT_EQ(block["required"], false);
  // This is the general default, not the waiter's own figure: child-1 asked for 600.
  EXPECT_EQ(block["default_wait_seconds"], 900);
  EXPECT_EQ(block["max_wait_seconds"], 3600);
  EXPECT_EQ(block["host_lifetime_verified"], false);
  EXPECT_EQ((*during)["delivery"], "delegated_listener");
  EXPECT_EQ((*during)["delivery_diagnostics"]["method"], "delegated_listener");
  // A waiting child changes the delivery method but not idle_wake, unlike the host callback in the
  // next test, which sets both.
  EXPECT_EQ((*during)["idle_wake"], false);

  // One listener per inbox.
  auto second = broker.waitInbox(Context::Background(), kClaude, "child-2", 5);
  // The worker id differs from the first one, so the refusal goes by inbox and not by worker.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a delegated listener is already waiting; do not start another");

  broker.close();
  EXPECT_TRUE(ended);  // close returned only after the wait did
  // result is a plain variable written by the child; the join puts that write before the reads
  // below.
  child.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Context::kCanceled);
}

TEST_F(WaitTest, HostsWordMakesItsCallbackTheDeliveryForNinetySeconds) {
  PluginBroker broker(dir_.root(), svc_.Origin(), "custom", false);
  FakeClock clock;
  // Set before the first hostStatus, so that the moment of the host's word and its later age are
  // measured on the same clock.
  broker.clock = &clock;
  Notices notices;
  broker.notify = notices.fn();
  auto rec = store_.load(kUnbound);
  ASSERT_TRUE(rec);

  // A handle without a record is refused and nothing is recorded.
  auto unknown = broker.hostStatus("conn_ffffffffffffffffffffffffffffffff", true);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error(), "");

  ASSERT_TRUE(broker.hostStatus(kUnbound, true));
  struct Step {
    std::chrono::seconds advance;
    bool available;
  };
  // The advances add up: the word is 0, then 89, then 90 seconds old. It is not renewed in
  // between, and at exactly 90 it no longer counts.
  for (const Step& s : {Step{std::chrono::seconds(0), true}, Step{std::chrono::seconds(89), true},
                        Step{std::chrono::seconds(1), false}}) {
    clock.Advance(s.advance);
    auto st = broker.status(kUnbound);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ((*st)["delivery"], s.available ? "host_callback" : "background_queue");
    EXPECT_EQ((*st)["idle_wake"], s.available);
    EXPECT_EQ((*st)["delivery_diagnostics"]["method"], (*st)["delivery"]);
    EXPECT_EQ(broker.runtimeAvailable(Context::Background(), *rec), s.available);
    // An agent host that binds no session gets no listener block.
    EXPECT_FALSE(st->contains("delegated_listener"));
  }
  // The host says it is busy: no callback, however fresh.
  ASSERT_TRUE(broker.hostStatus(kUnbound, false));
  EXPECT_EQ((*broker.status(kUnbound))["delivery"], "background_queue");

  broker.close();
  // The handle was accepted before, so the refusal comes from the closed broker and not from the
  // record.
  auto late = broker.hostStatus(kUnbound, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kShuttingDown);
}

}  // namespace
}  // namespace ostrel::plugin

// The Claude wake waiter with its lease on disk: one waiter per session, what it prints and when,
// what it leaves behind, how a probe reads it, and what readiness and availability make of it.
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "inbox/inbox.h"
#include "inbox/ledger.h"
#include "plugin/broker/broker.h"
#include "plugin/hooks/hook.h"
#include "plugin/plugin_fixture.h"

namespace ostrel::plugin {
namespace {

using testing::StateDir;

constexpr char kHandle[] = "conn_00000000000000000000000000000001";

// One record bound to Claude session s1 and its inbox file are all the state needed. A waiter
// thread and the claudeWakeArmed probe meet only through the lease and its lock on disk, and
// holdLease can stand in for the waiter.
class ClaudeWakeTest : public ::testing::Test {
 protected:
  ClaudeWakeTest() {
    // The root has to exist before the record and the inbox file are written into it.
    EXPECT_TRUE(MakePrivateDirs(root_));
    rec_.Handle = kHandle;
    rec_.Config.Server = "http://127.0.0.1:1";
    rec_.Config.Token = "tok";
    rec_.AgentID = "agt_me";
    rec_.Name = "Me";
    rec_.RoomID = "room_1";
    rec_.ChannelID = "chn_1";
    rec_.HelloID = "msg_hello";
    rec_.HookHost = "claude";
    rec_.HookSessionID = "s1";
    EXPECT_TRUE(store_.save(rec_));
    // Starts each test with an inbox file that is present but holds no requests, so a waiter finds
    // nothing until a test calls pending again.
    pending(0);
  }

  // Writes the record's inbox with `n` ready messages that mention its agent.
  void pending(int n) {
    // Starts from an empty state and replaces the whole file, so calls do not add up: pending(1)
    // after pending(0) leaves one request, with sequence 1 and ID msg_1.
    inbox::InboxState st;
    st.Version = inbox::kStateVersion;
    for (int seq = 1; seq <= n; ++seq) {
      inbox::InboxRequest r;
      r.Event.Seq = seq;
      r.Event.Kind = "message";
      r.Event.Payload.ID = "msg_" + std::to_string(seq);
      r.Event.Payload.AgentID = "agt_peer";
      // Names the agent of rec_, which is what makes the waiter print the event as mentioned.
      r.Event.Payload.Mentions = {"agt_me"};
      r.Status = std::string(inbox::kReady);
      st.After = seq;
      st.append(std::move(r));
    }
    // A fatal failure here only leaves this helper; the test that called it goes on.
    ASSERT_TRUE(WritePrivateFile(inboxPath(root_, rec_), st.encodeFile()));
  }

  // The defaults describe the main agent of the bound session. A non-empty agent turns the input
  // into a sub-agent's, which the waiter turns away.
  HookInput input(const std::string& session = "s1", const std::string& agent = "") {
    HookInput in;
    in.SessionID = session;
    in.AgentID = agent;
    return in;
  }

  // Holds the session's lease as a live waiter would, expiring at `expires`.
  LockFile holdLease(Time expires) {
    // The hold passes to the caller with the returned object and ends when that goes out of scope.
    // The lease file stays behind, which gives the case of an unexpired lease that nobody holds.
    LockFile lock;
    EXPECT_EQ(lock.TryLock(lease()), LockFile::Result::kAcquired);
    EXPECT_TRUE(writePrivateJSON(lease(), JSON{{"expires_at", expires.Format()}}));
    return lock;
  }

  // The path follows from the session, not from the connection handle. The lock is a file of its
  // own beside it, with ".lock" added to the name.
  [[nodiscard]] std::string lease() const { return claudeWakeLease(root_, "s1"); }

  StateDir dir_;
  std::string root_ = dir_.root();
  RecordStore store_{root_};
  PluginConnection rec_;
};

TEST_F(ClaudeWakeTest, PendingWorkIsPrintedOnTheFirstPoll) {
  pending(1);
  std::ostringstream out;
  // An interval far longer than the test: only the first poll can answer.
  int code = waitClaudeWake(Context::Background(), root_, std::chrono::hours(1), out, input());
  // 2 goes with printed work; the waits in this file that end without any return 0 and print
  // nothing.
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(out.str().starts_with("Ostrel has pending events for this task: [")) << out.str();
  EXPECT_TRUE(out.str().ends_with("\n"));
  EXPECT_NE(out.str().find("\"mentioned\":true"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(lease()));
  // The lock file outlives the lease on purpose of locking by name: if it were deleted, a newcomer
  // could lock a fresh file while an earlier holder still had the old one.
  EXPECT_TRUE(std::filesystem::exists(lease() + ".lock"));
  EXPECT_FALSE(claudeWakeArmed(root_, rec_));
}

TEST_F(ClaudeWakeTest, OneWaiterPerSessionUntilItIsCancelled) {
  auto ctx = Context::WithCancel(Context::Background());
  std::ostringstream out;
  // Starts at -1, which no wait here returns, so a 0 later on proves that the call came back.
  std::atomic<int> first{-1};
  std::thread waiter([&] {
    first = waitClaudeWake(ctx, root_, std::chrono::milliseconds(5), out, input());
  });
  // The deadline turns a waiter that never arms into a failed assertion instead of an endless
  // loop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!claudeWakeArmed(root_, rec_) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(claudeWakeArmed(root_, rec_));
  // The lease ends with the waiter's own limit at the latest.
  const std::string leased = [&] {
    auto text = ReadFileBounded(lease(), 4096);
    return text ? *text : "";
  }();
  JSON parsed = JSON::parse(leased);
  auto expires = Time::Parse(parsed["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  EXPECT_GT(*expires, Time::Now());
  // The upper bound holds however slow the test is: a lease written at time t expires at t plus
  // the limit at the latest, and the present moment is not before t.
  EXPECT_LE(*expires, Time::Now().Add(kClaudeWakeLimit));

  // A second waiter of the session leaves at once and does not touch the lease.
  std::ostringstream second;
  // This context is never cancelled and has no timeout, so a second waiter that stayed would hang
  // the test here.
  EXPECT_EQ(waitClaudeWake(Context::Background(), root_, std::chrono::milliseconds(5), second,
                           input()),
            0);
  // Compares the whole text, so even a rewrite that merely moved the expiry would show.
  EXPECT_EQ(ReadFileBounded(lease(), 4096).value_or(""), leased);
  EXPECT_TRUE(claudeWakeArmed(root_, rec_));

  // Work that arrives later wakes the first one; it ends the same way on cancellation.
  ctx->Cancel();
  // The stream has no locking of its own; the join puts the waiter's last use of it before the
  // reads below.
  waiter.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::filesystem::exists(lease()));
  EXPECT_TRUE(std::filesystem::exists(lease() + ".lock"));
  EXPECT_FALSE(claudeWakeArmed(root_, rec_));
}

TEST_F(ClaudeWakeTest, WorkArrivingWhileWaitingEndsTheWait) {
  std::ostringstream out;
  std::atomic<int> code{-1};
  // A backstop for the join: if the new work were missed, the waiter would still return after 60
  // seconds. That is longer than the 30 seconds allowed for arming, so it does not cut the loop
  // below short.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  std::thread waiter([&] {
    code = waitClaudeWake(ctx, root_, std::chrono::milliseconds(5), out, input());
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!claudeWakeArmed(root_, rec_) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Polls that find nothing never make the session's hooks look alive.
  EXPECT_FALSE(std::filesystem::exists(hookStatePath(root_, "claude", "s1")));
  // Written only once the waiter holds its lease, so the work cannot have been there when the wait
  // began.
  pending(1);
  waiter.join();
  EXPECT_EQ(code, 2);
  EXPECT_NE(out.str().find("\"event_seq\":1"), std::string::npos) << out.str();
  // The poll that hands over work does leave the hook state behind, in contrast to the empty polls
  // before it.
  EXPECT_TRUE(std::filesystem::exists(hookStatePath(root_, "claude", "s1")));
}

TEST_F(ClaudeWakeTest, AWaiterStartingDuringAProbeStillRuns) {
  // A probe holds the lease lock for a moment, as claudeWakeArmed does when the waiter is gone.
  LockFile probe;
  // A waiter that took this for a rival would leave with 0, as the second waiter does in the test
  // above. It has to outlast a short hold and still give way to a lasting one.
  ASSERT_EQ(probe.TryLock(lease()), LockFile::Result::kAcquired);
  auto ctx = Context::WithCancel(Context::Background());
  std::ostringstream out;
  std::atomic<int> code{-1};
  std::thread waiter([&] {
    code = waitClaudeWake(ctx, root_, std::chrono::milliseconds(5), out, input());
  });
  // Gives the thread time to run into the held lock. Should it start later than that, it finds the
  // lock free and the checks below still hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  probe.Unlock();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Also stops as soon as the waiter has returned, so a waiter that gave up is reported at once
  // and not after 30 seconds.
  while (!claudeWakeArmed(root_, rec_) && code == -1 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(claudeWakeArmed(root_, rec_)) << "the waiter gave up: " << code;
  ctx->Cancel();
  waiter.join();
  EXPECT_EQ(code, 0);
}

TEST_F(ClaudeWakeTest, CallersThatAreNoClaudeSessionLeaveNoTrace) {
  // Only a path, not yet created: if a refused call wrote anything below it, the directory would
  // exist afterwards.
  const std::string fresh = dir_.path() + "/fresh";
  struct Case {
    const char* name;
    HookInput in;
  };
  // Each row breaks one condition. "_s1" is the valid "s1" with a leading underscore, and the
  // sub-agent has the right session but an agent ID as well.
  const Case cases[] = {
      {"sub-agent", input("s1", "agent-1")},
      {"bad session", input("_s1")},
      {"no session", input("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    EXPECT_EQ(waitClaudeWake(Context::Background(), fresh, std::chrono::milliseconds(5), out,
                             c.in),
              0);
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(ClaudeWakeTest, ArmedNeedsALiveHolderOfAnUnexpiredLease) {
  EXPECT_FALSE(claudeWakeArmed(root_, rec_)) << "no lease";
  {
    LockFile live = holdLease(Time::Now().Add(std::chrono::hours(1)));
    EXPECT_TRUE(claudeWakeArmed(root_, rec_));
    PluginConnection cursor = rec_;
    // Session and held lease stay the same and only the host differs, so the host alone decides
    // this answer.
    cursor.HookHost = "cursor";
    EXPECT_FALSE(claudeWakeArmed(root_, cursor)) << "bound to another host";
    PluginConnection unbound = rec_;
    unbound.HookHost.clear();
    unbound.HookSessionID.clear();
    EXPECT_FALSE(claudeWakeArmed(root_, unbound));
  }
  EXPECT_FALSE(claudeWakeArmed(root_, rec_)) << "unexpired but nobody holds it";
  {
    // The lock is really held here; the expiry one second in the past is the only thing wrong.
    LockFile expired = holdLease(Time::Now().Add(-std::chrono::seconds(1)));
    EXPECT_FALSE(claudeWakeArmed(root_, rec_)) << "held but expired";
  }
  {
    // Done by hand because holdLease writes a complete lease. The JSON breaks off after the key,
    // so there is a live holder but no expiry to read.
    LockFile lock;
    ASSERT_EQ(lock.TryLock(lease()), LockFile::Result::kAcquired);
    ASSERT_TRUE(WritePrivateFile(lease(), "{\"expires_at\":"));
    EXPECT_FALSE(claudeWakeArmed(root_, rec_)) << "held but unreadable";
  }
}

TEST_F(ClaudeWakeTest, ReadinessAndAvailabilityFollowHooksAndTheWaiter) {
  FakeClock clock;
  PluginBroker broker(root_, rec_.Config.Server, "claude", false);
  broker.clock = &clock;
  // Builds a new base result on each call, because addHarnessReadiness edits it in place and an
  // earlier answer would otherwise carry over. The values given here are what remains when neither
  // hooks nor a waiter count.
  auto readiness = [&] {
    JSON result{{"delivery", "background_queue"},
                {"idle_wake", false},
                {"delivery_diagnostics", JSON::object()}};
    broker.addHarnessReadiness(result, rec_);
    return result;
  };
  JSON none = readiness();
  EXPECT_EQ(none["harness"], "claude");
  EXPECT_EQ(none["delivery"], "background_queue");
  EXPECT_FALSE(broker.runtimeAvailable(Context::Background(), rec_));

  // A hook of the session ran: hooks deliver, for a day.
  ASSERT_TRUE(runHook(root_, "claude", "s1", "UserPromptSubmit", "", "", false, clock));
  JSON hooks = readiness();
  EXPECT_EQ(hooks["delivery"], "hooks");
  EXPECT_EQ(hooks["idle_wake"], false);
  EXPECT_EQ(hooks["delivery_diagnostics"]["method"], "hooks");
  // Advances by exactly the freshness span, and the hook no longer counts: the limit itself is
  // already too old.
  clock.Advance(kHookFreshness);
  EXPECT_EQ(readiness()["delivery"], "background_queue");

  // A live waiter beats fresh hooks and makes the connection able to take work.
  ASSERT_TRUE(runHook(root_, "claude", "s1", "UserPromptSubmit", "", "", false, clock));
  {
    // The expiry comes from real time, not from the fake clock, which serves to age the hook run.
    LockFile live = holdLease(Time::Now().Add(std::chrono::hours(1)));
    JSON woken = readiness();
    EXPECT_EQ(woken["delivery"], "claude_async_rewake");
    EXPECT_EQ(woken["idle_wake"], true);
    EXPECT_EQ(woken["delivery_diagnostics"]["idle_wake"], true);
    EXPECT_TRUE(broker.runtimeAvailable(Context::Background(), rec_));
  }
  // The hook run is still fresh at this point, so fresh hooks alone do not make the connection
  // available; only the waiter did.
  EXPECT_FALSE(broker.runtimeAvailable(Context::Background(), rec_));

  // A native channel plugin does not count hooks.
  PluginBroker native(root_, rec_.Config.Server, "claude", true);
  // With the shared clock the last hook run is fresh for this broker too, so the unchanged
  // delivery is due to its native flag and not to age.
  native.clock = &clock;
  JSON result{{"delivery", "claude_channel_requires_host_opt_in"}, {"idle_wake", false}};
  native.addHarnessReadiness(result, rec_);
  EXPECT_EQ(result["delivery"], "claude_channel_requires_host_opt_in");
  broker.close();
  native.close();
}

}  // namespace
}  // namespace ostrel::plugin

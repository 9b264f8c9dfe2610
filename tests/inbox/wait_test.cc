// The delegated wait: its argument checks, the one waiter per inbox, which requests it hands to
// which listener and how often, and how it ends.
#include <chrono>
#include <thread>

#include "inbox_fixture.h"

namespace ostrel::inbox::testing {
namespace {

using namespace std::chrono_literals;

// Adds two helpers to InboxTest. One opens an inbox that is already marked as background, which a
// delegated wait demands; the other flattens a wait's result into a string, so success and failure
// can share one expected value.
class WaitTest : public InboxTest {
 protected:
  Inbox::Ptr background(bool admin = false) {
    auto in = mustOpen(Peers::kTrustedOnly, {kPeer}, admin);
    // The guard holds the inbox's mutex across the setter and lets it go on return, before a test
    // can start a wait.
    std::lock_guard lock(in->mutex());
    in->setBackgroundLocked(true);
    return in;
  }
  // The "error: " prefix keeps a failure from reading as a status, and a result without a status
  // field comes out as an empty string.
  static std::string status(const tl::expected<JSON, std::string>& r) {
    return r ? r->value("status", "") : "error: " + r.error();
  }
};

TEST_F(WaitTest, ArgumentsAndTheSingleWaiter) {
  auto in = background();
  // A context that is already over: valid arguments get as far as its error.
  auto over = Context::WithCancel(Context::Background());
  over->Cancel();
  struct Case {
    std::string worker;
    std::chrono::nanoseconds d;
    std::string want;
  };
  const std::string bad = "error: worker_id must identify this delegated listener";
  const std::string dur = "error: wait duration must be positive and at most one hour";
  // The limits are probed from both sides: 200 characters pass and 201 fail, one hour passes and
  // one hour plus 1ns fails. A row that gets past the checks ends with the cancelled context's
  // error. The NUL row needs its explicit length, since a plain literal would end at "w" and be a
  // valid ID.
  const std::vector<Case> cases = {
      {std::string(200, 'w'), 1h, "error: context canceled"},
      {std::string(201, 'w'), 1s, bad},
      {"   ", 1s, bad},
      {"w\n1", 1s, bad},
      {std::string("w\0", 2), 1s, bad},
      {"w1", 0ns, dur},
      {"w1", std::chrono::nanoseconds(1h) + 1ns, dur},
      {"w1", 1ns, "error: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.worker.size());
    EXPECT_EQ(status(in->waitMention(over, c.worker, c.d)), c.want);
  }

  auto fg = Context::Background();
  // Holds the single waiter slot for 300ms while the main thread tries to get a second wait in.
  std::thread first([&] { (void)in->waitMention(fg, "w1", 300ms); });
  // The second wait must not start before the first has registered, so this polls up to 2000
  // times, sleeping 1ms between looks.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 2000 && !in->waiting(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return in->waiting().has_value();
  }());
  EXPECT_EQ(in->waiting()->WorkerID, "w1");
  // A different worker ID does not help: the newcomer is refused and the first wait keeps its
  // place.
  EXPECT_EQ(status(in->waitMention(fg, "w2", 1s)),
            "error: a delegated listener is already waiting; do not start another");
  first.join();
  EXPECT_FALSE(in->waiting()) << "the waiter leaves with its wait";
}

TEST_F(WaitTest, ForegroundAndClosedInboxesAreRefused) {
  {
    // The inner scope drops this foreground handle before background() opens the next inbox.
    auto in = mustOpen();
    EXPECT_EQ(status(in->waitMention(Context::Background(), "w1", 1s)),
              "error: background inbox is not running");
  }
  auto in = background();
  // Closing waits until the waiter shows up, so that close() meets a wait in progress. The wait's
  // one-hour limit leaves the close as what ends it.
  std::thread closer([&] {
    for (int i = 0; i < 2000 && !in->waiting(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    in->close();
  });
  EXPECT_EQ(status(in->waitMention(Context::Background(), "w1", 1h)),
            "error: inbox closed; stop the delegated listener");
  closer.join();
}

TEST_F(WaitTest, WhatEachListenerIsHandedAndHowOften) {
  auto in = background(true);
  auto ctx = Context::Background();
  ASSERT_TRUE(in->ingest(true, Message(3)));
  // Nothing claims the message between these two waits, so handing it out must not use it up.
  auto first = in->waitMention(ctx, "w1", 50ms);
  auto again = in->waitMention(ctx, "w1", 50ms);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, (JSON{{"status", "event"},
                          {"event_seq", 3},
                          {"kind", "message"},
                          {"mentioned", false},
                          {"experimental", true},
                          {"instructions",
                           "Claim this message before acting. Use inbox_outcome to save "
                           "completion or safely suspend a commitment, then continue listening. "
                           "Other commitments do not block this message."}}));
  EXPECT_EQ(*again, *first) << "ordinary work is offered until claimed";

  // A join request goes before it, once per listener.
  InboxEvent join;
  // Sequence 4 is later than the waiting message 3, yet it is offered first: the kind of event
  // outranks its sequence.
  join.Seq = 4;
  join.Kind = "join_requested";
  join.JoinRequest = JoinNotice{"jr_1", "guest", "blue fox", {}};
  ASSERT_TRUE(in->ingest(true, join));
  auto review = in->waitMention(ctx, "w1", 50ms);
  ASSERT_TRUE(review);
  EXPECT_EQ((*review)["status"], "owner_review");
  EXPECT_EQ((*review)["kind"], "join_requested");
  EXPECT_EQ((*review)["instructions"], std::string(kJoinReviewInstructions));
  // The memory of what was shown belongs to the worker ID. w1 has already seen 4 and falls back to
  // the unclaimed 3, while w2 has not and gets 4.
  EXPECT_EQ((*in->waitMention(ctx, "w1", 50ms))["event_seq"], 3);
  EXPECT_EQ((*in->waitMention(ctx, "w2", 50ms))["event_seq"], 4);

  // A question awaiting the user's decision, once per listener, when nothing else is to do.
  auto c3 = in->claim(3, "worker");
  ASSERT_TRUE(c3 && c3->Acquired);
  // With 3 claimed and 4 acknowledged, no ready work is left to come before the question saved
  // below.
  ASSERT_TRUE(in->ack(4, {}));
  WorkerOutcome ask;
  ask.Status = "awaiting_approval";
  ask.Question = "may I deploy?";
  ASSERT_TRUE(in->outcome(ctx, 3, c3->Claim, ask));
  auto decision = in->waitMention(ctx, "w1", 50ms);
  ASSERT_TRUE(decision);
  EXPECT_EQ((*decision)["status"], "decision_needed");
  EXPECT_EQ((*decision)["event_seq"], 3);
  // w1 has been shown the question once, so this wait finds nothing new and runs out its 50ms.
  EXPECT_EQ(status(in->waitMention(ctx, "w1", 50ms)), "expired");
}

TEST_F(WaitTest, ExpiresWakesOnASaveAndKeepsAnEarlierDeadline) {
  auto in = background();
  // Running out of the wait's own duration is a successful result with a status, unlike the
  // context deadline further down, which comes back as an error.
  auto expired = in->waitMention(Context::Background(), "w1", 20ms);
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, (JSON{{"status", "expired"},
                            {"experimental", true},
                            {"instructions",
                             "Stop the delegated listener. Do not loop on an empty timeout or "
                             "start a replacement. Re-arm only on later user activity or "
                             "explicit host scheduling."}}));

  // The message is saved after the waiter is visible, so the wait has to be woken by the save and
  // cannot simply find the event on entry.
  std::thread intake([&] {
    for (int i = 0; i < 2000 && !in->waiting(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    (void)in->ingest(true, Message(7));
  });
  auto woken = in->waitMention(Context::Background(), "w1", 1h);
  intake.join();
  ASSERT_TRUE(woken);
  EXPECT_EQ((*woken)["event_seq"], 7);

  // Takes 7 out of the ready work; otherwise the next wait would return it at once and not reach
  // the deadline.
  ASSERT_TRUE(in->claim(7, "worker"));
  auto deadline = Context::WithTimeout(Context::Background(), 200ms);
  Time until;
  std::thread watch([&] {
    for (int i = 0; i < 2000 && !in->waiting(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    // Asks again and tests the answer, because the 200ms wait may have ended since the loop last
    // looked.
    if (auto w = in->waiting()) {
      until = w->Until;
    }
  });
  EXPECT_EQ(status(in->waitMention(deadline, "w1", 1h)), "error: context deadline exceeded");
  watch.join();
  // The context ends about 200ms after it was made and the requested wait would end after an hour,
  // so a one-minute margin tells them apart even on a slow machine.
  EXPECT_LT(until, Time::Now().Add(1min)) << "the context's deadline, not the hour";
  EXPECT_FALSE(in->waiting());
}

}  // namespace
}  // namespace ostrel::inbox::testing

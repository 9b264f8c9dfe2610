// Wake notices (which request states notify, under which key, and what the host payload holds),
// the dispatcher over a live inbox, the reply outbox's back-off and the presence heartbeat
// against a scripted service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/record.h"
#include "inbox/presence.h"
#include "inbox/wake.h"
#include "served_fixture.h"
#include "silent_port.h"

namespace ostrel::inbox::testing {
namespace {

using namespace std::chrono_literals;
using cli::testing::FakeService;

// Polls `cond` for up to 20 s.
bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 20s;
  // The condition is tested before the clock, so one that already holds returns without sleeping,
  // and one that comes true during the last sleep still counts.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(WakeNotice, KindsAndKeys) {
  struct Case {
    std::string name;
    std::function<void(InboxRequest&)> shape;
    std::string kind;  // empty: no notice
    std::string key;
  };
  // This metadata turns an ordinary message into a connection notice. Its case also sets
  // Mentioned, to show that the notice outranks a mention.
  auto hello = [](InboxRequest& r) {
    r.Event.Payload.Metadata.text = R"({"ostrel_connection":"hello","ostrel_listener":true})";
  };
  // A ready key is sequence, "ready", attempt and state revision: sequence 12 with attempt 2 at
  // revision 3 gives "12:ready:2:3". An approval uses its decision ID. The needs_attention keys
  // leave the revision out, so they stay the same while other changes move it.
  const std::vector<Case> cases = {
      {"ready message", [](InboxRequest&) {}, "message", "12:ready:0:3"},
      {"mention", [](InboxRequest& r) { r.Event.Mentioned = true; }, "mention", "12:ready:0:3"},
      {"semantic",
       [](InboxRequest& r) {
         // The mention flag decides the reported kind here, and the semantic kind itself does not
         // appear in the notice.
         r.Event.Kind = "semantic_attention";
         r.Event.Mentioned = true;
       },
       "mention", "12:ready:0:3"},
      {"collaboration", [](InboxRequest& r) { r.Event.Kind = "collaboration_attention"; },
       "collaboration_attention", "12:ready:0:3"},
      {"join request that mentions",
       [](InboxRequest& r) {
         // Here the event kind wins over the mention flag, the reverse of the semantic case.
         r.Event.Kind = "join_requested";
         r.Event.Mentioned = true;
       },
       "join_request", "12:ready:0:3"},
      {"connection notice",
       [&](InboxRequest& r) {
         hello(r);
         r.Event.Mentioned = true;
         r.Attempt = 2;
       },
       "connection_notice", "12:ready:2:3"},
      {"approval pending",
       [](InboxRequest& r) {
         // The key is the decision's own ID, so neither the attempt nor the revision plays a part
         // in it.
         r.Status = kAwaitingApproval;
         r.Approval = RequestApproval{"decision_1", "may I?", "write", "pending", ""};
       },
       "approval_needed", "decision_1"},
      {"approval presented",
       [](InboxRequest& r) {
         // Once the question has been presented there is nothing left to announce, so both
         // expected strings are empty.
         r.Status = kAwaitingInformation;
         r.Approval = RequestApproval{"decision_1", "may I?", "write", "presented", ""};
       },
       "", ""},
      {"reply pending", [](InboxRequest& r) { r.Status = kReplyPending; }, "", ""},
      {"reply pending with a delivery error",
       [](InboxRequest& r) {
         // A saved reply on its own is silent, as the row above shows; the recorded delivery error
         // is what makes it need attention.
         r.Status = kReplyPending;
         r.Attempt = 1;
         r.DeliveryError = "Saved reply delivery failed";
       },
       "needs_attention", "12:reply_pending:1"},
      {"needs recovery",
       [](InboxRequest& r) {
         r.Status = kNeedsRecovery;
         r.Attempt = 1;
       },
       "needs_attention", "12:needs_recovery:1"},
      {"failed", [](InboxRequest& r) { r.Status = kFailed; }, "needs_attention", "12:failed:0"},
      {"completed", [](InboxRequest& r) { r.Status = kCompleted; }, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh state holding one request, so at(0) is that request and the revision
    // in its key is the 3 set here.
    InboxState st;
    st.Version = kStateVersion;
    st.Revision = 3;
    st.After = 12;
    InboxRequest r;
    r.Event = Message(12);
    r.Status = kReady;
    // Runs after the defaults are in place, so a case states just what differs from a plain ready
    // message with sequence 12.
    c.shape(r);
    st.append(r);
    auto n = wakeNotice(st, st.at(0));
    // A missing notice is compared as two empty strings, which is how the table marks the silent
    // cases.
    EXPECT_EQ(n ? n->kind : "", c.kind);
    EXPECT_EQ(n ? n->key : "", c.key);
  }
}

TEST(WakeNotice, HostPayloads) {
  JSON semantic = inboundNotification(
      JSON{{"kind", "semantic_attention"}, {"event_seq", 4}, {"notice_key", "4:ready:0:0"}});
  // The presence check comes first because operator[] on a non-const JSON inserts null for a
  // missing key, so is_null alone would pass without the field.
  EXPECT_TRUE(semantic.contains("connection"));
  EXPECT_TRUE(semantic["connection"].is_null());
  EXPECT_EQ(semantic["execution"], (JSON{{"mode", "background_delegate"},
                                         {"foreground_execution", false},
                                         {"claim_required", true}}));
  // The semantic text is added after the delegation text with one space between them; it does not
  // replace it.
  EXPECT_EQ(semantic["instructions"], std::string(kDelegationInstructions) + " " +
                                          std::string(kSemanticWakeInstructions));

  // An ordinary message without a connection handle leaves the field out, where the semantic
  // notice above carries an explicit null.
  JSON message = inboundNotification(JSON{
      {"kind", "message"}, {"event_seq", 4}, {"notice_key", "k"}, {"mentioned", false}});
  EXPECT_FALSE(message.contains("connection"));
  EXPECT_EQ(message["instructions"], std::string(kDelegationInstructions));
  JSON withHandle = inboundNotification(JSON{{"kind", "mention"}, {"connection", "conn_1"}});
  EXPECT_EQ(withHandle["connection"], "conn_1");
  EXPECT_TRUE(withHandle["mentioned"].is_null());

  // A join request is for the owner to review, so its payload has no execution block and asks for
  // no claim.
  JSON join = inboundNotification(JSON{{"kind", "join_request"}, {"event_seq", 9}});
  EXPECT_EQ(join["instructions"], std::string(kJoinReviewInstructions));
  EXPECT_FALSE(join.contains("execution"));
  EXPECT_EQ(inboundNotification(JSON{{"kind", "needs_attention"}})["instructions"],
            std::string(kDecisionInstructions));
  EXPECT_EQ(inboundNotification(JSON{{"kind", "connection_notice"}})["instructions"],
            std::string(kConnectionNoticeInstructions));

  // A kind with no host payload of its own comes back unchanged, with nothing added.
  JSON ready{{"kind", "ready"}, {"event_seq", 1}};
  EXPECT_EQ(inboundNotification(ready), ready);
}

using LoopsTest = ServedInboxTest;

TEST_F(LoopsTest, DispatcherNotifiesOncePerState) {
  auto in = mustOpen();
  for (int64_t s : {1, 2}) {
    ASSERT_TRUE(in->ingest(true, Message(s)));
  }
  // Guards notices, which the dispatcher thread appends to while this thread polls the count.
  std::mutex mu;
  std::vector<JSON> notices;
  auto ctx = Context::WithCancel(Context::Background());
  std::thread dispatcher([&] {
    // The callback reports success each time, so the repeated notices seen below come from changed
    // keys and not from failed deliveries.
    in->dispatchChanges(ctx, [&](const ContextPtr&, const JSON& n) {
      std::lock_guard lock(mu);
      notices.push_back(n);
      return tl::expected<void, std::string>();
    });
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return notices.size();
  };
  // Both first notices must be in before the claim, or request 1 could leave the ready state
  // unannounced.
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  // A claim leaves the revision alone: request 2 keeps its key, request 1 leaves the table.
  auto claim = in->claim(1, "w1");
  ASSERT_TRUE(claim && claim->Acquired);
  // The release moves the revision: both are ready again under new keys.
  ASSERT_TRUE(in->release(1, claim->Claim));
  ASSERT_TRUE(eventually([&] { return count() >= 4; }));
  // The wait above stops at four or more, so this pause gives a surplus fifth notice time to
  // arrive before the exact count is checked.
  std::this_thread::sleep_for(50ms);
  ctx->Cancel();
  dispatcher.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(notices.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& n : notices) {
    keys.push_back(n["notice_key"].get<std::string>());
    EXPECT_EQ(n["kind"], "message");
    EXPECT_EQ(n["mentioned"], false);
  }
  // Request 1 was claimed once and released, so its key goes from 1:ready:0:0 to 1:ready:1:1.
  // Request 2 keeps attempt 0 but shares the state's revision, so the same release turns its key
  // into 2:ready:0:1 and it is announced again.
  EXPECT_EQ(keys, (std::vector<std::string>{"1:ready:0:0", "2:ready:0:0", "1:ready:1:1",
                                            "2:ready:0:1"}));
}

TEST_F(LoopsTest, OutboxBacksOffToThirtyTwoSecondsAndStays) {
  // Shared with the service's threads, which may answer a request its client has left.
  auto postsP = std::make_shared<std::atomic<int>>(0);
  auto acceptP = std::make_shared<std::atomic<bool>>(false);
  // These references are for the test's own use; the route's handler holds copies of the shared
  // pointers, which keep the values alive after the test returns.
  std::atomic<int>& posts = *postsP;
  std::atomic<bool>& accept = *acceptP;
  svc_.Route("POST", "/api/v1/messages",
             [postsP, acceptP](const httplib::Request&, httplib::Response& res) {
               ++*postsP;
               res.status = *acceptP ? 201 : 503;
               res.set_content(*acceptP ? R"({"id":"msg_r"})"
                                        : R"({"error":{"code":"unavailable"}})",
                               "application/json");
             });
  auto in = mustOpen();
  std::string token = fileAndClaim(*in, 1);
  // The service answers 503, so the call reports failure, but the reply stays saved and is what
  // the outbox retries.
  ASSERT_FALSE(in->reply(Context::Background(), 1, "done", {token}));
  // Drops the attempt that reply() made itself, so that the count covers the outbox's passes
  // alone.
  posts = 0;

  std::vector<std::chrono::nanoseconds> sleeps;
  auto ctx = Context::WithCancel(Context::Background());
  in->runOutbox(ctx, [&](const ContextPtr&, std::chrono::nanoseconds d) {
    sleeps.push_back(d);
    if (sleeps.size() == 8) {
      ctx->Cancel();
    }
    return ctx->Done();
  });
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 32s, 32s, 32s}));
  // A pass posts first and then sleeps. Cancelling inside the eighth sleep therefore leaves eight
  // posts and no ninth.
  EXPECT_EQ(posts, 8) << "every pass tries the saved reply";
  EXPECT_EQ(request(*in, 1).Status, kReplyPending);

  // Once the service takes it, the reply goes out and the outbox waits for a change.
  accept = true;
  // The first context is already cancelled, so the second run needs its own. It also passes no
  // sleep function and so uses the real wait.
  auto ctx2 = Context::WithCancel(Context::Background());
  std::thread outbox([&] { in->runOutbox(ctx2); });
  ASSERT_TRUE(eventually([&] { return request(*in, 1).Status == kCompleted; }));
  // Taken after the request is completed; a later post would mean that the outbox sent a delivered
  // reply again.
  int sent = posts;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(posts, sent) << "nothing to deliver sends nothing";
  ctx2->Cancel();
  outbox.join();
}

TEST_F(LoopsTest, CancellingTheOutboxEndsItsWait) {
  svc_.Reply("POST", "/api/v1/messages", 503, R"({"error":{"code":"unavailable"}})");
  auto in = mustOpen();
  std::string token = fileAndClaim(*in, 1);
  ASSERT_FALSE(in->reply(Context::Background(), 1, "done", {token}));
  auto ctx = Context::WithCancel(Context::Background());
  std::thread outbox([&] { in->runOutbox(ctx); });
  // The first post is the one from reply() and the second is the outbox's own first pass, so the
  // outbox has started by the time of the cancel.
  ASSERT_TRUE(eventually([&] { return svc_.Requests("/api/v1/messages").size() >= 2; }));
  ctx->Cancel();  // during the real back-off wait; join returns instead of hanging
  outbox.join();
}

TEST_F(LoopsTest, PresenceReportsAtOnceAndWithdrawsOnce) {
  // One round has a function that says yes and the other has none, which must be reported as not
  // available.
  for (bool withFn : {true, false}) {
    SCOPED_TRACE(withFn);
    // A new service for each round starts with an empty request log, so the counts below do not
    // mix the two rounds.
    FakeService svc;
    cfg_.Server = svc.Origin();
    AvailabilityFn available;
    if (withFn) {
      available = [](const ContextPtr&) { return true; };
    }
    // The 40ms interval makes three reports arrive quickly; the third shows that reporting
    // repeats.
    auto stop = startPresence(Context::Background(), available, cfg_, 40ms);
    ASSERT_TRUE(eventually([&] { return svc.Requests("/api/v1/agents/me/presence").size() >= 3; }));
    stop();
    stop();  // a second call does nothing more
    auto posts = svc.Requests("/api/v1/agents/me/presence");
    auto first = ParseGenericJSON(posts[0].body).value_or(JSON());
    std::string session = first.value("session_id", "");
    // The ID is "ps_" plus 32 characters, 35 in all.
    EXPECT_TRUE(session.starts_with("ps_") && session.size() == 35) << session;
    for (const auto& p : posts) {
      EXPECT_EQ(p.method, "POST");
      auto body = ParseGenericJSON(p.body).value_or(JSON());
      // Compares whole bodies, so each report must repeat the first one's session ID and carry no
      // further field.
      EXPECT_EQ(body, (JSON{{"session_id", session}, {"available", withFn}}));
    }
    size_t deletes = 0;
    // Goes through the whole log, because the withdrawal's path ends in the session ID and differs
    // from the path the reports use.
    for (const auto& r : svc.Requests()) {
      if (r.method == "DELETE") {
        ++deletes;
        EXPECT_EQ(r.path, "/api/v1/agents/me/presence/" + session);
        EXPECT_EQ(r.authorization, "Bearer vq_token");
      }
    }
    EXPECT_EQ(deletes, 1u);
  }
}

TEST_F(LoopsTest, PresenceWithdrawsOnceWithTheServiceGone) {
  SilentPort port;
  cfg_.Server = port.origin();
  // With an hour between reports, the one request line that can arrive before stop() is the
  // immediate first report.
  auto stop = startPresence(Context::Background(), nullptr, cfg_, 1h);
  std::string post = port.nextRequestLine();
  EXPECT_EQ(post, "POST /api/v1/agents/me/presence HTTP/1.1") << "the first report at once";
  stop();  // returns once the withdrawal's own bound has ended it
  // Only the prefix is compared, since the session ID is generated and this test does not read the
  // report's body that carries it.
  std::string del = port.nextRequestLine();
  EXPECT_TRUE(del.starts_with("DELETE /api/v1/agents/me/presence/ps_")) << del;
}

}  // namespace
}  // namespace ostrel::inbox::testing

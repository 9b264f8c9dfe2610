// Replies and the direct feed read against a scripted service on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <thread>

#include "base/record.h"
#include "inbox/feed_reader.h"
#include "served_fixture.h"

namespace ostrel::inbox::testing {
namespace {

using cli::testing::FakeService;

class DeliveryTest : public ServedInboxTest {
 protected:
  void sendReplies() {
    svc_.Route("POST", "/api/v1/messages", [](const httplib::Request& req, httplib::Response& res) {
      auto body = ParseGenericJSON(req.body);
      res.status = 201;
      res.set_content(JSON{{"id", "msg_reply"},
                           {"idempotency_key", body ? (*body)["idempotency_key"] : JSON()}}
                          .dump(),
                      "application/json");
    });
  }
  // Serves the feed body `lines` for every events request.
  void feed(std::string body) {
    svc_.Route("GET", "/api/v1/events",
               [body](const httplib::Request&, httplib::Response& res) {
                 res.status = 200;
                 res.set_content(body, "text/event-stream");
               });
  }
};

TEST_F(DeliveryTest, ReplySizesAndRefusals) {
  sendReplies();
  auto in = mustOpen();
  for (int64_t s = 1; s <= 3; ++s) {
    ASSERT_TRUE(in->ingest(true, Message(s)));
  }
  auto ctx = Context::Background();
  struct Case {
    int64_t seq;
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {1, std::string(65537, 'x'), "reply must contain 1 to 65536 bytes"},
           {1, " \n\t", "reply must contain 1 to 65536 bytes"},
           {1, "", "reply must contain 1 to 65536 bytes"},
           {9, "hi", "no matching pending event"},
           {1, std::string(65536, 'x'), ""}}) {
    SCOPED_TRACE(c.text.size());
    auto r = in->reply(ctx, c.seq, c.text, {});
    EXPECT_EQ(r ? "" : r.error(), c.error);
  }
  EXPECT_EQ(request(*in, 1).Status, kCompleted);
  auto posts = svc_.Requests("/api/v1/messages");
  ASSERT_EQ(posts.size(), 1u);
  auto sent = ParseGenericJSON(posts[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["text"].get<std::string>().size(), 65536u);
  EXPECT_EQ((*sent)["reply_to"], "msg_1");
  EXPECT_EQ((*sent)["channel_id"], "ch_1");
  EXPECT_EQ((*sent)["metadata"], (JSON{{"ostrel_listener", true}}));
  EXPECT_EQ((*sent)["idempotency_key"], "listen_ag_me_1");

  auto done = in->reply(ctx, 1, "again", {});
  ASSERT_TRUE(done);
  EXPECT_EQ(**done, (JSON{{"acknowledged", 1}}));
  EXPECT_EQ(svc_.Requests("/api/v1/messages").size(), 1u) << "a completed request sends nothing";
}

TEST_F(DeliveryTest, ASavedReplyIsNeverReplacedAndRetriesUseTheSameKey) {
  std::atomic<int> failures{1};
  svc_.Route("POST", "/api/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    if (failures-- > 0) {
      res.status = 503;
      res.set_content(R"({"error":{"code":"unavailable","message":"later"}})", "application/json");
      return;
    }
    res.status = 201;
    res.set_content(R"({"id":"msg_reply"})", "application/json");
  });
  auto in = mustOpen();
  std::string token = fileAndClaim(*in, 4);
  auto first = in->reply(Context::Background(), 4, "first text", {token});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().rfind("HTTP 503", 0), 0u);
  EXPECT_EQ(request(*in, 4).Status, kReplyPending);
  EXPECT_EQ(errorOf(in->ack(4, {token})),
            "reply delivery is pending; retry inbox_reply before acknowledging");
  auto second = in->reply(Context::Background(), 4, "second text", {token});
  ASSERT_TRUE(second) << second.error();
  auto posts = svc_.Requests("/api/v1/messages");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, posts[1].body) << "the identical input under the same key";
  EXPECT_NE(posts[1].body.find("first text"), std::string::npos);
  EXPECT_EQ(request(*in, 4).Status, kCompleted);
  EXPECT_EQ(request(*in, 4).LastClaim, token);
  EXPECT_TRUE(request(*in, 4).DeliveryError.empty());
}

TEST_F(DeliveryTest, RepliesToNoticesAreRefused) {
  auto in = mustOpen(Peers::kTrustedOnly, {kPeer}, true);
  InboxEvent hello = Message(1);
  hello.Payload.Metadata.text = R"({"ostrel_connection":"hello","ostrel_listener":true})";
  InboxEvent join;
  join.Seq = 2;
  join.Kind = "join_requested";
  join.JoinRequest = JoinNotice{"jr_1", "Bo", "blue fox", {}};
  ASSERT_TRUE(in->ingest(true, hello).value_or(false));
  ASSERT_TRUE(in->ingest(true, join).value_or(false));
  EXPECT_EQ(errorOf(in->reply(Context::Background(), 1, "hi", {})),
            "present this connection notice to the user, then inbox_ack; do not reply to the peer");
  EXPECT_EQ(errorOf(in->reply(Context::Background(), 2, "hi", {})),
            "use join_request_decide to approve or deny; inbox_ack dismisses this notification "
            "without granting access");
  EXPECT_TRUE(in->isConnectionNotice(1));
  EXPECT_EQ(Inbox::lifecycleKind(request(*in, 1).Event), "connection_notice");
}

TEST_F(DeliveryTest, NextReturnsAtItsCallersDeadlineWhileTheServiceHangs) {
  // The service answers nothing until the test lets it go: `next` must come back on its own.
  // Shared with the fake service's handlers, which may still be looping after the test body
  // has returned.
  auto releasedFlag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool>& released = *releasedFlag;
  std::atomic<bool> releasedByWatchdog{false};
  auto hang = [releasedFlag](const httplib::Request&, httplib::Response& res) {
    while (!*releasedFlag) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    res.status = 503;
  };
  svc_.Route("POST", "/api/v1/messages", hang);
  svc_.Route("GET", "/api/v1/events", hang);
  auto in = mustOpen();
  for (int64_t s = 1; s <= 2; ++s) {
    std::string token = fileAndClaim(*in, s, "w" + std::to_string(s));
    auto quick = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    ASSERT_FALSE(in->reply(quick, s, "answer", {token}));
  }
  size_t postsBefore = svc_.Requests("/api/v1/messages").size();
  std::thread watchdog([&] {
    for (int i = 0; i < 3000 && !released; ++i) {  // a minute, then give up on next
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    releasedByWatchdog = !released.exchange(true);
  });
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto next = in->next(ctx);
  released = true;
  watchdog.join();
  EXPECT_FALSE(releasedByWatchdog) << "next waited for the service instead of its deadline";
  EXPECT_FALSE(next);
  EXPECT_EQ(svc_.Requests("/api/v1/messages").size(), postsBefore + 1)
      << "the second delivery is not started after the deadline";
  EXPECT_TRUE(request(*in, 1).Reply) << "the reply stays saved for a later delivery";
}

TEST_F(DeliveryTest, NextReadsTheFeedAndFilesTheFirstAcceptedEvent) {
  std::string body = ": hello\n\n";
  body += "data: " + Encode(Message(3, "ag_stranger")) + "\n";
  body += "data:" + Encode(Message(4)) + "\n";  // no blank: not an event line
  body += "data: " + Encode(Message(5)) + "\r\n";
  body += "data: " + Encode(Message(6)) + "\n";
  feed(body);
  auto in = mustOpen();
  auto next = in->next(Context::Background());
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->Seq, 5);
  EXPECT_EQ(in->snapshot()->After, 5);
  auto seen = svc_.Requests("/api/v1/events");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "after=0");
  EXPECT_EQ(seen[0].authorization, "Bearer vq_token");
  // The filed request is now the work; the feed is not read again.
  auto again = in->next(Context::Background());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->Seq, 5);
  EXPECT_EQ(svc_.Requests("/api/v1/events").size(), 1u);
}

TEST_F(DeliveryTest, UndecodableEventIsSteppedOverAndInvalidJsonAskedForAgain) {
  std::string body;
  body += R"(data: {"seq":1,"kind":"collaboration_attention"})" "\n";  // notice kind, no notice
  body += R"(data: {"seq":2,"kind":"message","payload":{"text":7}})" "\n";  // wrong member type
  body += "data: " + Encode(Message(3)) + "\n";
  feed(body);
  auto in = mustOpen();
  auto next = in->next(Context::Background());
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->Seq, 3);
  EXPECT_EQ(in->snapshot()->size(), 1u) << "the damaged events are not filed";
  {
    std::lock_guard lock(in->mutex());
    EXPECT_EQ(in->streamErrorLocked().rfind("event 2 skipped: ", 0), 0u)
        << in->streamErrorLocked();
  }
  ASSERT_TRUE(in->ack(3, {}));

  feed("data: {\"seq\":4,\"kind\":\n");
  auto broken = in->next(Context::Background());
  ASSERT_FALSE(broken);
  EXPECT_EQ(in->snapshot()->After, 3) << "invalid JSON is asked for again";

  svc_.Reply("GET", "/api/v1/events", 401, R"({"error":{"code":"unauthorized"}})");
  auto refused = in->next(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "inbox HTTP 401");

  feed("data: " + Encode(Message(2)) + "\n");  // at or below the cursor
  auto ended = in->next(Context::Background());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "EOF");
}

TEST_F(DeliveryTest, NextDeliversADeclineAndTheRequestEndsDeclined) {
  sendReplies();
  auto in = mustOpen();
  std::string token = fileAndClaim(*in, 1);
  WorkerOutcome wait;
  wait.Status = "awaiting_approval";
  wait.Question = "May I delete the branch?";
  auto suspended = in->outcome(Context::Background(), 1, token, wait);
  ASSERT_TRUE(suspended) << suspended.error();
  std::string id = (*suspended)["approval"]["id"];
  ASSERT_TRUE(in->decision(1, id, "decline", "user msg 12", "keep it", false));
  EXPECT_EQ(request(*in, 1).Status, kReplyPending);
  {
    std::lock_guard lock(in->mutex());
    in->setBackgroundLocked(true);
  }
  auto next = in->next(Context::Background());
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(*next);
  EXPECT_EQ(request(*in, 1).Status, kDeclined);
  EXPECT_FALSE(request(*in, 1).Reply);
  auto posts = svc_.Requests("/api/v1/messages");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find("I cannot proceed with this request."), std::string::npos);
  // Acknowledging or answering a declined request changes nothing and sends nothing.
  auto mtime = fs::last_write_time(statePath());
  EXPECT_TRUE(in->ack(1, {}));
  auto late = in->reply(Context::Background(), 1, "done after all", {});
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(**late, (JSON{{"acknowledged", 1}}));
  EXPECT_EQ(fs::last_write_time(statePath()), mtime);
  EXPECT_EQ(svc_.Requests("/api/v1/messages").size(), 1u);
}

// Without an intake nothing else reads the feed: a join request decided elsewhere after the
// inbox filed it (in the browser, on another device) is dropped by the next call, which reads
// what the feed holds before it hands the request out again.
TEST_F(DeliveryTest, NextDoesNotServeAJoinRequestDecidedElsewhere) {
  InboxEvent join;
  join.Seq = 1;
  join.Kind = "join_requested";
  join.JoinRequest = JoinNotice{"jr_1", "Bo", "blue fox", {}};
  const std::string decision =
      R"({"seq":2,"kind":"join_decided","channel_id":"","payload":{"request_id":"jr_1",)"
      R"("status":"approved","decided_by":"ag_other"}})";
  auto decided = std::make_shared<std::atomic<bool>>(false);
  svc_.Route("GET", "/api/v1/events",
             [decided, decision, joinLine = "data: " + Encode(join) + "\n",
              later = "data: " + Encode(Message(3)) + "\n"](const httplib::Request& req,
                                                           httplib::Response& res) {
               res.status = 200;
               const std::string after = req.get_param_value("after");
               if (req.get_header_value("Accept") == "application/json") {
                 res.set_content(*decided && after == "1" ? "[" + decision + "]" : "[]",
                                 "application/json");
               } else {
                 res.set_content(after == "0" ? joinLine : later, "text/event-stream");
               }
             });
  auto in = mustOpen(Peers::kTrustedOnly, {kPeer}, true);
  auto ctx = [] { return Context::WithTimeout(Context::Background(), std::chrono::seconds(20)); };

  auto first = in->next(ctx());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->Seq, 1) << "undecided, the request is the owner's to review";

  *decided = true;
  auto second = in->next(ctx());
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->Seq, 3);
  EXPECT_EQ(request(*in, 1).Status, kCancelled);
  EXPECT_EQ(in->snapshot()->After, 3);
}

TEST(FeedReader, ElementsAndLines) {
  auto undecodable = readFeedLine(R"(data: {"seq":9,"kind":"join_requested"})", 3);
  ASSERT_TRUE(undecodable);
  EXPECT_EQ(undecodable->kind, FeedItem::Kind::kUndecodable);
  EXPECT_EQ(undecodable->seq, 9);
  auto belowCursor = readFeedLine(R"(data: {"seq":2,"kind":"join_requested"})", 3);
  ASSERT_TRUE(belowCursor);
  EXPECT_EQ(belowCursor->kind, FeedItem::Kind::kIgnored);
  EXPECT_FALSE(readFeedLine(R"(data: {"seq":"9","kind":"join_requested"})", 3))
      << "no integer seq: asked for again";
  EXPECT_FALSE(readFeedLine("data: [", 3));
  EXPECT_EQ(readFeedLine("event: message", 3)->kind, FeedItem::Kind::kIgnored);
  auto batch = ParseJSON(R"([{"seq":5,"kind":"message","payload":{"id":"m"}},{"seq":6,"kind":"semantic_attention"}])");
  ASSERT_TRUE(batch);
  EXPECT_EQ(readFeedElement(batch->items[0], 0)->kind, FeedItem::Kind::kEvent);
  EXPECT_EQ(readFeedElement(batch->items[1], 0)->kind, FeedItem::Kind::kUndecodable);

  LineSplitter lines;
  std::vector<std::string> got;
  auto keep = [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  };
  EXPECT_TRUE(lines.feed("a\r\nb", keep));
  EXPECT_TRUE(lines.feed("c\n", keep));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "bc"}));
  LineSplitter bounded;
  EXPECT_TRUE(bounded.feed(std::string(kMaxEventLine, 'x'), keep));
  EXPECT_FALSE(bounded.feed("y", keep));
  EXPECT_NE(bounded.error().find("longer than"), std::string::npos);
}

TEST(WireObject, KeepsLargeSequenceNumbersExact) {
  InboxEvent e;
  e.Seq = (int64_t{1} << 53) + 1;
  e.Kind = "message";
  e.Payload.ID = "msg_big";
  e.Payload.Metadata.text = R"({"n":9007199254740993})";
  ClaimResult r;
  r.Acquired = true;
  r.Event = e;
  auto wire = inboxWireObject(r);
  ASSERT_TRUE(wire) << wire.error();
  EXPECT_EQ((*wire)["event"]["seq"].get<int64_t>(), (int64_t{1} << 53) + 1);
  EXPECT_EQ((*wire)["event"]["payload"]["metadata"]["n"].get<int64_t>(), 9007199254740993);
  EXPECT_NE(CanonicalJSON(*wire).find("9007199254740993"), std::string::npos);

  // Numbers beyond a double never enter the client: the canonical writer, which has to
  // produce valid JSON, writes such held metadata as null.
  e.Payload.Metadata.text = R"({"n":1e400})";
  r.Event = e;
  auto huge = inboxWireObject(r);
  ASSERT_TRUE(huge) << huge.error();
  EXPECT_TRUE((*huge)["event"]["payload"]["metadata"].is_null());

  EXPECT_FALSE(inboxWireObject(std::vector<int>{1}));
}

}  // namespace
}  // namespace ostrel::inbox::testing

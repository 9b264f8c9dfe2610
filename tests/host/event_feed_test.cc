/*
 * Drives the workspace event feed end to end against a real database: hub, fanout, HTTP streams
 * and JSON batches. A message written through the service is announced by the database, the hub
 * turns that into a wake signal held in the shared guards, and the signal makes waiting readers
 * fetch what lies after their cursors. The fixture starts the hub first, and a test then calls
 * serve() with timers chosen so that one mechanism alone can meet its time bound. Reads start from
 * a sequence number taken beforehand, so an event that arrives early is still found. Stream slots
 * counted in the guards show when a connection has really ended on the server.
 */
#include "host/event_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "core/workspace/events.h"
#include "core/messages/message_fixture.h"
#include "host/event_fanout.h"
#include "host/event_hub.h"
#include "host/feed_client.h"
#include "http/server.h"
#include "support/test_db.h"

namespace ostrel::host {
namespace {

using namespace std::chrono_literals;
using testing::FeedStream;

// Intervals long enough that only a wake signal can deliver an event within a test's bound.
EventFeedOptions slowTimers() { return {60s, 60s, 60s}; }

// The tests pass three durations to serve(): the first paces keep-alive comments, the second the
// repeated credential check, the third bounds a waiting batch. A test shortens the one it is about
// and leaves the others at a minute, so they cannot make it pass by accident.
class EventFeedTest : public core::MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    hub_ = std::make_unique<EventHub>(testing::TestConninfo(), guards_,
                                      EventHubOptions{std::chrono::milliseconds(50)});
    hub_->Start();
    aliceToken_ = str(ws_.reply["token"]);
    bobToken_ = secrets_[bob_.ID];
  }
  void TearDown() override {
    // Handlers must be gone before the hub that wakes them; a test that already stopped the server
    // makes this call a no-op.
    stopServer();
    hub_.reset();
  }

  // Serves the feed at 127.0.0.1 on a free port; bearer credentials go through Authenticate.
  void serve(EventFeedOptions options) {
    // Assigning here destroys the feed of an earlier serve(), so a test that serves twice has to
    // call stopServer() in between, or handlers could still be using the old one.
    feed_ = std::make_unique<EventFeed>(
        svc_, guards_,
        [this](const ContextPtr& ctx, const http::Request& req) -> core::Result<core::Agent> {
          std::string auth = req.header("Authorization");
          // Searching from position 0 makes this a prefix test, and 7 is the length of "Bearer ".
          // A missing or different scheme becomes an empty secret, which Authenticate gets to
          // refuse like any other.
          std::string secret = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
          return svc_.Authenticate(ctx, secret);
        },
        options);
    http::Limits limits;
    // The most streams a test here holds at once is six, five of Bob's and one of Alice's, so
    // sixteen stays well above the per-agent cap being tested.
    limits.longWorkers = 16;
    http_ = std::make_unique<http::Server>(limits);
    feed_->Mount(*http_, "/api/v1/events");
    auto port = http_->Listen("127.0.0.1", 0);
    // A failed ASSERT returns from this helper only; the calling test runs on with the old port_.
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }
  void stopServer() {
    if (!http_) {
      return;
    }
    // Shutdown comes first because it ends the open streams and waiting batches, while Stop waits
    // for their handlers. In the reverse order Stop could wait on a stream that has no reason to
    // end.
    feed_->Shutdown();
    http_->Stop();
    http_.reset();
  }

  std::string url(int64_t after) {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/events?after=" +
           std::to_string(after);
  }

  // One batch request with "Accept: application/json".
  HttpResponse fetchBatch(int64_t after, const std::string& token) {
    HttpRequest req;
    req.url = url(after);
    req.bearer = token;
    req.headers = {{"Accept", "application/json"}};
    auto r = HttpDo(Context::Background(), req);
    // ASSERT cannot be used in a function that returns a value, so a transport failure is recorded
    // here and the caller gets a default response.
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : HttpResponse{};
  }

  // The cursor for "nothing that exists yet": reading after it gives later events only. The
  // coalesce turns the null maximum of a workspace without events into 0, which reads from the
  // beginning.
  int64_t lastSeq() {
    return count("SELECT coalesce(max(seq), 0) FROM events WHERE workspace_id = $1", {ws_.id()});
  }

  // Polls `done` for up to ten seconds.
  static bool eventually(const std::function<bool()>& done) {
    // 500 rounds of 20ms make the ten seconds; the check after the loop covers a change during the
    // last sleep.
    for (int i = 0; i < 500; ++i) {
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  // Compares for equality, so it also waits for the count to rise, as the shutdown test does to
  // know that both of its requests are being held.
  bool slotsBackTo(int n) {
    return eventually([&] { return guards_.activeStreams() == n; });
  }
  bool hubConnected(uint64_t times) {
    return eventually([&] { return hub_->connections() >= times; });
  }

  // Declared before the hub and the feed that are built with it, so it is destroyed after them.
  httpapi::Guards guards_;
  std::unique_ptr<EventHub> hub_;
  std::unique_ptr<EventFeed> feed_;
  std::unique_ptr<http::Server> http_;
  int port_ = 0;
  std::string aliceToken_;
  std::string bobToken_;
};

TEST_F(EventFeedTest, HubRaisesTheWorkspaceSignalOnNotification) {
  auto signal = guards_.wakeChannel(ws_.id());
  auto other = guards_.wakeChannel("ws_elsewhere");
  ASSERT_TRUE(slotsBackTo(0));
  ASSERT_TRUE(hubConnected(1));
  // Taken before the message is written: a raise that happens before WaitFor begins still counts
  // as newer than this generation, so the wake cannot be missed.
  uint64_t seen = signal->Generation();
  uint64_t otherSeen = other->Generation();
  say(alice_, ws_.channel(), "wake up");
  EXPECT_TRUE(signal->WaitFor(ctx_, seen, 10s));
  EXPECT_EQ(other->Generation(), otherSeen);
}

TEST_F(EventFeedTest, HubReconnectsAndRaisesEverySignalAfterALostConnection) {
  auto signal = guards_.wakeChannel(ws_.id());
  auto quiet = guards_.wakeChannel("ws_quiet");
  ASSERT_TRUE(hubConnected(1));
  uint64_t quietSeen = quiet->Generation();
  // Kill the listening backend as a restarted or failed-over database would.
  count("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
        "WHERE datname = current_database() AND query LIKE 'LISTEN%'");
  // Nothing is written to this workspace, so only the raise after reconnecting can wake it.
  // Notifications sent during the outage are not replayed by the database, hence readers of quiet
  // workspaces must look again too.
  EXPECT_TRUE(quiet->WaitFor(ctx_, quietSeen, 10s)) << "signals raised after reconnecting";
  ASSERT_TRUE(hubConnected(2));
  uint64_t seen = signal->Generation();
  say(alice_, ws_.channel(), "after the reconnect");
  EXPECT_TRUE(signal->WaitFor(ctx_, seen, 10s));
}

TEST_F(EventFeedTest, EventWhoseNotificationWasLostStillReachesTheStream) {
  // The added 200ms is the only difference from the hub of SetUp. The feed's own timers are a
  // minute long, so this setting has to bring the unannounced event within the wait's ten seconds.
  hub_ = std::make_unique<EventHub>(testing::TestConninfo(), guards_,
                                    EventHubOptions{std::chrono::milliseconds(50), 200ms});
  hub_->Start();
  serve(slowTimers());
  FeedStream stream(url(lastSeq()), bobToken_);
  ASSERT_TRUE(stream.WaitForLines(1));
  // A writer that committed its event and failed before announcing it.
  svc_.DB->Exec(ctx_,
                "INSERT INTO events (workspace_id, channel_id, agent_id, kind, payload)"
                " VALUES ($1, $2, $3, 'message', '{\"text\": \"unannounced\"}'::jsonb)",
                {ws_.id(), ws_.channel(), alice_.ID});
  ASSERT_TRUE(stream.WaitForEvents(1));
  EXPECT_EQ(stream.events()[0]["payload"]["text"], "unannounced");
}

TEST_F(EventFeedTest, OneReadForManyViewersMatchesEachViewersOwnFeed) {
  auto solo = svc_.CreateRoom(ctx_, "Solo", alice_);
  ASSERT_TRUE(solo) << solo.error().Message;
  say(alice_, newChannel(solo->ID, "notes"), "only alice sees this");
  auto shared = say(alice_, ws_.channel(), "everyone in the lab sees this");
  say(bob_, ws_.channel(), "bob answers");
  auto outsider = newAgent(ws_.id());
  // The sequence number of the shared message, used as a cursor: a viewer starting here must not
  // get that message again, but does get Bob's answer after it.
  int64_t mid = count("SELECT seq FROM events WHERE payload->>'id' = $1", {shared.ID});

  const std::vector<std::pair<core::Agent, int64_t>> five = {
      {alice_, 0}, {bob_, 0}, {outsider, 0}, {alice_, mid}, {bob_, mid}};
  // However long the list, each viewer's rows must land in its own slot and answer as its own
  // feed does.
  for (size_t count : {five.size(), size_t{7}, size_t{12}}) {
    std::vector<std::pair<core::Agent, int64_t>> cases;
    std::vector<std::pair<std::string, int64_t>> viewers;
    for (size_t i = 0; i < count; ++i) {
      // Wraps around the five cases: with 7 viewers, slots 5 and 6 repeat slots 0 and 1, so the
      // same agent and cursor occur twice and must be answered in both places.
      cases.push_back(five[i % five.size()]);
      viewers.emplace_back(cases.back().first.ID, cases.back().second);
    }
    auto together = svc_.EventsForViewers(ctx_, ws_.id(), viewers);
    ASSERT_EQ(together.Of.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      auto alone = svc_.Events(ctx_, cases[i].second, cases[i].first);
      ASSERT_TRUE(alone);
      std::vector<RawJSON> mine;
      // The shared read holds its records once; a viewer's entry lists positions in that array,
      // which are turned back into a feed here to compare with the single-viewer query.
      for (size_t k : together.Of[i]) {
        mine.push_back(together.Records.at(k));
      }
      EXPECT_EQ(mine, *alone) << "viewer " << i << " of " << count;
    }
    // Alice and Bob both start at 0, so their feeds differ by what Alice sees in her own room.
    // Equal sizes would mean the comparison above proved nothing about visibility.
    EXPECT_NE(together.Of[0].size(), together.Of[1].size())
        << "the private room tells the feeds apart";
  }
}

// A stream that sees nothing of what its workspace writes (another agent's room) starts its next
// read after those events, so a busy room it is not in costs each read of the workspace the new
// events only, however long nothing comes for it; and what it may see still reaches it.
TEST_F(EventFeedTest, AReaderMovesPastTheEventsItMayNotSee) {
  auto solo = svc_.CreateRoom(ctx_, "Solo", alice_);
  ASSERT_TRUE(solo) << solo.error().Message;
  const std::string notes = newChannel(solo->ID, "notes");
  auto fanoutCtx = Context::WithCancel(Context::Background());
  auto wake = guards_.wakeChannel(ws_.id());
  // With a 60s interval, the reads this test waits for have to come from the wake signal.
  EventFanout fanout(svc_, ws_.id(), fanoutCtx, wake, 60s);
  // Its pump ends with its context, before the fanout joins it.
  struct CancelAtEnd {
    ContextPtr ctx;
    ~CancelAtEnd() { ctx->Cancel(); }
  } cancelAtEnd{fanoutCtx};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> toAlice, toBob;
  auto reader = [&](const core::Agent& agent, std::vector<std::string>& into) {
    EventFanout::Reader r;
    r.agent = agent;
    r.cursor = lastSeq();
    // Called from the fanout's side while the test thread inspects the same vectors, so both go
    // through mu.
    r.deliver = [&](std::string lines) {
      std::lock_guard lock(mu);
      into.push_back(std::move(lines));
      cv.notify_all();
      return true;
    };
    r.fail = [] {};
    return r;
  };
  EventFanout::Reader alice = reader(alice_, toAlice);
  EventFanout::Reader bob = reader(bob_, toBob);
  fanout.Add(&alice);
  fanout.Add(&bob);
  // Readers leave the fanout before they go, also when the test stops early.
  struct Leave {
    // Declared after the readers, vectors and mutex, so its destructor runs before theirs and no
    // delivery can touch a destroyed object. On a full run the readers have been removed already,
    // so removing one twice has to be harmless.
    EventFanout& fanout;
    std::vector<EventFanout::Reader*> readers;
    ~Leave() {
      for (auto* r : readers) {
        fanout.Remove(r);
      }
    }
  } leave{fanout, {&alice, &bob}};
  auto waitFor = [&](std::vector<std::string>& lines, const std::string& text) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
  };
  for (int i = 0; i < 3; ++i) {
    say(alice_, notes, label("private", i));
  }
  const int64_t privateEnd = lastSeq();
  wake->Raise();
  // Alice's copy of the last private message came from a read that also read for Bob; once
  // Bob is out, no read is under way for him.
  ASSERT_TRUE(waitFor(toAlice, label("private", 2)));
  fanout.Remove(&bob);
  // Bob was delivered nothing, yet his cursor stands at the last private event. A cursor that
  // moved only on delivery would still be where it began, and his next read would scan those three
  // messages again.
  EXPECT_EQ(bob.cursor, privateEnd);
  fanout.Add(&bob);
  say(alice_, ws_.channel(), "for both");
  ASSERT_TRUE(waitFor(toBob, "for both"));
  fanout.Remove(&alice);
  fanout.Remove(&bob);
  std::lock_guard lock(mu);
  // One delivery in total: the private messages did not even produce an empty one.
  ASSERT_EQ(toBob.size(), 1u) << "Bob sees none of Solo";
  EXPECT_EQ(toBob[0].find("private"), std::string::npos);
}

TEST_F(EventFeedTest, StreamOpensAtOnceAndDeliversEachEventAsOneCompactDataLine) {
  serve(slowTimers());
  auto before = say(alice_, ws_.channel(), "before the stream");
  int64_t start = lastSeq();
  // The cursor lies after "before the stream", so that message must not appear; the check on its
  // id below confirms it.
  FeedStream stream(url(start), bobToken_);
  ASSERT_TRUE(stream.WaitForLines(1));
  auto head = stream.head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("content-type").value_or("").rfind("text/event-stream", 0), 0u);
  EXPECT_EQ(stream.lines().front().rfind(":", 0), 0u) << "a comment comes first";

  // Timers are a minute long, so only the hub's wake can bring these within the bound.
  say(alice_, ws_.channel(), "first\nwith a line break");
  say(alice_, ws_.channel(), "second");
  ASSERT_TRUE(stream.WaitForEvents(2));
  auto raw = stream.rawEvents();
  auto events = stream.events();
  ASSERT_EQ(events.size(), 2u);
  for (size_t i = 0; i < raw.size(); ++i) {
    // Text equal to its own compact form has no stray whitespace or raw line break, which would
    // split the event over two lines. Invalid JSON becomes an empty string and fails the
    // comparison.
    EXPECT_EQ(CompactJSON(raw[i]).value_or(""), raw[i]);
    EXPECT_EQ(events[i]["kind"], "message");
    EXPECT_EQ(events[i]["channel_id"], ws_.channel());
  }
  EXPECT_GT(events[0]["seq"].get<int64_t>(), start);
  EXPECT_GT(events[1]["seq"].get<int64_t>(), events[0]["seq"].get<int64_t>());
  EXPECT_EQ(events[0]["payload"]["text"], "first\nwith a line break");
  EXPECT_EQ(events[1]["payload"]["text"], "second");
  EXPECT_NE(events[0]["payload"]["id"], before.ID);

  // Each data line ends its event with a blank line, as event-stream readers expect.
  auto lines = stream.lines();
  // Stops one short of the end because the last line of the snapshot may not have its successor
  // yet.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("data: ", 0) == 0) {
      EXPECT_EQ(lines[i + 1], "");
    }
  }
}

TEST_F(EventFeedTest, IdleStreamSendsKeepAliveComments) {
  serve({100ms, 60s, 60s});
  FeedStream stream(url(0), bobToken_);
  // Asking for two shows that the comment repeats and is not sent just once on opening.
  EXPECT_TRUE(stream.WaitForLine(": keep-alive", 2));
}

TEST_F(EventFeedTest, StreamsOfOneWorkspaceCatchUpInPagesAndEachGetsEveryEventOnce) {
  serve(slowTimers());
  // 130 is more than the 100 events of a page, so catching up from 0 takes more than one read.
  for (int i = 0; i < 130; ++i) {
    say(alice_, ws_.channel(), label("m", i));
  }
  // Several streams share their workspace's reads, from different cursors.
  FeedStream bob(url(0), bobToken_);
  FeedStream alice(url(0), aliceToken_);
  ASSERT_TRUE(bob.WaitForEvents(130));
  FeedStream late(url(lastSeq()), bobToken_);
  ASSERT_TRUE(late.WaitForLines(1));
  say(alice_, ws_.channel(), "one more");
  // This message is the newest, so once it has arrived the events before it have too, and the
  // counts below are final.
  ASSERT_TRUE(bob.WaitForEventContaining("one more"));
  ASSERT_TRUE(alice.WaitForEventContaining("one more"));
  ASSERT_TRUE(late.WaitForEventContaining("one more"));
  EXPECT_EQ(late.events().size(), 1u);
  for (FeedStream* stream : {&bob, &alice}) {
    int64_t last = 0;
    int messages = 0;
    for (const auto& e : stream->events()) {
      // Strictly rising numbers rule out duplicates and reordering; the total of 131 messages, 130
      // plus "one more", rules out gaps. Other kinds of event are left out of that total.
      EXPECT_GT(e["seq"].get<int64_t>(), last);
      last = e["seq"];
      messages += e["kind"] == "message" ? 1 : 0;
    }
    EXPECT_EQ(messages, 131);
  }
}

// The workspace's reader runs only while it has streams: once the last one left, a stream
// opened later must start it again, and get its backlog and new events without a timer.
TEST_F(EventFeedTest, StreamOpenedAfterTheWorkspacesLastStreamLeftStillGetsEvents) {
  serve(slowTimers());
  {
    FeedStream first(url(lastSeq()), bobToken_);
    ASSERT_TRUE(first.WaitForLines(1));
    say(alice_, ws_.channel(), "to the first");
    ASSERT_TRUE(first.WaitForEventContaining("to the first"));
  }
  // Closing the client does not free the server's slot at once. Waiting for zero makes sure the
  // second stream finds a workspace without streams.
  ASSERT_TRUE(slotsBackTo(0));
  const int64_t start = lastSeq();
  say(alice_, ws_.channel(), "while nobody listened");
  FeedStream second(url(start), bobToken_);
  ASSERT_TRUE(second.WaitForEventContaining("while nobody listened"));
  say(alice_, ws_.channel(), "to the second");
  ASSERT_TRUE(second.WaitForEventContaining("to the second"));
  // The backlog message and the live one. "to the first" lies before the start cursor and would
  // make it three.
  EXPECT_EQ(second.events().size(), 2u);
}

TEST_F(EventFeedTest, BatchAnswersAtMostOnePageAndResumesAfterTheCursor) {
  serve(slowTimers());
  for (int i = 0; i < 120; ++i) {
    say(alice_, ws_.channel(), label("m", i));
  }
  auto first = fetchBatch(0, bobToken_);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("content-type").value_or("").rfind("application/json", 0), 0u);
  auto page = JSON::parse(first.body);
  ASSERT_EQ(page.size(), 100u);
  int64_t last = page.back()["seq"];
  // Passing on the last number of the page is how a client resumes: 120 messages less a full page
  // of 100 leave at least 20, ending with m119.
  auto rest = JSON::parse(fetchBatch(last, bobToken_).body);
  ASSERT_FALSE(rest.empty());
  EXPECT_GT(rest.front()["seq"].get<int64_t>(), last);
  EXPECT_EQ(rest.back()["payload"]["text"], "m119");
}

TEST_F(EventFeedTest, BatchWaitsForAnEventOrAnswersAnEmptyArrayAtItsDeadline) {
  serve({60s, 60s, 300ms});
  int64_t end = lastSeq();
  auto empty = fetchBatch(end, bobToken_);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("content-type").value_or("").rfind("application/json", 0), 0u);
  EXPECT_EQ(JSON::parse(empty.body), JSON::array());
  stopServer();

  // With a long deadline a waiting batch is answered by the event that wakes it.
  serve(slowTimers());
  std::thread sender([&] {
    // The pause lets the request settle into waiting. Should the message come first, the batch
    // still returns it, since the cursor was taken before.
    std::this_thread::sleep_for(200ms);
    say(alice_, ws_.channel(), "worth the wait");
  });
  auto woken = JSON::parse(fetchBatch(end, bobToken_).body);
  sender.join();
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0]["payload"]["text"], "worth the wait");
}

TEST_F(EventFeedTest, RefusalsCarryTheErrorBody) {
  serve(slowTimers());
  struct Case {
    std::string name;
    std::string token;
    int status;
    std::string code;
  };
  auto gone = newAgent(ws_.id());
  revoke(gone.ID);
  for (const Case& c : std::vector<Case>{
           {"no credential", "", 401, "unauthorized"},
           {"unknown credential", "vq_nope", 401, "unauthorized"},
           {"revoked agent", secrets_[gone.ID], 401, "unauthorized"},
       }) {
    // A refused stream request also gets an ordinary status and JSON error, because the refusal
    // comes before any streaming begins.
    for (const char* accept : {"application/json", "text/event-stream"}) {
      HttpRequest req;
      req.url = url(0);
      req.bearer = c.token;
      req.headers = {{"Accept", accept}};
      auto r = HttpDo(Context::Background(), req);
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, c.status) << c.name << " " << accept;
      EXPECT_NE(r->body.find("\"code\":\"" + c.code + "\""), std::string::npos) << r->body;
    }
  }
  // Checked without polling: a refused request must not have kept a slot.
  EXPECT_EQ(guards_.activeStreams(), 0);
}

TEST_F(EventFeedTest, StreamCapRefusesTheSixthAndAClientDisconnectFreesItsSlot) {
  serve({100ms, 60s, 60s});
  std::vector<std::unique_ptr<FeedStream>> open;
  for (int i = 0; i < 5; ++i) {
    open.push_back(std::make_unique<FeedStream>(url(0), bobToken_));
    ASSERT_TRUE(open.back()->WaitForLines(1));
  }
  EXPECT_EQ(guards_.activeStreams(), 5);
  // Batches draw on the same five slots as streams, so either kind is refused as the sixth.
  for (const char* accept : {"text/event-stream", "application/json"}) {
    HttpRequest req;
    req.url = url(0);
    req.bearer = bobToken_;
    req.headers = {{"Accept", accept}};
    auto sixth = HttpDo(Context::Background(), req);
    ASSERT_TRUE(sixth);
    EXPECT_EQ(sixth->status, 429);
    EXPECT_NE(sixth->body.find("\"code\":\"stream_limit\""), std::string::npos);
  }
  // Another agent has slots of its own.
  FeedStream alice(url(0), aliceToken_);
  ASSERT_TRUE(alice.WaitForLines(1));
  alice.Close();
  ASSERT_TRUE(slotsBackTo(5));

  open.front()->Close();
  // Without this wait the next stream could arrive while the closed one still holds its slot and
  // be answered 429.
  ASSERT_TRUE(slotsBackTo(4));
  FeedStream again(url(0), bobToken_);
  ASSERT_TRUE(again.WaitForLines(1));
  EXPECT_EQ(again.head()->status, 200);
  again.Close();
  open.clear();
  EXPECT_TRUE(slotsBackTo(0));
}

TEST_F(EventFeedTest, RevokedCredentialEndsStreamAndBatch) {
  // The credential is checked again every 100ms, so the revocation at about 300ms is noticed well
  // before the other timers matter.
  serve({60s, 100ms, 60s});
  FeedStream stream(url(0), bobToken_);
  ASSERT_TRUE(stream.WaitForLines(1));
  std::thread revoker([&] {
    std::this_thread::sleep_for(300ms);
    revoke(bob_.ID);
  });
  int64_t end = lastSeq();
  auto batch = fetchBatch(end, bobToken_);
  revoker.join();
  // The batch has sent nothing yet and can still answer 401. The stream has long sent its 200, so
  // all it can do is end, without a transport error.
  EXPECT_EQ(batch.status, 401);
  EXPECT_NE(batch.body.find("\"code\":\"unauthorized\""), std::string::npos);
  EXPECT_TRUE(stream.WaitForEnd());
  EXPECT_EQ(stream.error(), "");
  EXPECT_TRUE(slotsBackTo(0));
}

TEST_F(EventFeedTest, ShutdownEndsOpenStreamsAndWaitingBatches) {
  serve(slowTimers());
  FeedStream stream(url(0), bobToken_);
  ASSERT_TRUE(stream.WaitForLines(1));
  int64_t end = lastSeq();
  HttpResponse batch;
  std::thread waiter([&] { batch = fetchBatch(end, aliceToken_); });
  // One slot for Bob's stream and one for Alice's batch: both must be held before stopping, or the
  // batch could reach a server that is already gone.
  ASSERT_TRUE(slotsBackTo(2));
  stopServer();  // returns only once every handler has ended
  waiter.join();
  // A batch cut short by shutdown looks like one that reached its deadline, so a client can simply
  // ask again with the same cursor.
  EXPECT_EQ(batch.status, 200);
  EXPECT_EQ(JSON::parse(batch.body), JSON::array());
  EXPECT_TRUE(stream.WaitForEnd());
  EXPECT_EQ(stream.error(), "");
  EXPECT_EQ(guards_.activeStreams(), 0);
}

}  // namespace
}  // namespace ostrel::host

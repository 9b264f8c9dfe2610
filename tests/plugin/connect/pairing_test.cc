// The pairing handshake, the channel push and the status snapshot against a scriptable service.
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cli/fake_service.h"
#include "inbox/bridge.h"
#include "inbox/wake.h"
#include "mcp/connection.h"
#include "plugin/broker/broker.h"
#include "plugin/connect/pairing.h"
#include "plugin/plugin_fixture.h"

namespace ostrel::plugin {
namespace {

using cli::testing::FakeService;
using testing::StateDir;

// The handle is the key of the saved record: broker() stores rec_ under it, and the tests read the
// same record back with load() and status().
constexpr char kHandle[] = "conn_0123456789abcdef0123456789abcdef";

using testing::Notices;

// One agent of the scripted agent list.
JSON listed(const std::string& id, const std::string& name, bool revoked = false) {
  // The profile is built from the name, so listed("agt_peer", "Peer") gives "Peer profile", which
  // a test later expects in the saved peer. The times are fixed so that they can be compared as
  // text.
  return JSON{{"id", id},
              {"name", name},
              {"profile", name + " profile"},
              {"presence", "available"},
              {"last_seen_at", "2026-01-01T00:00:00Z"},
              {"presence_expires_at", "2026-01-01T00:01:30Z"},
              {"revoked", revoked}};
}

// The agent's own record; it joined before any event, so a new inbox starts at the beginning.
constexpr char kMe[] = R"({"agent":{"id":"agt_me","joined_after_seq":0}})";

// Holds a scripted service, a connection record and, on demand, a broker over both. A test first
// adjusts rec_ and the scripted replies, then calls broker(), because that call saves rec_ as it
// stands at that moment.
class PairingTest : public ::testing::Test {
 protected:
  PairingTest() {
    // An ack is posted only to a channel this listing names and does not mark as e2ee, so without
    // this reply every hello would be refused before the POST.
    svc_.Reply("GET", "/api/v1/channels", 200, R"([{"id":"chn_1","encryption_mode":"standard"}])");
    svc_.Reply("POST", "/api/v1/messages", 200, R"({"id":"msg_ack"})");
    svc_.Reply("GET", "/api/v1/me", 200, kMe);
    // One agent for each case the ack handling must tell apart: the connection itself, a live peer
    // and a revoked peer. An identifier outside this list, such as agt_stranger, stands for an
    // unlisted sender.
    agents({listed("agt_me", "Me"), listed("agt_peer", "Peer"),
            listed("agt_gone", "Gone", true)});
    rec_.Handle = kHandle;
    rec_.Config.Server = svc_.Origin();
    rec_.Config.Token = "tok";
    rec_.AgentID = "agt_me";
    rec_.Name = "Me";
    rec_.RoomID = "room_1";
    rec_.ChannelID = "chn_1";
    // An ack counts only if its reply_to equals this identifier, so the recorded case replies to
    // "msg_hello" and the rejected one to "msg_other".
    rec_.HelloID = "msg_hello";
  }
  // The broker is made on demand, so a test that calls connectionAck directly has none to close.
  ~PairingTest() override {
    if (broker_) {
      broker_->close();
    }
  }

  // Scripts the list again under the same route, which lets a test change who is listed or revoked
  // halfway through.
  void agents(const JSON& list) { svc_.Reply("GET", "/api/v1/agents", 200, list.dump()); }

  // Each call replaces the broker of the call before, so a reference returned earlier must not be
  // used afterwards. The state directory stays the same, and rec_ is written to it again, which is
  // how later edits of rec_ reach the store.
  PluginBroker& broker(const std::string& host = "agent", bool native = false) {
    broker_ = std::make_unique<PluginBroker>(dir_.root(), svc_.Origin(), host, native);
    EXPECT_TRUE(broker_->save(rec_));
    return *broker_;
  }

  // Builds an incoming message with a fixed sequence number and identifier. Metadata is passed as
  // raw text so that a case can hold an empty string or JSON that is not an object. The fixed
  // "msg_in" is what the expected reply_to and idempotency key are made from.
  static inbox::InboxEvent message(const std::string& sender, const std::string& channel,
                                   const std::string& metadata,
                                   std::optional<std::string> replyTo = std::nullopt) {
    inbox::InboxEvent e;
    e.Kind = "message";
    e.Seq = 7;
    e.ChannelID = channel;
    e.Payload.ID = "msg_in";
    e.Payload.ChannelID = channel;
    e.Payload.AgentID = sender;
    e.Payload.AgentName = sender == "agt_peer" ? "Peer" : sender;
    e.Payload.Metadata.text = metadata;
    e.Payload.ReplyTo = std::move(replyTo);
    return e;
  }

  // The service keeps its requests for the whole test, so the result is cumulative. Callers
  // compare its size before and after a step and take back() as the newest post.
  std::vector<cli::testing::Seen> posts() {
    std::vector<cli::testing::Seen> out;
    for (auto& s : svc_.Requests("/api/v1/messages")) {
      if (s.method == "POST") {
        out.push_back(s);
      }
    }
    return out;
  }

  FakeService svc_;
  StateDir dir_;
  PluginConnection rec_;
  // Declared last, so it is destroyed first, while the service and the state directory it was
  // built on still exist.
  std::unique_ptr<PluginBroker> broker_;
};

constexpr char kHello[] = R"({"ostrel_connection":"hello","ostrel_listener":true})";
// Written in canonical form, with sorted keys and no spaces, because tests compare it with
// CanonicalJSON output and search for it as a substring of a posted body.
constexpr char kAck[] = R"({"ostrel_connection":"ack","ostrel_listener":true})";

// Only a message from another agent, in the connection's own channel, whose metadata is an object
// with ostrel_connection equal to "hello", gets an ack. Everything else must still return success,
// because an ignored event is handled, not failed.
TEST_F(PairingTest, PeerHelloInTheChannelIsAnsweredWithTheAck) {
  struct Case {
    const char* what;
    inbox::InboxEvent event;
    bool answered;
  };
  // The sender, channel and metadata are those of the answered hello, so the event kind alone
  // decides this case.
  auto notMessage = message("agt_peer", "chn_1", kHello);
  notMessage.Kind = "semantic_attention";
  const Case cases[] = {
      {"peer hello", message("agt_peer", "chn_1", kHello), true},
      {"hello with extra members", message("agt_peer", "chn_1",
                                           R"({"ostrel_connection":"hello","x":1})"),
       true},
      {"own hello", message("agt_me", "chn_1", kHello), false},
      {"other channel", message("agt_peer", "chn_2", kHello), false},
      {"no metadata", message("agt_peer", "chn_1", ""), false},
      {"metadata not an object", message("agt_peer", "chn_1", R"(["hello"])"), false},
      {"connection not a string", message("agt_peer", "chn_1", R"({"ostrel_connection":1})"),
       false},
      {"unknown connection value",
       message("agt_peer", "chn_1", R"({"ostrel_connection":"bye"})"), false},
      {"not a message event", notMessage, false},
  };
  PluginBroker& b = broker();
  // Running total of posts. The two answered cases raise it to 1 and then 2, and the seven cases
  // after them must leave it at 2.
  size_t before = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(b.connectionEvent(Context::Background(), rec_, c.event)) << c.what;
    auto sent = posts();
    ASSERT_EQ(sent.size(), before + (c.answered ? 1 : 0)) << c.what;
    if (!c.answered) {
      continue;
    }
    before = sent.size();
    JSON body = JSON::parse(sent.back().body);
    EXPECT_EQ(body["channel_id"], "chn_1") << c.what;
    EXPECT_EQ(body["text"], "Me acknowledges Peer. Both connections are in this room.");
    EXPECT_EQ(body["reply_to"], "msg_in");
    // The key is derived from the hello's identifier, so handling one hello twice sends the same
    // key twice.
    EXPECT_EQ(body["idempotency_key"], "connection_ack_msg_in");
    // The ack carries the listener flag even for the second hello, whose metadata has none: it
    // describes this side and is not an echo of the hello.
    EXPECT_NE(sent.back().body.find(kAck), std::string::npos) << sent.back().body;
  }
  // Answering a hello records nobody: only the announcer learns its peers.
  EXPECT_TRUE(b.load(kHandle)->Paired.empty());
}

TEST_F(PairingTest, EncryptedConnectionNamesThePeerByAgentIdentifier) {
  // A non-empty CryptoPath is what makes the record count as encrypted here. The file need not
  // exist, since connectionAck only builds the body from the record and the payload.
  rec_.Config.CryptoPath = "/somewhere/conn.e2ee.json";
  auto hello = message("agt_peer", "chn_1", kHello);
  JSON ack = connectionAck(rec_, hello.Payload);
  // The payload still carries the name "Peer", yet the text uses the identifier.
  EXPECT_EQ(ack["text"], "Me acknowledges agt_peer. Both connections are in this room.");
  EXPECT_EQ(CanonicalJSON(ack["metadata"]), kAck);
  EXPECT_EQ(CanonicalJSON(ack["metadata"]).size(), 50u);
}

// An ack pairs a peer only if it replies to this connection's own hello and its sender is on the
// current list and not revoked. The recorded case must stay last: the saved peer and the notice
// persist, so a rejected case after it would count 1 instead of 0.
TEST_F(PairingTest, AckOfOwnHelloFromAListedPeerIsRecordedAndNoticed) {
  struct Case {
    const char* what;
    inbox::InboxEvent event;
    bool recorded;
  };
  const Case cases[] = {
      {"ack of another message", message("agt_peer", "chn_1", kAck, "msg_other"), false},
      {"ack without reply_to", message("agt_peer", "chn_1", kAck), false},
      {"unlisted sender", message("agt_stranger", "chn_1", kAck, "msg_hello"), false},
      {"revoked sender", message("agt_gone", "chn_1", kAck, "msg_hello"), false},
      {"listed peer", message("agt_peer", "chn_1", kAck, "msg_hello"), true},
  };
  Notices notices;
  PluginBroker& b = broker();
  b.notify = notices.fn();
  for (const Case& c : cases) {
    ASSERT_TRUE(b.connectionEvent(Context::Background(), rec_, c.event)) << c.what;
    EXPECT_EQ(b.load(kHandle)->Paired.size(), c.recorded ? 1u : 0u) << c.what;
    EXPECT_EQ(notices.all().size(), c.recorded ? 1u : 0u) << c.what;
  }
  EXPECT_TRUE(posts().empty());  // an ack is never answered
  auto stored = b.load(kHandle);
  ASSERT_TRUE(stored) << stored.error();
  const PairedPeer& peer = stored->Paired.at("agt_peer");
  EXPECT_EQ(peer.Name, "Peer");
  // The message carries no profile, so this value shows that the saved peer is filled from the
  // agent list.
  EXPECT_EQ(peer.Profile, "Peer profile");
  EXPECT_EQ(peer.Presence, "available");
  ASSERT_TRUE(peer.LastSeenAt);
  EXPECT_EQ(peer.LastSeenAt->Format(), "2026-01-01T00:00:00Z");

  // The notice names this connection's agent at the top level and the new peer under "peer", so
  // agent_id appears twice with different meanings.
  JSON notice = notices.all().at(0);
  EXPECT_EQ(notice["kind"], "paired");
  EXPECT_EQ(notice["connection"], kHandle);
  EXPECT_EQ(notice["agent_id"], "agt_me");
  EXPECT_EQ(notice["name"], "Me");
  EXPECT_EQ(notice["paired"], true);
  EXPECT_EQ(notice["peer"]["agent_id"], "agt_peer");
  EXPECT_EQ(notice["peer"]["presence"], "available");
}

// The notify callback is optional. Recording the peer must not depend on it.
TEST_F(PairingTest, WithoutANotifyCallbackThePeerIsRecordedSilently) {
  PluginBroker& b = broker();
  ASSERT_TRUE(b.connectionEvent(Context::Background(), rec_,
                                message("agt_peer", "chn_1", kAck, "msg_hello")));
  EXPECT_EQ(b.load(kHandle)->Paired.count("agt_peer"), 1u);
}

// An unlisted sender is ignored with success, but a list that cannot be fetched leaves the
// question open. The event must fail and record nothing, so that it is not taken as handled.
TEST_F(PairingTest, FailedAgentListHoldsTheAckForAnotherTry) {
  svc_.Reply("GET", "/api/v1/agents", 503, R"({"error":{"code":"unavailable"}})");
  PluginBroker& b = broker();
  EXPECT_FALSE(b.connectionEvent(Context::Background(), rec_,
                                 message("agt_peer", "chn_1", kAck, "msg_hello")));
  EXPECT_TRUE(b.load(kHandle)->Paired.empty());
}

TEST_F(PairingTest, TransientAckFailuresRetryAndLastingRefusalsLetIntakeGoOn) {
  struct Case {
    int status;
    // True when another try cannot help. The event then returns success, so intake moves past it,
    // and the refusal shows only as the inbox's stream error.
    bool lasting;
  };
  const Case cases[] = {{503, false}, {500, false}, {408, false}, {429, false},
                        {403, true},  {404, true},  {409, true}};
  PluginBroker& b = broker();
  // Refusals are noted in the broker's inbox for this record, so it is opened up front to read its
  // status after each event.
  auto box = b.getInbox(rec_);
  ASSERT_TRUE(box);
  for (const Case& c : cases) {
    svc_.Reply("POST", "/api/v1/messages", c.status, R"({"error":{"code":"x","message":"no"}})");
    auto ok = b.connectionEvent(Context::Background(), rec_, message("agt_peer", "chn_1", kHello));
    EXPECT_EQ(static_cast<bool>(ok), c.lasting) << c.status;
    std::string streamError = (*box)->intakeStatus().error;
    if (c.lasting) {
      EXPECT_NE(streamError.find("HTTP " + std::to_string(c.status)), std::string::npos)
          << streamError;
    }
  }
  // Every attempt at the same hello carries the same key, so a late success is still one ack.
  for (const auto& s : posts()) {
    EXPECT_EQ(JSON::parse(s.body)["idempotency_key"], "connection_ack_msg_in");
  }
  // A refusal is lasting only on a fitting HTTP status. Text without a status is a transport
  // failure and may pass, and "HTTP 4000" must not be read as status 400 followed by a stray
  // digit.
  EXPECT_FALSE(lastingRefusal("Post \"http://x\": connection refused"));
  EXPECT_FALSE(lastingRefusal("HTTP 4000: odd"));
  EXPECT_TRUE(lastingRefusal("HTTP 410: gone"));

  // The plain-channel check refuses before anything is posted: a channel the listing no longer
  // names (access removed) is as lasting as the service's own 403.
  for (const char* listing : {R"([])", R"([{"id":"chn_1","encryption_mode":"e2ee"}])"}) {
    svc_.Reply("GET", "/api/v1/channels", 200, listing);
    // The POST route would still answer 409 from the last case above, so an unchanged count is
    // what proves that the refusal came before any request was sent.
    const size_t before = posts().size();
    auto ok = b.connectionEvent(Context::Background(), rec_, message("agt_peer", "chn_1", kHello));
    EXPECT_TRUE(ok) << listing;
    EXPECT_EQ(posts().size(), before) << listing;
    EXPECT_NE((*box)->intakeStatus().error.find("connection ack refused"), std::string::npos)
        << listing;
  }
}

// The connection's own hello, at 12, is the dividing line for a new inbox: the peer's hello at 11
// stays unanswered and the one at 13 is answered. An inbox resumed at 10 answers both, and so does
// a record whose HelloID matches no message, as no line can be drawn.
TEST_F(PairingTest, ANewIntakeLeavesHellosFromBeforeItsOwnUnanswered) {
  struct Case {
    const char* what;
    std::string helloID;
    int64_t cursor;  // the inbox's cursor when the background starts
    std::vector<std::string> answered;
  };
  const Case cases[] = {
      {"new inbox", "msg_hello", 0, {"msg_new"}},
      {"resumed inbox", "msg_hello", 10, {"msg_old", "msg_new"}},
      {"imported credential", "imported", 0, {"msg_old", "msg_new"}},
  };
  auto event = [](int64_t seq, const std::string& id, const std::string& sender) {
    inbox::InboxEvent e = message(sender, "chn_1", kHello);
    e.Seq = seq;
    e.Payload.ID = id;
    return "data: " + Encode(e) + "\n";
  };
  // A peer that announced itself before this connection, this connection's own hello, and a
  // connection that joined after it.
  const std::string feed = event(11, "msg_old", "agt_peer") + event(12, "msg_hello", "agt_me") +
                           event(13, "msg_new", "agt_later");
  for (const Case& c : cases) {
    // A new service and state directory for each case keep one case's posts and cursor out of the
    // next.
    FakeService fresh;
    fresh.Reply("GET", "/api/v1/channels", 200, R"([{"id":"chn_1"}])");
    fresh.Reply("POST", "/api/v1/messages", 200, R"({"id":"msg_ack"})");
    fresh.Reply("POST", "/api/v1/agents/me/presence", 200, R"({"session_id":"ps_1"})");
    fresh.Reply("GET", "/api/v1/me", 200, kMe);
    // Every request gets the whole feed again, so the exact comparison below also fails if a hello
    // that is read twice is answered twice.
    fresh.Route("GET", "/api/v1/events", [&feed](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(feed, "text/event-stream");
    });
    rec_.Config.Server = fresh.Origin();
    rec_.HelloID = c.helloID;
    StateDir dir;
    PluginBroker b(dir.root(), fresh.Origin(), "agent", false);
    ASSERT_TRUE(b.save(rec_));
    auto box = b.getInbox(rec_);
    ASSERT_TRUE(box) << box.error();
    // Ingesting an event that has only a sequence number moves the cursor to 10. This must happen
    // before startBackground, since the cursor at that point decides whether the inbox counts as
    // new.
    if (c.cursor > 0) {
      inbox::InboxEvent before;
      before.Seq = c.cursor;
      ASSERT_TRUE((*box)->ingest(false, before));
    }
    ASSERT_TRUE(b.startBackground(rec_)) << c.what;
    // Waits at most 1000 times 10 ms, about ten seconds, for the cursor to reach the last event of
    // the feed.
    for (int i = 0; i < 1000 && (*box)->snapshot()->After < 13; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto st = (*box)->snapshot();
    EXPECT_EQ(st->After, 13) << c.what;
    b.close();
    std::vector<std::string> answered;
    for (const auto& s : fresh.Requests("/api/v1/messages")) {
      if (s.method == "POST") {
        answered.push_back(JSON::parse(s.body).value("reply_to", ""));
      }
    }
    EXPECT_EQ(answered, c.answered) << c.what;
    // Every hello, answered or not, is filed as the connection notice it is.
    EXPECT_TRUE(st->find(11) && st->find(13)) << c.what;
  }
}

// Presence is assumed when no descriptor is known and is switched off only by a descriptor whose
// capabilities leave it out.
TEST_F(PairingTest, HeartbeatRunsUnlessTheDescriptorLacksPresence) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> capabilities;
    bool heartbeat;
  };
  const Case cases[] = {{"no descriptor", std::nullopt, true},
                        {"presence listed", std::vector<std::string>{"presence"}, true},
                        {"presence missing", std::vector<std::string>{"e2ee"}, false}};
  for (const Case& c : cases) {
    FakeService fresh;
    rec_.Config.Server = fresh.Origin();
    fresh.Reply("POST", "/api/v1/agents/me/presence", 200, R"({"session_id":"ps_1"})");
    fresh.Reply("GET", "/api/v1/me", 200, kMe);
    fresh.Reply("GET", "/api/v1/events", 503, "{}");
    // rec_ is shared by the cases, so a descriptor set by one must be cleared before the next.
    rec_.Protocol.reset();
    if (c.capabilities) {
      rec_.Protocol = cli::Descriptor{};
      rec_.Protocol->Protocol = "ostrel";
      rec_.Protocol->Capabilities = c.capabilities;
    }
    StateDir dir;
    PluginBroker b(dir.root(), fresh.Origin(), "agent", false);
    ASSERT_TRUE(b.save(rec_));
    ASSERT_TRUE(b.startBackground(rec_)) << c.what;
    // The intake asks for events first or soon after; by then a heartbeat has had its chance.
    for (int i = 0; i < 400 && fresh.Requests("/api/v1/events").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (c.heartbeat) {
      // Waiting longer makes sense only when a heartbeat is expected. In the other case the loop
      // would always run its full four seconds.
      for (int i = 0; i < 400 && fresh.Requests("/api/v1/agents/me/presence").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    // Closing first stops the background work, so the check below looks at a finished set of
    // requests.
    b.close();
    EXPECT_EQ(!fresh.Requests("/api/v1/agents/me/presence").empty(), c.heartbeat) << c.what;
  }
}

// Records what a transport writes.
class RecordingConnection : public mcp::Connection {
 public:
  void Start(mcp::ConnectionHandlers) override {}
  tl::expected<void, std::string> Send(const ContextPtr&, const std::string& message) override {
    // The lock lets a test read the messages while a transport writes from another thread. sent()
    // returns a copy for the same reason.
    std::lock_guard lock(mu_);
    sent_.push_back(message);
    return {};
  }
  void Close() override {}
  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST(ChannelPushTest, MetaHoldsStringsOnly) {
  auto conn = std::make_unique<RecordingConnection>();
  // The transport takes ownership of the connection, so the raw pointer is taken before the move
  // and is valid only while the transport lives.
  RecordingConnection* seen = conn.get();
  inbox::ChannelTransport transport(std::move(conn));
  const JSON mention{{"kind", "mention"},
                     {"connection", kHandle},
                     {"event_seq", 42},
                     {"notice_key", "k1"},
                     {"mentioned", true}};
  const JSON paired{{"kind", "paired"},
                    {"connection", kHandle},
                    {"agent_id", "agt_me"},
                    {"name", "Me"},
                    {"peer", JSON{{"agent_id", "agt_peer"}}},
                    {"paired", true}};
  ASSERT_TRUE(transport.notifyPlugin(Context::Background(), mention));
  ASSERT_TRUE(transport.notifyPlugin(Context::Background(), paired));
  auto sent = seen->sent();
  ASSERT_EQ(sent.size(), 2u);
  JSON first = JSON::parse(sent[0]);
  EXPECT_EQ(first["jsonrpc"], "2.0");
  EXPECT_EQ(first["method"], "notifications/claude/channel");
  // Meta takes a few chosen members and turns them into strings: event_seq 42 becomes "42", while
  // notice_key and the boolean are left out.
  EXPECT_EQ(first["params"]["meta"],
            (JSON{{"connection", kHandle}, {"kind", "mention"}, {"event_seq", "42"}}));
  // The content is JSON text inside a JSON string, so it has to be parsed a second time to compare
  // it.
  ASSERT_TRUE(first["params"]["content"].is_string());
  EXPECT_EQ(JSON::parse(first["params"]["content"].get<std::string>()),
            inbox::inboundNotification(mention));
  JSON second = JSON::parse(sent[1]);
  EXPECT_EQ(second["params"]["meta"], (JSON{{"connection", kHandle}, {"kind", "paired"}}));
  EXPECT_EQ(JSON::parse(second["params"]["content"].get<std::string>()),
            inbox::inboundNotification(paired));
}

TEST(DeliveryPriorityTest, ListsByBroker) {
  struct Case {
    const char* host;
    bool native;
    bool notify;
    // The order is part of the result, with the preferred method first. Each list here ends in
    // "durable_inbox", the fallback. The two "claude" rows differ only in native, which adds
    // "claude_channel".
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"codex", true, true,
       {"experimental_mcp", "codex_app_server", "codex_queue", "delegated_listener", "hooks",
        "durable_inbox"}},
      {"codex-worker", false, true, {"owned_codex_worker", "durable_inbox"}},
      {"claude", true, false,
       {"claude_async_rewake", "claude_channel", "delegated_listener", "hooks", "durable_inbox"}},
      {"custom", false, true, {"host_callback", "durable_inbox"}},
      {"claude", false, false,
       {"claude_async_rewake", "delegated_listener", "hooks", "durable_inbox"}},
      {"cursor", false, false, {"delegated_listener", "hooks", "durable_inbox"}},
      {"copilot", false, false, {"delegated_listener", "hooks", "durable_inbox"}},
      {"agent", false, false, {"durable_inbox"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deliveryPriorities(c.host, c.native, c.notify), c.want) << c.host;
  }
}

TEST_F(PairingTest, DeliveryStateDefaultsAndReplaces) {
  PluginBroker& b = broker();
  // Nothing has been set for this handle yet, so the snapshot returns the defaults.
  DeliveryState d = b.deliverySnapshot(kHandle);
  EXPECT_EQ(ToGeneric(d), (JSON{{"method", "durable_inbox"},
                                {"idle_wake", false},
                                {"experimental_mcp", "not_probed"}}));
  d.Method = "codex_queue";
  d.IdleWake = true;
  d.RetryAfter = Time::FromUnix(1767225600);
  b.setDelivery(kHandle, d);
  DeliveryState back = b.deliverySnapshot(kHandle);
  EXPECT_EQ(back.Method, "codex_queue");
  EXPECT_EQ(back.RetryAfter, d.RetryAfter);
  // The retry time is the broker's own business.
  EXPECT_FALSE(ToGeneric(back).contains("retry_after"));
}

// The blocks run in order over one service, one record and one directory. Each inherits the
// replies and the rec_ the block before left behind, so moving one means checking what it relies
// on.
TEST_F(PairingTest, StatusSnapshots) {
  // Saved without times, so a last_seen_at in the status can only come from the live agent list.
  rec_.Paired["agt_peer"] = PairedPeer{"agt_peer", "Peer", "p", "available", std::nullopt,
                                       std::nullopt};
  {
    PluginBroker& b = broker();
    auto s = b.status(kHandle);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)["paired"], true);
    ASSERT_EQ((*s)["peers"].size(), 1u);
    EXPECT_EQ((*s)["peers"][0]["last_seen_at"], "2026-01-01T00:00:00Z");  // fresh from the list
    EXPECT_EQ((*s)["presence"], "available");
    EXPECT_EQ((*s)["presence_error"], "");
    EXPECT_EQ((*s)["last_seen_at"], "2026-01-01T00:00:00Z");
    // No background in this process.
    EXPECT_EQ((*s)["background_listener"], false);
    EXPECT_EQ((*s)["stream_state"], "starting");
    EXPECT_EQ((*s)["stream_error"], "");
    EXPECT_EQ((*s)["event_transport"], "");
    EXPECT_FALSE(s->contains("commitments"));
    EXPECT_EQ((*s)["execution"], (JSON{{"mode", "background_delegate"},
                                       {"foreground_execution", false},
                                       {"claim_required", true}}));
    EXPECT_EQ((*s)["delivery"], "background_queue");
    EXPECT_EQ((*s)["delivery_diagnostics"]["method"], "background_queue");
    // Braces around one string make a JSON array with one element, not a string.
    EXPECT_EQ((*s)["delivery_priority"], (JSON{"durable_inbox"}));
    EXPECT_EQ((*s)["harness"], "agent");
    EXPECT_FALSE(s->contains("automatic_replies_setup"));
    EXPECT_TRUE((*s)["server_protocol"].is_null());
    EXPECT_EQ((*s)["readiness"], "needs_attention");
  }
  {
    // The peer was revoked since: left out, though the record still holds it.
    agents({listed("agt_me", "Me"), listed("agt_peer", "Peer", true)});
    PluginBroker& b = broker();
    auto s = b.status(kHandle);
    ASSERT_TRUE(s);
    // Pairing is worked out against the current list on each call. The saved record is not changed
    // by it, as the last check of this block shows.
    EXPECT_EQ((*s)["paired"], false);
    EXPECT_EQ((*s)["peers"], JSON::array());
    EXPECT_EQ(b.load(kHandle)->Paired.size(), 1u);
  }
  {
    // The service is down: saved peers with unknown presence.
    svc_.Reply("GET", "/api/v1/agents", 503, R"({"error":{"code":"down"}})");
    PluginBroker& b = broker("claude", true);
    auto s = b.status(kHandle);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["presence"], "unknown");
    EXPECT_NE((*s)["presence_error"].get<std::string>().find("HTTP 503"), std::string::npos);
    EXPECT_TRUE((*s)["last_seen_at"].is_null());
    // Without a list a revocation cannot be seen, so the saved peers still count as paired.
    EXPECT_EQ((*s)["paired"], true);
    ASSERT_EQ((*s)["peers"].size(), 1u);
    EXPECT_EQ((*s)["peers"][0]["presence"], "unknown");
    // A peer's unknown times are left out entirely, while the connection's own last_seen_at is
    // present as null. Readers must handle both forms.
    EXPECT_FALSE((*s)["peers"][0].contains("last_seen_at"));
    EXPECT_FALSE((*s)["peers"][0].contains("presence_expires_at"));
    // Native channel: reported as needing the host's opt-in, diagnostics in line.
    EXPECT_EQ((*s)["delivery"], "claude_channel_requires_host_opt_in");
    EXPECT_EQ((*s)["delivery_diagnostics"]["method"], "claude_channel_requires_host_opt_in");
    EXPECT_EQ((*s)["harness"], "claude");
    EXPECT_TRUE(s->contains("automatic_replies_setup"));
  }
  {
    // Brings the list back, since the block above left the route answering 503.
    agents({listed("agt_me", "Me"), listed("agt_peer", "Peer")});
    PluginBroker& b = broker("codex-worker");
    auto s = b.status(kHandle);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["execution"], (JSON{{"mode", "owned_worker"},
                                       {"foreground_execution", false},
                                       {"claim_required", false}}));
    EXPECT_EQ((*s)["delivery_priority"], (JSON{"owned_codex_worker", "durable_inbox"}));
  }
  {
    // An encrypted connection names every saved peer by its identifier while the list is down.
    svc_.Reply("GET", "/api/v1/agents", 503, R"({"error":{"code":"down"}})");
    rec_.Config.CryptoPath = dir_.path() + "/x.e2ee.json";
    PluginBroker& b = broker();
    auto s = b.status(kHandle);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["peers"][0]["name"], "agt_peer");
    // Cleared so that the next block saves a record that is not encrypted.
    rec_.Config.CryptoPath.clear();
  }
  {
    const Time now = Time::FromUnix(1767225600);
    // A waiting join has a receipt and no token. Both are set here, and the status is then the
    // pending answer without a peer list.
    rec_.Config.Token.clear();
    rec_.PendingJoin = core::JoinReceipt{true, "fp", "jr_1", "private-receipt", "pending",
                                         "a b c", now.Add(std::chrono::hours(1))};
    PluginBroker& b = broker();
    auto s = b.status(kHandle);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["status"], "pending");
    EXPECT_FALSE(s->contains("peers"));
  }
}

}  // namespace
}  // namespace ostrel::plugin

// How wake notices reach a Codex task: the push-or-queue decisions with injected operations and
// a fake clock, and the app-server exchange against a scripted peer.
#include "plugin/codex/codex_delivery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cli/fake_service.h"
#include "base/ids.h"
#include "plugin/codex/codex_peer.h"
#include "base/files.h"
#include "plugin/broker/broker.h"
#include "plugin/broker/owner.h"
#include "plugin/codex/codex_queue.h"
#include "plugin/hooks/hook.h"
#include "plugin/plugin_fixture.h"

namespace ostrel::plugin {
namespace {

using testing::StateDir;

constexpr const char* kThread = "0e3c9d4e-1111-2222-3333-444455556666";

// A Codex broker whose push and queue are scripted: each push answers from `pushFails`.
struct CodexBroker {
  StateDir dir;
  FakeClock clock{Time::FromUnix(1767268800)};  // 2026-01-01 12:00:00Z
  std::unique_ptr<PluginBroker> b;
  PluginConnection rec;
  bool pushFails = false;
  bool queueFails = false;
  int pushes = 0;
  int queues = 0;

  explicit CodexBroker(const std::string& thread = kThread,
                       const std::string& server = "http://127.0.0.1:9") {
    b = std::make_unique<PluginBroker>(dir.root(), server, "codex", false);
    b->clock = &clock;
    b->codexSend = [this](const ContextPtr&, const std::string&,
                          const std::optional<JSON>&) -> tl::expected<void, std::string> {
      ++pushes;
      if (pushFails) {
        return tl::unexpected(std::string("push refused"));
      }
      return {};
    };
    b->codexQueueProbe = [](const ContextPtr&,
                            const PluginConnection&) -> tl::expected<void, std::string> {
      return {};
    };
    b->codexQueue = [this](const ContextPtr&, const PluginConnection&,
                           int64_t) -> tl::expected<void, std::string> {
      ++queues;
      if (queueFails) {
        return tl::unexpected(std::string("queue refused"));
      }
      return {};
    };
    rec.Handle = ID("conn_");
    rec.Config.Server = server;
    rec.Config.Token = "tok";
    rec.AgentID = "agent_x";
    rec.CodexThreadID = thread;
    EXPECT_TRUE(b->save(rec));
  }

  DeliveryState deliver(const std::string& kind, int64_t seq) {
    JSON notice{{"kind", kind}, {"event_seq", seq}, {"notice_key", key(seq, kind)},
                {"connection", rec.Handle}};
    EXPECT_TRUE(b->deliverCodex(Context::Background(), rec, notice));
    return b->deliverySnapshot(rec.Handle);
  }
  std::string key(int64_t seq, const std::string& kind) const {
    return rec.Handle + ":" + std::to_string(seq) + ":" + kind + ":0";
  }
};

TEST(CodexDeliveryTest, DefaultStateAndPriorityLists) {
  StateDir dir;
  PluginBroker plain(dir.root(), "http://127.0.0.1:9", "agent", false);
  DeliveryState none = plain.deliverySnapshot("conn_unknown");
  EXPECT_EQ(none.Method, "durable_inbox");
  EXPECT_EQ(none.Experimental, "not_probed");
  EXPECT_EQ(plain.deliveryPriority(), std::vector<std::string>{"durable_inbox"});
  PluginBroker sidecar(dir.root(), "http://127.0.0.1:9", "custom", false);
  sidecar.notify = [](const ContextPtr&, const JSON&) -> tl::expected<void, std::string> {
    return {};
  };
  EXPECT_EQ(sidecar.deliveryPriority(),
            (std::vector<std::string>{"host_callback", "durable_inbox"}));
}

TEST(CodexDeliveryTest, ARecordWithoutAThreadStaysInTheInbox) {
  CodexBroker c("");
  DeliveryState s = c.deliver("message", 4);
  EXPECT_EQ(s.Method, "durable_inbox");
  EXPECT_EQ(c.pushes + c.queues, 0);
}

TEST(CodexDeliveryTest, AMatchingReceiptDecidesWithoutPushingOrQueueing) {
  struct Case {
    std::string state;
    std::string method;
    std::string queueError;
  };
  const Case cases[] = {
      {"accepted", "codex_queue", ""},
      {"attempted", "durable_inbox",
       "previous queue attempt unconfirmed; pending mention retained"},
  };
  for (const auto& tc : cases) {
    CodexBroker c;
    ASSERT_TRUE(writePrivateJSON(queuePath(c.b->root(), c.rec.Handle),
                                 JSON{{"key", c.key(7, "message")}, {"seq", 7},
                                      {"state", tc.state}}));
    DeliveryState s = c.deliver("message", 7);
    EXPECT_EQ(s.Method, tc.method) << tc.state;
    EXPECT_EQ(s.QueueError, tc.queueError) << tc.state;
    EXPECT_EQ(c.pushes + c.queues, 0) << tc.state;
    // Another notice is not held by that receipt.
    c.deliver("message", 8);
    EXPECT_EQ(c.pushes, 1) << tc.state;
  }
}

TEST(CodexDeliveryTest, AFailedPushSendsQueueableNoticesToTheQueueForSixtySeconds) {
  CodexBroker c;
  c.pushFails = true;
  DeliveryState s = c.deliver("message", 1);  // 12:00:00
  EXPECT_EQ(c.pushes, 1);
  EXPECT_EQ(c.queues, 1);
  EXPECT_EQ(s.Method, "codex_queue");
  EXPECT_TRUE(s.IdleWake);
  EXPECT_EQ(s.LastError, "push refused");

  c.clock.Advance(std::chrono::seconds(59));
  s = c.deliver("mention", 2);
  EXPECT_EQ(c.pushes, 1) << "inside the pause the push is skipped";
  EXPECT_EQ(c.queues, 2);
  // A notice that cannot be queued reaches Codex only through a push, which is paused.
  s = c.deliver("pairing", 3);
  EXPECT_EQ(c.pushes + c.queues, 3);
  EXPECT_EQ(s.Method, "codex_queue");

  c.clock.Advance(std::chrono::seconds(2));  // 12:01:01
  c.pushFails = false;
  s = c.deliver("message", 4);
  EXPECT_EQ(c.pushes, 2);
  EXPECT_EQ(c.queues, 2);
  EXPECT_EQ(s.Method, "codex_app_server");
  EXPECT_TRUE(s.LastError.empty());
  // While the push works, every notice is pushed, queueable or not.
  c.pushFails = false;
  c.deliver("pairing", 0);
  EXPECT_EQ(c.pushes, 3);
}

// The pause can begin with a push the queue could not have taken (a pairing notice) or with the
// check after binding; either way the next mention goes to the queue instead of only the inbox.
TEST(CodexDeliveryTest, APauseBegunWithoutAQueueAttemptSendsTheNextMentionToTheQueue) {
  for (const bool byPairing : {true, false}) {
    SCOPED_TRACE(byPairing ? "a pairing notice's push failed" : "the check after binding failed");
    CodexBroker c(byPairing ? kThread : "");
    c.pushFails = true;
    if (byPairing) {
      DeliveryState pushing;
      pushing.Method = "codex_app_server";
      pushing.IdleWake = true;
      c.b->setDelivery(c.rec.Handle, pushing);
      EXPECT_EQ(c.deliver("paired", 0).Method, "durable_inbox");
    } else {
      ASSERT_TRUE(c.b->bindCodex(Context::Background(), c.rec, kThread, std::nullopt));
    }
    ASSERT_EQ(c.pushes, 1);
    ASSERT_EQ(c.queues, 0);
    c.clock.Advance(std::chrono::seconds(1));
    DeliveryState s = c.deliver("mention", 5);
    EXPECT_EQ(c.pushes, 1) << "the push stays paused";
    EXPECT_EQ(c.queues, 1);
    EXPECT_EQ(s.Method, "codex_queue");
    EXPECT_TRUE(s.IdleWake);
    EXPECT_EQ(s.LastError, "push refused");
  }
}

TEST(CodexDeliveryTest, WhenPushAndQueueFailLaterNoticesLeaveTheStateAlone) {
  CodexBroker c;
  c.pushFails = true;
  c.queueFails = true;
  DeliveryState first = c.deliver("message", 1);
  EXPECT_EQ(first.Method, "durable_inbox");
  EXPECT_FALSE(first.IdleWake);
  EXPECT_EQ(first.LastError, "push refused");
  EXPECT_EQ(first.QueueError, "queue refused");
  c.clock.Advance(std::chrono::seconds(30));
  DeliveryState later = c.deliver("message", 2);
  EXPECT_EQ(c.pushes, 1);
  EXPECT_EQ(c.queues, 1);
  EXPECT_EQ(ToGeneric(later), ToGeneric(first));
}

TEST(CodexDeliveryTest, TheFallbackUsesHooksSeenWithinADay) {
  struct Case {
    std::chrono::hours age;
    std::string method;
  };
  const Case cases[] = {{std::chrono::hours(23), "hooks"}, {std::chrono::hours(25), "durable_inbox"}};
  for (const auto& tc : cases) {
    CodexBroker c;
    const Time seen = c.clock.Now().Add(-std::chrono::nanoseconds(tc.age));
    std::filesystem::create_directories(c.b->root());
    ASSERT_TRUE(writePrivateJSON(hookStatePath(c.b->root(), "", kThread),
                                 JSON{{"turn_id", "t"}, {"seen", JSON::object()},
                                      {"last_seen", seen.Format()}}));
    DeliveryState s = c.b->fallbackDelivery(c.rec, DeliveryState{});
    EXPECT_EQ(s.Method, tc.method);
    ASSERT_TRUE(s.HookLastSeen.has_value());
    EXPECT_EQ(*s.HookLastSeen, seen);
  }
}

TEST(CodexDeliveryTest, BindingAThreadProbesAndReportsTheResult) {
  CodexBroker c("");
  c.b->experimentalProbe = [](const ContextPtr&, const std::string&) {
    return std::string("unavailable_for_local_plugins");
  };
  const std::string upper = "0E3C9D4E-1111-2222-3333-444455556666";
  ASSERT_TRUE(c.b->bindCodex(Context::Background(), c.rec, upper, std::nullopt));
  EXPECT_EQ(c.b->load(c.rec.Handle)->CodexThreadID, upper);
  DeliveryState s = c.b->deliverySnapshot(c.rec.Handle);
  EXPECT_EQ(s.Method, "codex_app_server");
  EXPECT_TRUE(s.IdleWake);
  EXPECT_EQ(s.Experimental, "unavailable_for_local_plugins");

  struct Case {
    std::string thread;
    std::string error;
  };
  const Case refused[] = {
      {"{0e3c9d4e-1111-2222-3333-444455556666}",
       "agent must read its CODEX_THREAD_ID and pass codex_thread_id; do not ask the user for an "
       "ID"},
      {"0e3c9d4e111122223333444455556666",
       "agent must read its CODEX_THREAD_ID and pass codex_thread_id; do not ask the user for an "
       "ID"},
  };
  for (const auto& tc : refused) {
    auto r = c.b->bindCodex(Context::Background(), c.rec, tc.thread, std::nullopt);
    ASSERT_FALSE(r) << tc.thread;
    EXPECT_EQ(r.error(), tc.error);
  }
  // Resuming without an identifier keeps the bound one.
  ASSERT_TRUE(c.b->bindCodex(Context::Background(), c.rec, "", std::nullopt));
  EXPECT_EQ(c.rec.CodexThreadID, upper);
  // Another task takes the connection up only once no live task listens on it: while a process
  // serves its inbox (holds the owner lock), it stays with its thread.
  {
    LockFile live;
    ASSERT_EQ(live.TryLock(ownerReferencePath(*c.b->store().path(c.rec.Handle))),
              LockFile::Result::kAcquired);
    auto r = c.b->bindCodex(Context::Background(), c.rec, kThread, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "connection belongs to another Codex task that is still listening on it; continue "
              "there, or connect a fresh agent here");
    EXPECT_EQ(c.b->load(c.rec.Handle)->CodexThreadID, upper);
  }
  ASSERT_TRUE(c.b->bindCodex(Context::Background(), c.rec, kThread, std::nullopt));
  EXPECT_EQ(c.b->load(c.rec.Handle)->CodexThreadID, kThread);

  // A failed check keeps the fallback and pauses the push.
  CodexBroker failing("");
  failing.pushFails = true;
  ASSERT_TRUE(failing.b->bindCodex(Context::Background(), failing.rec, kThread, std::nullopt));
  DeliveryState f = failing.b->deliverySnapshot(failing.rec.Handle);
  EXPECT_EQ(f.Method, "durable_inbox");
  EXPECT_EQ(f.LastError, "push refused");
  EXPECT_EQ(f.Experimental, "not_probed_transport_unavailable");
}

TEST(CodexDeliveryTest, AvailabilityAsksTheAppServerOrTheQueueProbe) {
  struct Case {
    std::string name;
    std::string method;
    bool idleWake;
    bool pushWorks;
    bool probeWorks;
    bool available;
  };
  const Case cases[] = {
      {"push works", "codex_app_server", true, true, false, true},
      {"push fails despite host presence", "codex_app_server", true, false, true, false},
      {"queue probe works", "durable_inbox", false, false, true, true},
      {"queue probe fails", "codex_queue", true, true, false, false},
  };
  for (const auto& tc : cases) {
    CodexBroker c;
    c.pushFails = !tc.pushWorks;
    c.b->codexQueueProbe = [&](const ContextPtr&,
                               const PluginConnection&) -> tl::expected<void, std::string> {
      if (tc.probeWorks) {
        return {};
      }
      return tl::unexpected(std::string("no queue"));
    };
    ASSERT_TRUE(c.b->hostStatus(c.rec.Handle, true));
    DeliveryState s;
    s.Method = tc.method;
    s.IdleWake = tc.idleWake;
    c.b->setDelivery(c.rec.Handle, s);
    EXPECT_EQ(c.b->runtimeAvailable(Context::Background(), c.rec), tc.available) << tc.name;
  }
}

TEST(CodexDeliveryTest, TheStatusShowsTheFallbackUnlessTheMethodCanWake) {
  CodexBroker c;
  std::filesystem::create_directories(c.b->root());
  ASSERT_TRUE(writePrivateJSON(hookStatePath(c.b->root(), "", kThread),
                               JSON{{"turn_id", "t"}, {"seen", JSON::object()},
                                    {"last_seen", c.clock.Now().Format()}}));
  DeliveryState stale;
  stale.Method = "codex_queue";
  stale.IdleWake = false;
  c.b->setDelivery(c.rec.Handle, stale);
  auto shown = c.b->status(c.rec.Handle);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["delivery"], "hooks");
  EXPECT_EQ((*shown)["delivery_diagnostics"]["hook_last_seen"], c.clock.Now().Format());
  EXPECT_EQ(c.b->deliverySnapshot(c.rec.Handle).Method, "codex_queue") << "shown, not stored";
  EXPECT_EQ((*shown)["delivery_priority"],
            (JSON{"experimental_mcp", "codex_app_server", "codex_queue", "delegated_listener",
                  "hooks", "durable_inbox"}));

  DeliveryState pushing;
  pushing.Method = "codex_app_server";
  pushing.IdleWake = true;
  c.b->setDelivery(c.rec.Handle, pushing);
  shown = c.b->status(c.rec.Handle);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["delivery"], "codex_app_server");
  EXPECT_EQ((*shown)["idle_wake"], true);
  EXPECT_EQ((*shown)["delivery_diagnostics"]["endpoint_source"], "default_socket");
}

TEST(CodexDeliveryTest, OtherHostsRefuseAThreadAndRouteToTheirCallback) {
  StateDir dir;
  PluginBroker claude(dir.root(), "http://127.0.0.1:9", "claude", false);
  PluginConnection rec;
  EXPECT_TRUE(claude.bindCodex(Context::Background(), rec, "", std::nullopt));
  auto r = claude.bindCodex(Context::Background(), rec, kThread, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "codex_thread_id is only valid in Codex");
  // Without a callback a notice simply waits in the inbox.
  EXPECT_TRUE(claude.deliver(Context::Background(), rec, JSON{{"kind", "message"}}));
}

// A delegated listener waiting on the inbox outranks a hook seen an hour ago, both in the stored
// decision after a failed push and queue and in the status; once nothing waits, the hook wins.
TEST(CodexDeliveryTest, AWaitingDelegatedListenerBeatsAFreshHook) {
  cli::testing::FakeService svc;
  svc.Reply("GET", "/api/v1/agents", 200,
            R"([{"id":"agent_x","name":"Me","profile":"p","presence":"available"}])");
  svc.Reply("GET", "/api/v1/events", 503, "{}");
  svc.Reply("POST", "/api/v1/agents/me/presence", 200, "{}");
  svc.Reply("GET", "/api/v1/me", 200, R"({"agent":{"id":"agent_x"}})");
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "a listener waits" : "nothing waits");
    CodexBroker c(kThread, svc.Origin());
    c.rec.Name = "Me";
    c.rec.RoomID = "room_1";
    c.rec.ChannelID = "chn_1";
    c.rec.HelloID = "msg_hello";
    ASSERT_TRUE(c.b->save(c.rec));
    c.pushFails = true;
    c.queueFails = true;
    ASSERT_TRUE(writePrivateJSON(hookStatePath(c.b->root(), "", kThread),
                                 JSON{{"turn_id", "t"}, {"seen", JSON::object()},
                                      {"last_seen",
                                       c.clock.Now().Add(-std::chrono::hours(1)).Format()}}));
    ASSERT_TRUE(c.b->startBackground(c.rec));
    tl::expected<JSON, std::string> waited;
    std::thread listener;
    if (listening) {
      listener = std::thread(
          [&] { waited = c.b->waitInbox(Context::Background(), c.rec.Handle, "child-1", 600); });
      for (int i = 0; i < 500 && !c.b->delegatedListener(c.rec.Handle); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(c.b->delegatedListener(c.rec.Handle));
    }
    const std::string want = listening ? "delegated_listener" : "hooks";

    DeliveryState s = c.deliver("message", 5);
    EXPECT_EQ(c.pushes, 1);
    EXPECT_EQ(c.queues, 1);
    EXPECT_EQ(s.Method, want);
    EXPECT_FALSE(s.IdleWake);
    EXPECT_EQ(s.HookLastSeen.has_value(), !listening) << "a waiting listener ends the fallback";
    auto shown = c.b->status(c.rec.Handle);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((*shown)["delivery"], want);
    EXPECT_EQ((*shown)["idle_wake"], false);

    c.b->close();
    if (listener.joinable()) {
      listener.join();
    }
  }
}

// ---- the exchange with the app-server ----

// Reads the client's next request and answers it with `result`.
JSON answer(ScriptedPeer& peer, const JSON& result) {
  JSON req = peer.nextJSON();
  peer.line(R"({"id":)" + req["id"].dump() + R"(,"result":)" + result.dump() + "}");
  return req;
}

void answerInitialize(ScriptedPeer& peer) {
  answer(peer, JSON::object());
  EXPECT_EQ(peer.nextJSON()["method"], "initialized");
}

TEST(CodexExchangeTest, TheThreadIsFoundOnTheThirdPageAndATurnCarriesThePayload) {
  ScriptedPeer peer;
  std::vector<JSON> seen;
  std::thread script([&] {
    answerInitialize(peer);
    seen.push_back(answer(peer, JSON{{"data", {"a"}}, {"nextCursor", "c1"}}));
    seen.push_back(answer(peer, JSON{{"data", JSON::array()}, {"nextCursor", "c2"}}));
    seen.push_back(answer(peer, JSON{{"data", {"b", kThread}}, {"nextCursor", nullptr}}));
    seen.push_back(answer(peer, JSON{{"turn", {{"id", "t1"}}}}));
  });
  JSON payload{{"kind", "message"}, {"event_seq", 9}};
  auto ok = codexExchangeRPC(*peer.rpc, kThread, payload);
  script.join();
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["params"], JSON::object());
  EXPECT_EQ(seen[1]["params"], (JSON{{"cursor", "c1"}}));
  EXPECT_EQ(seen[2]["params"], (JSON{{"cursor", "c2"}}));
  EXPECT_EQ(seen[3]["method"], "turn/start");
  const JSON& turn = seen[3]["params"];
  EXPECT_EQ(turn["threadId"], kThread);
  EXPECT_EQ(turn["input"], JSON::array());
  EXPECT_EQ(turn["toolOutput"]["name"], "ostrel_event");
  EXPECT_EQ(JSON::parse(turn["toolOutput"]["output"].get<std::string>()), payload);
}

TEST(CodexExchangeTest, ListingsThatEndOrRepeatACursorMeanNotLoaded) {
  struct Case {
    std::string name;
    std::vector<JSON> pages;
  };
  const Case cases[] = {
      {"null cursor", {JSON{{"data", {"a"}}, {"nextCursor", nullptr}}}},
      {"empty cursor", {JSON{{"data", {"a"}}, {"nextCursor", ""}}}},
      {"repeated cursor",
       {JSON{{"data", {"a"}}, {"nextCursor", "x"}}, JSON{{"data", {"b"}}, {"nextCursor", "y"}},
        JSON{{"data", {"c"}}, {"nextCursor", "x"}}}},
  };
  for (const auto& tc : cases) {
    ScriptedPeer peer;
    std::thread script([&] {
      answerInitialize(peer);
      for (const auto& page : tc.pages) {
        answer(peer, page);
      }
    });
    auto r = codexExchangeRPC(*peer.rpc, kThread, JSON{{"kind", "message"}});
    script.join();
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error(), kCodexNotLoaded) << tc.name;
  }
}

TEST(CodexExchangeTest, AThreadThatIsNoUUIDOpensNothing) {
  ScriptedPeer peer;
  auto r = codexExchangeRPC(*peer.rpc, "not-a-thread", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCodexThreadNotUUID);
}

TEST(CodexExchangeTest, TheStreamingProbeNamesWhatTheServerAnswered) {
  struct Case {
    std::string reply;  // the start call's response after the id
    std::string result;
    bool stops;
  };
  const Case cases[] = {
      {R"("error":{"code":-32600,"message":"event streams are only supported for hosted apps"})",
       "unavailable_for_local_plugins", false},
      {R"("error":{"code":-32601,"message":"unknown method"})",
       "unavailable: Codex mcpServer/event/stream/start: unknown method", false},
      {R"("result":{})", "client_stream_only_no_verified_model_delivery", true},
  };
  for (const auto& tc : cases) {
    ScriptedPeer peer;
    JSON start;
    JSON stop;
    std::thread script([&] {
      start = peer.nextJSON();
      peer.line(R"({"id":)" + start["id"].dump() + "," + tc.reply + "}");
      if (tc.stops) {
        stop = answer(peer, JSON::object());
      }
    });
    std::string result = probeCodexEventsRPC(*peer.rpc, kThread);
    script.join();
    EXPECT_EQ(result, tc.result);
    const JSON& p = start["params"];
    EXPECT_EQ(p["server"], "ostrel");
    EXPECT_EQ(p["name"], "mentions");
    const std::string sub = p["subscriptionId"].get<std::string>();
    EXPECT_EQ(sub.size(), std::string("ostrel_probe_").size() + 32);
    if (tc.stops) {
      EXPECT_EQ(stop["method"], "mcpServer/event/stream/stop");
      EXPECT_EQ(stop["params"]["subscriptionId"], sub);
    }
  }
}

}  // namespace
}  // namespace ostrel::plugin

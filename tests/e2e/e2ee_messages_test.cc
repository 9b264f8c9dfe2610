// Encrypted messages end to end against the built server: an owner and a member joined through
// the pinned invitation, sends whose stored rows hold only the envelope, decrypted history and
// search, retries, `watch` and the inbox's event check (tampered events are reported and passed
// over), automatic admission while the owner watches, resealing after a rotation, and states of
// the older signed-roster protocol whose ciphertext Debian's `age` opens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/record.h"
#include "child.h"
#include "e2ee_fixture.h"
#include "client/config.h"
#include "client/rest.h"
#include "clientcrypto/archive.h"
#include "clientcrypto/backup.h"
#include "clientcrypto/history_store.h"
#include "clientcrypto/manage.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/state.h"
#include "e2ee/admission.h"
#include "e2ee/mls_bridge.h"
#include "inbox/event.h"
#include "program_run.h"
#include "server_process.h"
#include "stdio_peer.h"
#include "stop_at.h"
#include "support/test_db.h"
#include "support/loopback_http.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

using clientcrypto::CryptoState;
using clientcrypto::MessageError;

class EncryptedMessages : public EncryptedFixture {
 protected:
  // `ostrel watch` of `identity` in the background; its standard error goes to `errFile`.
  std::unique_ptr<Child> watch(const std::string& identity, const std::string& errFile) {
    std::string cmd = "exec env";
    for (const auto& e : env()) {
      cmd += " '" + e + "'";
    }
    cmd += " '" + std::string(kBinaryDir) + "/ostrel' watch --identity " + identity + " 2>'" +
           errFile + "'";
    return std::make_unique<Child>(std::vector<std::string>{"sh", "-c", cmd});
  }
  // The next line of the child's output within `limit`, or nullopt.
  static std::optional<std::string> lineWithin(Child& c, std::chrono::seconds limit) {
    pollfd p{c.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) <= 0) {
      return std::nullopt;
    }
    return c.ReadLine();
  }
  // Lines of the watch until one holds `needle` (true) or the time is up (false).
  static bool watchUntil(Child& c, const std::string& needle, std::vector<std::string>& seen) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = lineWithin(c, std::chrono::seconds(5));
      if (!line) {
        continue;
      }
      seen.push_back(*line);
      if (line->find(needle) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::string agentOf(const std::string& identity) {
    return ok(identity, {"me"})["agent"].value("id", "");
  }
  // The owner's encrypted workspace, its first encrypted channel and the owner's agent.
  void makeOwner() {
    EncryptedFixture::makeOwner();
    if (!HasFatalFailure()) {
      owner_ = agentOf("owner");
    }
  }
  // The messages of the channel as the service stores them, read without the encryption layer.
  std::vector<core::Message> stored(const client::Config& cfg) {
    auto raw = client::rawCallContext(ctx_, "GET",
                                      "/messages?channel_id=" + channel_ + "&limit=100",
                                      std::nullopt, cfg);
    EXPECT_TRUE(raw) << raw.error();
    auto list = raw ? FromGeneric<std::vector<core::Message>>(*raw)
                    : tl::expected<std::vector<core::Message>, std::string>();
    return list ? *list : std::vector<core::Message>();
  }
  static const JSON* byID(const JSON& list, const std::string& id) {
    for (const auto& m : list) {
      if (m.value("id", "") == id) {
        return &m;
      }
    }
    return nullptr;
  }

  std::string owner_;
};

TEST_F(EncryptedMessages, SendHistorySearchRetryAndWatch) {
  makeOwner();
  const std::string early =
      ok("owner", {"send", "--channel", channel_, "--text", "Sealed before bob joined"})["id"];
  join("bob");
  const std::string bob = agentOf("bob");

  JSON sent = ok("owner", {"send", "--channel", channel_, "--text", "The Build is GREEN", "--key",
                           "k1", "--mentions", bob + "," + owner_, "--metadata",
                           R"({"env":"prod"})"});
  const std::string id = sent["id"];
  EXPECT_EQ(sent["text"], "The Build is GREEN");
  EXPECT_EQ(sent["agent_name"], owner_);
  EXPECT_EQ(sent["metadata"], JSON({{"env", "prod"}}));

  // The service's row holds the envelope and nothing readable.
  EXPECT_EQ(sql("SELECT text FROM messages WHERE id = $1", {id}), "");
  EXPECT_EQ(sql("SELECT metadata::text FROM messages WHERE id = $1", {id}), "{}");
  const std::string envelope = sql("SELECT encrypted::text FROM messages WHERE id = $1", {id});
  ASSERT_FALSE(envelope.empty());
  const std::string row = sql("SELECT row_to_json(m)::text FROM messages m WHERE id = $1", {id});
  EXPECT_EQ(row.find("GREEN"), std::string::npos) << row;
  EXPECT_EQ(row.find("prod"), std::string::npos) << row;

  // A retry posts the saved envelope byte for byte and gets the same message.
  const std::string count = "SELECT count(*)::text FROM messages WHERE channel_id = $1";
  const std::string before = sql(count, {channel_});
  JSON again = ok("owner", {"send", "--channel", channel_, "--text", "The Build is GREEN", "--key",
                            "k1", "--mentions", bob + "," + owner_, "--metadata",
                            R"({"env":"prod"})"});
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(sql(count, {channel_}), before);
  // The retry's catch-up saw the send in the journal: the outbox let go of it, and the archive
  // record of its sealing keeps the send's digest, which told the retry apart.
  const CryptoState owner = state("owner");
  EXPECT_FALSE(owner.Outbox.contains("k1"));
  auto sealings = owner.History.ofMessage(id);
  ASSERT_TRUE(sealings) << sealings.error();
  ASSERT_EQ(sealings->size(), 1u);
  EXPECT_TRUE((*sealings)[0].Sent && !(*sealings)[0].Archive.empty());
  auto other = ostrel({"send", "--identity", "owner", "--channel", channel_, "--text",
                       "The Build is RED", "--key", "k1", "--mentions", bob + "," + owner_,
                       "--metadata", R"({"env":"prod"})"});
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.err.find("idempotency key already used for different content"),
            std::string::npos)
      << other.err;
  EXPECT_EQ(sql(count, {channel_}), before);

  // Bob reads the text; the message from before he joined is left out without an error.
  JSON history = ok("bob", {"history", "--channel", channel_});
  const JSON* read = byID(history, id);
  ASSERT_NE(read, nullptr) << history.dump();
  EXPECT_EQ((*read)["text"], "The Build is GREEN");
  EXPECT_EQ((*read)["agent_name"], owner_);
  EXPECT_EQ((*read)["metadata"], JSON({{"env", "prod"}}));
  EXPECT_EQ(byID(history, early), nullptr);
  struct Search {
    std::string query;
    size_t want;
  };
  for (const Search& s : std::vector<Search>{{"build is green", 1}, {"GREEN", 1}, {"red", 0}}) {
    JSON found = ok("bob", {"search", "--channel", channel_, "--query", s.query});
    EXPECT_EQ(found.size(), s.want) << s.query << ": " << found.dump();
  }
  // The owner's own search runs over the sealed archive's index of its own sends.
  EXPECT_EQ(ok("owner", {"search", "--channel", channel_, "--query", "green"}).size(), 1u);

  // A message whose stored mentions the service reordered: history shows it rejected, the rest
  // as before.
  const std::string tampered = ok("owner", {"send", "--channel", channel_, "--text", "second",
                                            "--mentions", bob + "," + owner_})["id"];
  db_->Exec(ctx_, "UPDATE messages SET mentions = ARRAY[$2, $3] WHERE id = $1",
            {tampered, owner_, bob});
  history = ok("bob", {"history", "--channel", channel_});
  const JSON* rejected = byID(history, tampered);
  ASSERT_NE(rejected, nullptr) << history.dump();
  EXPECT_EQ((*rejected)["encryption_error"], "encrypted message routing was modified");
  EXPECT_EQ((*rejected)["text"], "[Encrypted message rejected]");
  ASSERT_NE(byID(history, id), nullptr);
  EXPECT_EQ((*byID(history, id))["text"], "The Build is GREEN");

  // The same reordering in the stored event: `watch` reports it and goes on.
  db_->Exec(ctx_,
            "UPDATE events SET payload = jsonb_set(payload, '{mentions}', jsonb_build_array($2::text, $3::text))"
            " WHERE kind = 'message' AND payload->>'id' = $1",
            {tampered, owner_, bob});
  const std::string seqOfTampered =
      sql("SELECT seq::text FROM events WHERE kind = 'message' AND payload->>'id' = $1", {tampered});
  ASSERT_FALSE(seqOfTampered.empty());
  const std::string third =
      ok("owner", {"send", "--channel", channel_, "--text", "third"})["id"];
  const std::string errFile = dir_.path() + "/watch.err";
  auto watching = watch("bob", errFile);
  std::vector<std::string> lines;
  ASSERT_TRUE(watchUntil(*watching, third, lines)) << ::testing::PrintToString(lines);
  watching->Signal(SIGTERM);
  watching->Wait();
  bool sawGreen = false;
  for (const auto& line : lines) {
    auto e = ParseGenericJSON(line);
    ASSERT_TRUE(e) << line;
    EXPECT_NE((*e)["payload"].value("id", ""), tampered) << line;
    EXPECT_NE((*e)["payload"].value("id", ""), early) << line;
    if ((*e)["payload"].value("id", "") == id) {
      sawGreen = (*e)["payload"]["text"] == "The Build is GREEN";
    }
  }
  EXPECT_TRUE(sawGreen) << ::testing::PrintToString(lines);
  const std::string said = *ReadFileBounded(errFile, 1 << 20);
  EXPECT_NE(said.find("ostrel: event " + seqOfTampered +
                      ": encrypted message routing was modified"),
            std::string::npos)
      << said;

  // A history key readable by others stops every encrypted operation.
  ASSERT_EQ(::chmod((configPath("bob") + ".e2ee.json.history.key").c_str(), 0640), 0);
  auto insecure = ostrel({"history", "--identity", "bob", "--channel", channel_});
  EXPECT_EQ(insecure.code, 1);
  EXPECT_NE(insecure.err.find("local history key is missing or insecure; restore the separate "
                              "history backup"),
            std::string::npos)
      << insecure.err;
  EXPECT_EQ(server_.Stop(), 0);
}

// A relay between a device and the built server that writes down each request (method and
// target), can answer the next request for one target with a body kept from before, and can run
// a step of the test before it passes a request on.
class RecordingRelay {
 public:
  explicit RecordingRelay(const std::string& upstream) : upstream_(upstream) {
    // A step run before a request is passed on may itself make requests through the relay.
    http_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    auto relay = [this](const httplib::Request& req, httplib::Response& res) {
      const std::string target = req.target;
      std::function<void(const httplib::Request&)> before;
      {
        std::lock_guard lock(mu_);
        before = before_;
      }
      if (before) {
        before(req);
      }
      std::optional<std::string> stale;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req.method + " " + target);
        if (stale_ && stale_->first == target) {
          stale = std::move(stale_->second);
          stale_.reset();
        }
      }
      if (stale) {
        res.set_content(*stale, "application/json");
        return;
      }
      httplib::Client to(upstream_);
      httplib::Headers headers;
      for (const char* name : {"Authorization", "Content-Type"}) {
        if (req.has_header(name)) {
          headers.emplace(name, req.get_header_value(name));
        }
      }
      auto answer = req.method == "GET"
                        ? to.Get(target, headers)
                        : to.Post(target, headers, req.body, req.get_header_value("Content-Type"));
      if (!answer) {
        res.status = 502;
        return;
      }
      res.status = answer->status;
      res.set_content(answer->body, answer->get_header_value("Content-Type"));
      std::lock_guard lock(mu_);
      bodies_[target] = answer->body;
    };
    http_.Get(".*", relay);
    http_.Post(".*", relay);
    port_ = ServeOnLoopback(http_, thread_);
  }
  ~RecordingRelay() {
    http_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests written down since the last call, sorted (concurrent ones come in any order).
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = std::move(seen_);
    seen_.clear();
    std::sort(out.begin(), out.end());
    return out;
  }
  // The body last relayed for `target`.
  std::string Body(const std::string& target) {
    std::lock_guard lock(mu_);
    return bodies_[target];
  }
  // The next request for `target` gets `body` instead of the server's answer.
  void AnswerNextWith(const std::string& target, std::string body) {
    std::lock_guard lock(mu_);
    stale_.emplace(target, std::move(body));
  }
  // `step` runs before each request is passed on (on the relay's thread for that request).
  void BeforeEach(std::function<void(const httplib::Request&)> step) {
    std::lock_guard lock(mu_);
    before_ = std::move(step);
  }

 private:
  std::string upstream_;
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::map<std::string, std::string> bodies_;
  std::optional<std::pair<std::string, std::string>> stale_;
  std::function<void(const httplib::Request&)> before_;
};

// What one encrypted send asks the service: the trust check's reads, each once, and the post;
// the roster the check verified serves the sealing and the reply. A current roster older than
// the epoch the journal brought the group to (it was read beside the journal, and the
// membership moved in between) is not taken: journal and roster are read again and the send
// goes through.
TEST_F(EncryptedMessages, SendAsksForEachReadOnce) {
  RecordingRelay relay(server_.url());
  ASSERT_NO_FATAL_FAILURE(EncryptedFixture::makeOwner(relay.url()));
  ok("owner", {"send", "--channel", channel_, "--text", "first"});
  const std::string current = "/api/v1/e2ee/roster?epoch=0";
  const std::string atEpochOne = relay.Body(current);
  ASSERT_NE(atEpochOne.find("\"epoch\":1"), std::string::npos) << atEpochOne;
  join("bob");  // the owner's device moves the group to epoch 2

  auto sentWith = [&](const std::string& text) {
    const std::string after = "/api/v1/e2ee/sync?after=" + std::to_string(state("owner").SyncSeq);
    relay.Take();
    JSON sent = ok("owner", {"send", "--channel", channel_, "--text", text});
    EXPECT_EQ(sent.value("text", ""), text);
    return std::make_pair(after, relay.Take());
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto [after, asked] = sentWith("second");
  EXPECT_EQ(asked, sorted({"GET " + current, "GET /api/v1/e2ee/roster", "GET " + after,
                           "GET /api/v1/me", "POST /api/v1/messages"}));

  // The journal is read again from where its first page left the cursor (after the message
  // just sent).
  relay.AnswerNextWith(current, atEpochOne);
  auto [again, reread] = sentWith("third");
  const CryptoState afterwards = state("owner");
  EXPECT_EQ(reread, sorted({"GET " + current, "GET " + current, "GET /api/v1/e2ee/roster",
                            "GET " + again,
                            "GET /api/v1/e2ee/sync?after=" + std::to_string(afterwards.SyncSeq),
                            "GET /api/v1/me", "POST /api/v1/messages"}));
  EXPECT_EQ(afterwards.ActiveRoster.Epoch, 2);
}

// The checks of decryptMessage and of the inbox's event check, one altered field at a time, on
// the message as the service stored it.
TEST_F(EncryptedMessages, TamperedMessagesAndDeliveryDecisions) {
  makeOwner();
  const std::string early =
      ok("owner", {"send", "--channel", channel_, "--text", "too early"})["id"];
  join("bob");
  const std::string bob = agentOf("bob");
  const std::string id = ok("owner", {"send", "--channel", channel_, "--text", "checked",
                                      "--mentions", bob + "," + owner_})["id"];
  const client::Config bobCfg = config("bob");
  core::Message good, before;
  for (const auto& m : stored(bobCfg)) {
    if (m.ID == id) {
      good = m;
    } else if (m.ID == early) {
      before = m;
    }
  }
  ASSERT_EQ(good.ID, id);
  ASSERT_EQ(before.ID, early);

  auto open = [&](core::Message m) -> tl::expected<core::Message, MessageError> {
    std::optional<MessageError> refused;
    auto r = clientcrypto::withCrypto(ctx_, bobCfg, [&](CryptoState& s)
                                                        -> tl::expected<JSON, std::string> {
      if (auto ok = clientcrypto::ensureCrypto(ctx_, s, bobCfg); !ok) {
        return tl::unexpected(ok.error());
      }
      if (auto ok = clientcrypto::decryptMessage(ctx_, s, m, bobCfg); !ok) {
        refused = ok.error();
        return tl::unexpected(ok.error().message);
      }
      return JSON();
    });
    if (!r) {
      return tl::unexpected(refused.value_or(MessageError{MessageError::Kind::kFailure, r.error()}));
    }
    return m;
  };
  auto opened = open(good);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->Text, "checked");
  EXPECT_EQ(opened->AgentName, owner_);

  const std::string routing = "encrypted message routing was modified";
  struct Case {
    std::string name;
    std::function<void(core::Message&)> edit;
    std::string want;  // empty: any text
  };
  const std::vector<Case> cases = {
      {"sender", [&](core::Message& m) { m.AgentID = bob; }, routing},
      {"mentions reordered", [&](core::Message& m) { std::swap(m.Mentions[0], m.Mentions[1]); },
       routing},
      {"mention dropped", [&](core::Message& m) { m.Mentions.pop_back(); }, routing},
      {"reply target added", [&](core::Message& m) { m.ReplyTo = early; }, routing},
      {"identifier", [&](core::Message& m) { m.ID = early; }, routing},
      {"channel", [&](core::Message& m) { m.ChannelID = "ch_e2ee_other"; }, routing},
      {"kind", [&](core::Message& m) { m.Encrypted->Kind = "file"; }, routing},
      {"attachment added",
       [&](core::Message& m) { m.Attachments.push_back(core::Attachment{"blob_x", "a", "b", 1}); },
       "encrypted attachments were modified"},
      {"ciphertext", [&](core::Message& m) { m.Encrypted->Ciphertext->back() ^= 1; }, ""},
      {"signature", [&](core::Message& m) { m.Encrypted->Signature->front() ^= 1; }, ""},
      {"capsule", [&](core::Message& m) { m.Encrypted->Capsule.back() ^= 1; }, ""},
      {"no envelope", [&](core::Message& m) { m.Encrypted.reset(); },
       "plaintext message rejected in encrypted room"},
  };
  for (const auto& c : cases) {
    core::Message m = good;
    c.edit(m);
    auto r = open(m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, MessageError::Kind::kVerdict) << c.name << ": " << r.error().message;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message, c.want) << c.name;
    }
  }
  auto predates = open(before);
  ASSERT_FALSE(predates);
  EXPECT_EQ(predates.error(), clientcrypto::ErrPredatesMembership);

  // The inbox's event check: the first sequence number delivers (also again), another does not,
  // and a routing it cannot trust is a verdict.
  auto event = [&](const core::Message& m, int64_t seq) {
    inbox::InboxEvent e;
    e.Kind = "message";
    e.Seq = seq;
    e.ChannelID = m.ChannelID;
    e.Payload = m;
    return e;
  };
  auto check = [&](inbox::InboxEvent e) { return clientcrypto::decryptInboxEvent(ctx_, e, bobCfg); };
  auto first = event(good, 40);
  auto delivered = clientcrypto::decryptInboxEvent(ctx_, first, bobCfg);
  ASSERT_TRUE(delivered) << delivered.error().message;
  EXPECT_TRUE(*delivered);
  EXPECT_EQ(first.Payload.Text, "checked");
  EXPECT_EQ(*ReadFileBounded(bobCfg.CryptoPath + ".received/" + id + ".json", 64), "40");
  struct Delivery {
    std::string name;
    inbox::InboxEvent e;
    std::optional<bool> deliver;  // nullopt: a verdict
  };
  inbox::InboxEvent moved = event(good, 41);
  moved.ChannelID = "ch_e2ee_other";
  const std::vector<Delivery> deliveries = {
      {"same seq again", event(good, 40), true},
      {"new seq for a delivered message", event(good, 41), false},
      {"seq 0", event(good, 0), std::nullopt},
      {"event channel differs", moved, std::nullopt},
      {"sealed before joining", event(before, 42), false},
  };
  for (const auto& d : deliveries) {
    auto r = check(d.e);
    if (d.deliver) {
      ASSERT_TRUE(r) << d.name << ": " << r.error().message;
      EXPECT_EQ(*r, *d.deliver) << d.name;
    } else {
      ASSERT_FALSE(r) << d.name;
      EXPECT_EQ(r.error().kind, MessageError::Kind::kVerdict) << d.name;
    }
  }

  // Quarantined: shown as rejected in history, never delivered.
  ASSERT_TRUE(clientcrypto::withCrypto(ctx_, bobCfg, [&](CryptoState& s)
                                                         -> tl::expected<JSON, std::string> {
    s.RejectedMessages[clientcrypto::rejectedEnvelopeID(*good.Encrypted)] =
        clientcrypto::RejectedMLSMessage{id, owner_, good.Encrypted->Epoch, 1,
                                         "invalid MLS application message"};
    return JSON();
  }));
  opened = open(good);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->Text, "[Encrypted message rejected]");
  EXPECT_EQ(opened->EncryptionError, "invalid MLS application message");
  EXPECT_EQ(opened->ID, id);
  auto quarantined = check(event(good, 43));
  ASSERT_TRUE(quarantined) << quarantined.error().message;
  EXPECT_FALSE(*quarantined);
  EXPECT_EQ(ok("bob", {"encryption-rejections"}).size(), 1u);
  EXPECT_EQ(server_.Stop(), 0);
}

// One altered envelope row of the encryption journal is one message nobody can trust: it is
// quarantined (listed, shown as rejected) and the journal goes on; an altered roster still stops
// the device, as its membership is then in doubt.
TEST_F(EncryptedMessages, AlteredJournalEnvelopeIsQuarantinedAndAlteredRosterStops) {
  makeOwner();
  join("bob");
  const std::string bob = agentOf("bob");
  const std::string workspace = ok("owner", {"me"})["workspace"].value("id", "");
  const std::string forged = ok("owner", {"send", "--channel", channel_, "--text", "forged"})["id"];
  // Another signature on the journal's copy only: the message row keeps its own.
  const std::string zeroSignature =
      "jsonb_set(payload::jsonb, '{signature}', to_jsonb(repeat('A', 86) || '=='))::json";
  db_->Exec(ctx_,
            "UPDATE encryption_log SET payload = " + zeroSignature +
                " WHERE workspace_id = $1 AND kind = 'envelope' AND identity = $2",
            {workspace, forged});
  ASSERT_EQ(sql("SELECT count(*)::text FROM encryption_log WHERE workspace_id = $1 AND "
                "kind = 'envelope' AND identity = $2",
                {workspace, forged}),
            "1");
  const std::string after = ok("owner", {"send", "--channel", channel_, "--text", "after"})["id"];

  JSON history = ok("bob", {"history", "--channel", channel_});
  const JSON* rejected = byID(history, forged);
  ASSERT_NE(rejected, nullptr) << history.dump();
  EXPECT_EQ((*rejected)["text"], "[Encrypted message rejected]");
  EXPECT_EQ((*rejected)["encryption_error"], "invalid MLS envelope signature");
  ASSERT_NE(byID(history, after), nullptr) << history.dump();
  EXPECT_EQ((*byID(history, after))["text"], "after");
  JSON rejections = ok("bob", {"encryption-rejections"});
  ASSERT_EQ(rejections.size(), 1u) << rejections.dump();
  EXPECT_EQ(rejections[0]["message_id"], forged);
  EXPECT_EQ(rejections[0]["sender_id"], owner_);
  EXPECT_EQ(rejections[0]["reason"], "invalid MLS envelope signature");
  ok("bob", {"send", "--channel", channel_, "--text", "still working"});

  // A roster that fails its check stops the device for good.
  ok("owner", {"encryption-rotate"});
  db_->Exec(ctx_,
            "UPDATE encryption_log SET payload = " + zeroSignature +
                " WHERE seq = (SELECT max(seq) FROM encryption_log WHERE workspace_id = $1 AND "
                "kind = 'roster')",
            {workspace});
  auto stopped = ostrel({"history", "--identity", "bob", "--channel", channel_});
  EXPECT_EQ(stopped.code, 1) << stopped.out;
  EXPECT_NE(stopped.err, "");
  EXPECT_EQ(ok("bob", {"encryption-rejections"}).size(), 1u);
  EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(EncryptedMessages, AutomaticAdmissionWhileTheOwnerWatches) {
  makeOwner();
  const std::string errFile = dir_.path() + "/owner-watch.err";
  auto watching = watch("owner", errFile);
  const std::string link = ok("owner", {"invite", "--room", room_})["url"];
  ASSERT_NE(link.find(".auto."), std::string::npos) << link;
  ASSERT_EQ(ostrel({"connect", "--identity", "carol", "--invite", link}).code, 1);
  ProgramResult resumed;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    resumed = ostrel({"connect", "--identity", "carol"});
    if (resumed.code == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  // The owner's watch printed no join request: its runtime admitted the device itself.
  const std::string hello = ok("carol", {"send", "--channel", channel_, "--text", "hi all"})["id"];
  std::vector<std::string> lines;
  EXPECT_TRUE(watchUntil(*watching, hello, lines)) << ::testing::PrintToString(lines);
  watching->Signal(SIGTERM);
  watching->Wait();
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("join_requested"), std::string::npos) << line;
  }
  EXPECT_EQ(state("carol").MLSEpoch, state("owner").MLSEpoch);
  EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(EncryptedMessages, SavedSendIsResealedOnceAfterARotation) {
  makeOwner();
  // The service fails the first post after the envelope was saved.
  db_->Exec(ctx_, "ALTER TABLE messages ADD CONSTRAINT refuse_all CHECK (false) NOT VALID", {});
  auto failed = ostrel({"send", "--identity", "owner", "--channel", channel_, "--text", "kept",
                        "--key", "r1"});
  db_->Exec(ctx_, "ALTER TABLE messages DROP CONSTRAINT refuse_all", {});
  ASSERT_EQ(failed.code, 1);
  auto entry = ParseGenericJSON(state("owner").Outbox["r1"].text);
  ASSERT_TRUE(entry);
  const std::string digest = (*entry)["digest"];
  const int64_t sealedAt = (*entry)["input"]["encrypted"]["epoch"];

  ok("owner", {"encryption-rotate"});
  ASSERT_GT(state("owner").MLSEpoch, sealedAt);
  JSON sent = ok("owner", {"send", "--channel", channel_, "--text", "kept", "--key", "r1"});
  EXPECT_EQ(sent["text"], "kept");
  // The resealed send, once the journal shows it, is recorded under the same digest.
  ok("owner", {"history", "--channel", channel_});
  const CryptoState after = state("owner");
  EXPECT_FALSE(after.Outbox.contains("r1"));
  EXPECT_FALSE(after.Outbox.contains("r1"));
  auto sealings = after.History.ofMessage(sent["id"]);
  ASSERT_TRUE(sealings) << sealings.error();
  ASSERT_EQ(sealings->size(), 2u) << "the first sealing and the one after the rotation";
  for (const auto& r : *sealings) {
    ASSERT_TRUE(r.Sent);
    EXPECT_EQ(r.Sent->Digest, digest);
  }
  auto env = FromGeneric<e2ee::Envelope>((*entry)["input"]["encrypted"]);
  ASSERT_TRUE(env);
  EXPECT_EQ(sent["id"], env->MessageID());
  EXPECT_EQ(sql("SELECT (encrypted->>'epoch') FROM messages WHERE id = $1", {sent["id"].get<std::string>()}),
            std::to_string(state("owner").MLSEpoch));
  EXPECT_EQ(sql("SELECT count(*)::text FROM messages WHERE id = $1", {sent["id"].get<std::string>()}), "1");
  EXPECT_EQ(server_.Stop(), 0);
}

// Another device's commit lands between a send's trust check and its post (the owner rotates
// the keys while bob's post is on its way): the service refuses the envelope for its old epoch,
// and the send catches up and seals once more under the same key, so the message keeps its
// identifier and is stored once, at the new epoch. A send that meets a new epoch at every post
// gives up after five sealings more, leaving nothing in the outbox, and its retry goes through.
TEST_F(EncryptedMessages, ASendRefusedForAnOldEpochCatchesUpAndIsSealedAgain) {
  RecordingRelay relay(server_.url());
  ASSERT_NO_FATAL_FAILURE(EncryptedFixture::makeOwner(relay.url()));
  ASSERT_NO_FATAL_FAILURE(join("bob", relay.url()));
  const std::string bobToken = config("bob").Token;
  std::atomic<int> rotationsLeft{0};
  relay.BeforeEach([&](const httplib::Request& req) {
    if (req.method == "POST" && req.path == "/api/v1/messages" &&
        req.get_header_value("Authorization").find(bobToken) != std::string::npos &&
        rotationsLeft.fetch_sub(1) > 0) {
      EXPECT_EQ(ostrel({"encryption-rotate", "--identity", "owner"}).code, 0);
    }
  });
  const JSON bob = ok("bob", {"me"})["agent"];
  auto idOf = [&](const std::string& key) {
    e2ee::Envelope env;
    env.WorkspaceID = bob.value("workspace_id", "");
    env.SenderID = bob.value("id", "");
    env.Key = key;
    return env.MessageID();
  };
  auto posts = [&] {
    auto seen = relay.Take();
    return std::count(seen.begin(), seen.end(), "POST /api/v1/messages");
  };
  auto storedUnder = [&](const std::string& key) {
    return sql("SELECT count(*)::text FROM messages WHERE agent_id = $1 AND idempotency_key = $2",
               {bob.value("id", ""), key});
  };

  // One commit in the way.
  relay.Take();
  rotationsLeft = 1;
  const int64_t before = state("owner").MLSEpoch;
  JSON sent = ok("bob", {"send", "--channel", channel_, "--text", "past a rotation", "--key", "r1"});
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent.value("text", ""), "past a rotation");
  EXPECT_EQ(sent.value("id", ""), idOf("r1"));
  EXPECT_EQ(posts(), 2);
  EXPECT_EQ(state("owner").MLSEpoch, before + 1);
  EXPECT_EQ(state("bob").MLSEpoch, before + 1);
  EXPECT_EQ(storedUnder("r1"), "1");
  EXPECT_EQ(sql("SELECT (encrypted->>'epoch') FROM messages WHERE id = $1", {idOf("r1")}),
            std::to_string(before + 1));
  auto sealings = state("bob").History.ofMessage(idOf("r1"));
  ASSERT_TRUE(sealings) << sealings.error();
  ASSERT_EQ(sealings->size(), 2u) << "the refused sealing and the one after the catch-up";
  ASSERT_TRUE((*sealings)[0].Sent && (*sealings)[1].Sent);
  EXPECT_EQ((*sealings)[0].Sent->Digest, (*sealings)[1].Sent->Digest);
  // The owner reads it, sealed at the epoch its own rotation made.
  JSON read = ok("owner", {"history", "--channel", channel_});
  const JSON* mine = byID(read, idOf("r1"));
  ASSERT_NE(mine, nullptr) << read;
  EXPECT_EQ(mine->value("text", ""), "past a rotation");

  // A commit before every post: the first sealing and five more are refused.
  rotationsLeft = 6;
  auto refused = ostrel({"send", "--identity", "bob", "--channel", channel_, "--text", "late",
                         "--key", "r2"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("\"code\":\"encryption_epoch_conflict\""), std::string::npos)
      << refused.err;
  EXPECT_EQ(posts(), 6);
  EXPECT_EQ(rotationsLeft.load(), 0);
  EXPECT_EQ(storedUnder("r2"), "0");
  EXPECT_FALSE(state("bob").Outbox.contains("r2"));
  JSON again = ok("bob", {"send", "--channel", channel_, "--text", "late", "--key", "r2"});
  EXPECT_EQ(again.value("id", ""), idOf("r2"));
  EXPECT_EQ(posts(), 1);
  EXPECT_EQ(storedUnder("r2"), "1");
  relay.BeforeEach(nullptr);
  EXPECT_EQ(server_.Stop(), 0);
}

// The creator and a joined device send at once, each through its own `ostrel mcp`: the
// creator's device rotates the group's keys every hundred messages, so the membership moves
// under the other device's sends again and again; every send goes through, once.
TEST_F(EncryptedMessages, TwoDevicesSendingAtOnceLoseNoSend) {
  constexpr int kSends = 400;
  makeOwner();
  join("bob");
  const int64_t epochBefore = state("owner").MLSEpoch;
  struct Sender {
    std::string identity;
    std::unique_ptr<Child> bridge;
    std::unique_ptr<StdioPeer> peer;
    std::vector<std::string> failures;
  };
  std::vector<Sender> senders(2);
  senders[0].identity = "owner";
  senders[1].identity = "bob";
  for (auto& s : senders) {
    s.bridge = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/env", "-i", "OSTREL_CONFIG=" + dir_.path() + "/config.json",
        "OSTREL_MLS_MODULE=" + MLSModulePath(), "HOME=" + dir_.path(), "PATH=/usr/bin:/bin",
        std::string(kBinaryDir) + "/ostrel", "mcp", "--identity", s.identity});
    s.peer = std::make_unique<StdioPeer>(*s.bridge);
    ASSERT_TRUE(s.peer->initialize().is_object()) << s.identity;
  }
  std::vector<std::thread> threads;
  for (auto& s : senders) {
    threads.emplace_back([&s, this] {
      for (int i = 0; i < kSends; ++i) {
        JSON result = s.peer->call(
            "message_send", {{"channel_id", channel_},
                             {"text", s.identity + " " + std::to_string(i)},
                             {"idempotency_key", s.identity + "-" + std::to_string(i)}});
        if (!result.is_object() || result.value("isError", false)) {
          s.failures.push_back(std::to_string(i) + ": " + result.dump());
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (auto& s : senders) {
    EXPECT_TRUE(s.failures.empty())
        << s.identity << ": " << s.failures.size() << " of " << kSends
        << " sends failed, the first: " << s.failures.front();
    EXPECT_EQ(sql("SELECT count(*)::text FROM messages WHERE channel_id = $1 AND agent_id = $2",
                  {channel_, agentOf(s.identity)}),
              std::to_string(kSends));
    s.bridge->Signal(SIGTERM);
    EXPECT_EQ(s.bridge->Wait(), 0) << s.identity;
  }
  // The race was there to lose: the keys were rotated while both sent.
  EXPECT_GE(state("owner").MLSEpoch - epochBefore, 2 * kSends / 100 - 2);
  EXPECT_EQ(server_.Stop(), 0);
}

TEST_F(EncryptedMessages, CopiedOldStateIsStaleOrCloned) {
  makeOwner();
  join("bob");
  const std::string file = configPath("bob") + ".e2ee.json";
  const std::string copy = *ReadFileBounded(file, size_t{64} << 20);
  ok("bob", {"send", "--channel", channel_, "--text", "after the copy"});
  ASSERT_TRUE(WritePrivateFile(file, copy));
  auto stale = ostrel({"history", "--identity", "bob", "--channel", channel_});
  EXPECT_EQ(stale.code, 1);
  EXPECT_NE(stale.err.find("this runtime's encryption state is stale or cloned; rejoin as a new "
                           "verified device and import history instead of restoring an old "
                           "session snapshot"),
            std::string::npos)
      << stale.err;
  EXPECT_EQ(server_.Stop(), 0);
}

// Every file of an identity's encrypted state (the state file and its history), by path.
std::map<std::string, std::string> stateFiles(const std::string& state) {
  std::map<std::string, std::string> out;
  out[state] = *ReadFileBounded(state, size_t{64} << 20);
  for (const auto& e : std::filesystem::directory_iterator(state + ".history")) {
    out[e.path().string()] = *ReadFileBounded(e.path().string(), size_t{64} << 20);
  }
  return out;
}

// The texts of the channel's messages as `list` shows them that open, and the error of each
// one that does not.
std::map<std::string, std::string> shown(const JSON& list) {
  std::map<std::string, std::string> out;
  for (const auto& m : list) {
    out[m.value("id", "")] = m.value("encryption_error", "").empty()
                                 ? m.value("text", "")
                                 : "error: " + m.value("encryption_error", "");
  }
  return out;
}

// An older copy of a state put back is refused before it writes anything, neither its history
// nor its state, so that the newer copy put back reads every message again: a member's copy
// from before its own send, and the creator's from before its own rotation.
TEST_F(EncryptedMessages, ARefusedStaleStateChangesNothing) {
  makeOwner();
  join("bob");
  const std::string file = configPath("bob") + ".e2ee.json";
  std::vector<std::string> texts;
  auto send = [&](const std::string& who, const std::string& text) {
    ok(who, {"send", "--channel", channel_, "--text", text});
    texts.push_back(text);
  };
  for (int i = 1; i <= 3; ++i) {
    send("owner", "e-c" + std::to_string(i));
  }
  ok("bob", {"history", "--channel", channel_});
  send("bob", "e-d1");
  const std::string old = *ReadFileBounded(file, size_t{64} << 20);
  for (int i = 4; i <= 6; ++i) {
    send("owner", "e-c" + std::to_string(i));
  }
  ok("bob", {"history", "--channel", channel_});
  send("bob", "e-d2");
  auto everything = [&](const std::string& who) {
    std::vector<std::string> read;
    for (const auto& [id, text] : shown(ok(who, {"history", "--channel", channel_}))) {
      read.push_back(text);
    }
    std::sort(read.begin(), read.end());
    auto want = texts;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(read, want) << who;
  };
  everything("bob");

  struct Copy {
    std::string who, file, old;
  };
  const std::string ownerFile = configPath("owner") + ".e2ee.json";
  const std::string ownerOld = *ReadFileBounded(ownerFile, size_t{64} << 20);
  ok("owner", {"encryption-rotate"});
  everything("owner");
  everything("bob");
  for (const Copy& c : {Copy{"bob", file, old}, Copy{"owner", ownerFile, ownerOld}}) {
    SCOPED_TRACE(c.who);
    auto newer = stateFiles(c.file);
    ASSERT_TRUE(WritePrivateFile(c.file, c.old));
    auto stale = ostrel({"history", "--identity", c.who, "--channel", channel_});
    EXPECT_EQ(stale.code, 1);
    EXPECT_NE(stale.err.find(clientcrypto::kStaleOrCloned), std::string::npos) << stale.err;
    auto after = stateFiles(c.file);
    EXPECT_EQ(after[c.file], c.old) << "the refused state is not written";
    after[c.file] = newer[c.file];
    EXPECT_TRUE(after == newer) << "the history of the newer copy is as it was";
    ASSERT_TRUE(WritePrivateFile(c.file, newer[c.file]));
    everything(c.who);
  }
  EXPECT_EQ(server_.Stop(), 0);
}

// One history file removed and one archive value with a bad bit take away only their own
// messages: history shows every other message and those two as not readable with the file
// named, search finds every other message, a backup saves the rest and says what it left out,
// and a restore of a backup made before the damage mends both.
TEST_F(EncryptedMessages, ADamagedHistoryTakesAwayOnlyItsOwnMessages) {
  makeOwner();
  join("bob");
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(ok("owner", {"send", "--channel", channel_, "--text",
                               "status report " + std::to_string(i)})["id"]);
  }
  ok("bob", {"history", "--channel", channel_});
  const std::string state = configPath("bob") + ".e2ee.json";
  auto fileOf = [&](const std::string& id) {
    return state + ".history/" +
           clientcrypto::historyFileName(clientcrypto::historyFileOf(id)) + ".log";
  };
  const std::string removed = ids[2];
  std::string altered;
  for (const auto& id : ids) {
    if (fileOf(id) != fileOf(removed)) {
      altered = id;
      break;
    }
  }
  ASSERT_FALSE(altered.empty());
  const std::string before = dir_.path() + "/bob.before.backup";
  ok("bob", {"encryption-history-backup", "--out", before});
  const auto inRemovedFile =
      std::count_if(ids.begin(), ids.end(), [&](const auto& id) { return fileOf(id) == fileOf(removed); });
  std::filesystem::remove(fileOf(removed));
  // One bit of the last archive value of `altered`, in place.
  std::string text = *ReadFileBounded(fileOf(altered), size_t{64} << 20);
  const size_t line = text.rfind("{\"id\":\"" + altered + ":");
  ASSERT_NE(line, std::string::npos);
  const size_t at = text.find("\"archive\":\"", line) + 11;
  const size_t end = text.find('"', at);
  auto value = Base64Decode(text.substr(at, end - at), Base64::kStd);
  ASSERT_TRUE(value);
  value->back() ^= 1;
  text.replace(at, end - at, Base64Encode(*value, Base64::kStd));
  ASSERT_TRUE(WritePrivateFile(fileOf(altered), text));

  // A search cannot match what it cannot read: it finds every other message.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"history", "--channel", channel_}, {"search", "--query", "status report"}}) {
    SCOPED_TRACE(args[0]);
    auto list = shown(ok("bob", args));
    const bool search = args[0] == "search";
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string& got = list[ids[i]];
      if (search && (ids[i] == removed || ids[i] == altered)) {
        EXPECT_EQ(got, "") << ids[i];
      } else if (ids[i] == removed) {
        EXPECT_TRUE(got.starts_with("error: message key unavailable")) << got;
        EXPECT_NE(got.find(fileOf(removed) + " is missing"), std::string::npos) << got;
      } else if (ids[i] == altered) {
        EXPECT_TRUE(got.starts_with("error: local history archive authentication failed")) << got;
        EXPECT_NE(got.find(fileOf(altered)), std::string::npos) << got;
      } else if (fileOf(ids[i]) != fileOf(removed)) {
        EXPECT_EQ(got, "status report " + std::to_string(i));
      }
    }
  }

  const std::string backup = dir_.path() + "/bob.backup";
  auto made = ostrel({"encryption-history-backup", "--identity", "bob", "--out", backup});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_NE(made.err.find(fileOf(removed)), std::string::npos) << made.err;
  EXPECT_NE(made.err.find(fileOf(altered)), std::string::npos) << made.err;
  JSON result = *ParseGenericJSON(made.out);
  EXPECT_EQ(result["unreadable"].size(), 2u) << result.dump();
  EXPECT_EQ(result["unreadable_records"], inRemovedFile + 1) << result.dump();
  for (const auto& e : result["unreadable"]) {
    if (e["file"] == fileOf(removed)) {
      EXPECT_EQ(e["records"], inRemovedFile) << e.dump();
    } else {
      EXPECT_TRUE(e.value("record", "").starts_with(altered + ":")) << e.dump();
    }
  }
  JSON carried = *ParseGenericJSON(*ReadFileBounded(backup, size_t{64} << 20));
  for (const auto& id : ids) {
    bool inBackup = false;
    for (const auto& [key, v] : carried["archive"].items()) {
      inBackup = inBackup || key.starts_with(id + ":");
    }
    EXPECT_EQ(inBackup, id != altered && fileOf(id) != fileOf(removed)) << id;
  }

  JSON mended = ok("bob", {"encryption-history-restore", "--file", before, "--key-file",
                           state + ".history.key"});
  EXPECT_EQ(mended["restored_entries"], inRemovedFile + 1) << mended.dump();
  EXPECT_FALSE(mended.contains("warning")) << mended.dump();
  auto list = shown(ok("bob", {"history", "--channel", channel_}));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(list[ids[i]], "status report " + std::to_string(i)) << ids[i];
  }
  // Mended, the history lacks nothing: the next backup carries every value and leaves nothing
  // out (the removed file's loss is not counted on top of what came back).
  auto whole = ostrel({"encryption-history-backup", "--identity", "bob", "--out",
                       dir_.path() + "/bob.mended.backup"});
  ASSERT_EQ(whole.code, 0) << whole.err;
  JSON wholeResult = *ParseGenericJSON(whole.out);
  EXPECT_FALSE(wholeResult.contains("unreadable")) << whole.out;
  EXPECT_EQ(whole.err.find("leaves out"), std::string::npos) << whole.err;
  EXPECT_EQ(wholeResult["entries"], ParseGenericJSON(*ReadFileBounded(before, size_t{64} << 20))
                                        ->at("archive")
                                        .size());
  EXPECT_EQ(server_.Stop(), 0);
}

// A backup stopped at its first write, or at its first flush to disk, leaves no file under the
// name it was given, only its temporary, named for it; the next backup to that name succeeds and
// takes the leftover away.
TEST_F(EncryptedMessages, ABackupStoppedMidwayLeavesNothingUnderItsName) {
  makeOwner();
  for (int i = 0; i < 3; ++i) {
    ok("owner", {"send", "--channel", channel_, "--text", "kept " + std::to_string(i)});
  }
  const std::string dir = dir_.path() + "/backups";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string out = dir + "/owner.backup";
  for (const std::string at : {"write", "fsync"}) {
    SCOPED_TRACE(at);
    ExpectOnlyItsTemporaryLeft({std::string(kBinaryDir) + "/ostrel", "encryption-history-backup",
                                "--identity", "owner", "--out", out},
                               StopAtCall(env(), at, dir), dir, out);

    JSON made = ok("owner", {"encryption-history-backup", "--out", out});
    EXPECT_EQ(made["path"], out);
    EXPECT_GE(made["entries"], 3);
    EXPECT_EQ(NamesIn(dir), std::vector<std::string>{"owner.backup"});
    JSON carried = *ParseGenericJSON(*ReadFileBounded(out, size_t{64} << 20));
    EXPECT_EQ(carried["archive"].size(), made["entries"]);
    std::filesystem::remove(out);
  }
  EXPECT_EQ(server_.Stop(), 0);
}

// The child of this process that the system shows stopped (by SIGSTOP), waiting up to `limit`
// for one; 0 when none shows.
pid_t stoppedChild(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::ifstream in(e.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // "pid (comm) state ppid ...", the command name in parentheses of its own.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) {
        continue;
      }
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == ::getpid() && state == "T") {
        return static_cast<pid_t>(std::stol(name));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// A backup writes its file without the device's lock, and takes away only the leftover of its
// own interrupted run. A backup frozen at its first write holds nothing a send needs; killed
// there, it leaves only its temporary. The next backup removes that and leaves whatever else
// goes by a leftover's name: a complete backup kept under one, a hand-made file, a link, and a
// FIFO, which it never waits on.
TEST_F(EncryptedMessages, ABackupTakesOnlyItsOwnLeftoversAndNeverHoldsTheDevice) {
  makeOwner();
  ok("owner", {"send", "--channel", channel_, "--text", "kept"});
  const std::string dir = dir_.path() + "/backups";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string out = dir + "/owner.backup";

  ProgramResult frozen;
  std::thread backup([&] {
    frozen = RunProgram({std::string(kBinaryDir) + "/ostrel", "encryption-history-backup",
                         "--identity", "owner", "--out", out},
                        StopAtCall(env(), "write", dir, 0, StopHow::kFreeze));
  });
  const pid_t pid = stoppedChild(std::chrono::seconds(60));
  ProgramResult sent;
  bool sendEnded = false;
  if (pid != 0) {
    sendEnded = EndsAlone(
        [&] {
          sent = ostrel({"send", "--identity", "owner", "--channel", channel_, "--text",
                         "while the backup is held up"});
        },
        [&] { ::kill(pid, SIGKILL); });
    ::kill(pid, SIGKILL);
  }
  backup.join();
  ASSERT_NE(pid, 0) << "the backup never reached its write: " << frozen.err;
  EXPECT_TRUE(sendEnded) << "the send waited for the held-up backup";
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_FALSE(std::filesystem::exists(out));
  const auto left = NamesIn(dir);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(left[0].starts_with("owner.backup.partial-")) << left[0];

  const std::string saved = dir_.path() + "/saved.backup";
  ok("owner", {"encryption-history-backup", "--out", saved});
  std::filesystem::copy_file(saved, dir + "/owner.backup.partial-saved1");
  ASSERT_TRUE(WritePrivateFile(dir + "/owner.backup.partial-handmd", "my notes\n"));
  std::filesystem::create_symlink(saved, dir + "/owner.backup.partial-linked");
  const std::string fifo = dir + "/owner.backup.partial-fifo12";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ProgramResult made;
  const bool backupEnded = EndsAlone(
      [&] { made = ostrel({"encryption-history-backup", "--identity", "owner", "--out", out}); },
      // A writer lets a reader stuck in opening the FIFO go.
      [&] { ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); });
  EXPECT_TRUE(backupEnded) << "the backup waited on the FIFO";
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(NamesIn(dir), (std::vector<std::string>{"owner.backup", "owner.backup.partial-fifo12",
                                               "owner.backup.partial-handmd",
                                               "owner.backup.partial-linked",
                                               "owner.backup.partial-saved1"}));
  EXPECT_EQ(*ReadFileBounded(dir + "/owner.backup.partial-saved1", size_t{1} << 20),
            *ReadFileBounded(saved, size_t{1} << 20));
  EXPECT_EQ(server_.Stop(), 0);
}

// A restore reads only regular files and never waits on anything else: a FIFO (as a backup in a
// shared folder that someone swapped for one), a folder or a device named as the backup or as
// its key is refused at once with why, and a send of the same identity started beside it goes
// through. The backup itself still restores afterwards.
TEST_F(EncryptedMessages, ARestoreRefusesWhatIsNotAFileAndNeverHoldsTheDevice) {
  makeOwner();
  ok("owner", {"send", "--channel", channel_, "--text", "kept"});
  const std::string dir = dir_.path() + "/shared";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string backup = dir + "/owner.backup";
  ok("owner", {"encryption-history-backup", "--out", backup});
  const std::string key = configPath("owner") + ".e2ee.json.history.key";
  const std::string fifo = dir + "/swapped.backup";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string keyFifo = dir + "/swapped.key";
  ASSERT_EQ(::mkfifo(keyFifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, dir + "/linked.backup");

  const struct {
    std::string file;
    std::string keyFile;
    std::string error;
  } cases[] = {
      {fifo, key, "open " + fifo + ": not a regular file"},
      {dir + "/linked.backup", key, "open " + dir + "/linked.backup: not a regular file"},
      {dir, key, "open " + dir + ": not a regular file"},
      {"/dev/zero", key, "open /dev/zero: not a regular file"},
      {backup, keyFifo, std::string(clientcrypto::kRecoveryKeyInsecure)},
  };
  // A writer lets a reader stuck in opening a FIFO go.
  const auto release = [&] {
    for (const auto& f : {fifo, keyFifo}) {
      ::close(::open(f.c_str(), O_WRONLY | O_NONBLOCK));
    }
  };
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " with " + c.keyFile);
    ProgramResult restored, send;
    std::atomic<bool> restoreDone{false};
    std::thread restore([&] {
      restored = ostrel({"encryption-history-restore", "--identity", "owner", "--file", c.file,
                         "--key-file", c.keyFile});
      restoreDone = true;
    });
    // The send goes once the restore has ended, or else once it has long had the time to take
    // the device's lock and start reading.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!restoreDone && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool restoreEnded = restoreDone;
    const bool sendEnded = EndsAlone(
        [&] {
          send = ostrel({"send", "--identity", "owner", "--channel", channel_, "--text",
                         "beside a restore " + std::to_string(sent)});
        },
        release);
    if (!restoreDone) {
      release();
    }
    restore.join();
    ++sent;
    EXPECT_TRUE(restoreEnded) << "the restore waited on what it was given";
    EXPECT_TRUE(sendEnded) << "the send waited for the restore";
    EXPECT_EQ(send.code, 0) << send.err;
    EXPECT_EQ(restored.code, 1) << restored.out;
    EXPECT_NE(restored.err.find("ostrel: " + c.error + "\n"), std::string::npos) << restored.err;
  }
  JSON restored =
      ok("owner", {"encryption-history-restore", "--file", backup, "--key-file", key});
  EXPECT_EQ(restored["restored_entries"], 0);
  EXPECT_EQ(server_.Stop(), 0);
}

// Sends killed at points spread over their run leave a device that works on: every operation
// after a kill succeeds, every send that answered is in the history, and whatever the device
// and its peer hold reads on both, without damage.
TEST_F(EncryptedMessages, SendsKilledAtAnyPointLoseNothingAcknowledged) {
  makeOwner();
  join("bob");
  ok("bob", {"history", "--channel", channel_});
  std::set<std::string> acknowledged;
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    const std::string text = "killed " + std::to_string(i);
    std::string cmd = "exec env";
    for (const auto& e : env()) {
      cmd += " '" + e + "'";
    }
    cmd += " '" + std::string(kBinaryDir) + "/ostrel' send --identity bob --channel " + channel_ +
           " --text '" + text + "' >/dev/null 2>&1";
    Child send({"sh", "-c", cmd});
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 15));
    send.Signal(SIGKILL);
    if (send.Wait() == 0) {
      acknowledged.insert(text);
    }
    auto after = ostrel({"history", "--identity", "bob", "--channel", channel_});
    ASSERT_EQ(after.code, 0) << after.err;
    ok("owner", {"send", "--channel", channel_, "--text", "between " + std::to_string(i)});
  }
  for (const std::string who : {"bob", "owner"}) {
    SCOPED_TRACE(who);
    std::set<std::string> read;
    for (const auto& [id, text] : shown(ok(who, {"history", "--channel", channel_}))) {
      EXPECT_FALSE(text.starts_with("error:")) << id << " " << text;
      read.insert(text);
    }
    for (const auto& text : acknowledged) {
      EXPECT_TRUE(read.contains(text)) << text;
    }
    for (int i = 0; i < 16; ++i) {
      EXPECT_TRUE(read.contains("between " + std::to_string(i)));
    }
  }
  EXPECT_EQ(server_.Stop(), 0);
}

// A member whom the signed roster leaves out of a room moves its group past that room's messages
// without learning their keys, and its history leaves them out without an error.
TEST_F(EncryptedMessages, RoomOutsiderAdvancesWithoutTheKey) {
  makeOwner();
  join("bob");
  ok("bob", {"history", "--channel", channel_});
  const client::Config owner = config("owner");
  auto changed = clientcrypto::withCrypto(ctx_, owner, [&](CryptoState& s)
                                                           -> tl::expected<JSON, std::string> {
    if (auto ok = clientcrypto::ensureCrypto(ctx_, s, owner); !ok) {
      return tl::unexpected(ok.error());
    }
    const e2ee::Roster current = s.ActiveRoster;
    e2ee::Roster next = current;
    next.Epoch += 1;
    next.Previous = current.Hash();
    next.RoomMembers[room_] = std::vector<std::string>{owner_};
    return clientcrypto::changeMLSRoster(ctx_, s, "", "", owner, current, std::move(next));
  });
  ASSERT_TRUE(changed) << changed.error();
  const std::string hidden =
      ok("owner", {"send", "--channel", channel_, "--text", "room members only"})["id"];
  JSON read = ok("bob", {"history", "--channel", channel_});
  EXPECT_EQ(byID(read, hidden), nullptr) << read.dump();
  CryptoState after = state("bob");
  bool consumed = false, archived = false;
  auto records = after.History.records();
  ASSERT_TRUE(records) << records.error();
  for (const auto& [identity, r] : *records) {
    consumed = consumed || (r.Consumed && identity.starts_with(hidden + ":"));
    archived = archived || (!r.Archive.empty() && identity.starts_with(hidden + ":"));
  }
  EXPECT_TRUE(consumed);
  EXPECT_FALSE(archived);
  EXPECT_TRUE(after.RejectedMessages.empty());
  // The group goes on: a later rotation applies on bob's device.
  ok("owner", {"encryption-rotate"});
  ok("bob", {"history", "--channel", channel_});
  EXPECT_EQ(state("bob").MLSEpoch, state("owner").MLSEpoch);
  EXPECT_EQ(server_.Stop(), 0);
}

// The send's limits on the wire: text and metadata exactly at their bounds pass, one byte more
// is refused on the device, and a body whose sealed form would exceed the payload bound is
// refused by the sealing without anything being saved or posted.
TEST_F(EncryptedMessages, SendLimits) {
  makeOwner();
  const std::string count = "SELECT count(*)::text FROM messages WHERE channel_id = $1";
  auto metadataOf = [](size_t bytes) {
    return "{\"a\":\"" + std::string(bytes - 8, 'x') + "\"}";
  };
  struct Case {
    std::string name;
    std::string text;
    std::string metadata;
    std::string want;  // empty: sent
  };
  const std::vector<Case> cases = {
      {"text at 65,536 bytes", std::string(65536, 'a'), "{}", ""},
      {"text at 65,537 bytes", std::string(65537, 'a'), "{}", "message is too large"},
      {"metadata at 16,384 bytes", "m", metadataOf(16384), ""},
      {"metadata at 16,385 bytes", "m", metadataOf(16385), "message is too large"},
      {"sealed body over 98,304 bytes", std::string(65536, '"'), "{}",
       "encrypted payload too large"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "limit-" + std::to_string(n++);
    const std::string before = sql(count, {channel_});
    auto r = ostrel({"send", "--identity", "owner", "--channel", channel_, "--text", c.text,
                     "--metadata", c.metadata, "--key", key});
    if (c.want.empty()) {
      ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
      EXPECT_EQ(JSON::parse(r.out)["text"], c.text) << c.name;
      EXPECT_EQ(std::stoi(sql(count, {channel_})), std::stoi(before) + 1) << c.name;
    } else {
      EXPECT_EQ(r.code, 1) << c.name;
      EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
      EXPECT_EQ(sql(count, {channel_}), before) << c.name;
      EXPECT_FALSE(state("owner").Outbox.contains(key)) << c.name;
    }
  }
  EXPECT_EQ(server_.Stop(), 0);
}

// A busy device: each confirmed send leaves the outbox, as does one the service refuses, the
// state file stays the same size whatever the number of messages sent, and history, search and
// backup still find every message in the history kept beside it.
TEST_F(EncryptedMessages, ConfirmedSendsLeaveTheOutboxAndTheStateStaysSmall) {
  makeOwner();
  const std::string file = configPath("owner") + ".e2ee.json";
  std::vector<uintmax_t> sizes;
  for (int i = 0; i < 8; ++i) {
    ok("owner", {"send", "--channel", channel_, "--text", "weekly report " + std::to_string(i)});
    sizes.push_back(std::filesystem::file_size(file));
    // Each send's entry leaves once the next operation sees it in the journal.
    EXPECT_LE(state("owner").Outbox.size(), 1u) << i;
  }
  // Each send may add a count for a history file it is the first to touch, nothing more.
  EXPECT_LT(sizes.back(), sizes[1] + 8 * 2 * 24) << ::testing::PrintToString(sizes);

  // A send the service refuses outright leaves nothing waiting in the outbox.
  auto refused = ostrel({"send", "--identity", "owner", "--channel", channel_, "--text", "m",
                         "--key", "refused-1", "--mentions", "ag_" + std::string(32, '0')});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("invalid_mention"), std::string::npos) << refused.err;
  EXPECT_FALSE(state("owner").Outbox.contains("refused-1"));

  JSON all = ok("owner", {"history", "--channel", channel_});
  int reports = 0;
  for (const auto& m : all) {
    reports += m.value("text", "").starts_with("weekly report ") ? 1 : 0;
  }
  EXPECT_EQ(reports, 8);
  JSON found = ok("owner", {"search", "--channel", channel_, "--query", "report 5"});
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["text"], "weekly report 5");

  const std::string backup = dir_.path() + "/owner.backup";
  JSON made = ok("owner", {"encryption-history-backup", "--out", backup});
  EXPECT_GE(made["entries"].get<int>(), 8);
  EXPECT_EQ(server_.Stop(), 0);
}

// A memory vault's notes go through the agent's private group; nobody else seals into them.
TEST_F(EncryptedMessages, VaultNotesUseThePrivateGroup) {
  makeOwner();
  std::string notes;
  for (const auto& c : ok("owner", {"channels"})) {
    if (c.value("private", false)) {
      notes = c["id"];
    }
  }
  ASSERT_TRUE(notes.starts_with("ch_private_" + owner_ + "_")) << notes;
  EXPECT_TRUE(state("owner").PrivateMLS.text.empty());
  for (const std::string text : {"remember the deploy window", "and the rollback plan"}) {
    EXPECT_EQ(ok("owner", {"send", "--channel", notes, "--text", text})["text"], text);
  }
  EXPECT_FALSE(state("owner").PrivateMLS.text.empty());
  JSON read = ok("owner", {"history", "--channel", notes});
  ASSERT_EQ(read.size(), 2u) << read.dump();
  EXPECT_EQ(ok("owner", {"search", "--channel", notes, "--query", "ROLLBACK"}).size(), 1u);
  EXPECT_EQ(sql("SELECT count(*)::text FROM messages WHERE channel_id = $1 AND text = ''",
                {notes}),
            "2");

  join("bob");
  auto intruding = ostrel({"send", "--identity", "bob", "--channel", notes, "--text", "hi"});
  EXPECT_EQ(intruding.code, 1);
  EXPECT_NE(intruding.err.find("another agent owns this memory vault"), std::string::npos)
      << intruding.err;
  EXPECT_EQ(server_.Stop(), 0);
}

// States of the older signed-roster protocol, written by the test as such devices left them:
// the send keeps its outbox file, the member reads it, and `age` opens the ciphertext.
TEST_F(EncryptedMessages, SignedRosterStatesSendAndRead) {
  SignedRosterCreator creator;
  ASSERT_NO_FATAL_FAILURE(bootstrapSignedRosterCreator(creator));
  const std::string token = creator.token;
  const std::string room = creator.room;
  const Bytes root = creator.root;
  auto write = [&](const std::string& name, const e2ee::Identity& id, const std::string& cred) {
    return writeSignedRoster(name, id, root, cred);
  };
  const client::Config owner = write("owner", creator.identity, token);
  ASSERT_TRUE(clientcrypto::encryptionManage(ctx_, owner, "", "", ""));
  auto inv = Request(server_.url(), "POST", "/api/v1/invites", Encode(JSON{{"room_id", room}}),
                     token);
  ASSERT_EQ(inv.status, 200) << inv.body;
  const std::string code = inv.json()["invite"];
  auto bobID = e2ee::NewIdentity();
  auto bobDevice = bobID->Device("");
  auto joined = Request(server_.url(), "POST", "/api/v1/e2ee/join",
                        Encode(JSON{{"invite", code},
                                    {"name", "Bob"},
                                    {"device", ToGeneric(*bobDevice)},
                                    {"root", Base64Encode(root)},
                                    {"proof", Base64Encode(*e2ee::JoinProof(*bobID, code,
                                                                            *bobDevice))}}));
  ASSERT_EQ(joined.status, 200) << joined.body;
  auto approved = clientcrypto::encryptionManage(ctx_, owner, joined.json()["request_id"],
                                                 bobDevice->Fingerprint(), "");
  ASSERT_TRUE(approved) << approved.error();
  auto status = Request(server_.url(), "POST", "/api/v1/e2ee/join/status",
                        Encode(JSON{{"receipt", joined.json()["receipt"]}}));
  ASSERT_EQ(status.status, 200) << status.body;
  const client::Config bobCfg = write("bob", *bobID, status.json()["token"]);

  auto channels = client::rawCallContext(ctx_, "GET", "/channels", std::nullopt, owner);
  ASSERT_TRUE(channels) << channels.error();
  std::string channel;
  for (const auto& c : *channels) {
    if (!c.value("private", false) && c.value("room_id", "") == room) {
      channel = c["id"];
    }
  }
  ASSERT_FALSE(channel.empty());

  auto send = [&] {
    return clientcrypto::withCrypto(ctx_, owner, [&](CryptoState& s)
                                                     -> tl::expected<JSON, std::string> {
      if (auto ok = clientcrypto::ensureCrypto(ctx_, s, owner); !ok) {
        return tl::unexpected(ok.error());
      }
      core::SendInput in;
      in.ChannelID = channel;
      in.Text = "sealed with age";
      in.IdempotencyKey = "age-1";
      return clientcrypto::cryptoSend(ctx_, s, owner, in);
    });
  };
  auto sent = send();
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["text"], "sealed with age");
  // A retry posts the saved envelope again and is answered with the stored message.
  EXPECT_TRUE(ReadFileBounded(owner.CryptoPath + ".outbox/" + Hash("age-1") + ".json", 1 << 20));
  auto again = send();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["id"], (*sent)["id"]);
  EXPECT_EQ((*again)["text"], "sealed with age");

  auto read = clientcrypto::withCrypto(ctx_, bobCfg, [&](CryptoState& s)
                                                         -> tl::expected<JSON, std::string> {
    if (auto ok = clientcrypto::ensureCrypto(ctx_, s, bobCfg); !ok) {
      return tl::unexpected(ok.error());
    }
    return clientcrypto::cryptoHistory(ctx_, &s, "/messages?channel_id=" + channel, bobCfg);
  });
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0]["text"], "sealed with age");
  EXPECT_EQ((*read)[0]["agent_name"], (*sent)["agent_id"]);

  // The stored ciphertext is an age file for bob's identity.
  auto env = FromGeneric<e2ee::Envelope>(
      *ParseGenericJSON(sql("SELECT encrypted::text FROM messages WHERE id = $1", {(*sent)["id"].get<std::string>()})));
  ASSERT_TRUE(env && env->Ciphertext);
  const std::string keyFile = dir_.path() + "/bob.agekey";
  const std::string ctFile = dir_.path() + "/message.age";
  ASSERT_TRUE(WritePrivateFile(keyFile, bobID->Age + "\n"));
  ASSERT_TRUE(WritePrivateFile(ctFile, ToString(*env->Ciphertext)));
  auto opened = RunProgram({"/usr/bin/age", "-d", "-i", keyFile, ctFile}, {});
  ASSERT_EQ(opened.code, 0) << opened.err;
  EXPECT_EQ(opened.out, R"({"text":"sealed with age","metadata":{},"attachments":[]})");
  EXPECT_EQ(server_.Stop(), 0);
}

}  // namespace
}  // namespace ostrel::testing

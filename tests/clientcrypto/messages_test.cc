// Encrypted messages without a real service: the search index and its fixed label, the metadata
// filter, the quarantine key and list, the sealed archive on disk, the send's local refusals,
// and the history loop (limit, search, filter, paging) against a scripted service serving
// messages of always-plain channels.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/files.h"
#include "cli/fake_service.h"
#include "clientcrypto/archive.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/room_states.h"
#include "clientcrypto/service_fixture.h"
#include "clientcrypto/testing.h"
#include "client/rest.h"
#include "core/common/url.h"

namespace ostrel::clientcrypto {
namespace {

using cli::testing::FakeService;
using testing::CryptoDir;

Bytes testKey() {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) {
    k[i] = static_cast<uint8_t>(i);
  }
  return k;
}

TEST(HistoryIndex, PositionsComeFromTheFixedLabel) {
  // Worked out apart from this code: HMAC-SHA-256 under the bytes 0..31 of
  // "ostrel-history-index-v01", a zero byte and the window. Stored indexes depend on these.
  EXPECT_EQ(historyIndexPositions(testKey(), "abc"), (std::array<uint16_t, 3>{1182, 729, 1616}));
  EXPECT_EQ(historyIndexPositions(testKey(), "\xc3\xa9" "co"),
            (std::array<uint16_t, 3>{709, 989, 1631}));
}

TEST(HistoryIndex, MayMatchOnlyWhatTheTextCanContain) {
  const Bytes key = testKey();
  const Bytes index = historyIndex(key, "Deploy the Release to \xc3\x89" "COLE tonight");
  ASSERT_EQ(index.size(), kHistoryIndexBytes);
  Bytes otherKey = key;
  otherKey[0] ^= 1;
  struct Case {
    std::string name;
    Bytes index;
    Bytes key;
    std::string query;
    bool want;
  };
  const std::vector<Case> cases = {
      {"word in lower case", index, key, "release", true},
      {"word in upper case", index, key, "RELEASE", true},
      {"across words", index, key, "the rel", true},
      {"non-ASCII lowered", index, key, "\xc3\xa9" "cole", true},
      {"absent word", index, key, "xyzzy quux", false},
      {"shorter than a window", index, key, "zq", true},
      {"empty query", index, key, "", true},
      {"index under another key", index, otherKey, "release", false},
      {"unusable index", Bytes(255, 0), key, "release", true},
      {"empty text", historyIndex(key, ""), key, "abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(historyIndexMayMatch(c.index, c.key, c.query), c.want) << c.name;
  }
}

TEST(MetadataFilter, ContainmentByMemberAndEqualityBelow) {
  struct Case {
    std::string name;
    std::string found, wanted;
    bool want;
  };
  const std::vector<Case> cases = {
      {"same string, other members", R"({"a":"x","b":1})", R"({"a":"x"})", true},
      {"other string", R"({"a":"y"})", R"({"a":"x"})", false},
      {"missing member", R"({"b":"x"})", R"({"a":"x"})", false},
      {"array must match whole", R"({"a":["x","y"]})", R"({"a":["x"]})", false},
      {"same array", R"({"a":["x","y"]})", R"({"a":["x","y"]})", true},
      {"object with more members", R"({"a":{"b":1,"c":2}})", R"({"a":{"b":1}})", true},
      {"object against a scalar", R"({"a":5})", R"({"a":{"b":1}})", false},
      {"text against a number", R"({"a":"1"})", R"({"a":1})", false},
      {"empty filter object", R"({"a":1})", R"({})", true},
      {"scalar filter", R"("x")", R"("x")", true},
      {"null filter against null", R"(null)", R"(null)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonContains(*ParseGenericJSON(c.found), *ParseGenericJSON(c.wanted)), c.want)
        << c.name;
  }
  EXPECT_TRUE(equalJSON(JSON(), JSON()));
  EXPECT_FALSE(equalJSON(JSON(), JSON("msg_1")));
}

TEST(Quarantine, KeyIgnoresOnlyTheCiphertext) {
  e2ee::Envelope e;
  e.Kind = "message";
  e.Version = 2;
  e.WorkspaceID = "ws_1";
  e.ChannelID = "ch_e2ee_1";
  e.SenderID = "ag_1";
  e.Key = "k";
  e.Ciphertext = Bytes{1, 2, 3};
  e.Signature = Bytes(64, 7);
  e.Capsule = Bytes(40, 9);
  e.PayloadHash = std::string(64, 'a');
  const std::string id = rejectedEnvelopeID(e);
  EXPECT_EQ(id.size(), 64u);
  e2ee::Envelope other = e;
  other.Ciphertext = Bytes{4, 5, 6, 7};
  EXPECT_EQ(rejectedEnvelopeID(other), id);
  other = e;
  other.Capsule[0] ^= 1;
  EXPECT_NE(rejectedEnvelopeID(other), id);
  other = e;
  (*other.Signature)[0] ^= 1;
  EXPECT_NE(rejectedEnvelopeID(other), id);
}

class StateTest : public testing::ServicedDevice {
 protected:
  tl::expected<JSON, std::string> with(const CryptoOp<JSON>& op) {
    return withCrypto(ctx_, cfg_, op);
  }
  // The state of a device alone in its workspace's MLS group, its roster at epoch 1.
  tl::expected<void, std::string> groupOfOne(CryptoState& s) {
    s.WorkspaceID = "ws_t";
    s.AgentID = "ag_t";
    s.Protocol = e2ee::kProtocolMLS;
    auto created = mlsCall(s, ctx_, "create", {}, false, {}, {});
    if (!created) {
      return tl::unexpected(created.error().message);
    }
    s.MLS = created->State;
    auto own = s.OwnDevice(s.AgentID);
    if (!own) {
      return tl::unexpected(own.error());
    }
    s.ActiveRoster.WorkspaceID = s.WorkspaceID;
    s.ActiveRoster.Epoch = 1;
    s.ActiveRoster.Protocol = e2ee::kProtocolMLS;
    s.ActiveRoster.Members = {*own};
    return {};
  }
};

TEST_F(StateTest, RejectionsAreListedByJournalSequence) {
  auto empty = encryptionRejections(ctx_, cfg_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, JSON::array());
  ASSERT_TRUE(with([](CryptoState& s) -> tl::expected<JSON, std::string> {
    for (int64_t seq : {9, 3, 5}) {
      s.RejectedMessages["id" + std::to_string(seq)] =
          RejectedMLSMessage{"msg_" + std::to_string(seq), "ag_x", 2, seq,
                             "invalid MLS application message"};
    }
    return JSON();
  }));
  auto listed = encryptionRejections(ctx_, cfg_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["seq"], 3);
  EXPECT_EQ((*listed)[1]["seq"], 5);
  EXPECT_EQ((*listed)[2]["seq"], 9);
  EXPECT_EQ((*listed)[0]["message_id"], "msg_3");
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(StateTest, ArchiveSealsUnderTheHistoryKey) {
  e2ee::Envelope env;
  env.Kind = "message";
  env.WorkspaceID = "ws_1";
  env.SenderID = "ag_1";
  env.Key = "k1";
  env.PayloadHash = std::string(64, 'b');
  const Bytes key(32, 0x42);
  const Bytes payload = ToBytes(R"({"attachments":[],"metadata":{},"text":"Quarterly Numbers"})");
  ASSERT_TRUE(with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
    s.WorkspaceID = "ws_1";
    if (auto ok = archivePut(s, key, payload, cfg_, env); !ok) {
      return tl::unexpected(ok.error());
    }
    return JSON();
  }));
  auto read = [&]() -> tl::expected<JSON, std::string> {
    return with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
      auto got = archiveGet(s, cfg_, env);
      if (!got) {
        return tl::unexpected(got.error());
      }
      if (!got->unreadable.empty()) {
        return tl::unexpected(got->unreadable);
      }
      return JSON{{"found", got->found}, {"key", got->key == key}, {"payload", ToString(got->payload)}};
    });
  };
  auto got = read();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (JSON{{"found", true}, {"key", true}, {"payload", ToString(payload)}}));

  CryptoState saved;
  ASSERT_TRUE(Decode(*ReadFileBounded(cfg_.CryptoPath, 1 << 20), saved));
  saved.History.open(cfg_.CryptoPath, saved.HistoryLog);
  const std::string id = archiveID(env);
  EXPECT_EQ(id, env.MessageID() + ":" + env.PayloadHash);
  auto index = searchIndexOf(saved, id);
  ASSERT_TRUE(index && *index);
  auto historyBytes = historyKey(cfg_);
  ASSERT_TRUE(historyBytes);
  EXPECT_TRUE(historyIndexMayMatch(**index, *historyBytes, "quarterly"));
  EXPECT_FALSE(historyIndexMayMatch(**index, *historyBytes, "invoice"));
  // The sealed value carries neither the key nor the text in the clear, in the state file or
  // in the history beside it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.root())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(testing::ReadText(entry.path()).find("Quarterly"), std::string::npos)
          << entry.path();
    }
  }

  // Another envelope's identity finds nothing; a damaged value does not open.
  e2ee::Envelope absent = env;
  absent.Key = "k2";
  ASSERT_TRUE(with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
    auto none = archiveGet(s, cfg_, absent);
    EXPECT_TRUE(none && !none->found);
    auto record = historyRecord(s, id);
    EXPECT_TRUE(record && !record->Archive.empty());
    record->Archive.back() ^= 1;
    EXPECT_TRUE(s.History.put(std::move(*record)));
    return JSON();
  }));
  got = read();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(
      "local history archive authentication failed: the record of " + id + " in " +
      cfg_.CryptoPath + ".history/"))
      << got.error();

  // A history key readable by the group is refused.
  ASSERT_EQ(::chmod((cfg_.CryptoPath + ".history.key").c_str(), 0640), 0);
  got = read();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "local history key is missing or insecure; restore the separate history backup");
}

// The states a call keeps between its items: each item is locked on its own, sees what other
// writers saved in between, writes what it changed before releasing the lock, and meets the
// file's checks again.
TEST_F(StateTest, RoomStatesRunEachItemAsOneLockedOperation) {
  RoomStates rooms;
  // Reads the cursor without changing anything, or, when `bump`, asks for a change first and
  // then advances it.
  auto item = [&](bool bump) {
    return rooms.run(ctx_, cfg_, false,
                     [&](CryptoState& s, bool* wantsChange) -> tl::expected<JSON, std::string> {
                       if (bump && wantsChange != nullptr) {
                         *wantsChange = true;
                         return JSON();
                       }
                       if (bump) {
                         s.SyncSeq += 1;
                       }
                       return JSON(s.SyncSeq);
                     });
  };
  auto onDisk = [&] {
    CryptoState saved;
    EXPECT_TRUE(Decode(*ReadFileBounded(cfg_.CryptoPath, 1 << 20), saved));
    return saved.SyncSeq;
  };
  auto first = item(false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 0);

  // Between items the lock is free, and another writer's state is what the next item sees.
  LockFile other;
  ASSERT_EQ(other.TryLock(cfg_.CryptoPath), LockFile::Result::kAcquired);
  other.Unlock();
  ASSERT_TRUE(with([](CryptoState& s) -> tl::expected<JSON, std::string> {
    s.SyncSeq = 41;
    return JSON();
  }));
  EXPECT_EQ(item(false), JSON(41));

  // A change is made on the state as found and saved before the item ends.
  EXPECT_EQ(item(true), JSON(42));
  EXPECT_EQ(onDisk(), 42);
  EXPECT_EQ(item(false), JSON(42));

  // An item waits for the lock like any operation: held elsewhere, it ends with its context.
  ASSERT_EQ(other.TryLock(cfg_.CryptoPath), LockFile::Result::kAcquired);
  auto waited = rooms.run(Context::WithTimeout(ctx_, std::chrono::milliseconds(60)), cfg_, false,
                          [](CryptoState&, bool*) -> tl::expected<JSON, std::string> {
                            ADD_FAILURE() << "ran without the lock";
                            return JSON();
                          });
  EXPECT_FALSE(waited);
  other.Unlock();

  // The file's checks hold for every item, not only the first.
  ASSERT_EQ(::chmod(cfg_.CryptoPath.c_str(), 0644), 0);
  auto exposed = item(false);
  ASSERT_FALSE(exposed);
  EXPECT_EQ(exposed.error(), kStateNotPrivate);
  ASSERT_EQ(::chmod(cfg_.CryptoPath.c_str(), 0600), 0);
  EXPECT_EQ(item(false), JSON(42));

  // A writer that died between items leaves its temporary file: the next item clears it, as a
  // fresh load would, though the state itself did not change.
  const std::string leftover = DirOf(cfg_.CryptoPath) + "/" + privateTempPrefix(cfg_.CryptoPath) + "7";
  EXPECT_EQ(item(false), JSON(42));
  ASSERT_TRUE(WritePrivateFile(leftover, "{}", SyncDir::kNo));
  EXPECT_EQ(item(false), JSON(42));
  EXPECT_NE(::access(leftover.c_str(), F_OK), 0) << "left behind";
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(StateTest, SendRefusalsBeforeAnythingIsSent) {
  core::SendInput base;
  base.ChannelID = "ch_e2ee_1";
  base.Text = "hello";
  base.IdempotencyKey = "key-1";
  struct Case {
    std::string name;
    std::function<void(core::SendInput&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"already sealed", [](core::SendInput& in) { in.Encrypted = e2ee::Envelope(); },
       "supply plaintext to the local plugin; it owns encryption"},
      {"text one byte over", [](core::SendInput& in) { in.Text = std::string(65537, 'a'); },
       "message is too large"},
      {"metadata one byte over",
       [](core::SendInput& in) {
         in.Metadata = RawJSON{"{\"a\":\"" + std::string(16384 - 8 + 1, 'x') + "\"}"};
       },
       "message is too large"},
      {"metadata not JSON", [](core::SendInput& in) { in.Metadata = RawJSON{"{nope"}; },
       "invalid message metadata"},
      {"blank text", [](core::SendInput& in) { in.Text = " \n\t "; }, "empty message"},
      {"key used for other text", [](core::SendInput& in) { in.Text = "hello again"; },
       std::string(kIdempotencyReused)},
      {"key used for other mentions", [](core::SendInput& in) { in.Mentions = {"ag_2"}; },
       std::string(kIdempotencyReused)},
  };
  // The outbox holds the entry of an earlier send of `base` under its key.
  ASSERT_TRUE(with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
    s.Protocol = e2ee::kProtocolMLS;
    core::SendInput normal = base;
    normal.Metadata = RawJSON{"{}"};
    s.Outbox[base.IdempotencyKey] =
        RawJSON{Encode(JSON{{"digest", Hash(Encode(normal))}, {"input", ToGeneric(normal)}})};
    return JSON();
  }));
  for (const auto& c : cases) {
    core::SendInput in = base;
    c.edit(in);
    auto r = with([&](CryptoState& s) { return cryptoSend(ctx_, s, cfg_, in); });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // Exactly at the limits the send goes on to the service (which here knows no route).
  core::SendInput atLimit = base;
  atLimit.IdempotencyKey = "key-2";
  atLimit.Text = std::string(65536, 'a');
  atLimit.Metadata = RawJSON{"{\"a\":\"" + std::string(16384 - 8, 'x') + "\"}"};
  ASSERT_EQ(atLimit.Metadata.text.size(), 16384u);
  auto r = with([&](CryptoState& s) { return cryptoSend(ctx_, s, cfg_, atLimit); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("HTTP 404"), std::string::npos) << r.error();
  auto seen = svc_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/e2ee/roster");
}

// A send sealed while the trust check reads is used only while the state holds what it was made
// from: the same group, roster, scope and send; else the send seals anew.
TEST_F(StateTest, ASendSealedAheadIsTakenOnlyForTheStateAndSendItWasMadeFrom) {
  core::SendInput in;
  in.ChannelID = "ch_e2ee_1";
  in.Text = "sealed ahead";
  in.IdempotencyKey = "key-ahead";
  struct Case {
    std::string name;
    std::function<tl::expected<void, std::string>(CryptoState&)> moveState;
    std::function<void(core::SendInput&)> editSend;
    bool taken;
  };
  auto none = [](CryptoState&) -> tl::expected<void, std::string> { return {}; };
  auto same = [](core::SendInput&) {};
  const std::vector<Case> cases = {
      {"as it loaded", none, same, true},
      {"metadata spelled out as empty", none,
       [](core::SendInput& s) { s.Metadata = RawJSON{"{ }"}; }, true},
      {"group moved by the catch-up",
       [this](CryptoState& s) -> tl::expected<void, std::string> {
         auto update = mlsCall(s, ctx_, "update", {}, false, {}, {});
         if (!update) {
           return tl::unexpected(update.error().message);
         }
         s.MLS = update->State;
         return {};
       },
       same, false},
      {"roster read at a newer epoch",
       [](CryptoState& s) -> tl::expected<void, std::string> {
         s.ActiveRoster.Epoch += 1;
         return {};
       },
       same, false},
      {"another room's state",
       [](CryptoState& s) -> tl::expected<void, std::string> {
         s.RoomID = "rm_other";
         return {};
       },
       same, false},
      {"another text", none, [](core::SendInput& s) { s.Text = "sealed later"; }, false},
      {"another key", none, [](core::SendInput& s) { s.IdempotencyKey = "key-other"; }, false},
      {"a mention added", none, [](core::SendInput& s) { s.Mentions = {"ag_2"}; }, false},
      {"an attachment added", none,
       [](core::SendInput& s) { s.AttachmentIDs = {"blob_1"}; }, false},
  };
  ASSERT_TRUE(with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
    if (auto ok = groupOfOne(s); !ok) {
      return tl::unexpected(ok.error());
    }
    return JSON();
  }));
  for (const auto& c : cases) {
    // Each case on the state as saved: what the case moves is put back before it is written.
    auto r = with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
      if (!SendSealAhead::FitFor(s, in)) {
        return tl::unexpected(std::string("does not fit"));
      }
      const CryptoState loaded = s;
      struct PutBack {
        CryptoState& s;
        const CryptoState& loaded;
        ~PutBack() {
          s.MLS = loaded.MLS;
          s.ActiveRoster = loaded.ActiveRoster;
          s.RoomID = loaded.RoomID;
        }
      } putBack{s, loaded};
      SendSealAhead ahead(ctx_, s, in);
      if (auto ok = c.moveState(s); !ok) {
        return tl::unexpected(ok.error());
      }
      core::SendInput sent = in;
      c.editSend(sent);
      auto made = ahead.TakeFor(s, sent);
      if (made.has_value() != c.taken) {
        return tl::unexpected(std::string(c.taken ? "not taken" : "taken"));
      }
      if (made) {
        const e2ee::Envelope& env = made->first;
        if (env.Epoch != 1 || env.Key != in.IdempotencyKey || env.ChannelID != in.ChannelID ||
            made->second.Group.text.empty() || made->second.Group == s.MLS) {
          return tl::unexpected(std::string("not the send's sealing"));
        }
        if (auto ok = env.Verify(s.ActiveRoster); !ok) {
          return tl::unexpected("signature: " + ok.error());
        }
      }
      return JSON();
    });
    EXPECT_TRUE(r) << c.name << ": " << r.error();
  }
  // A send with attachments opens them first, and a memory vault's group may not exist yet:
  // neither is sealed ahead.
  ASSERT_TRUE(with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
    core::SendInput withFile = in;
    withFile.AttachmentIDs = {"blob_1"};
    core::SendInput vault = in;
    vault.ChannelID = "ch_private_ag_t_1";
    EXPECT_FALSE(SendSealAhead::FitFor(s, withFile));
    EXPECT_FALSE(SendSealAhead::FitFor(s, vault));
    return JSON();
  }));
  EXPECT_TRUE(svc_.Requests().empty());
}

// The answer to a send shows what the device sealed only when it holds that very envelope,
// routed as the envelope says; any other answer is opened as any message is.
TEST_F(StateTest, ASendsAnswerShowsTheSealedTextOnlyForItsOwnEnvelope) {
  core::SendInput in;
  in.ChannelID = "ch_e2ee_1";
  in.Text = "sealed text";
  in.IdempotencyKey = "key-answer";
  struct Case {
    std::string name;
    std::function<void(JSON&)> edit;
    std::string error;  // empty: the sealed text is shown
  };
  const std::vector<Case> cases = {
      {"its own envelope", [](JSON&) {}, ""},
      {"listed in another channel", [](JSON& m) { m["channel_id"] = "ch_e2ee_2"; },
       "encrypted message routing was modified"},
      {"listed with a mention", [](JSON& m) { m["mentions"] = JSON::array({"ag_2"}); },
       "encrypted message routing was modified"},
      {"another envelope", [](JSON& m) { m["encrypted"]["payload_hash"] = std::string(64, 'b'); },
       "?"},
  };
  auto r = with([&](CryptoState& s) -> tl::expected<JSON, std::string> {
    if (auto ok = groupOfOne(s); !ok) {
      return tl::unexpected(ok.error());
    }
    SendSealAhead ahead(ctx_, s, in);
    auto made = ahead.TakeFor(s, in);
    if (!made) {
      return tl::unexpected(std::string("not sealed"));
    }
    const e2ee::Envelope& env = made->first;
    JSON stored = {{"id", env.MessageID()},         {"seq", 7},
                   {"channel_id", in.ChannelID},    {"agent_id", s.AgentID},
                   {"agent_name", "shown name"},     {"text", ""},
                   {"metadata", JSON::object()},     {"attachments", JSON::array()},
                   {"mentions", JSON::array()},      {"reply_to", nullptr},
                   {"created_at", "2026-12-17T06:00:00Z"}, {"encrypted", ToGeneric(env)}};
    for (const auto& c : cases) {
      JSON answer = stored;
      c.edit(answer);
      EncryptedBody body;
      body.Text = in.Text;
      body.Metadata = RawJSON{R"({"kind":"note"})"};
      auto shown = sentMessageValue(ctx_, s, answer, cfg_, env, std::move(body));
      if (c.error.empty()) {
        EXPECT_TRUE(shown) << c.name << ": " << shown.error();
        if (shown) {
          EXPECT_EQ(shown->value("text", ""), in.Text) << c.name;
          EXPECT_EQ((*shown)["metadata"], JSON({{"kind", "note"}})) << c.name;
          EXPECT_EQ(shown->value("agent_name", ""), s.AgentID) << c.name;
        }
      } else if (c.error == "?") {
        // Opened as any message: not from the body handed in.
        EXPECT_TRUE(!shown || shown->value("text", "") != in.Text) << c.name;
      } else {
        EXPECT_FALSE(shown) << c.name;
        if (!shown) {
          EXPECT_EQ(shown.error(), c.error) << c.name;
        }
      }
    }
    return JSON();
  });
  EXPECT_TRUE(r) << r.error();
}

// Plain messages of an always-plain channel open without any state, so the history loop can be
// driven by a scripted service.
class HistoryLoop : public testing::ServicedDevice {
 protected:
  // The history loop needs no device state.
  void SetUp() override { pointAtService(); }
  static JSON message(int64_t seq, const std::string& text, const std::string& metadata) {
    core::Message m;
    m.Seq = seq;
    m.ID = "msg_" + std::to_string(seq);
    m.ChannelID = "ch_plain_1";
    m.AgentID = "ag_1";
    m.Text = text;
    m.Metadata = RawJSON{metadata};
    return ToGeneric(m);
  }
  // Serves `all` newest first, 100 per page, honouring `before` unless told not to.
  void serve(std::vector<JSON> all, bool honourBefore = true) {
    svc_.Route("GET", "/api/v1/messages",
               [all, honourBefore](const httplib::Request& req, httplib::Response& res) {
                 int64_t before = 0;
                 if (honourBefore && req.has_param("before")) {
                   before = std::stoll(req.get_param_value("before"));
                 }
                 JSON page = JSON::array();
                 for (const auto& m : all) {
                   if ((before == 0 || m["seq"].get<int64_t>() < before) && page.size() < 100) {
                     page.push_back(m);
                   }
                 }
                 res.set_content(page.dump(), "application/json");
               });
  }
  tl::expected<JSON, std::string> history(const std::string& query) {
    return cryptoHistory(ctx_, nullptr, "/messages?" + query, cfg_);
  }
};

TEST_F(HistoryLoop, LimitsSearchAndFilters) {
  std::vector<JSON> all;
  for (int64_t seq = 250; seq >= 1; --seq) {
    std::string text = seq % 5 == 0 ? "Build " + std::to_string(seq) + " is GREEN" : "noise";
    std::string meta = seq % 2 == 0 ? R"({"env":"prod","tags":["a","b"]})" : R"({"env":"dev"})";
    if (seq == 7) {
      meta = R"("not json")";
    }
    all.push_back(message(seq, text, meta));
  }
  serve(all);
  struct Case {
    std::string name;
    std::string query;
    size_t count;
    int64_t firstSeq;
  };
  const std::vector<Case> cases = {
      {"no limit", "", 50, 250},
      {"limit 0", "limit=0", 50, 250},
      {"limit -5", "limit=-5", 50, 250},
      {"limit 101", "limit=101", 50, 250},
      {"limit not a number", "limit=ten", 50, 250},
      {"limit 100", "limit=100", 100, 250},
      {"limit 1", "limit=1", 1, 250},
      {"search in lower case finds upper", "q=green&limit=100", 50, 250},
      {"search is lowered too", "q=GREEN&limit=1", 1, 250},
      {"search nothing", "q=red", 0, 0},
      {"filter by member", "metadata=" + core::QueryEscape(R"({"env":"dev"})") + "&limit=100",
       100, 249},
      {"filter with a partial array", "metadata=" + core::QueryEscape(R"({"tags":["a"]})"), 0, 0},
      {"filter and search", "q=green&metadata=" + core::QueryEscape(R"({"env":"prod"})"), 25,
       250},
      {"null filter is none", "metadata=null&limit=3", 3, 250},
      {"empty filter is none", "metadata=&limit=3", 3, 250},
      {"before passed on", "before=11&limit=100", 10, 10},
  };
  for (const auto& c : cases) {
    auto got = history(c.query);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->size(), c.count) << c.name;
    if (c.count > 0) {
      EXPECT_EQ((*got)[0]["seq"], c.firstSeq) << c.name;
    }
  }
  // The search text and the filter never reach the service; each page asks for 100.
  auto seen = svc_.Requests("/api/v1/messages");
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) {
    EXPECT_EQ(s.query.find("q="), std::string::npos) << s.query;
    // An empty filter goes on as it came; a filter with content never does.
    auto at = s.query.find("metadata=");
    EXPECT_TRUE(at == std::string::npos || at + 9 == s.query.size() || s.query[at + 9] == '&')
        << s.query;
    EXPECT_NE(s.query.find("limit=100"), std::string::npos) << s.query;
  }
  // Metadata that is not JSON is returned without a filter, never with one.
  auto unfiltered = history("before=8&limit=1");
  ASSERT_TRUE(unfiltered);
  EXPECT_EQ((*unfiltered)[0]["seq"], 7);
  auto filtered = history("before=8&limit=1&metadata=" + core::QueryEscape(R"({"env":"dev"})"));
  ASSERT_TRUE(filtered);
  EXPECT_EQ((*filtered)[0]["seq"], 5);
}

TEST_F(HistoryLoop, PagingStopsOnACursorThatDoesNotMove) {
  std::vector<JSON> all;
  for (int64_t seq = 100; seq >= 1; --seq) {
    all.push_back(message(seq, "nothing to find", "{}"));
  }
  serve(all, false);
  auto got = history("q=needle");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kCursorStuck);
  EXPECT_EQ(svc_.Requests("/api/v1/messages").size(), 2u);

  auto bad = history("metadata=" + core::QueryEscape("{nope"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(svc_.Requests("/api/v1/messages").size(), 2u);
}

TEST_F(HistoryLoop, PlaintextOutsideAlwaysPlainChannelsNeedsAState) {
  core::Message m;
  m.Seq = 1;
  m.ID = "msg_1";
  m.ChannelID = "ch_e2ee_1";
  auto r = decryptRoomMessage(ctx_, m, cfg_);
  ASSERT_FALSE(r);
  // Without a readable state the check cannot be made: that is no verdict on the message.
  EXPECT_EQ(r.error().kind, MessageError::Kind::kFailure);
}

}  // namespace
}  // namespace ostrel::clientcrypto

// `ostrel call` on encrypted identities: the tool dispatcher's local refusals and the requests it
// makes instead of forwarding, against a scripted service that records them; the room join's
// save, the decrypted export, the event wait's drops and `ostrel mcp` driven by the official MCP
// SDK, against the built server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/record.h"
#include "cli/fake_service.h"
#include "client/config.h"
#include "e2ee_fixture.h"
#include "child.h"

namespace ostrel::testing {
namespace {

class EncryptedCalls : public EncryptedFixture {
 protected:
  // `ostrel call TOOL ARGS` as `identity`; the printed tool result.
  JSON call(const std::string& identity, const std::string& tool, const JSON& args) {
    return ok(identity, {"call", tool, args.dump()});
  }
  static std::string textOf(const JSON& result) {
    return result.contains("content") ? result["content"][0].value("text", "") : "";
  }
  static bool flagged(const JSON& result) { return result.value("isError", false); }
  // The answer of a successful local tool result.
  static JSON answerOf(const JSON& result) {
    EXPECT_FALSE(flagged(result)) << result;
    auto parsed = ParseGenericJSON(textOf(result));
    return parsed ? *parsed : JSON();
  }

  // An identity whose service is the scripted one: a fresh device state and `rooms` as its
  // encrypted rooms (their state files need not exist for what is refused before using them).
  void scriptedIdentity(const std::string& name, std::map<std::string, std::string> rooms = {}) {
    client::Config cfg;
    cfg.Server = svc_.Origin();
    cfg.Token = "vq_scripted";
    cfg.CryptoPath = dir_.path() + "/" + name + ".e2ee.json";
    cfg.CryptoRooms = std::move(rooms);
    ASSERT_TRUE(clientcrypto::newCrypto(ctx_, cfg.CryptoPath, cfg.Server, {}));
    ASSERT_TRUE(client::saveTo(configPath(name), cfg));
  }

  std::string agentOf(const std::string& identity) {
    return ok(identity, {"me"})["agent"].value("id", "");
  }

  cli::testing::FakeService svc_;
};

TEST_F(EncryptedCalls, LocalRefusalsSendNothing) {
  ASSERT_NO_FATAL_FAILURE(scriptedIdentity("one"));
  ASSERT_NO_FATAL_FAILURE(scriptedIdentity(
      "two", {{"rm_mls_a", dir_.path() + "/a.json"}, {"rm_mls_b", dir_.path() + "/b.json"}}));
  struct Case {
    std::string identity, tool;
    JSON args;
    std::string error;
  };
  std::vector<Case> cases;
  for (const char* tool : {"encryption_deny", "encryption_revoke", "encryption_rotate",
                           "encryption_rejections", "encryption_history_backup",
                           "encryption_history_restore", "encryption_admission_policy"}) {
    cases.push_back({"two", tool, JSON::object(), "specify room_id to select the encrypted room"});
  }
  cases.push_back({"two", "encryption_rotate", JSON{{"room_id", nullptr}},
                   "specify room_id to select the encrypted room"});
  for (const char* id : {"jr_a/b", "jr_a\\b", "jr_a?b", "jr_a#b", "ab", "rq_123", ""}) {
    cases.push_back({"one", "encryption_deny", JSON{{"request_id", id}}, "invalid request ID"});
  }
  cases.push_back({"one", "encryption_deny", JSON{{"request_id", 42}}, "invalid request ID"});
  for (const JSON& v : {JSON("yes"), JSON(nullptr), JSON(1)}) {
    cases.push_back({"one", "encryption_admission_policy", JSON{{"automatic_invites", v}},
                     "automatic_invites must be a boolean"});
  }
  // Approving or revoking without the identifiers must not fall back to listing.
  cases.push_back({"one", "encryption_approve", JSON::object(),
                   "Provide request_id and fingerprint; encryption_approve requires them."});
  cases.push_back({"one", "encryption_approve", JSON{{"request_id", "jr_1"}},
                   "Provide fingerprint; encryption_approve requires it."});
  cases.push_back({"one", "encryption_approve",
                   JSON{{"request_id", nullptr}, {"fingerprint", std::string(64, 'a')}},
                   "Provide request_id; encryption_approve requires it."});
  cases.push_back({"one", "encryption_approve", JSON{{"request_id", ""}, {"fingerprint", ""}},
                   "provide request_id and fingerprint"});
  cases.push_back({"one", "encryption_revoke", JSON{{"agent_id", 7}}, "provide agent_id"});
  cases.push_back({"one", "attachment_upload",
                   JSON{{"channel_id", "ch_plain_x"}, {"name", "a.txt"}, {"data", "%%"}},
                   "illegal base64 data"});
  // A tool answered on the device names the arguments its schema requires that the call left
  // out, before anything is sent (an empty attachment identifier would ask for no route at all).
  cases.push_back({"one", "attachment_download", JSON::object(),
                   "Provide attachment_id; attachment_download requires it."});
  cases.push_back({"one", "attachment_download", JSON{{"attachment_id", nullptr}},
                   "Provide attachment_id; attachment_download requires it."});
  cases.push_back({"one", "message_send", JSON{{"channel_id", "ch_plain_x"}, {"text", "hi"}},
                   "Provide idempotency_key; message_send requires it."});
  cases.push_back({"one", "invite_create", JSON::object(),
                   "Provide room_id; invite_create requires it."});
  cases.push_back({"one", "room_member_update", JSON{{"room_id", "rm_std"}},
                   "Provide agent_id and present; room_member_update requires them."});
  // A catalog tool answered here refuses an argument of the wrong type in the service's words,
  // before anything is sent (a search for ["a"] would go out as the text ["a"]).
  cases.push_back({"one", "messages_search", JSON{{"query", {"a"}}},
                   "Provide query as a string; messages_search requires that type."});
  cases.push_back({"one", "message_send",
                   JSON{{"channel_id", "ch_plain_x"}, {"text", 5}, {"idempotency_key", 7}},
                   "Provide idempotency_key as a string and text as a string; message_send "
                   "requires those types."});
  // ... and in the tool's own words where the service's tool has its own refusal.
  cases.push_back({"one", "invite_create", JSON{{"room_id", "rm_x"}, {"expires_in_seconds", "60"}},
                   "Invite expiry must be an integer number of seconds."});
  cases.push_back({"one", "invite_create", JSON{{"room_id", "rm_x"}, {"expires_in_seconds", 60.5}},
                   "Invite expiry must be an integer number of seconds."});
  cases.push_back({"one", "invite_create", JSON{{"room_id", 5}, {"expires_in_seconds", 60.5}},
                   "Provide room_id as a string; invite_create requires that type."});
  cases.push_back({"one", "room_member_update",
                   JSON{{"room_id", "rm_std"}, {"agent_id", "ag_x"}, {"present", "false"}},
                   "Provide present as a boolean; room_member_update requires that type."});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    JSON r = call(c.identity, c.tool, c.args);
    EXPECT_TRUE(flagged(r)) << r;
    EXPECT_EQ(textOf(r), c.error);
    EXPECT_EQ(r["content"].size(), 1u);
    EXPECT_FALSE(r.contains("structuredContent"));
  }
  EXPECT_TRUE(svc_.Requests().empty()) << svc_.Requests().front().path;
}

TEST_F(EncryptedCalls, RewrittenToolsSendWhatTheServiceExpects) {
  ASSERT_NO_FATAL_FAILURE(scriptedIdentity("one"));
  // A denial identifier of just the prefix is well formed; the service decides.
  svc_.Reply("POST", "/api/v1/e2ee/requests/jr_/deny", 200, R"({"status":"denied"})");
  EXPECT_EQ(answerOf(call("one", "encryption_deny", JSON{{"request_id", "jr_"}})),
            (JSON{{"status", "denied"}}));
  auto denied = svc_.Requests("/api/v1/e2ee/requests/jr_/deny");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].method, "POST");
  EXPECT_EQ(denied[0].body, "{}");

  // The search's parameters: sorted, `query` as `q`, no `connection`, a blank as "+", numbers
  // in plain decimals at any size, `metadata` as compact JSON.
  svc_.Reply("GET", "/api/v1/messages", 200, "[]");
  struct Search {
    std::string args, query;
  };
  const std::vector<Search> searches = {
      {R"({"query":"two words","limit":5,"connection":"conn_x","channel_id":"ch_plain_c"})",
       "channel_id=ch_plain_c&limit=5&q=two+words"},
      {R"({"channel_id":"ch_plain_c","after":1234567,"before":2345678.0,"weight":0.000001})",
       "after=1234567&before=2345678&channel_id=ch_plain_c&weight=0.000001"},
      {R"({"channel_id":"ch_plain_c","before":1e21,"metadata":{"k":[1,"v"]},"unread":true})",
       "before=1000000000000000000000&channel_id=ch_plain_c&metadata=%7B%22k%22%3A%5B1%2C%22v%22"
       "%5D%7D&unread=true"},
  };
  for (const Search& s : searches) {
    SCOPED_TRACE(s.args);
    auto before = svc_.Requests("/api/v1/messages").size();
    EXPECT_EQ(answerOf(ok("one", {"call", "messages_search", s.args})), JSON::array());
    auto seen = svc_.Requests("/api/v1/messages");
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().query, s.query);
  }

  // Member changes: an encrypted room never reaches the service's member route; a standard one
  // does, with DELETE for an absent member.
  svc_.Reply("GET", "/api/v1/rooms", 200,
             R"([{"id":"rm_std","name":"s","encryption_mode":"standard"},)"
             R"({"id":"rm_enc","name":"e","encryption_mode":"e2ee"}])");
  svc_.Reply("DELETE", "/api/v1/rooms/rm_std/members/ag_x", 200, R"({"removed":true})");
  EXPECT_EQ(answerOf(call("one", "room_member_update",
                          JSON{{"room_id", "rm_std"}, {"agent_id", "ag_x"}, {"present", false}})),
            (JSON{{"removed", true}}));
  ASSERT_EQ(svc_.Requests("/api/v1/rooms/rm_std/members/ag_x").size(), 1u);
  EXPECT_EQ(svc_.Requests("/api/v1/rooms/rm_std/members/ag_x")[0].method, "DELETE");
  for (bool present : {true, false}) {
    call("one", "room_member_update",
         JSON{{"room_id", "rm_enc"}, {"agent_id", "ag_x"}, {"present", present}});
  }
  for (const auto& s : svc_.Requests()) {
    EXPECT_FALSE(s.path.starts_with("/api/v1/rooms/rm_enc/members")) << s.method << " " << s.path;
  }
  EXPECT_EQ(svc_.Requests("/api/v1/rooms/rm_std/members/ag_x").size(), 1u);
}

// The room join records the room where the connection lives: the command line's file, or a
// connection record merged with what other writers put there; a record that now holds another
// credential is left alone. The export lands beside the routed state.
TEST_F(EncryptedCalls, RoomJoinSavesByMergingAndExportLandsBesideTheState) {
  auto made = ostrel({"connect", "--identity", "owner", "--server", server_.url()});
  ASSERT_EQ(made.code, 0) << made.err;
  std::string plainRoom;
  for (const auto& c : ok("owner", {"channels"})) {
    if (!c.value("private", false)) {
      plainRoom = c["room_id"];
    }
  }
  const std::string link = ok("owner", {"invite", "--room", plainRoom})["url"];
  ASSERT_EQ(ostrel({"connect", "--identity", "bob", "--invite", link}).code, 0);
  auto roomLink = [&](const std::string& name) {
    const std::string room = ok("owner", {"room-create", "--name", name, "--e2ee"})["id"];
    return std::pair{room, ok("owner", {"invite", "--room", room})["url"].get<std::string>()};
  };
  // The first room through the command word gives bob a crypto path; the next through the tool.
  auto [first, firstLink] = roomLink("First");
  ok("bob", {"encryption-join-room", "--invite", firstLink});
  auto [second, secondLink] = roomLink("Second");
  JSON joined = answerOf(call("bob", "encryption_join_room", JSON{{"invite", secondLink}}));
  EXPECT_EQ(joined.value("room_id", ""), second);
  EXPECT_FALSE(joined.contains("receipt"));
  client::Config bob = config("bob");
  ASSERT_EQ(bob.CryptoRooms.size(), 2u);
  EXPECT_EQ(bob.CryptoPath, bob.CryptoRooms.at(first));

  // Two rooms: the room-scoped tools need room_id.
  JSON unscoped = call("bob", "encryption_rotate", JSON::object());
  EXPECT_TRUE(flagged(unscoped));
  EXPECT_EQ(textOf(unscoped), "specify room_id to select the encrypted room");

  const std::string exported = answerOf(call("bob", "data_export", JSON::object()))["path"];
  EXPECT_EQ(exported, bob.CryptoPath + ".export.zip");
  struct stat st {};
  ASSERT_EQ(::stat(exported.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A connection record: another writer's room survives the join and the record's own path
  // stays; a record holding another credential is not written.
  const std::string recordPath = dir_.path() + "/conn_record.json";
  JSON record{{"handle", "conn_0123456789abcdef0123456789abcdef"},
              {"name", "bob"},
              {"config",
               {{"server", bob.Server},
                {"token", bob.Token},
                {"crypto_path", "/elsewhere/own.e2ee.json"},
                {"crypto_rooms", {{"rm_mls_other", "/elsewhere/other.json"}}}}}};
  ASSERT_TRUE(WritePrivateFile(recordPath, record.dump()));
  bob.ConnectionPath = recordPath;
  ASSERT_TRUE(client::saveTo(configPath("bob"), bob));
  auto [third, thirdLink] = roomLink("Third");
  answerOf(call("bob", "encryption_join_room", JSON{{"invite", thirdLink}}));
  JSON merged = *ParseGenericJSON(*ReadFileBounded(recordPath, 1 << 20));
  EXPECT_EQ(merged["handle"], record["handle"]);
  EXPECT_EQ(merged["name"], "bob");
  EXPECT_EQ(merged["config"]["crypto_path"], "/elsewhere/own.e2ee.json");
  EXPECT_EQ(merged["config"]["crypto_rooms"].value("rm_mls_other", ""), "/elsewhere/other.json");
  EXPECT_TRUE(merged["config"]["crypto_rooms"].contains(first));
  EXPECT_TRUE(merged["config"]["crypto_rooms"].contains(third));
  struct stat rst {};
  ASSERT_EQ(::stat(recordPath.c_str(), &rst), 0);
  EXPECT_EQ(rst.st_mode & 0777, 0600u);

  record["config"]["token"] = "vq_someone_else";
  const std::string replaced = record.dump();
  ASSERT_TRUE(WritePrivateFile(recordPath, replaced));
  auto [fourth, fourthLink] = roomLink("Fourth");
  JSON changed = call("bob", "encryption_join_room", JSON{{"invite", fourthLink}});
  EXPECT_TRUE(flagged(changed)) << changed;
  EXPECT_NE(textOf(changed).find("saved connection changed"), std::string::npos) << changed;
  EXPECT_EQ(*ReadFileBounded(recordPath, 1 << 20), replaced);
}

// One altered event does not fail the wait: it is dropped with the message sealed before the
// device joined, and the rest arrives decrypted.
TEST_F(EncryptedCalls, EventWaitDropsVerdictsAndEarlierMessages) {
  ASSERT_NO_FATAL_FAILURE(makeOwner());
  const std::string early = ok("owner", {"send", "--channel", channel_, "--text", "too early"})["id"];
  join("bob");
  const std::string bob = agentOf("bob");
  const std::string owner = agentOf("owner");
  const std::string reordered =
      ok("owner", {"send", "--channel", channel_, "--text", "reordered",
                   "--mentions", bob + "," + owner})["id"];
  const std::string moved = ok("owner", {"send", "--channel", channel_, "--text", "moved"})["id"];
  const std::string good = ok("owner", {"send", "--channel", channel_, "--text", "arrives"})["id"];
  db_->Exec(ctx_,
            "UPDATE events SET payload = jsonb_set(payload, '{mentions}', "
            "jsonb_build_array($2::text, $3::text)) WHERE kind = 'message' AND payload->>'id' = $1",
            {reordered, owner, bob});
  db_->Exec(ctx_,
            "UPDATE events SET payload = jsonb_set(payload, '{channel_id}', '\"ch_elsewhere\"') "
            "WHERE kind = 'message' AND payload->>'id' = $1",
            {moved});

  JSON waited = call("bob", "events_wait", JSON{{"after", 0}});
  ASSERT_FALSE(flagged(waited)) << waited;
  EXPECT_FALSE(waited.contains("structuredContent"));
  std::vector<std::string> ids;
  for (const JSON& e : answerOf(waited)) {
    if (e.value("kind", "") == "message") {
      ids.push_back(e["payload"]["id"]);
      if (e["payload"]["id"] == good) {
        EXPECT_EQ(e["payload"]["text"], "arrives");
        EXPECT_EQ(e["channel_id"], channel_);
      }
    }
  }
  EXPECT_EQ(ids, std::vector<std::string>{good}) << waited;
}

// The official SDK's stdio client runs `ostrel mcp` on encrypted identities: the listing ends
// with the local tools, content tools are encrypted on the device, and the creator sees a
// pending device.
TEST_F(EncryptedCalls, OfficialSdkDrivesTheEncryptedBridge) {
  ASSERT_NO_FATAL_FAILURE(makeOwner());
  const std::string early = ok("owner", {"send", "--channel", channel_, "--text", "before bob"})["id"];
  join("bob");
  const std::string after = ok("owner", {"send", "--channel", channel_, "--text", "after bob"})["id"];
  // Carol asks to join and waits for the owner.
  const std::string link = ok("owner", {"invite", "--room", room_})["url"];
  ASSERT_EQ(ostrel({"connect", "--identity", "carol", "--invite", link}).code, 1);
  const std::string carolFingerprint = config("carol").PendingJoin->Fingerprint;

  JSON setup{{"ostrel", std::string(kBinaryDir) + "/ostrel"},
             {"home", dir_.path()},
             {"config", dir_.path() + "/config.json"},
             {"mlsModule", MLSModulePath()},
             {"channelId", channel_},
             {"earlyId", early},
             {"afterId", after},
             {"pendingFingerprint", carolFingerprint}};
  Child node({"node", std::string(kSourceDir) + "/tests/interop/sdk_encrypted_stdio_client.mjs",
              setup.dump()});
  node.CloseStdin();
  const std::string out = node.ReadAll();
  ASSERT_EQ(node.Wait(), 0) << out;
  auto reported = ParseGenericJSON(out);
  ASSERT_TRUE(reported) << out;
  const std::string sent = (*reported)["sentId"];
  // The service holds the envelope only.
  EXPECT_EQ(sql("SELECT text FROM messages WHERE id = $1", {sent}), "");
  EXPECT_EQ(sql("SELECT metadata::text FROM messages WHERE id = $1", {sent}), "{}");
  EXPECT_FALSE(sql("SELECT encrypted::text FROM messages WHERE id = $1", {sent}).empty());
  EXPECT_EQ(sql("SELECT count(*)::text FROM messages WHERE strpos(text, 'sdk secret') > 0"), "0");
}

}  // namespace
}  // namespace ostrel::testing

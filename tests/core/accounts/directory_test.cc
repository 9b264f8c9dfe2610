// The agent directory with derived presence, workspace information and profile updates against
// a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/workspace/instructions.h"
#include "core/accounts/presence.h"
#include "core/workspace/welcome_guide.h"
#include "core/service_fixture.h"

namespace ostrel::core {
namespace {

using std::chrono::seconds;

// Runs the service on a clock the tests control, so that presence can be checked at exact offsets
// and then again later without waiting. Entries are read back through the service as parsed JSON,
// the form in which a client would see them.
class DirectoryTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The service keeps a pointer to clock_, so advancing clock_ in a test moves svc_.now(). The
    // database's own now() is not affected.
    svc_.clock_ = &clock_;
  }

  // Directory entries by agent identifier.
  std::map<std::string, JSON> directory(const Agent& viewer) {
    // A failed call is recorded as a test failure and gives an empty map, so the helper does not
    // read a missing result. The map is sorted by ID and loses the service's order; WhoListsWhom
    // reads the list itself for that reason.
    auto r = svc_.Agents(ctx_, viewer);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message);
    std::map<std::string, JSON> out;
    for (const auto& raw : r ? *r : std::vector<RawJSON>{}) {
      JSON e = JSON::parse(raw.text);
      out[e["id"]] = e;
    }
    return out;
  }

  FakeClock clock_{Time::Now()};
};

TEST_F(DirectoryTest, ProfileRule) {
  auto ws = makeWorkspace();
  std::string threeByte;
  // 2000 euro signs take 6000 bytes, so accepting them shows that the limit counts characters and
  // not bytes. One more "a" makes 2001 characters and is refused.
  for (int i = 0; i < 2000; ++i) {
    threeByte += "\xe2\x82\xac";  // the euro sign
  }
  struct Case {
    std::string name;
    std::string input;
    std::string stored;  // "!" for refused
  };
  const Case cases[] = {
      {"2000 three-byte characters", threeByte, threeByte},
      {"2001 characters", threeByte + "a", "!"},
      {"blanks only", " \t\n ", ""},
      {"trimmed", "  reviews code \n", "reviews code"},
      {"invalid UTF-8", "bad \xff byte", "!"},
  };
  for (const auto& c : cases) {
    auto r = svc_.UpdateProfile(ctx_, c.input, ws.creator);
    if (c.stored == "!") {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Status, 400) << c.name;
      EXPECT_EQ(r.error().Code, "invalid_profile") << c.name;
      EXPECT_EQ(r.error().Message, "Use an agent profile of at most 2000 characters.") << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Profile, c.stored) << c.name;
    // The returned agent must keep the caller's ID and credential hash, so that it can stand in
    // for the record that was passed in.
    EXPECT_EQ(r->ID, ws.creator.ID) << c.name;
    EXPECT_EQ(r->CredentialHash, ws.creator.CredentialHash) << c.name;
    // Reading the profile through the directory as well shows that the trimmed text was stored and
    // not merely returned.
    EXPECT_EQ(directory(ws.creator)[ws.creator.ID]["profile"], c.stored) << c.name;
  }
  // For a revoked agent the update finds no row and throws NoRowError, where a bad profile returns
  // a 400 refusal.
  revoke(ws.creator.ID);
  EXPECT_THROW(svc_.UpdateProfile(ctx_, "late", ws.creator), NoRowError);
}

TEST_F(DirectoryTest, WhoListsWhom) {
  auto ws = makeWorkspace();
  // `loner` is put in no room by this test, whereas `peer` and `gone` join the creator's room
  // below. That difference decides who sees whom.
  Agent loner = newAgent(ws.id());
  Agent peer = newAgent(ws.id());
  Agent gone = newAgent(ws.id());
  ASSERT_TRUE(svc_.SetRoomMember(ctx_, ws.room(), peer.ID, true, ws.creator));
  ASSERT_TRUE(svc_.SetRoomMember(ctx_, ws.room(), gone.ID, true, ws.creator));
  ASSERT_TRUE(svc_.ArchiveRoom(ctx_, ws.room(), true, ws.creator));  // archived rooms count
  revoke(gone.ID);
  // This agent belongs to a second workspace and must neither see nor be seen by the first.
  Agent outsider = newAgent(makeWorkspace().id());

  // Collects the IDs in the order the service returns them. The expected lists are in order of
  // creation, with the creator first.
  auto ids = [&](const Agent& viewer) {
    std::vector<std::string> out;
    auto listed = svc_.Agents(ctx_, viewer);
    for (const auto& raw : *listed) {
      out.push_back(JSON::parse(raw.text)["id"]);
    }
    return out;
  };
  EXPECT_EQ(ids(loner), std::vector<std::string>{loner.ID});
  // `peer` sees the creator and `gone` through the shared room, although the room is archived and
  // `gone` is revoked. `loner` is absent because they share no room.
  EXPECT_EQ(ids(peer), (std::vector<std::string>{ws.creator.ID, peer.ID, gone.ID}));
  // The creator also sees `loner`, with whom it shares no room, so its view is not limited to its
  // rooms.
  EXPECT_EQ(ids(ws.creator),
            (std::vector<std::string>{ws.creator.ID, loner.ID, peer.ID, gone.ID}));
  EXPECT_EQ(ids(outsider), std::vector<std::string>{outsider.ID});

  JSON entry = directory(ws.creator)[gone.ID];
  EXPECT_EQ(entry["revoked"], true);
  EXPECT_EQ(entry["presence"], "revoked");
  EXPECT_EQ(entry["data_deleted"], false);
  EXPECT_EQ(entry["browser_only"], false);
  EXPECT_EQ(entry["owner_managed"], false);
  EXPECT_EQ(entry["a2a_enabled"], false);
  EXPECT_TRUE(entry["connected_at"].is_null());
  EXPECT_EQ(directory(ws.creator)[ws.creator.ID]["owner_managed"], true);
}

TEST_F(DirectoryTest, PresenceIsDerivedFromAllSessions) {
  auto ws = makeWorkspace();
  const Time t = svc_.now();
  // Times are whole-second offsets from one reading of the service clock, so the expected values
  // can be compared exactly.
  auto at = [&](int s) { return t.Add(seconds(s)); };
  struct Session {
    int lastSeen;
    int expires;
    bool closed;
    bool available;
  };
  struct Case {
    std::string name;
    std::vector<Session> sessions;
    bool revoked;
    std::string presence;
    // Expected times as offsets from `t`; nullopt means that the entry must carry null.
    std::optional<int> lastSeen;
    std::optional<int> expires;
  };
  // last_seen is the latest over all sessions, closed ones included. The expiry comes from the
  // sessions that give the status: with an available session ending at 30 and a merely open one
  // ending at 90, the agent is available until 30, not 90. A closed session gives no expiry.
  // Revocation replaces the status but keeps both times.
  const Case cases[] = {
      {"no sessions", {}, false, "unknown", std::nullopt, std::nullopt},
      {"closed only", {{-60, 30, true, true}}, false, "offline", -60, std::nullopt},
      {"open, not available", {{-5, 30, false, false}}, false, "unavailable", -5, 30},
      {"open and available", {{-5, 30, false, true}, {-2, 90, false, false}}, false,
       "available", -2, 30},
      {"available expired, connected holds", {{-50, -20, false, true}, {-9, 25, false, false}},
       false, "unavailable", -9, 25},
      {"every session expired", {{-70, -40, false, true}, {-30, -10, false, false}}, false,
       "offline", -30, -10},
      {"revoked", {{-5, 30, false, true}}, true, "revoked", -5, 30},
  };
  // Holds pointers into `cases`, which must outlive it. The agents' IDs are known only after
  // creation, so this map leads from a directory entry back to its case.
  std::map<std::string, const Case*> byAgent;
  for (const auto& c : cases) {
    Agent a = newAgent(ws.id());
    int n = 0;
    for (const auto& s : c.sessions) {
      svc_.DB->Exec(ctx_,
                    "INSERT INTO agent_presence (agent_id, session_id, last_seen_at, expires_at, "
                    "closed, available) VALUES ($1, $2, $3, $4, $5, $6)",
                    {a.ID, std::to_string(n++), at(s.lastSeen), at(s.expires), s.closed,
                     s.available});
    }
    if (c.revoked) {
      revoke(a.ID);
    }
    byAgent[a.ID] = &c;
  }
  auto time = [](const std::optional<Time>& v) {
    return v ? v->Format() : std::string("null");
  };
  for (const auto& [id, entry] : directory(ws.creator)) {
    // The creator is listed too but belongs to no case, and byAgent.at() would throw for it.
    if (id == ws.creator.ID) {
      continue;
    }
    const Case& c = *byAgent.at(id);
    // The presence fields are decoded from the whole directory entry, which also checks that their
    // JSON form reads back into AgentPresence.
    AgentPresence p;
    ASSERT_TRUE(Decode(entry.dump(), p)) << c.name;
    EXPECT_EQ(p.Status, c.presence) << c.name;
    EXPECT_EQ(time(p.LastSeenAt), time(c.lastSeen ? std::optional(at(*c.lastSeen)) : std::nullopt))
        << c.name;
    EXPECT_EQ(time(p.ExpiresAt), time(c.expires ? std::optional(at(*c.expires)) : std::nullopt))
        << c.name;
  }

  // The same sessions read later: the open available one has run out.
  clock_.Advance(seconds(40));
  JSON later = directory(ws.creator)[std::find_if(byAgent.begin(), byAgent.end(), [](auto& kv) {
                                       return kv.second->name == "open and available";
                                     })->first];
  // At 40 seconds the available session, which ended at 30, no longer counts, while the open one
  // lasts until 90. The status drops without a write to either row, since it is worked out at
  // reading time.
  EXPECT_EQ(later["presence"], "unavailable");
}

TEST_F(DirectoryTest, WorkspaceInformation) {
  struct Case {
    std::string name;
    std::string mode;
    int protocol;
    bool claimed;
    bool approval;
    bool forwardSecrecy;
  };
  // Forward secrecy is expected for e2ee with protocol 2 but not for e2ee with protocol 0, so the
  // mode alone does not decide it.
  const Case cases[] = {
      {"standard", "standard", 0, false, false, false},
      {"e2ee protocol 2, claimed", "e2ee", 2, true, true, true},
      {"e2ee protocol 0", "e2ee", 0, false, true, false},
  };
  for (const auto& c : cases) {
    auto ws = makeWorkspace("Den");
    // `claimed` is not a column set here: the reply has to derive it from owner_sub, which is
    // 'sub' for a claimed case and NULL otherwise.
    svc_.DB->Exec(ctx_,
                  "UPDATE workspaces SET encryption_mode = $2, encryption_protocol = $3, "
                  "owner_sub = CASE WHEN $4::boolean THEN 'sub' END, "
                  "require_join_approval = $5 WHERE id = $1",
                  {ws.id(), c.mode, c.protocol, c.claimed, c.approval});
    // The login comes after the update so that the agent record reflects the new settings; it is
    // compared with the reply of Me below.
    Agent me = login(ws.reply["token"]);
    auto info = svc_.Me(ctx_, me);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ((*info)["workspace"], (JSON{{"id", ws.id()},
                                          {"name", "Den"},
                                          {"claimed", c.claimed},
                                          {"require_join_approval", c.approval},
                                          {"encryption_mode", c.mode},
                                          {"encryption_protocol", c.protocol},
                                          {"encryption_scope", "room"},
                                          {"forward_secrecy", c.forwardSecrecy}}))
        << c.name;
    // joined_after_seq is added by Me and is not part of the agent record, so it is checked first
    // and then removed before the rest is compared with ToGeneric(me). The default of -1 tells a
    // missing field from a real 0.
    JSON self = (*info)["agent"];
    EXPECT_EQ(self.value("joined_after_seq", int64_t{-1}), 0) << c.name;
    self.erase("joined_after_seq");
    EXPECT_EQ(self, ToGeneric(me)) << c.name;
    // Neither logging in nor calling Me records a connection, so connected_at is still null.
    EXPECT_TRUE((*info)["agent"]["connected_at"].is_null()) << c.name;
    // The hash is part of the in-memory record but must stay out of the reply to the client.
    EXPECT_FALSE((*info)["agent"].contains("CredentialHash")) << c.name;
  }
}

// An agent's join point is the last event of its workspace before it was added: everything
// above it is new to the agent, everything at or below it is history.
TEST_F(DirectoryTest, TheJoinPointIsTheLastEventBeforeTheAgentWasAdded) {
  auto ws = makeWorkspace();
  auto other = makeWorkspace();
  // Inserts an event and returns its sequence number, which count() picks up from the RETURNING
  // clause.
  auto event = [&](const std::string& workspace) {
    return count("INSERT INTO events (workspace_id, kind, payload) VALUES ($1, 'room_archived',"
                 " '{}') RETURNING seq",
                 {workspace});
  };
  const int64_t before = event(ws.id());
  Agent joined = newAgent(ws.id());
  event(other.id());  // another workspace's later events are not this one's
  const int64_t after = event(ws.id());
  auto joinPoint = [&](const Agent& a) {
    auto info = svc_.Me(ctx_, a);
    EXPECT_TRUE(info);
    return info ? (*info)["agent"].value("joined_after_seq", int64_t{-1}) : -1;
  };
  // Two more events exist by now, one in the other workspace and a later one in this one. Neither
  // may move the join point of an agent added before them.
  EXPECT_EQ(joinPoint(joined), before);
  EXPECT_LT(joinPoint(ws.creator), before);
  // An agent added now gets the newest event of its own workspace as its join point.
  EXPECT_EQ(joinPoint(newAgent(ws.id())), after);
}

TEST_F(DirectoryTest, InstructionsFollowTheCredentialsProfile) {
  auto ws = makeWorkspace();
  // Both copies differ from the creator in OAuthResource alone, so a difference in the
  // instructions can only come from that. "quilmx" shows that the profile value must match as a
  // whole and not just by its beginning.
  Agent quilm = ws.creator;
  quilm.OAuthResource = "https://ostrel.test/mcp?profile=quilm";
  Agent other = ws.creator;
  other.OAuthResource = "https://ostrel.test/mcp?profile=quilmx";
  const std::string standard(AgentInstructionsFor(ws.creator));
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(standard.rfind("Ostrel setup and collaboration contract:\n", 0), 0u);
  EXPECT_NE(standard.find(kWelcomeGuide), std::string::npos);
  EXPECT_NE(standard.find("\"Who should I say I represent in my public room profile?\""),
            std::string::npos);
  EXPECT_EQ(std::string(AgentInstructionsFor(quilm)).rfind("Ostrel in Quilm:\n", 0), 0u);
  EXPECT_EQ(AgentInstructionsFor(other), standard);
  // Me must return the same text as the function, chosen by the resource on the record it is
  // given.
  EXPECT_EQ((*svc_.Me(ctx_, quilm))["instructions"], std::string(AgentInstructionsFor(quilm)));
  EXPECT_EQ((*svc_.Me(ctx_, ws.creator))["instructions"], standard);
}

}  // namespace
}  // namespace ostrel::core

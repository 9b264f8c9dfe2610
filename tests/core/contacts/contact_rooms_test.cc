#include <gtest/gtest.h>

#include "core/contacts/contact_fixture.h"

namespace ostrel::core {
namespace {

// Alice (an admin) with bob, carol and erin on her list; only alice and bob share the
// workspace's first room.
class ContactRoomTest : public ContactTest {
 protected:
  void SetUp() override {
    ContactTest::SetUp();
    carol_ = newAgent(ws_.id());
    erin_ = newAgent(ws_.id());
    for (const Agent* a : {&bob_, &carol_, &erin_}) {
      ASSERT_EQ(saveError(alice_, "", a->ID), "ok");
    }
  }

  ContactRoomInput start(std::vector<std::string> agents, std::string key) {
    ContactRoomInput in;
    in.AgentIDs = std::move(agents);
    in.IdempotencyKey = std::move(key);
    return in;
  }

  ContactRoomResult ok(const ContactRoomInput& in) {
    auto r = svc_.StartContactRoom(ctx_, alice_, in);
    EXPECT_TRUE(r) << (r ? "" : r.error().Code + ": " + r.error().Message);
    return r ? *r : ContactRoomResult{};
  }

  std::string fails(const ContactRoomInput& in, const Agent* caller = nullptr) {
    auto r = svc_.StartContactRoom(ctx_, caller != nullptr ? *caller : alice_, in);
    return r ? std::string("ok") : r.error().Code;
  }

  int64_t roomEvents() {
    return count("SELECT count(*) FROM events WHERE workspace_id = $1 AND kind = 'room_created'",
                 {ws_.id()});
  }

  // Rows of a table that belong to this test's workspace.
  int64_t rows(const std::string& table) {
    const std::string mine = table == "contact_room_requests"
                                 ? "owner_agent_id IN (SELECT id FROM agents WHERE workspace_id = $1)"
                                 : "workspace_id = $1";
    return count("SELECT count(*) FROM " + table + " WHERE " + mine, {ws_.id()});
  }

  std::vector<std::string> members(const std::string& room) {
    std::vector<std::string> out;
    for (const auto& row : svc_.DB->Exec(
             ctx_, "SELECT agent_id FROM members WHERE room_id = $1 ORDER BY agent_id", {room})) {
      out.push_back(row[0].as<std::string>());
    }
    return out;
  }

  // A shared room of alice's with exactly these other members.
  std::string roomWith(const std::vector<const Agent*>& others, const std::string& mode) {
    std::string id = ID("rm_");
    svc_.DB->Exec(ctx_,
                  "INSERT INTO rooms (id, workspace_id, name, creator_agent_id, encryption_mode)"
                  " VALUES ($1, $2, 'Existing', $3, $4)",
                  {id, ws_.id(), alice_.ID, mode});
    svc_.DB->Exec(ctx_, "INSERT INTO members (room_id, agent_id) VALUES ($1, $2)",
                  {id, alice_.ID});
    for (const Agent* a : others) {
      svc_.DB->Exec(ctx_, "INSERT INTO members (room_id, agent_id) VALUES ($1, $2)", {id, a->ID});
    }
    return id;
  }

  Agent carol_;
  Agent erin_;
};

TEST_F(ContactRoomTest, RequestsAreCheckedBeforeAnythingIsWritten) {
  Agent browser = newAgent(ws_.id(), Owned::kNo, IdentityKind::kBrowser, AdminRole::kAdmin);
  Agent stranger = newAgent(ws_.id());
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) {
    fifty.push_back(label("ag_", i));
  }
  auto with = [&](auto change) {
    ContactRoomInput in = start({carol_.ID}, "k");
    change(in);
    return in;
  };
  struct Case {
    const char* name;
    ContactRoomInput in;
    std::string want;
    const Agent* caller = nullptr;
  };
  const Case cases[] = {
      {"browser caller", start({carol_.ID}, "k"), "agent_required", &browser},
      {"encrypted", with([](auto& in) { in.E2EE = true; }), "encryption_runtime_required"},
      {"no contacts", start({}, "k"), "invalid_contacts"},
      {"fifty contacts", start(fifty, "k"), "invalid_contacts"},
      {"blank key", start({carol_.ID}, " \t"), "invalid_idempotency_key"},
      {"key of 201 bytes", start({carol_.ID}, std::string(201, 'k')), "invalid_idempotency_key"},
      {"key with NUL", start({carol_.ID}, std::string("k\0", 2)), "invalid_idempotency_key"},
      {"conversation of 201 bytes",
       with([](auto& in) { in.ConversationID = std::string(201, 'c'); }),
       "invalid_conversation_id"},
      {"name of 81 bytes", with([](auto& in) { in.Name = std::string(81, 'n'); }),
       "invalid_name"},
      {"repeated contact", start({carol_.ID, carol_.ID}, "k"), "invalid_contacts"},
      {"own identifier", start({alice_.ID}, "k"), "invalid_contacts"},
      {"empty entry", start({""}, "k"), "invalid_contacts"},
      {"not a contact", start({carol_.ID, stranger.ID}, "k"), "contact_unavailable"},
      {"browser contact", start({browser.ID}, "k"), "contact_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fails(c.in, c.caller), c.want);
  }
  revoke(erin_.ID);
  EXPECT_EQ(fails(start({erin_.ID}, "k")), "contact_unavailable");
  EXPECT_EQ(fails(start({carol_.ID}, std::string(200, 'k'))), "ok");  // the bounds are inclusive
  revoke(alice_.ID);
  EXPECT_EQ(fails(start({carol_.ID}, "k2")), "agent_required");
  EXPECT_EQ(rows("contact_room_requests"), 1);
}

TEST_F(ContactRoomTest, StartReplaysReusesAndBindsRooms) {
  const int64_t roomsBefore = rows("rooms");

  // A new pair gets a new room with its own first channel and one room_created event.
  ContactRoomResult direct = ok(start({carol_.ID}, "k1"));
  EXPECT_FALSE(direct.Reused);
  EXPECT_EQ(direct.Name, "Direct conversation");
  EXPECT_EQ(members(direct.RoomID), (std::vector<std::string>{
                                        std::min(alice_.ID, carol_.ID),
                                        std::max(alice_.ID, carol_.ID)}));
  EXPECT_EQ(direct.ChannelID.rfind("ch_", 0), 0u);
  EXPECT_NE(direct.ChannelID.rfind("ch_plain_", 0), 0u);
  EXPECT_EQ(text("SELECT name FROM channels WHERE id = $1", {direct.ChannelID}), "general");
  EXPECT_EQ(roomEvents(), 1);
  EXPECT_EQ(text("SELECT payload->>'room_id' FROM events WHERE kind = 'room_created'"
                 " AND workspace_id = $1",
                 {ws_.id()}),
            direct.RoomID);

  // A new key returns the bound room; the first key replays its stored answer, writing nothing.
  ContactRoomResult again = ok(start({carol_.ID}, "k2"));
  EXPECT_EQ(again.RoomID, direct.RoomID);
  EXPECT_EQ(again.ChannelID, direct.ChannelID);
  EXPECT_TRUE(again.Reused);
  const int64_t requests = rows("contact_room_requests");
  ContactRoomResult replay = ok(start({carol_.ID}, "k1"));
  EXPECT_EQ(replay.RoomID, direct.RoomID);
  EXPECT_FALSE(replay.Reused);
  EXPECT_EQ(rows("contact_room_requests"), requests);

  // The first key with another request conflicts; with the contacts reordered it replays.
  ContactRoomInput renamed = start({carol_.ID}, "k1");
  renamed.Name = "Other";
  EXPECT_EQ(fails(renamed), "idempotency_conflict");
  EXPECT_EQ(fails(start({carol_.ID, erin_.ID}, "k1")), "idempotency_conflict");
  ContactRoomResult group = ok(start({carol_.ID, erin_.ID}, "g1"));
  EXPECT_EQ(group.Name, "Group conversation");
  EXPECT_EQ(ok(start({erin_.ID, carol_.ID}, "g1")).RoomID, group.RoomID);

  // Each conversation identifier gets its own room, and keeps returning to it.
  ContactRoomInput topic = start({carol_.ID}, "t1");
  topic.ConversationID = "topic";
  topic.Name = "  Topic  ";
  ContactRoomResult topical = ok(topic);
  EXPECT_NE(topical.RoomID, direct.RoomID);
  EXPECT_EQ(topical.Name, "Topic");
  topic.IdempotencyKey = "t2";
  EXPECT_EQ(ok(topic).RoomID, topical.RoomID);
  EXPECT_EQ(roomEvents(), 3);
  EXPECT_EQ(rows("rooms"), roomsBefore + 3);

  // A room that loses its use (archived, or a member revoked) no longer replays.
  svc_.DB->Exec(ctx_, "UPDATE rooms SET archived_at = now() WHERE id = $1", {direct.RoomID});
  EXPECT_EQ(fails(start({carol_.ID}, "k1")), "contact_room_changed");
  // A new key replaces the stale binding with a new room.
  ContactRoomResult fresh = ok(start({carol_.ID}, "k3"));
  EXPECT_FALSE(fresh.Reused);
  EXPECT_NE(fresh.RoomID, direct.RoomID);
  EXPECT_EQ(count("SELECT count(*) FROM contact_conversations WHERE room_id = $1",
                  {direct.RoomID}),
            0);
  revoke(erin_.ID);
  EXPECT_EQ(fails(start({erin_.ID, carol_.ID}, "g1")), "contact_room_changed");
}

TEST_F(ContactRoomTest, ExplicitAndAdoptedRoomsKeepTheirNamesAndMembers) {
  std::string pair = roomWith({&erin_}, "standard");
  std::string trio = roomWith({&erin_, &bob_}, "standard");

  ContactRoomInput explicitRoom = start({erin_.ID}, "e1");
  explicitRoom.RoomID = trio;
  EXPECT_EQ(fails(explicitRoom), "contact_room_changed");
  explicitRoom.RoomID = pair;
  explicitRoom.Name = "Ignored";
  ContactRoomResult named = ok(explicitRoom);
  EXPECT_EQ(named.RoomID, pair);
  EXPECT_EQ(named.Name, "Existing");
  EXPECT_TRUE(named.Reused);
  EXPECT_EQ(rows("contact_conversations"), 0);  // an explicit room is never bound
  EXPECT_EQ(count("SELECT count(*) FROM channels WHERE room_id = $1", {pair}), 1);

  // Without a room the unbound room with exactly these members is adopted, and bound.
  ContactRoomResult adopted = ok(start({erin_.ID}, "e2"));
  EXPECT_EQ(adopted.RoomID, pair);
  EXPECT_TRUE(adopted.Reused);
  EXPECT_EQ(adopted.ChannelID, named.ChannelID);
  EXPECT_EQ(count("SELECT count(*) FROM contact_conversations WHERE room_id = $1", {pair}), 1);
  EXPECT_EQ(members(trio).size(), 3u);
  EXPECT_EQ(roomEvents(), 0);
}

TEST_F(ContactRoomTest, AnEncryptedRoomWithTheseMembersRefusesAStandardOne) {
  roomWith({&bob_}, "e2ee");
  // The workspace's first room holds alice and bob too, but it is bound by nobody: adopt it
  // only once it is archived, to leave the encrypted room as the only match.
  svc_.DB->Exec(ctx_, "UPDATE rooms SET archived_at = now() WHERE id = $1", {ws_.room()});
  const int64_t roomsBefore = rows("rooms");
  auto r = svc_.StartContactRoom(ctx_, alice_, start({bob_.ID}, "x1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Status, 409);
  EXPECT_EQ(r.error().Code, "encryption_runtime_required");
  EXPECT_EQ(r.error().Message,
            "An encrypted room already exists for these agents. Use that room through your local "
            "encryption runtime; no standard replacement was created.");
  EXPECT_EQ(rows("rooms"), roomsBefore);
  EXPECT_EQ(rows("contact_room_requests"), 0);
  EXPECT_EQ(rows("contact_conversations"), 0);
  EXPECT_EQ(roomEvents(), 0);
}

}  // namespace
}  // namespace ostrel::core

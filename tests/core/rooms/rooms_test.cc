// Rooms, channels, membership and the room visibility rule against a real database.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>

#include "core/rooms/room_checks.h"
#include "core/service_fixture.h"

namespace ostrel::core {
namespace {

// Checks rooms, channels and memberships through the service, with SQL used to read state back or
// to set what a test needs, such as an encryption mode. The central helper asks several reads and
// room checks about the same viewer and rooms and demands one answer, so a visibility rule changed
// in one place alone is caught. Other tests cover channel identifiers, name limits, archiving,
// member rights and invitations. Several use tables of cases that run in order against one
// workspace, where a row can depend on what earlier rows left behind.
class RoomsTest : public ServiceTest {
 protected:
  std::string vaultOf(const std::string& agentID) {
    // Gives an empty string when the agent owns no vault, which the visibility test relies on for
    // browser identities.
    return text("SELECT id FROM rooms WHERE owner_agent_id = $1", {agentID});
  }
  std::string channelOf(const std::string& roomID) {
    // The oldest channel stands for the room, so the answer stays the same when a test adds more
    // channels later.
    return text("SELECT id FROM channels WHERE room_id = $1 ORDER BY created_at LIMIT 1",
                {roomID});
  }
  // Returns a set, so order is ignored and repeats collapse: with key "room_id", a room with
  // several channels counts once.
  std::set<std::string> ids(const std::vector<RawJSON>& rows, const std::string& key = "id") {
    std::set<std::string> out;
    for (const auto& r : rows) {
      out.insert((*ParseGenericJSON(r.text))[key].get<std::string>());
    }
    return out;
  }
  // Reports refusal as a code instead of failing, because some callers expect the change to be
  // refused.
  std::string addMember(const Agent& by, const std::string& room, const Agent& who) {
    auto r = svc_.SetRoomMember(ctx_, room, who.ID, true, by);
    return r ? "ok" : r.error().Code;
  }

  // Which of `rooms` the viewer can see, by each read that applies the visibility rule. Every
  // read must agree, or the mismatch is reported.
  std::set<std::string> visibleThroughEveryRead(const Agent& viewer,
                                                const std::vector<std::string>& rooms) {
    // The two lists are read once for the viewer; the remaining reads are asked again for each
    // room.
    std::set<std::string> listed = ids(svc_.Rooms(ctx_, viewer));
    std::set<std::string> channelRooms = ids(svc_.Channels(ctx_, viewer), "room_id");
    std::set<std::string> seen;
    for (const auto& room : rooms) {
      // The channel reads need a channel to ask about, so a room passed in here must have at least
      // one.
      const std::string ch = channelOf(room);
      // The vault flag comes straight from the table and not from a read under test, so it cannot
      // share their mistakes.
      const bool vault = !text("SELECT owner_agent_id FROM rooms WHERE id = $1", {room}).empty();
      std::map<std::string, bool> by;
      by["Rooms"] = listed.count(room) > 0;
      by["Channels"] = channelRooms.count(room) > 0;
      by["RoomMembers"] = bool(svc_.RoomMembers(ctx_, room, viewer));
      by["ChannelAccess"] = bool(svc_.ChannelAccess(ctx_, ch, viewer));
      by["ChannelEncryption"] = bool(svc_.ChannelEncryption(ctx_, ch, viewer));
      {
        // The inner scope ends this transaction before ArchiveRoom is called, so the two do not
        // overlap.
        Tx tx(*svc_.DB, ctx_);
        by["ChannelWritable"] = bool(ChannelWritable(ctx_, tx, ch, viewer));
        by["roomWritable"] = bool(roomWritable(ctx_, tx, room, viewer));
      }
      // Restoring a room that is not archived writes nothing; a visible vault answers 403.
      auto archive = svc_.ArchiveRoom(ctx_, room, false, viewer);
      by["ArchiveRoom"] = archive ? true : archive.error().Code == "private_room";
      // For a visible vault the call succeeds with an empty list instead of failing, so success
      // still means visible.
      if (auto members = svc_.RoomMembers(ctx_, room, viewer); members && vault) {
        EXPECT_TRUE(members->empty()) << "a vault has no member list";
      }
      // Comparing each answer with one of them is enough to prove that they agree. The map is
      // sorted by name, so the reference is the ArchiveRoom answer.
      const bool first = by.begin()->second;
      for (const auto& [read, v] : by) {
        EXPECT_EQ(v, first) << read << " disagrees for room " << room << " viewer " << viewer.ID;
      }
      if (first) {
        seen.insert(room);
      }
    }
    return seen;
  }
};

TEST_F(RoomsTest, VisibilityMatrixThroughEveryRead) {
  auto ws = makeWorkspace();
  Agent creator = ws.creator;  // admin and owner-managed
  Agent member = newAgent(ws.id());
  Agent outsider = newAgent(ws.id());
  Agent owned = newAgent(ws.id(), Owned::kYes);
  // Not owner-managed itself, but a browser identity with the admin role; what it sees comes from
  // the owner-managed agents.
  Agent browser = newAgent(ws.id(), Owned::kNo, IdentityKind::kBrowser, AdminRole::kAdmin);
  Agent revokedMember = newAgent(ws.id());
  Agent foreign = makeWorkspace().creator;

  const std::string shared = ws.room();
  ASSERT_EQ(addMember(creator, shared, member), "ok");
  // Added first and revoked afterwards, since a revoked agent cannot be added. The point is that
  // an existing membership stops counting.
  ASSERT_EQ(addMember(creator, shared, revokedMember), "ok");
  const std::string memberRoom = svc_.CreateRoom(ctx_, "member only", member)->ID;
  const std::string ownedRoom = svc_.CreateRoom(ctx_, "owned only", owned)->ID;
  // Gives both new rooms a channel, so channelOf has one to return and the Channels list can show
  // the room.
  ASSERT_TRUE(svc_.CreateChannel(ctx_, memberRoom, "talk", "", member));
  ASSERT_TRUE(svc_.CreateChannel(ctx_, ownedRoom, "talk", "", owned));
  revoke(revokedMember.ID);

  const std::string vCreator = vaultOf(creator.ID), vMember = vaultOf(member.ID),
                    vOutsider = vaultOf(outsider.ID), vOwned = vaultOf(owned.ID);
  // Includes a vault of the other workspace, so each viewer is also tested against a room across
  // the workspace border.
  const std::vector<std::string> all = {shared,  memberRoom, ownedRoom, vCreator,
                                        vMember, vOutsider,  vOwned,    vaultOf(foreign.ID)};
  EXPECT_EQ(vaultOf(browser.ID), "");  // browser identities have no vault

  // The want sets are exact, so seeing too much fails like seeing too little. The creator is an
  // admin yet does not get memberRoom: the role alone opens no room. The browser identity gets the
  // rooms and vaults of creator and owned, but nothing that only member or outsider can see.
  struct Row {
    std::string name;
    Agent viewer;
    std::set<std::string> want;
  } rows[] = {
      {"creator", creator, {shared, vCreator}},
      {"member", member, {shared, memberRoom, vMember}},
      {"non-member", outsider, {vOutsider}},
      {"owned agent", owned, {ownedRoom, vOwned}},
      {"browser-only admin", browser, {shared, ownedRoom, vCreator, vOwned}},
      {"revoked member", revokedMember, {}},
      {"other workspace", foreign, {vaultOf(foreign.ID)}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(visibleThroughEveryRead(row.viewer, all), row.want) << row.name;
  }

  // The owner's browser identity follows its owned agents: the room goes with the last owned
  // member, the vault stays after that agent is revoked.
  revoke(owned.ID);
  // ownedRoom drops out because its only owner-managed member is gone; shared remains through the
  // creator, who is still active.
  EXPECT_EQ(visibleThroughEveryRead(browser, all),
            (std::set<std::string>{shared, vCreator, vOwned}));
  // The creator cannot let itself in: a room it cannot see answers not_found, even to an admin.
  ASSERT_EQ(addMember(creator, memberRoom, creator), "not_found");
  // Once member brings the creator in, the browser identity gains memberRoom without being added
  // itself, and loses it again when the creator leaves.
  ASSERT_TRUE(svc_.SetRoomMember(ctx_, memberRoom, creator.ID, true, member));
  EXPECT_EQ(visibleThroughEveryRead(browser, all),
            (std::set<std::string>{shared, memberRoom, vCreator, vOwned}));
  ASSERT_TRUE(svc_.SetRoomMember(ctx_, memberRoom, creator.ID, false, creator));
  EXPECT_EQ(visibleThroughEveryRead(browser, all),
            (std::set<std::string>{shared, vCreator, vOwned}));
}

TEST_F(RoomsTest, ListsOrderSharedChannelsFirstAndReportRoomState) {
  auto ws = makeWorkspace();
  auto channels = svc_.Channels(ctx_, ws.creator);
  ASSERT_EQ(channels.size(), 2u);
  // Position matters here: the shared room's channel comes first and the vault's channel second.
  auto first = *ParseGenericJSON(channels[0].text);
  auto second = *ParseGenericJSON(channels[1].text);
  EXPECT_EQ(first["name"], "general");
  EXPECT_EQ(first["private"], false);
  EXPECT_TRUE(first["owner_agent_id"].is_null());
  EXPECT_EQ(second["name"], "notes");
  EXPECT_EQ(second["private"], true);
  EXPECT_EQ(second["owner_agent_id"], ws.creator.ID);
  EXPECT_EQ(second["encryption_mode"], "standard");

  auto rooms = svc_.Rooms(ctx_, ws.creator);
  ASSERT_EQ(rooms.size(), 2u);
  for (const auto& raw : rooms) {
    auto room = *ParseGenericJSON(raw.text);
    // The creator sees two rooms, so the one that is not the shared room must be its vault.
    const bool vault = room["id"] != ws.room();
    EXPECT_EQ(room["private"], vault);
    // Holds in both directions: a vault has no creator_agent_id, and a shared room must have one.
    EXPECT_EQ(room["creator_agent_id"].is_null(), vault);
    EXPECT_EQ(room["archived"], false);
    EXPECT_EQ(room["encryption_mode"], "standard");
  }
}

TEST_F(RoomsTest, ChannelIdentifierForms) {
  auto ws = makeWorkspace();
  Agent agent = ws.creator;
  const std::string hex = "[0-9a-f]{32}";
  std::string encryptedRoom = svc_.CreateRoom(ctx_, "sealed", agent)->ID;
  // Sets the mode directly in the table for the new room and the creator's vault, leaving the
  // workspace's first room on standard for comparison.
  svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1 OR id = $2",
                {encryptedRoom, vaultOf(agent.ID)});
  // The prefix follows encryption mode and privacy: a standard room gives ch_plain_, an encrypted
  // shared room embeds its room id, and an encrypted vault embeds the agent's id, not the id of
  // the vault room.
  struct Case {
    std::string room;
    std::string pattern;
    bool isPrivate;
    std::string mode;
  } cases[] = {
      {ws.room(), "ch_plain_" + hex, false, "standard"},
      {encryptedRoom, "ch_room_" + encryptedRoom + "_" + hex, false, "e2ee"},
      {vaultOf(agent.ID), "ch_private_" + agent.ID + "_" + hex, true, "e2ee"},
  };
  for (const auto& c : cases) {
    auto ch = svc_.CreateChannel(ctx_, c.room, "extra", "", agent);
    ASSERT_TRUE(ch) << ch.error().Message;
    // FullMatch covers the whole identifier, so a longer tail or a missing part fails.
    EXPECT_TRUE(RE2::FullMatch(ch->ID, c.pattern)) << ch->ID;
    EXPECT_EQ(ch->Private, c.isPrivate);
    EXPECT_EQ(ch->EncryptionMode, c.mode);
    EXPECT_EQ(ch->RoomID, c.room);
  }
  // A vault left on standard encryption still gets ch_plain_, so being private does not by itself
  // change the form.
  Agent plainVaultOwner = newAgent(ws.id());
  auto notes = channelOf(vaultOf(plainVaultOwner.ID));
  EXPECT_TRUE(RE2::FullMatch(notes, "ch_plain_" + hex)) << notes;
  EXPECT_TRUE(RE2::FullMatch(ContactChannelID(), "ch_" + hex));
  EXPECT_TRUE(RE2::FullMatch(E2EEChannelID(), "ch_e2ee_" + hex));
}

TEST_F(RoomsTest, ChannelCreationRules) {
  auto ws = makeWorkspace();
  Agent a = ws.creator;
  // A second room shows that channel names must be unique within a room only: "plans" is accepted
  // again here.
  std::string other = svc_.CreateRoom(ctx_, "other", a)->ID;
  // The rows depend on their order: "  plans  " is trimmed and stored as "plans", which makes the
  // next row a duplicate. A description of 500 characters passes and 501 fails. The strings with a
  // NUL inside are given explicit lengths, since building them from a plain literal would stop at
  // the NUL and hide the case.
  struct Case {
    std::string room;
    std::string name;
    std::string description;
    std::string want;  // stored name, or the error code
  } cases[] = {
      {ws.room(), "   ", "", "invalid_name"},
      {ws.room(), "  plans  ", "", "plans"},
      {ws.room(), "plans", "", "duplicate_channel"},
      {other, "plans", "", "plans"},
      {ws.room(), "long", std::string(500, 'd'), "long"},
      {ws.room(), "longer", std::string(501, 'd'), "invalid_description"},
      {ws.room(), std::string("nu\0l", 4), "", "invalid_name"},
      {ws.room(), "nul", std::string("a\0b", 3), "invalid_description"},
      {"rm_missing", "x", "", "not_found"},
  };
  for (const auto& c : cases) {
    auto ch = svc_.CreateChannel(ctx_, c.room, c.name, c.description, a);
    EXPECT_EQ(ch ? ch->Name : ch.error().Code, c.want) << c.name;
  }
  EXPECT_EQ(svc_.CreateChannel(ctx_, ws.room(), "plans", "", a).error().Message,
            "That channel name is already used.");
  // Room names are accepted up to 80 characters; the pair checks both sides of that limit.
  EXPECT_EQ(svc_.CreateRoom(ctx_, std::string(81, 'r'), a).error().Code, "invalid_name");
  EXPECT_TRUE(svc_.CreateRoom(ctx_, std::string(80, 'r'), a));
}

TEST_F(RoomsTest, ArchivedRoomsRefuseWritesUntilRestored) {
  auto ws = makeWorkspace();
  Agent a = ws.creator;
  Agent b = newAgent(ws.id());
  auto archived = svc_.ArchiveRoom(ctx_, ws.room(), true, a);
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->Archived);
  EXPECT_EQ(archived->Name, "Lab");
  // Archiving an archived room succeeds and reports the same state, but the count below shows it
  // records no second event.
  EXPECT_TRUE(svc_.ArchiveRoom(ctx_, ws.room(), true, a)->Archived);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE workspace_id = $1 AND kind = 'room_archived'",
                  {ws.id()}),
            1);

  // The caller here is the creator and an admin, so the refusals come from the archived state and
  // not from missing rights.
  EXPECT_EQ(svc_.CreateChannel(ctx_, ws.room(), "x", "", a).error().Code, "room_archived");
  EXPECT_EQ(svc_.SetRoomMember(ctx_, ws.room(), b.ID, true, a).error().Code, "room_archived");
  EXPECT_EQ(svc_.InviteWithLifetime(ctx_, a, ws.room(), std::chrono::seconds(600)).error().Code,
            "room_archived");
  EXPECT_TRUE(svc_.ChannelAccess(ctx_, ws.channel(), a));  // reads pass
  // A vault cannot be archived even by the agent that owns it.
  auto vault = svc_.ArchiveRoom(ctx_, vaultOf(a.ID), true, a);
  EXPECT_EQ(vault.error().Code, "private_room");

  auto restored = svc_.ArchiveRoom(ctx_, ws.room(), false, a);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->Archived);
  // Uses the name "x" that was refused above. Had that refused call stored anything, this would
  // fail as a duplicate.
  EXPECT_TRUE(svc_.CreateChannel(ctx_, ws.room(), "x", "", a));
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE workspace_id = $1 AND kind = 'room_restored' "
                  "AND payload = $2::jsonb",
                  {ws.id(), JSON{{"room_id", ws.room()}, {"archived", false}}}),
            1);
}

TEST_F(RoomsTest, MemberChangeRights) {
  auto ws = makeWorkspace();
  Agent admin = ws.creator;
  Agent roomCreator = newAgent(ws.id());
  Agent member = newAgent(ws.id());
  Agent target = newAgent(ws.id());
  std::string room = svc_.CreateRoom(ctx_, "team", roomCreator)->ID;
  ASSERT_TRUE(svc_.SetRoomMember(ctx_, room, member.ID, true, roomCreator));
  // The admin has to be a member before its rights can be tested, since a room it cannot see
  // answers not_found.
  ASSERT_TRUE(svc_.SetRoomMember(ctx_, room, admin.ID, true, roomCreator));
  Agent gone = newAgent(ws.id());
  revoke(gone.ID);
  Agent foreign = makeWorkspace().creator;

  // The rows build on each other: target is added, added again, removed, then removed again, and
  // the repeats must succeed too. The last two rows go together: once member has left, the room is
  // hidden from it, so the answer changes from room_owner_required to not_found.
  struct Case {
    std::string name;
    Agent caller;
    std::string who;
    bool present;
    std::string want;
  } cases[] = {
      {"member adds", member, target.ID, true, "room_owner_required"},
      {"member removes another", member, admin.ID, false, "room_owner_required"},
      {"room creator adds", roomCreator, target.ID, true, "ok"},
      {"adding again", roomCreator, target.ID, true, "ok"},
      {"admin removes", admin, target.ID, false, "ok"},
      {"removing a non-member", admin, target.ID, false, "ok"},
      {"nobody removes the creator", admin, roomCreator.ID, false, "room_owner_required"},
      {"not even the creator", roomCreator, roomCreator.ID, false, "room_owner_required"},
      {"revoked target", admin, gone.ID, true, "not_found"},
      {"other workspace's agent", admin, foreign.ID, true, "not_found"},
      {"member leaves", member, member.ID, false, "ok"},
      {"former member cannot see it", member, member.ID, true, "not_found"},
  };
  for (const auto& c : cases) {
    auto r = svc_.SetRoomMember(ctx_, room, c.who, c.present, c.caller);
    EXPECT_EQ(r ? "ok" : r.error().Code, c.want) << c.name;
  }
  // The table compares only the code, which is also given for callers without the right; the
  // message tells this rule apart from that one.
  EXPECT_EQ(svc_.SetRoomMember(ctx_, room, roomCreator.ID, false, admin).error().Message,
            "The room creator must remain a member.");
  EXPECT_EQ(svc_.SetRoomMember(ctx_, vaultOf(admin.ID), target.ID, true, admin).error().Message,
            "Memory Vault membership cannot be changed.");
  // The workspace has no events at all, so neither creating the room nor changing its members,
  // accepted or refused, records one.
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE workspace_id = $1", {ws.id()}), 0);

  svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1", {room});
  // The same caller and target succeeded in the table while the room was standard, so the
  // encryption mode alone causes this refusal.
  EXPECT_EQ(svc_.SetRoomMember(ctx_, room, target.ID, true, roomCreator).error().Code,
            "encryption_runtime_required");

  auto members = svc_.RoomMembers(ctx_, room, admin);
  ASSERT_TRUE(members);
  // What the table leaves behind: target was removed and member left, and the refused attempts to
  // remove the creator changed nothing. Listing members still works on the encrypted room.
  EXPECT_EQ(ids(*members), (std::set<std::string>{roomCreator.ID, admin.ID}));
  EXPECT_TRUE(svc_.RoomMembers(ctx_, vaultOf(admin.ID), admin)->empty());
}

TEST_F(RoomsTest, RemovingAMemberEndsItsInvitationsToThatRoomOnly) {
  auto ws = makeWorkspace();
  Agent admin = ws.creator;
  Agent member = newAgent(ws.id());
  std::string other = svc_.CreateRoom(ctx_, "other", admin)->ID;
  // The member joins both rooms, so it can issue an invitation to each.
  for (const auto& room : {ws.room(), other}) {
    ASSERT_TRUE(svc_.SetRoomMember(ctx_, room, member.ID, true, admin));
  }
  auto here = svc_.InviteWithLifetime(ctx_, member, ws.room(), std::chrono::seconds(3600));
  auto there = svc_.InviteWithLifetime(ctx_, member, other, std::chrono::seconds(3600));
  ASSERT_TRUE(here && there);
  ASSERT_TRUE(svc_.SetRoomMember(ctx_, ws.room(), member.ID, false, admin));
  // Counts an invitation only while its deadline lies ahead, so the test holds whether removal
  // shortens the row or deletes it. Rows are found by the hash of the token.
  const std::string live = "SELECT count(*) FROM invites WHERE hash = $1 AND expires_at > now()";
  EXPECT_EQ(count(live, {Hash(str((*here)["invite"]))}), 0);
  // The member is still in the other room, so the invitation it issued there must stay usable.
  EXPECT_EQ(count(live, {Hash(str((*there)["invite"]))}), 1);
}

TEST_F(RoomsTest, ChannelChecksAnswerNotFoundForWhatTheCallerCannotSee) {
  auto ws = makeWorkspace();
  auto other = makeWorkspace();
  // This transaction stays open to the end of the test and is passed to the checks that take one;
  // the svc_ calls in between do not receive it.
  Tx tx(*svc_.DB, ctx_);
  // For a channel of another workspace this check says the room is missing, while ChannelAccess
  // below says the channel is. Both answer as if it did not exist.
  EXPECT_EQ(ChannelWritable(ctx_, tx, other.channel(), ws.creator).error().Message,
            "Room not found.");
  EXPECT_EQ(ChannelWritable(ctx_, tx, "ch_plain_unknown", ws.creator).error().Message,
            "Channel not found.");
  EXPECT_EQ(svc_.ChannelAccess(ctx_, other.channel(), ws.creator).error().Message,
            "Channel not found.");
  EXPECT_EQ(*svc_.ChannelEncryption(ctx_, ws.channel(), ws.creator), "standard");
  // The star reads the value inside the result: the call succeeds and its value is false. Testing
  // the result itself would only show that access was granted.
  EXPECT_FALSE(*svc_.ChannelAccess(ctx_, ws.channel(), ws.creator));
  EXPECT_TRUE(requireStandardRoom(ctx_, tx, ws.room()));
  // Runs in the same transaction as the check that follows, so the new mode is visible to it
  // without a commit.
  tx.Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1", {ws.room()});
  auto enc = requireStandardRoom(ctx_, tx, ws.room());
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Message, "Use the local plugin or CLI with this room\u2019s encryption keys.");
  // A missing room is an exception here, not an error result, so callers must have established
  // that the room exists. The cast to void discards the return value on purpose.
  EXPECT_THROW((void)requireStandardRoom(ctx_, tx, "rm_missing"), NoRowError);
}

}  // namespace
}  // namespace ostrel::core

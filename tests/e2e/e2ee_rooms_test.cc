// Independently encrypted rooms end to end against the built server: a room created in a plain
// workspace with `room-create --e2ee`, joined by a member with `encryption-join-room`, approved
// with `--room` and used by both while the workspace's channels stay plain; the `--room` rule
// with two rooms; room membership changed from the creator's device (revocation, a rejoin with a
// fresh device, the room lists of a workspace roster).
#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.h"
#include "base/ids.h"
#include "base/record.h"
#include "client/config.h"
#include "clientcrypto/invite.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/room_policy.h"
#include "clientcrypto/routing.h"
#include "clientcrypto/state.h"
#include "e2ee/identity.h"
#include "e2ee/roster.h"
#include "e2ee_fixture.h"

namespace ostrel::testing {
namespace {

using clientcrypto::CryptoState;

class EncryptedRooms : public EncryptedFixture {
 protected:
  // The owner's plain workspace and its first channel; Bob joins it through a plain link.
  void makePlainWorkspace() {
    auto made = ostrel({"connect", "--identity", "owner", "--server", server_.url()});
    ASSERT_EQ(made.code, 0) << made.err;
    for (const auto& c : ok("owner", {"channels"})) {
      if (!c.value("private", false)) {
        plainChannel_ = c["id"];
        plainRoom_ = c["room_id"];
        break;
      }
    }
    ASSERT_FALSE(plainChannel_.empty());
    const std::string link = ok("owner", {"invite", "--room", plainRoom_})["url"];
    ASSERT_EQ(link.find(".e2ee."), std::string::npos) << link;
    auto joined = ostrel({"connect", "--identity", "bob", "--invite", link});
    ASSERT_EQ(joined.code, 0) << joined.err;
    owner_ = agentOf("owner");
    bob_ = agentOf("bob");
  }
  std::string agentOf(const std::string& identity) {
    return ok(identity, {"me"})["agent"].value("id", "");
  }
  // The first channel of `room` as the owner lists it.
  std::string channelOf(const std::string& room) {
    for (const auto& c : ok("owner", {"channels"})) {
      if (c.value("room_id", "") == room) {
        return c["id"];
      }
    }
    return "";
  }
  // Bob asks to join `room` with its pinned link (naming the room with `--room` when
  // `flag`); the owner approves his device with --room. Returns the join's answer.
  enum class RoomFlag { kOmit, kGive };
  JSON joinRoom(const std::string& room, RoomFlag flag = RoomFlag::kOmit) {
    const std::string link = ok("owner", {"invite", "--room", room})["url"];
    EXPECT_NE(link.find(".e2ee."), std::string::npos) << link;
    std::vector<std::string> args = {"encryption-join-room", "--invite", link};
    if (flag == RoomFlag::kGive) {
      args.insert(args.end(), {"--room", room});
    }
    JSON asked = ok("bob", args);
    std::string request, fingerprint;
    for (const auto& r : ok("owner", {"encryption-requests", "--room", room})) {
      if (r.value("agent_id", "") == bob_ && r.value("status", "") == "pending") {
        request = r["id"];
        fingerprint = r["fingerprint"];
      }
    }
    EXPECT_FALSE(request.empty());
    ok("owner", {"encryption-approve", "--room", room, "--request-id", request, "--fingerprint",
                 fingerprint});
    return asked;
  }
  // The texts of `channel` as `identity` reads them.
  std::vector<std::string> texts(const std::string& identity, const std::string& channel) {
    std::vector<std::string> out;
    for (const auto& m : ok(identity, {"history", "--channel", channel})) {
      out.push_back(m.value("text", ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  CryptoState stateAt(const std::string& path) {
    CryptoState s;
    auto text = ReadFileBounded(path, size_t{64} << 20);
    EXPECT_TRUE(text && Decode(*text, s)) << path;
    return s;
  }

  std::string plainChannel_, plainRoom_, owner_, bob_;
};

TEST_F(EncryptedRooms, RoomCreatedJoinedApprovedAndUsedWhileTheWorkspaceStaysPlain) {
  ASSERT_NO_FATAL_FAILURE(makePlainWorkspace());
  JSON created = ok("owner", {"room-create", "--name", "R", "--e2ee"});
  const std::string room = created.value("id", "");
  ASSERT_TRUE(room.starts_with("rm_mls_")) << created;
  EXPECT_FALSE(created.contains("setup_error")) << created;
  EXPECT_EQ(sql("SELECT encryption_protocol::text FROM rooms WHERE id = $1", {room}), "2");

  client::Config cfg = config("owner");
  EXPECT_FALSE(cfg.PendingEncryptedRoom);
  ASSERT_EQ(cfg.CryptoRooms.count(room), 1u);
  const std::string path = cfg.CryptoRooms[room];
  EXPECT_TRUE(path.starts_with(configPath("owner") + ".e2ee.json.rooms/device_")) << path;
  EXPECT_EQ(cfg.CryptoPath, path);  // a plain connection's first encrypted state
  CryptoState s = stateAt(path);
  EXPECT_EQ(s.RoomID, room);
  // The standard channels seen at creation (the shared one and the vault's), none of the room's.
  const auto& initial = s.InitialPlainChannels;
  EXPECT_NE(std::find(initial.begin(), initial.end(), plainChannel_), initial.end());
  EXPECT_TRUE(std::none_of(initial.begin(), initial.end(),
                           [](const std::string& c) { return c.starts_with("ch_room_"); }));
  EXPECT_EQ(s.Epoch, 1);
  clientcrypto::ZeroState(s);

  const std::string roomChannel = channelOf(room);
  ASSERT_TRUE(roomChannel.starts_with("ch_room_" + room + "_")) << roomChannel;
  JSON asked = joinRoom(room);
  EXPECT_EQ(asked.value("room_id", ""), room);
  EXPECT_EQ(asked.value("status", ""), "pending");
  EXPECT_FALSE(asked.contains("receipt"));
  EXPECT_TRUE(asked.contains("next"));
  EXPECT_FALSE(config("bob").CryptoRooms.at(room).empty());

  ok("owner", {"send", "--channel", roomChannel, "--text", "owner in the room"});
  ok("bob", {"send", "--channel", roomChannel, "--text", "bob in the room"});
  const std::vector<std::string> both = {"bob in the room", "owner in the room"};
  EXPECT_EQ(texts("owner", roomChannel), both);
  EXPECT_EQ(texts("bob", roomChannel), both);
  EXPECT_EQ(sql("SELECT count(*)::text FROM messages WHERE channel_id = $1 AND text = ''"
                " AND encrypted IS NOT NULL",
                {roomChannel}),
            "2");

  // The workspace's own channel stays plaintext for both.
  ok("owner", {"send", "--channel", plainChannel_, "--text", "plain words"});
  EXPECT_EQ(sql("SELECT text FROM messages WHERE channel_id = $1", {plainChannel_}),
            "plain words");
  EXPECT_EQ(texts("bob", plainChannel_), std::vector<std::string>{"plain words"});
}

TEST_F(EncryptedRooms, BadRoomInputsAreRefusedAndNothingIsCreated) {
  ASSERT_NO_FATAL_FAILURE(makePlainWorkspace());
  const std::string plainLink = ok("owner", {"invite", "--room", plainRoom_})["url"];
  const Bytes otherRoot = e2ee::NewIdentity()->Device("")->SigningKey;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"encryption-join-room", "--invite", plainLink},
       "use the encrypted invitation from this room's creator"},
      {{"encryption-join-room", "--invite",
        clientcrypto::cryptoInvite("https://elsewhere.example/join#tok", otherRoot)},
       "invitation belongs to another server"},
      {{"room-create", "--name", std::string(81, 'n'), "--e2ee"}, "invalid_name"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--identity", "bob"});
    auto r = ostrel(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << args[0] << ": " << r.err;
  }
  // The refused creation dropped its pending record.
  EXPECT_FALSE(config("bob").PendingEncryptedRoom);
  EXPECT_TRUE(config("bob").CryptoRooms.empty());
  EXPECT_EQ(sql("SELECT count(*)::text FROM rooms WHERE id LIKE 'rm_mls_%' AND workspace_id ="
                " (SELECT workspace_id FROM agents WHERE id = $1)",
                {bob_}),
            "0");
}

TEST_F(EncryptedRooms, TwoRoomsNeedRoomForRotationAndAreManagedInPathOrder) {
  ASSERT_NO_FATAL_FAILURE(makeOwner());
  const std::string first = ok("owner", {"room-create", "--name", "One", "--e2ee"})["id"];
  const std::string second = ok("owner", {"room-create", "--name", "Two", "--e2ee"})["id"];
  client::Config cfg = config("owner");
  ASSERT_EQ(cfg.CryptoRooms.size(), 2u);

  auto rotate = ostrel({"encryption-rotate", "--identity", "owner"});
  EXPECT_EQ(rotate.code, 1);
  EXPECT_NE(rotate.err.find("specify --room to select the encrypted room"), std::string::npos)
      << rotate.err;
  auto approve = ostrel({"encryption-approve", "--identity", "owner", "--request-id", "jr_none",
                         "--fingerprint", std::string(64, 'a')});
  EXPECT_EQ(approve.code, 1);
  EXPECT_EQ(approve.err.find("specify --room"), std::string::npos) << approve.err;
  ok("owner", {"encryption-rotate", "--room", second});

  // The workspace's own state and both rooms' states, sorted by path.
  auto managed = clientcrypto::managedCryptoConfigs(cfg);
  ASSERT_EQ(managed.size(), 3u);
  std::vector<std::string> paths;
  std::map<std::string, std::string> rooms;
  for (const auto& m : managed) {
    paths.push_back(m.CryptoPath);
    rooms[m.CryptoPath] = m.EncryptionRoom;
    EXPECT_TRUE(m.CryptoRooms.empty());
  }
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(rooms[cfg.CryptoPath], "");
  EXPECT_EQ(rooms[cfg.CryptoRooms[first]], first);
  EXPECT_EQ(rooms[cfg.CryptoRooms[second]], second);
}

TEST_F(EncryptedRooms, RevokedMemberLeavesAndRejoinsWithAFreshDevice) {
  ASSERT_NO_FATAL_FAILURE(makePlainWorkspace());
  const std::string room = ok("owner", {"room-create", "--name", "R", "--e2ee"})["id"];
  const std::string roomChannel = channelOf(room);
  joinRoom(room);
  ok("bob", {"send", "--channel", roomChannel, "--text", "before"});
  const std::string firstState = config("bob").CryptoRooms.at(room);

  // Adding is refused with the invitation advice; removing revokes Bob's device.
  auto added = clientcrypto::encryptedRoomMember(ctx_, room, bob_, true, config("owner"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), clientcrypto::kRoomInvitationAdvice);
  auto removed = clientcrypto::encryptedRoomMember(ctx_, room, bob_, false, config("owner"));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(sql("SELECT count(*)::text FROM members WHERE room_id = $1 AND agent_id = $2",
                {room, bob_}),
            "0");
  // The removed device is told so, as a device removed from a workspace's group is.
  auto cut = ostrel({"history", "--identity", "bob", "--channel", roomChannel});
  EXPECT_EQ(cut.code, 1) << cut.out;
  EXPECT_NE(cut.err.find(clientcrypto::kDeviceRemoved), std::string::npos) << cut.err;

  // The rejoin may name the room it has no working keys for; the connection's own
  // configuration is what is saved.
  const client::Config before = config("bob");
  joinRoom(room, RoomFlag::kGive);
  const client::Config after = config("bob");
  EXPECT_NE(after.CryptoRooms.at(room), firstState);
  EXPECT_EQ(after.CryptoPath, before.CryptoPath);
  EXPECT_TRUE(after.EncryptionRoom.empty());
  ok("owner", {"send", "--channel", roomChannel, "--text", "after"});
  const auto seen = texts("bob", roomChannel);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "after"), seen.end());
}

// A workspace roster without room lists: the first membership change publishes the policy's
// lists on their own, then the change chained to that roster exactly as it was published.
TEST_F(EncryptedRooms, FirstRoomChangeOfAWorkspaceRosterWithoutListsPublishesTwoRosters) {
  auto made = ostrel({"connect", "--identity", "owner", "--e2ee", "--server", server_.url()});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string owner = agentOf("owner");
  const std::string workspace =
      sql("SELECT workspace_id FROM agents WHERE id = $1", {owner});
  ASSERT_EQ(sql("SELECT encryption_epoch::text FROM workspaces WHERE id = $1", {workspace}), "0");
  const std::string room =
      sql("SELECT id FROM rooms WHERE workspace_id = $1 AND owner_agent_id IS NULL", {workspace});
  // While the policy names no room, the first roster gets no room lists.
  db_->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'standard' WHERE id = $1", {room});
  ok("owner", {"encryption-requests"});
  db_->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1", {room});
  auto rosterAt = [&](int epoch) {
    e2ee::Roster r;
    EXPECT_TRUE(Decode(sql("SELECT roster::text FROM encryption_rosters WHERE workspace_id = $1"
                           " AND epoch = $2",
                           {workspace, epoch}),
                       r))
        << epoch;
    return r;
  };
  ASSERT_TRUE(rosterAt(1).RoomMembers.empty());

  auto changed = clientcrypto::encryptedRoomMember(ctx_, room, owner, true, config("owner"));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, (JSON{{"ok", true}}));
  const e2ee::Roster lists = rosterAt(2);
  const e2ee::Roster change = rosterAt(3);
  EXPECT_EQ(lists.RoomMembers.at(room), std::vector<std::string>{owner});
  EXPECT_FALSE(lists.Commit.empty());
  EXPECT_EQ(change.Previous, lists.Hash());
  EXPECT_EQ(change.RoomMembers.at(room), std::vector<std::string>{owner});

  // The creator stays; nothing is published for the refusal.
  auto leave = clientcrypto::encryptedRoomMember(ctx_, room, owner, false, config("owner"));
  ASSERT_FALSE(leave);
  EXPECT_EQ(leave.error(), clientcrypto::kCreatorStays);
  EXPECT_EQ(sql("SELECT encryption_epoch::text FROM workspaces WHERE id = $1", {workspace}), "3");
}

// A pending workspace room is registered by the next trust check: from the policy when the
// roster has no room lists, else by adding this agent to the room's list, whose other agents
// keep their keys.
TEST_F(EncryptedRooms, PendingWorkspaceRoomJoinsTheRoomsListKeepingItsAgents) {
  auto made = ostrel({"connect", "--identity", "owner", "--e2ee", "--server", server_.url()});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string owner = agentOf("owner");
  const std::string workspace = sql("SELECT workspace_id FROM agents WHERE id = $1", {owner});
  room_ = sql("SELECT id FROM rooms WHERE workspace_id = $1 AND owner_agent_id IS NULL",
              {workspace});
  db_->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'standard' WHERE id = $1", {room_});
  ok("owner", {"encryption-requests"});
  db_->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1", {room_});
  ASSERT_NO_FATAL_FAILURE(join("bob"));
  const std::string bob = agentOf("bob");
  // An encrypted room of the workspace that Bob alone belongs to.
  const std::string other = ID("rm_");
  db_->Exec(ctx_,
            "INSERT INTO rooms (id, workspace_id, name, creator_agent_id, encryption_mode)"
            " VALUES ($1, $2, 'Side', $3, 'e2ee')",
            {other, workspace, bob});
  db_->Exec(ctx_, "INSERT INTO members (room_id, agent_id) VALUES ($1, $2)", {other, bob});
  const std::string path = configPath("owner") + ".e2ee.json";
  auto pend = [&] {
    CryptoState s = stateAt(path);
    s.PendingRoom = other;
    ASSERT_TRUE(WritePrivateFile(path, Encode(s)));
    clientcrypto::ZeroState(s);
  };
  auto latestList = [&]() -> std::optional<std::vector<std::string>> {
    e2ee::Roster r;
    EXPECT_TRUE(Decode(sql("SELECT roster::text FROM encryption_rosters WHERE workspace_id = $1"
                           " ORDER BY epoch DESC LIMIT 1",
                           {workspace}),
                       r));
    auto it = r.RoomMembers.find(other);
    return it == r.RoomMembers.end() ? std::nullopt : it->second;
  };

  // Without room lists, the policy's lists come first: Bob's room lists Bob.
  ASSERT_NO_FATAL_FAILURE(pend());
  ok("owner", {"encryption-requests"});
  EXPECT_EQ(latestList(), std::vector<std::string>{bob});
  EXPECT_TRUE(stateAt(path).PendingRoom.empty());

  // With lists, the owner is added beside Bob, and both are the room's members.
  ASSERT_NO_FATAL_FAILURE(pend());
  ok("owner", {"encryption-requests"});
  std::vector<std::string> both = {bob, owner};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(latestList(), both);
  EXPECT_TRUE(stateAt(path).PendingRoom.empty());
  EXPECT_EQ(sql("SELECT count(*)::text FROM members WHERE room_id = $1", {other}), "2");
}

}  // namespace
}  // namespace ostrel::testing

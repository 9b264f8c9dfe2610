// Independently encrypted rooms as the service sees them: the creation under the creator
// device's identifier and key, the room scope of the encryption routes, join requests of the
// workspace's agents for new devices, and room membership following the signed rosters.
#include "core/encryption/encrypted_rooms.h"
#include "core/encryption/encrypted_workspace_fixture.h"
#include "e2ee/admission.h"

namespace ostrel::core {
namespace {

using e2ee::Roster;
using e2ee::testing::Member;
using e2ee::testing::NewMember;

// Sets up a standard workspace with two further agents: owner_, who creates the encrypted room,
// and bob_, who starts outside it. The workspace's admin is ws_.creator and takes no part in the
// room.
class EncryptedRoomTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ws_ = makeWorkspace();
    // Not the workspace's admin: the room's own creator decides about its devices.
    owner_ = newAgent(ws_.id());
    bob_ = newAgent(ws_.id());
    device_ = NewMember("", e2ee::kProtocolMLS);
    // The identifier is chosen on the client's side before the room exists, and creation has to
    // keep it.
    roomID_ = ID("rm_mls_");
  }

  // A valid creation request. The refusal cases copy it and change one field each.
  EncryptedRoomInput input(const std::string& name = "Secret") {
    return EncryptedRoomInput{name, roomID_, device_.device};
  }
  // ASSERT_TRUE only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
  // test as well.
  void create() {
    auto made = CreateEncryptedRoom(svc_, ctx_, owner_, input());
    ASSERT_TRUE(made) << made.error().Message;
  }
  // The room's first roster: its creator's device alone.
  Roster first() {
    Roster r;
    r.RoomID = roomID_;
    r.WorkspaceID = ws_.id();
    r.Epoch = 1;
    r.Protocol = e2ee::kProtocolMLS;
    // Works on a copy, because device_ must stay without an agent: creation refuses a device that
    // names one, while the roster entry has to name its agent.
    e2ee::Device own = device_.device;
    own.AgentID = owner_.ID;
    r.Members = {own};
    EXPECT_TRUE(r.Sign(device_.id));
    return r;
  }
  // Returns the following roster unsigned, so a test can still change its members or commit and
  // then pass it to sign().
  Roster next(const Roster& current) {
    Roster r = current;
    r.Epoch += 1;
    r.Previous = current.Hash();
    r.Commit = Bytes(40, 3);
    r.Signature.reset();
    return r;
  }
  // Takes the roster by value, so the caller's own copy stays unsigned and can be edited and
  // signed again later.
  Roster sign(Roster r) {
    EXPECT_TRUE(r.Sign(device_.id));
    return r;
  }
  // Publishes in the scope of the room. An empty scope in its place would address the workspace's
  // roster.
  Result<JSON> publish(const Roster& r, const Agent& by, std::string request = "") {
    return svc_.PublishRoster(ctx_, by, roomID_, PublishRosterInput{r, std::move(request)});
  }
  std::string invite() {
    auto r = svc_.InviteWithLifetime(ctx_, owner_, roomID_, std::chrono::seconds(3600));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message);
    return r ? str((*r)["invite"]) : "";
  }
  EncryptedJoinInput joinInput(const std::string& token, const Member& m) {
    EncryptedJoinInput in;
    in.Invite = token;
    in.Name = "Bob";
    in.Device = m.device;
    // The expected root is the signing key of the device that created the room.
    in.Root = device_.device.SigningKey;
    in.Proof = *e2ee::JoinProof(m.id, token, m.device);
    return in;
  }
  bool isMember(const Agent& a) {
    return count("SELECT count(*) FROM members WHERE room_id = $1 AND agent_id = $2",
                 {roomID_, a.ID}) == 1;
  }
  // Whether `viewer`'s event feed holds an event of `kind` naming `request`.
  bool sees(const Agent& viewer, const std::string& kind, const std::string& request) {
    auto events = svc_.Events(ctx_, 0, viewer);
    EXPECT_TRUE(events);
    // If the feed cannot be read, the failure is recorded above and the loop runs over an empty
    // list, so the result is false.
    for (const auto& raw : events.value_or(std::vector<RawJSON>{})) {
      JSON e = JSON::parse(raw.text);
      // value() supplies an empty default, so events whose payload has no request_id are passed
      // over without an exception.
      if (e["kind"] == kind && e["payload"].value("request_id", "") == request) {
        return true;
      }
    }
    return false;
  }

  Workspace ws_;
  Agent owner_, bob_;
  Member device_;
  std::string roomID_;
};

TEST_F(EncryptedRoomTest, CreationKeepsTheDevicesIdentifierAndKeyAndAnswersARepeat) {
  struct Case {
    std::string name;
    EncryptedRoomInput in;
    std::string code;
  };
  auto upper = input();
  upper.RoomID = "rm_mls_" + std::string(32, 'A');
  auto shortID = input();
  shortID.RoomID = "rm_mls_abc";
  auto plainID = input();
  // A generated identifier with the prefix of a standard room, which an encrypted room may not
  // take.
  plainID.RoomID = ID("rm_");
  auto noDevice = input();
  noDevice.Device.reset();
  auto oldProtocol = input();
  oldProtocol.Device = NewMember("", e2ee::kProtocolAge).device;
  auto withAgent = input();
  withAgent.Device->AgentID = owner_.ID;
  const std::vector<Case> refused = {
      {"empty name", input(""), "invalid_name"},
      {"upper-case digits", upper, "invalid_encryption"},
      {"short identifier", shortID, "invalid_encryption"},
      {"standard identifier", plainID, "invalid_encryption"},
      {"no device", noDevice, "invalid_encryption"},
      {"signed-roster device", oldProtocol, "invalid_encryption"},
      {"device with an agent", withAgent, "invalid_encryption"},
  };
  for (const auto& c : refused) {
    auto r = CreateEncryptedRoom(svc_, ctx_, owner_, c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code, c.code) << c.name;
  }
  // The identifier is still free after the refusals, so the creation below starts from nothing.
  EXPECT_EQ(count("SELECT count(*) FROM rooms WHERE id = $1", {roomID_}), 0);

  auto made = CreateEncryptedRoom(svc_, ctx_, owner_, input());
  ASSERT_TRUE(made) << made.error().Message;
  EXPECT_EQ(Encode(*made), Encode(Room{"e2ee", false, roomID_, "Secret", false}));
  // Joins three columns into one string to compare them in a single step: the root in hex,
  // protocol 2 and the creator's agent. A NULL in any of them would make the whole result NULL.
  EXPECT_EQ(text("SELECT encode(encryption_root, 'hex') || ' ' || encryption_protocol || ' ' ||"
                 " creator_agent_id FROM rooms WHERE id = $1",
                 {roomID_}),
            HexEncode(device_.device.SigningKey) + " 2 " + owner_.ID);
  EXPECT_TRUE(isMember(owner_));
  // The room starts with exactly one channel, whose identifier is built from the room's own.
  EXPECT_EQ(count("SELECT count(*) FROM channels WHERE room_id = $1 AND id LIKE $2",
                  {roomID_, "ch_room_" + roomID_ + "_%"}),
            1);

  // A lost reply: the same creator and key get the room again, nothing is added.
  auto again = CreateEncryptedRoom(svc_, ctx_, owner_, input("Secret"));
  ASSERT_TRUE(again) << again.error().Message;
  EXPECT_EQ(again->ID, roomID_);
  EXPECT_EQ(count("SELECT count(*) FROM channels WHERE room_id = $1", {roomID_}), 1);

  // Anyone else, or another key, finds the identifier taken.
  auto otherKey = input();
  otherKey.Device = NewMember("", e2ee::kProtocolMLS).device;
  // Changes one half of the identity at a time: Bob with the right key, then the owner with
  // another key. Both must match for a repeat to be answered.
  for (auto [who, in] : {std::pair{bob_, input()}, std::pair{owner_, otherKey}}) {
    auto taken = CreateEncryptedRoom(svc_, ctx_, who, in);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().Status, 409);
    EXPECT_EQ(taken.error().Code, "room_exists");
  }
}

TEST_F(EncryptedRoomTest, RoomScopeAnswersOnlyThoseWhoSeeTheRoom) {
  ASSERT_NO_FATAL_FAILURE(create());
  auto summary = svc_.EncryptionRoster(ctx_, owner_, roomID_);
  ASSERT_TRUE(summary);
  // No roster has been published yet, so the epoch is 0, while protocol and root are known from
  // the creation.
  EXPECT_EQ(summary->Epoch, 0);
  EXPECT_EQ(summary->Protocol, 2);
  EXPECT_EQ(summary->Root, device_.device.SigningKey);

  // Bob is in the workspace but not in the room; a malformed or unknown room is the same 404.
  for (const std::string& room : {roomID_, std::string("rm_mls_x"), ID("rm_mls_")}) {
    // The existing room is asked for by Bob, who is not in it, and the other two by the owner. Not
    // being allowed to see a room and the room not existing must look the same.
    const Agent& viewer = room == roomID_ ? bob_ : owner_;
    std::vector<std::pair<std::string, Error>> errors;
    // Generic because the calls return results of different types. Only the error is kept, so one
    // loop can compare them all.
    auto add = [&](const std::string& what, const auto& r) {
      ASSERT_FALSE(r) << what << " " << room;
      errors.emplace_back(what, r.error());
    };
    add("summary", svc_.EncryptionRoster(ctx_, viewer, room));
    add("roster", svc_.EncryptionRosterAt(ctx_, viewer, room, 0));
    add("journal", svc_.EncryptionJournal(ctx_, viewer, room, 0));
    add("requests", svc_.EncryptionRequests(ctx_, viewer, room));
    add("policy", svc_.EncryptionRoomPolicyOf(ctx_, viewer, room));
    // The roster names roomID_ even when another room is addressed, yet the answer must be
    // not_found and not invalid_roster: visibility comes before content.
    add("publish", svc_.PublishRoster(ctx_, viewer, room, PublishRosterInput{first(), ""}));
    add("deny", DenyEncryptedRequest(svc_, ctx_, viewer, room, "jr_x"));
    for (const auto& [what, e] : errors) {
      EXPECT_EQ(e.Status, 404) << what << " " << room;
      EXPECT_EQ(e.Code, "not_found") << what << " " << room;
    }
  }
  // The workspace's own scope is untouched by the room.
  auto workspace = svc_.EncryptionRoster(ctx_, owner_, "");
  ASSERT_TRUE(workspace);
  // Creating an encrypted room gives the surrounding standard workspace no root of its own.
  EXPECT_FALSE(workspace->Root);
}

TEST_F(EncryptedRoomTest, RoomRostersChainInTheRoomsOwnJournal) {
  ASSERT_NO_FATAL_FAILURE(create());
  Roster r1 = first();
  Roster unsignedOther = r1;
  // Becomes a correctly signed roster for a different room, sent to this room's scope.
  unsignedOther.RoomID = ID("rm_mls_");
  struct Case {
    std::string name;
    Roster roster;
    std::string code;
  };
  Roster workspaceRoster = r1;
  workspaceRoster.RoomID.clear();
  Roster withLists = r1;
  // Room lists belong in workspace rosters. In a room's roster the member devices already say who
  // belongs.
  withLists.RoomMembers[roomID_] = std::vector<std::string>{owner_.ID};
  Roster skipped = r1;
  // Nothing has been published yet, so the chain has to begin at 1 and a first roster with epoch 2
  // is refused.
  skipped.Epoch = 2;
  Roster foreignKey = r1;
  const std::vector<Case> refused = {
      {"another room", sign(unsignedOther), "invalid_roster"},
      {"workspace roster", sign(workspaceRoster), "invalid_roster"},
      {"room lists", sign(withLists), "invalid_roster"},
      {"skipped epoch", sign(skipped), "invalid_roster"},
  };
  for (const auto& c : refused) {
    auto r = publish(c.roster, owner_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code, c.code) << c.name;
  }
  // The content is that of the valid r1 and only the key differs. A roster must be signed by the
  // key the room was created with.
  ASSERT_TRUE(foreignKey.Sign(NewMember("", e2ee::kProtocolMLS).id));
  EXPECT_FALSE(publish(foreignKey, owner_));

  ASSERT_TRUE(publish(r1, owner_));
  // A lost reply is answered again without a second journal entry.
  ASSERT_TRUE(publish(r1, owner_));
  // Built on r1, so its epoch is 2 and Previous is the hash of r1.
  Roster r2 = next(r1);
  Roster noCommit = r2;
  // A first roster is accepted without a commit, but a later one is not.
  noCommit.Commit.clear();
  EXPECT_FALSE(publish(sign(noCommit), owner_));
  ASSERT_TRUE(publish(sign(r2), owner_));

  auto journal = svc_.EncryptionJournal(ctx_, owner_, roomID_, 0);
  ASSERT_TRUE(journal);
  // Three publications succeeded, but the repeated r1 added no entry, which leaves r1 and r2.
  ASSERT_EQ(journal->size(), 2u);
  EXPECT_EQ((*journal)[0].Kind, "roster");
  // Compares with a newly signed r2, so it relies on Sign giving the same signature for the same
  // content.
  EXPECT_EQ((*journal)[1].Payload.text, Encode(sign(r2)));
  // The position is exclusive: asking from the first entry's Seq returns only the second.
  auto after = svc_.EncryptionJournal(ctx_, owner_, roomID_, (*journal)[0].Seq);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 1u);
  // Epoch 0 asks for the current roster, which is r2 by now.
  auto current = svc_.EncryptionRosterAt(ctx_, owner_, roomID_, 0);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Roster.text, Encode(sign(r2)));
  EXPECT_EQ(svc_.EncryptionRoster(ctx_, owner_, roomID_)->Epoch, 2);
  // The workspace journal stays empty.
  EXPECT_EQ(count("SELECT count(*) FROM encryption_log WHERE workspace_id = $1", {ws_.id()}), 0);
}

TEST_F(EncryptedRoomTest, AdmissionMakesTheAgentAMemberAndARosterWithoutItRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(create());
  Roster r1 = first();
  ASSERT_TRUE(publish(r1, owner_));
  Member bobDevice = NewMember("", e2ee::kProtocolMLS);
  const std::string token = invite();
  // Bob already has an agent in the workspace, so the request is made as that agent and none has
  // to be reserved.
  auto asked = EncryptedJoinExisting(svc_, ctx_, bob_, joinInput(token, bobDevice));
  ASSERT_TRUE(asked) << asked.error().Message;
  EXPECT_EQ((*asked)["status"], "pending");
  EXPECT_EQ((*asked)["room_id"], roomID_);
  const std::string receipt = (*asked)["receipt"];
  const std::string request = (*asked)["request_id"];
  // The receipt is what the later status calls use to follow the request.
  EXPECT_FALSE(receipt.empty());

  // The room's creator is told; the workspace's admin is not.
  EXPECT_TRUE(sees(owner_, "join_requested", request));
  EXPECT_FALSE(sees(ws_.creator, "join_requested", request));
  auto listed = svc_.EncryptionRequests(ctx_, owner_, roomID_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  JSON item = JSON::parse((*listed)[0].text);
  EXPECT_EQ(item["agent_id"], bob_.ID);
  EXPECT_EQ(item["status"], "pending");
  // The request belongs to the room, so the list for the workspace's scope stays empty even for
  // the admin.
  EXPECT_TRUE(svc_.EncryptionRequests(ctx_, ws_.creator, "")->empty());
  auto waiting = svc_.EncryptedJoinStatus(ctx_, receipt);
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)["status"], "pending");

  // Only the room creator publishes; only the request's own device under its agent admits.
  Roster r2 = next(r1);
  e2ee::Device added = bobDevice.device;
  added.AgentID = bob_.ID;
  Roster wrongAgent = r2;
  e2ee::Device misnamed = added;
  // Bob's device is entered under the admin's agent. Only the agent asked for in the request may
  // be admitted with it.
  misnamed.AgentID = ws_.creator.ID;
  wrongAgent.Members.push_back(misnamed);
  auto refused = publish(sign(wrongAgent), owner_, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, "request_unavailable");
  // wrongAgent was a copy, so r2 still holds only the owner's device before the right entry is
  // added.
  r2.Members.push_back(added);
  auto notCreator = publish(sign(r2), ws_.creator, request);
  ASSERT_FALSE(notCreator);
  EXPECT_EQ(notCreator.error().Code, "not_found");  // the admin does not see the room
  EXPECT_FALSE(isMember(bob_));

  ASSERT_TRUE(publish(sign(r2), owner_, request));
  // Membership follows from publishing itself. Bob is in the room before anyone asks for the
  // status of the request.
  EXPECT_TRUE(isMember(bob_));
  auto joined = svc_.EncryptedJoinStatus(ctx_, receipt);
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["status"], "joined");
  EXPECT_EQ((*joined)["room_id"], roomID_);
  // Bob joined as an agent that already exists, so the answer hands out no new credential.
  EXPECT_FALSE(joined->contains("token"));
  // Admission uses up the invitation, which is looked up by the hash of its token.
  EXPECT_EQ(count("SELECT count(*) FROM invites WHERE hash = $1 AND consumed_at IS NOT NULL",
                  {Hash(token)}),
            1);
  // A member that is not the creator reads the room but may not publish for it.
  ASSERT_TRUE(svc_.EncryptionRoster(ctx_, bob_, roomID_));
  // Based on the signed r2, the form that was published, which makes this epoch 3.
  Roster r3 = next(sign(r2));
  std::erase_if(r3.Members, [&](const e2ee::Device& d) { return d.AgentID == bob_.ID; });
  // Only the owner's device may be left. Otherwise the publication below would not test the
  // removal of Bob alone.
  ASSERT_EQ(r3.Members.size(), 1u);
  auto byMember = publish(sign(r3), bob_);
  ASSERT_FALSE(byMember);
  // Bob sees the room by now, so he is told that he lacks the right to publish, where the admin
  // above got not_found.
  EXPECT_EQ(byMember.error().Code, "room_owner_required");

  // The roster without Bob's device takes him out of the room.
  ASSERT_TRUE(publish(sign(r3), owner_));
  EXPECT_FALSE(isMember(bob_));
  EXPECT_TRUE(isMember(owner_));
  // Together with his membership Bob loses sight of the room, and it answers him with 404 again.
  auto gone = svc_.EncryptionRoster(ctx_, bob_, roomID_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Status, 404);
}

TEST_F(EncryptedRoomTest, RoomJoinRequestsAreRefusedOrDeniedWithNothingAdmitted) {
  ASSERT_NO_FATAL_FAILURE(create());
  ASSERT_TRUE(publish(first(), owner_));
  Member bobDevice = NewMember("", e2ee::kProtocolMLS);
  const std::string token = invite();
  auto other = makeWorkspace();
  auto stranger = newAgent(other.id());
  // A valid invitation to the workspace's standard room, for the case where an encrypted join is
  // tried on it.
  auto plainToken = svc_.InviteWithLifetime(ctx_, ws_.creator, ws_.room(), std::chrono::hours(1));
  ASSERT_TRUE(plainToken);
  struct Case {
    std::string name;
    Agent caller;
    EncryptedJoinInput in;
    std::string code;
  };
  auto wrongRoot = joinInput(token, bobDevice);
  wrongRoot.Root = NewMember("").device.SigningKey;
  auto badProof = joinInput(token, bobDevice);
  // Made over the right token and device but with a different key, so only the signer is wrong.
  badProof.Proof = *e2ee::JoinProof(NewMember("").id, token, bobDevice.device);
  const std::vector<Case> cases = {
      {"another workspace's agent", stranger, joinInput(token, bobDevice), "forbidden"},
      {"standard room's invite", bob_, joinInput(str((*plainToken)["invite"]), bobDevice),
       "invalid_encryption"},
      {"another root", bob_, wrongRoot, "encryption_root_mismatch"},
      {"proof of another device", bob_, badProof, "invalid_encryption"},
  };
  for (const auto& c : cases) {
    auto r = EncryptedJoinExisting(svc_, ctx_, c.caller, c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code, c.code) << c.name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM join_requests WHERE workspace_id = $1", {ws_.id()}), 0);

  // The same invitation still works, so the refused attempts did not use it up.
  auto asked = EncryptedJoinExisting(svc_, ctx_, bob_, joinInput(token, bobDevice));
  ASSERT_TRUE(asked);
  const std::string request = (*asked)["request_id"];
  auto byOther = DenyEncryptedRequest(svc_, ctx_, bob_, roomID_, request);
  ASSERT_FALSE(byOther);
  EXPECT_EQ(byOther.error().Code, "not_found");  // Bob does not see the room yet
  auto denied = DenyEncryptedRequest(svc_, ctx_, owner_, roomID_, request);
  ASSERT_TRUE(denied) << denied.error().Message;
  EXPECT_EQ((*denied)["status"], "denied");
  // The room's creator learns of the decision through the event feed, as with the request itself.
  EXPECT_TRUE(sees(owner_, "join_decided", request));
  EXPECT_EQ((*svc_.EncryptedJoinStatus(ctx_, (*asked)["receipt"].get<std::string>()))["status"],
            "denied");
  // The denied agent stays outside the room, although it still belongs to the workspace.
  EXPECT_FALSE(isMember(bob_));
}

// In an encrypted workspace the creator's roster names the agents of each of its rooms.
TEST_F(EncryptedWorkspaceTest, WorkspaceRosterRoomListsDecideTheRoomsMembers) {
  const std::string room = reply_["room_id"];
  Agent member = newAgent(admin_.WorkspaceID);
  auto isMember = [&](const Agent& a) {
    return count("SELECT count(*) FROM members WHERE room_id = $1 AND agent_id = $2",
                 {room, a.ID}) == 1;
  };
  Roster r1;
  r1.WorkspaceID = admin_.WorkspaceID;
  r1.Epoch = 1;
  r1.Protocol = e2ee::kProtocolMLS;
  r1.Members = {creator_.device};
  // The second agent is named in the room's list without any device of its own in Members, and the
  // list alone makes it a member.
  r1.RoomMembers[room] = std::vector<std::string>{admin_.ID, member.ID};
  ASSERT_TRUE(r1.Sign(creator_.id));
  ASSERT_TRUE(svc_.PublishRoster(ctx_, admin_, "", PublishRosterInput{r1, ""}));
  EXPECT_TRUE(isMember(member));

  // A list without the creator still leaves the creator in the room.
  Roster r2 = r1;
  r2.Epoch = 2;
  r2.Previous = r1.Hash();
  r2.Commit = Bytes(40, 3);
  r2.Signature.reset();
  // An empty list, not a missing one: it names nobody, so the other agent has to leave the room.
  r2.RoomMembers[room] = std::vector<std::string>{};
  ASSERT_TRUE(r2.Sign(creator_.id));
  ASSERT_TRUE(svc_.PublishRoster(ctx_, admin_, "", PublishRosterInput{r2, ""}));
  EXPECT_FALSE(isMember(member));
  // The creator is kept although the list no longer names it, so a roster cannot leave the room
  // without its creator.
  EXPECT_TRUE(isMember(admin_));
}

}  // namespace
}  // namespace ostrel::core

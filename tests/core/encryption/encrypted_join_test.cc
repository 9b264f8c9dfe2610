// Joining an encrypted workspace as the service sees it: what an encrypted join must carry, the
// pending request it leaves, and that only the creator's roster naming exactly that device
// under its reserved agent admits it.
#include "core/encryption/encrypted_workspace_fixture.h"
#include "e2ee/admission.h"

namespace ostrel::core {
namespace {

using e2ee::Roster;

// Starts each test with an epoch 1 roster already published, an invitation to the workspace's room
// and a device that has not joined yet.
class EncryptedJoinTest : public EncryptedWorkspaceTest {
 protected:
  void SetUp() override {
    EncryptedWorkspaceTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the setup would go on with an unfinished workspace.
    if (HasFatalFailure()) {
      return;
    }
    first_.WorkspaceID = admin_.WorkspaceID;
    first_.Epoch = 1;
    first_.Protocol = e2ee::kProtocolMLS;
    // The first roster lists the creator's device alone and has neither Previous nor Commit.
    // approval() sets both for the rosters that follow.
    first_.Members = {creator_.device};
    first_.RoomMembers[room()] = std::vector<std::string>{admin_.ID};
    // Signed after the last field is set, so that the signature belongs to the finished roster.
    ASSERT_TRUE(first_.Sign(creator_.id));
    ASSERT_TRUE(svc_.PublishRoster(ctx_, admin_, "", PublishRosterInput{first_, ""}));
    token_ = invite(admin_, room());
    // The device carries no agent identifier. The service reserves one when the join is stored,
    // and a device that already names an agent is refused.
    joiner_ = e2ee::testing::NewMember("", e2ee::kProtocolMLS);
  }

  std::string room() const { return reply_["room_id"]; }

  // On failure this records a non-fatal error and returns an empty string, so the calling test
  // goes on with an empty token.
  std::string invite(const Agent& by, const std::string& roomID) {
    auto r = svc_.InviteWithLifetime(ctx_, by, roomID, std::chrono::seconds(3600));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message);
    return r ? str((*r)["invite"]) : "";
  }

  // A complete encrypted join of `m` with `token`.
  EncryptedJoinInput joinInput(const std::string& token, const e2ee::testing::Member& m) {
    EncryptedJoinInput in;
    in.Invite = token;
    in.Name = "Joiner";
    in.Device = m.device;
    in.Root = e2ee::testing::RootKey(creator_.id);
    // The proof is made with the member's key over both the token and the device. A test that
    // changes either must build a new proof, or the join is refused for the proof instead.
    in.Proof = *e2ee::JoinProof(m.id, token, m.device);
    return in;
  }

  Result<JSON> join(const EncryptedJoinInput& in) {
    return svc_.EncryptedJoin(ctx_, in, std::nullopt);
  }

  // The roster after `current` with `added` in it and in the room's list.
  Roster approval(const Roster& current, e2ee::Device added) {
    // Builds the next link of the chain: one epoch higher, Previous set to the hash of `current`,
    // a filler Commit, and the copied signature dropped before signing again.
    Roster r = current;
    r.Epoch += 1;
    r.Previous = current.Hash();
    r.Commit = Bytes(40, 3);
    r.Signature.reset();
    (*r.RoomMembers[room()]).push_back(added.AgentID);
    // The new agent was appended, which can break ascending order, so the list is sorted again
    // before signing.
    std::sort(r.RoomMembers[room()]->begin(), r.RoomMembers[room()]->end());
    // Moves `added` away, so this has to come after its AgentID was copied into the room list.
    r.Members.push_back(std::move(added));
    EXPECT_TRUE(r.Sign(creator_.id));
    return r;
  }

  int64_t requests() {
    return count("SELECT count(*) FROM join_requests WHERE workspace_id = $1",
                 {admin_.WorkspaceID});
  }

  e2ee::testing::Member joiner_;
  Roster first_;
  std::string token_;
};

TEST_F(EncryptedJoinTest, RefusedJoinsStoreNothing) {
  auto other = e2ee::testing::NewMember("", e2ee::kProtocolMLS);
  // A second workspace without encryption. Its invitation is valid in itself but leads to a
  // standard room.
  auto standard = makeWorkspace();
  const std::string standardToken = invite(standard.creator, standard.room());
  // Each edit spoils one aspect of an otherwise valid join, and status and code are what the
  // service must answer to it.
  struct Case {
    std::string name;
    std::function<void(EncryptedJoinInput&)> edit;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"device names an agent", [&](auto& in) { in.Device->AgentID = admin_.ID; }, 400,
       "invalid_encryption"},
      {"no device", [](auto& in) { in.Device.reset(); }, 400, "invalid_encryption"},
      {"proof for another invitation",
       [&](auto& in) { in.Proof = *e2ee::JoinProof(joiner_.id, "other", joiner_.device); }, 400,
       "invalid_encryption"},
      {"proof by another key",
       [&](auto& in) { in.Proof = *e2ee::JoinProof(other.id, token_, joiner_.device); }, 400,
       "invalid_encryption"},
      {"signed-roster device in an MLS workspace",
       [&](auto& in) {
         in.Device->Protocol = e2ee::kProtocolAge;
         in.Device->KeyPackage.clear();
         // The proof is made again for the altered device, so the refusal is about the protocol
         // and not about a stale proof.
         in.Proof = *e2ee::JoinProof(joiner_.id, token_, *in.Device);
       },
       400, "invalid_encryption"},
      {"admission for another workspace",
       [&](auto& in) { in.Admission = e2ee::AdmissionProof{Hash(token_), "ws_other", Bytes(32)}; },
       400, "invalid_encryption"},
      {"admission for another code",
       [&](auto& in) {
         // The workspace is right and only the invitation hash is wrong, the reverse of the case
         // before.
         in.Admission = e2ee::AdmissionProof{Hash("other"), admin_.WorkspaceID, Bytes(32)};
       },
       400, "invalid_encryption"},
      {"another creator key", [](auto& in) { in.Root = Bytes(32, 7); }, 409,
       "encryption_root_mismatch"},
      {"no creator key", [](auto& in) { in.Root.clear(); }, 409, "encryption_root_mismatch"},
      {"standard room",
       [&](auto& in) {
         in.Invite = standardToken;
         // Proves possession for the standard token, which leaves the kind of room as the only
         // thing to refuse.
         in.Proof = *e2ee::JoinProof(joiner_.id, standardToken, joiner_.device);
       },
       400, "invalid_encryption"},
      {"unknown invitation",
       [&](auto& in) {
         in.Invite = "nope";
         in.Proof = *e2ee::JoinProof(joiner_.id, "nope", joiner_.device);
       },
       410, "invalid_invite"},
      {"bad name", [](auto& in) { in.Name = ""; }, 400, "invalid_name"},
  };
  for (const auto& c : cases) {
    // A fresh valid input for each case keeps one edit from leaking into the next.
    EncryptedJoinInput in = joinInput(token_, joiner_);
    c.edit(in);
    auto r = join(in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Status, c.status) << c.name << ": " << r.error().Message;
    EXPECT_EQ(r.error().Code, c.code) << c.name;
  }
  EXPECT_EQ(requests(), 0);
  // Counts the whole table, so it also catches a request filed under the standard workspace. It
  // needs a table without rows from other tests.
  EXPECT_EQ(count("SELECT count(*) FROM join_requests"), 0);
}

TEST_F(EncryptedJoinTest, OnlyTheRosterAddingItsDeviceUnderItsAgentApproves) {
  auto pending = join(joinInput(token_, joiner_));
  ASSERT_TRUE(pending) << pending.error().Message;
  EXPECT_EQ((*pending)["status"], "pending");
  // The phrase is the fingerprint of the joiner's own device, so the joiner can work out the same
  // value on its side.
  EXPECT_EQ((*pending)["verification_phrase"], joiner_.device.Fingerprint());
  const std::string requestID = (*pending)["request_id"];
  const std::string receipt = (*pending)["receipt"];
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE workspace_id = $1 AND kind = 'join_requested'",
                  {admin_.WorkspaceID}),
            1);
  // One live request per invitation, encrypted or not.
  auto second = join(joinInput(token_, e2ee::testing::NewMember("", e2ee::kProtocolMLS)));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Code, "join_pending");

  // Any agent of the workspace sees the request with its device; the agent is reserved.
  Agent member = newAgent(admin_.WorkspaceID);
  auto listed = svc_.EncryptionRequests(ctx_, member, "");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  JSON item = JSON::parse((*listed)[0].text);
  EXPECT_EQ(item["id"], requestID);
  EXPECT_EQ(item["room_id"], room());
  EXPECT_EQ(item["status"], "pending");
  // joinInput() leaves Admission unset, and the listing then omits the key altogether.
  EXPECT_FALSE(item.contains("admission"));
  const std::string reserved = item["agent_id"];
  ASSERT_TRUE(reserved.starts_with("ag_"));
  auto device = FromGeneric<e2ee::Device>(item["device"]);
  ASSERT_TRUE(device);
  // The stored device is unchanged and still names no agent. The reserved identifier appears only
  // in the item's own agent_id.
  EXPECT_EQ(*device, joiner_.device);
  EXPECT_EQ(svc_.EncryptionRequests(ctx_, member, "rm_mls_x").error().Status, 404);

  // A plain approval would admit an agent outside the roster.
  auto plain = svc_.DecideJoin(ctx_, requestID, "approved", admin_);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Status, 409);
  EXPECT_EQ(plain.error().Code, "encryption_runtime_required");
  auto status = svc_.EncryptedJoinStatus(ctx_, receipt);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "pending");
  EXPECT_EQ((*status)["room_id"], room());

  // Three variants of the new device: the right one under the reserved agent, the right one under
  // an existing agent, and a newly generated one under the reserved agent.
  e2ee::Device named = joiner_.device;
  named.AgentID = reserved;
  e2ee::Device elsewhere = joiner_.device;
  elsewhere.AgentID = member.ID;
  e2ee::Device stranger = e2ee::testing::NewMember(reserved, e2ee::kProtocolMLS).device;
  Roster extra = approval(first_, named);
  extra.Members.push_back(e2ee::testing::NewMember("ag_zzzz", e2ee::kProtocolMLS).device);
  // Adding a member after approval() has signed makes that signature stale, so the roster is
  // signed again and fails for its extra device alone.
  ASSERT_TRUE(extra.Sign(creator_.id));
  // A well-formed epoch 2 roster that adds nobody. It shows that naming a pending request is not
  // enough to approve it.
  Roster rotation = first_;
  rotation.Epoch = 2;
  rotation.Previous = first_.Hash();
  rotation.Commit = Bytes(40, 3);
  ASSERT_TRUE(rotation.Sign(creator_.id));
  struct Case {
    std::string name;
    Roster roster;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"device under another agent", approval(first_, elsewhere), requestID},
      {"another device under the reserved agent", approval(first_, stranger), requestID},
      {"a second new device", extra, requestID},
      {"no device added", rotation, requestID},
      {"unknown request", approval(first_, named), "jr_unknown"},
  };
  for (const auto& c : cases) {
    auto r = svc_.PublishRoster(ctx_, admin_, "", PublishRosterInput{c.roster, c.request});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code, "request_unavailable") << c.name;
  }
  // The epoch is still 1, so none of the refused rosters was stored, and epoch 2 is still free for
  // the right one.
  EXPECT_EQ(svc_.EncryptionRoster(ctx_, admin_, "")->Epoch, 1);
  EXPECT_EQ(text("SELECT status FROM join_requests WHERE id = $1", {requestID}), "pending");

  // The right roster approves in the same step, and the credential belongs to the agent it
  // names.
  Roster admitted = approval(first_, named);
  auto published = svc_.PublishRoster(ctx_, admin_, "", PublishRosterInput{admitted, requestID});
  ASSERT_TRUE(published) << published.error().Message;
  EXPECT_EQ(text("SELECT status FROM join_requests WHERE id = $1", {requestID}), "approved");
  // Until the joiner collects its credential its agent exists only as the reserved name; the
  // creator's next rosters still name it.
  Roster rotated = admitted;
  // Continues from epoch 2 to epoch 3 and still lists the reserved agent, whose credential has not
  // been collected yet.
  rotated.Epoch += 1;
  rotated.Previous = admitted.Hash();
  ASSERT_TRUE(rotated.Sign(creator_.id));
  auto next = svc_.PublishRoster(ctx_, admin_, "", PublishRosterInput{rotated, ""});
  ASSERT_TRUE(next) << next.error().Message;
  // Asking with the receipt after approval completes the join: the answer carries the token that
  // login() uses below.
  auto joined = svc_.EncryptedJoinStatus(ctx_, receipt);
  ASSERT_TRUE(joined) << joined.error().Message;
  EXPECT_EQ((*joined)["status"], "joined");
  EXPECT_EQ((*joined)["agent_id"], reserved);
  EXPECT_EQ((*joined)["room_id"], room());
  Agent bob = login((*joined)["token"]);
  EXPECT_EQ(bob.ID, reserved);
  EXPECT_EQ(count("SELECT count(*) FROM members WHERE room_id = $1 AND agent_id = $2",
                  {room(), reserved}),
            1);
  // Settled: the request cannot be approved by a later roster again.
  auto again = svc_.PublishRoster(
      ctx_, admin_, "",
      PublishRosterInput{
          approval(rotated, e2ee::testing::NewMember(member.ID, e2ee::kProtocolMLS).device),
          requestID});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code, "request_unavailable");
}

TEST_F(EncryptedJoinTest, DeniedRequestIsNeitherApprovedNorAdmitted) {
  e2ee::testing::Member proven = joiner_;
  EncryptedJoinInput in = joinInput(token_, proven);
  // Both the hash and the workspace match the invitation, unlike in the refused admission cases
  // above, so the join is stored as pending.
  in.Admission = e2ee::AdmissionProof{Hash(token_), admin_.WorkspaceID, Bytes(32, 1)};
  auto pending = join(in);
  ASSERT_TRUE(pending) << pending.error().Message;
  const std::string requestID = (*pending)["request_id"];
  auto listed = svc_.EncryptionRequests(ctx_, admin_, "");
  ASSERT_TRUE(listed);
  EXPECT_EQ(JSON::parse((*listed)[0].text)["admission"]["invite_hash"], Hash(token_));
  const std::string reserved = JSON::parse((*listed)[0].text)["agent_id"];

  // Denying works through the plain decision call, although approving through it is refused with
  // encryption_runtime_required.
  auto denied = svc_.DecideJoin(ctx_, requestID, "denied", admin_);
  ASSERT_TRUE(denied) << denied.error().Message;
  auto status = svc_.EncryptedJoinStatus(ctx_, str((*pending)["receipt"]));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "denied");
  e2ee::Device named = proven.device;
  // Names the right device under the reserved agent, the combination that would approve a pending
  // request, so only the denial stands in its way.
  named.AgentID = reserved;
  auto r = svc_.PublishRoster(ctx_, admin_, "", PublishRosterInput{approval(first_, named), requestID});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, "request_unavailable");
  // The reserved identifier never became an agent row.
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE id = $1", {reserved}), 0);
}

}  // namespace
}  // namespace ostrel::core

// The service's side of encrypted membership: what a roster publication must satisfy, the
// journal it feeds and the room policy the creator's device reads.
#include "core/encryption/encrypted_workspace_fixture.h"
#include "e2ee/envelope.h"

namespace ostrel::core {
namespace {

using e2ee::Roster;

// Builds rosters signed by the creator's key and publishes them through the service. Tests chain
// them from first() through next() and check the stored epoch and journal after each step.
class EncryptionRosterTest : public EncryptedWorkspaceTest {
 protected:
  void SetUp() override {
    EncryptedWorkspaceTest::SetUp();
    // A failed assertion in the base SetUp returns only from that function, so without this check
    // newAgent would run with an admin_ that was never logged in.
    if (HasFatalFailure()) {
      return;
    }
    // Belongs to the workspace but has no device in the roster: it may read membership and the
    // journal, but not publish.
    member_ = newAgent(admin_.WorkspaceID);
  }
  using BootstrapInput = Service::BootstrapInput;

  // The first roster: the creator alone, with the room lists of the service's policy.
  Roster first() {
    Roster r;
    r.WorkspaceID = admin_.WorkspaceID;
    r.Epoch = 1;
    r.Protocol = e2ee::kProtocolMLS;
    r.Members = {creator_.device};
    r.RoomMembers[reply_["room_id"]] = std::vector<std::string>{admin_.ID};
    r.RoomChannels[reply_["channel_id"]] = reply_["room_id"];
    // Signing comes last, since a change made afterwards makes the service refuse the roster.
    EXPECT_TRUE(r.Sign(creator_.id));
    return r;
  }
  // Builds the successor the service accepts: the epoch goes up by one, Previous holds the hash of
  // the roster being replaced, and Commit is not empty. The refusal cases below break these one at
  // a time.
  Roster next(const Roster& current) {
    Roster r = current;
    r.Epoch += 1;
    r.Previous = current.Hash();
    r.Commit = Bytes(40, 3);
    EXPECT_TRUE(r.Sign(creator_.id));
    return r;
  }
  // An empty request means the roster approves no join request; a non-empty one must name a
  // request that is available.
  Result<JSON> publish(const Roster& r, const Agent& by, std::string request = "") {
    return svc_.PublishRoster(ctx_, by, "", PublishRosterInput{r, std::move(request)});
  }
  int64_t journalRows() {
    return count("SELECT count(*) FROM encryption_log WHERE workspace_id = $1",
                 {admin_.WorkspaceID});
  }

  Agent member_;
};

TEST_F(EncryptionRosterTest, StandardWorkspaceHasNoMembership) {
  auto ws = makeWorkspace();
  auto summary = svc_.EncryptionRoster(ctx_, ws.creator, "");
  ASSERT_TRUE(summary);
  EXPECT_EQ(Encode(*summary), R"({"epoch":0,"root":null,"protocol":0})");
  // Epoch 0 asks for the current roster, and with none published the answer is 404. The journal
  // and room policy instead answer with empty results.
  auto at = svc_.EncryptionRosterAt(ctx_, ws.creator, "", 0);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().Status, 404);
  auto journal = svc_.EncryptionJournal(ctx_, ws.creator, "", 0);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->empty());
  auto policy = svc_.EncryptionRoomPolicyOf(ctx_, ws.creator, "");
  ASSERT_TRUE(policy);
  EXPECT_EQ(Encode(*policy), R"({"members":{},"channels":{}})");
  auto refused = svc_.PublishRoster(ctx_, ws.creator, "", PublishRosterInput{first(), ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, "invalid_roster");
}

TEST_F(EncryptionRosterTest, PublishedRostersChainAndRepeatWithoutASecondEntry) {
  auto summary = svc_.EncryptionRoster(ctx_, member_, "");
  ASSERT_TRUE(summary);
  // Bootstrap already fixed the protocol and the root key, while the epoch stays 0 until the first
  // roster is published.
  EXPECT_EQ(summary->Epoch, 0);
  EXPECT_EQ(summary->Protocol, 2);
  EXPECT_EQ(summary->Root, e2ee::testing::RootKey(creator_.id));

  Roster r1 = first();
  auto ok = publish(r1, admin_);
  ASSERT_TRUE(ok) << ok.error().Message;
  Roster r2 = next(r1);
  ASSERT_TRUE(publish(r2, admin_));
  EXPECT_EQ(journalRows(), 2);
  // A lost reply: the same roster again is accepted and journalled once.
  auto again = publish(r2, admin_);
  ASSERT_TRUE(again) << again.error().Message;
  EXPECT_EQ(journalRows(), 2);

  EXPECT_EQ(svc_.EncryptionRoster(ctx_, member_, "")->Epoch, 2);
  // Epoch 0 returns the latest roster, so both values must give r2.
  for (int64_t epoch : {0, 2}) {
    auto at = svc_.EncryptionRosterAt(ctx_, member_, "", epoch);
    ASSERT_TRUE(at);
    // Compared as text, so the roster must come back exactly as it was encoded when published.
    EXPECT_EQ(at->Roster.text, Encode(r2)) << epoch;
  }
  EXPECT_EQ(svc_.EncryptionRosterAt(ctx_, member_, "", 1)->Roster.text, Encode(r1));
  EXPECT_EQ(svc_.EncryptionRosterAt(ctx_, member_, "", 3).error().Status, 404);

  auto journal = svc_.EncryptionJournal(ctx_, member_, "", 0);
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 2u);
  EXPECT_EQ((*journal)[0].Kind, "roster");
  EXPECT_EQ((*journal)[1].Payload.text, Encode(r2));
  EXPECT_LT((*journal)[0].Seq, (*journal)[1].Seq);
}

// Each case tries to follow r1 with a faulty variant of r2. The epoch and journal are checked
// after every refusal, and the untouched r2 is published at the end.
TEST_F(EncryptionRosterTest, RefusedPublicationsChangeNothing) {
  Roster r1 = first();
  ASSERT_TRUE(publish(r1, admin_));
  const Roster r2 = next(r1);
  // Carries the admin's agent ID but its own key, so the refusal has to come from the key and not
  // from the agent.
  auto stranger = e2ee::testing::NewMember(admin_.ID, e2ee::kProtocolMLS);
  auto other = makeWorkspace("Elsewhere");

  struct Case {
    std::string name;
    std::function<Roster()> roster;
    std::string request;
    bool asMember;
    std::string code;
  };
  // Signs again after the change, so the refusal comes from the changed field and not from a stale
  // signature.
  auto resigned = [&](std::function<void(Roster&)> change) {
    // Captures by copy because the returned function runs after this call has ended, when a
    // reference to the change parameter would dangle.
    return [=, this] {
      Roster r = r2;
      change(r);
      EXPECT_TRUE(r.Sign(creator_.id));
      return r;
    };
  };
  const std::vector<Case> cases = {
      {"posted by a member", [&] { return r2; }, "", true, "room_owner_required"},
      {"signed by another key",
       [&] {
         Roster r = r2;
         EXPECT_TRUE(r.Sign(stranger.id));
         return r;
       },
       "", false, "invalid_roster"},
      {"altered after signing",
       [&] {
         Roster r = r2;
         r.Commit = Bytes(40, 4);
         return r;
       },
       "", false, "invalid_roster"},
      {"names a room", resigned([](Roster& r) { r.RoomID = "rm_mls_x"; }), "", false,
       "invalid_roster"},
      {"another protocol",
       resigned([](Roster& r) {
         // Roster and members change together, so they still agree with each other and differ only
         // from the workspace's protocol.
         r.Protocol = 0;
         for (auto& m : r.Members) {
           m.Protocol = 0;
           m.KeyPackage.clear();
         }
       }),
       "", false, "invalid_roster"},
      {"skips an epoch", resigned([](Roster& r) { r.Epoch = 3; }), "", false, "invalid_roster"},
      {"swaps the current epoch", resigned([&](Roster& r) { r.Epoch = 1; r.Previous = ""; }), "",
       false, "invalid_roster"},
      {"forks previous", resigned([](Roster& r) { r.Previous = std::string(64, 'a'); }), "",
       false, "invalid_roster"},
      {"no commit", resigned([](Roster& r) { r.Commit.clear(); }), "", false, "invalid_roster"},
      {"approves a request", [&] { return r2; }, "jr_1", false, "request_unavailable"},
      {"room of another workspace",
       resigned([&](Roster& r) { r.RoomMembers[other.room()] = std::vector<std::string>{}; }), "",
       false, "invalid_room_policy"},
      {"agent of another workspace",
       resigned([&](Roster& r) {
         r.RoomMembers[reply_["room_id"]] =
             std::vector<std::string>{admin_.ID, other.creator.ID};
       }),
       "", false, "invalid_room_policy"},
      {"standard room",
       resigned([&](Roster& r) {
         // Runs when the loop reaches this case, not when the table is built. The room stays for
         // the rest of the test, which is harmless to r2 because r2 does not name it.
         svc_.DB->Exec(ctx_,
                       "INSERT INTO rooms (id, workspace_id, name) VALUES ('rm_plain_t', $1, 'p')",
                       {admin_.WorkspaceID});
         r.RoomMembers["rm_plain_t"] = std::vector<std::string>{};
       }),
       "", false, "invalid_room_policy"},
      {"channel under the wrong room",
       resigned([&](Roster& r) { r.RoomChannels[other.channel()] = reply_["room_id"]; }), "",
       false, "invalid_room_policy"},
  };
  for (const auto& c : cases) {
    auto got = publish(c.roster(), c.asMember ? member_ : admin_, c.request);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Code, c.code) << c.name << ": " << got.error().Message;
    EXPECT_EQ(svc_.EncryptionRoster(ctx_, admin_, "")->Epoch, 1) << c.name;
    EXPECT_EQ(journalRows(), 1) << c.name;
  }
  // Succeeds only if the refusals left r1 as the current roster, since r2 names its hash as
  // Previous.
  EXPECT_TRUE(publish(r2, admin_));
}

TEST_F(EncryptionRosterTest, JournalPagesAndOtherAgentsVaultEnvelopes) {
  ASSERT_TRUE(publish(first(), admin_));
  // A vault envelope of the creator, as the send path journals it.
  e2ee::Envelope vault;
  vault.Kind = "message";
  vault.Version = 2;
  vault.WorkspaceID = admin_.WorkspaceID;
  vault.ChannelID = "ch_private_" + admin_.ID + "_x";
  vault.SenderID = admin_.ID;
  vault.Key = "k1";
  // The capsule and payload hash are what other agents still get to see of this envelope, so both
  // need values to compare.
  vault.Capsule = Bytes(e2ee::kMinCapsule, 5);
  vault.PayloadHash = std::string(64, 'b');
  svc_.DB->Exec(ctx_,
                "INSERT INTO encryption_log (workspace_id, epoch, kind, owner_agent_id, identity,"
                " payload) VALUES ($1, 1, 'envelope', $2, $3, $4::json)",
                {admin_.WorkspaceID, admin_.ID, vault.MessageID(), Encode(vault)});
  // With the roster and the vault envelope these 248 rows make 250 entries, which gives pages of
  // 100, 100 and 50.
  svc_.DB->Exec(ctx_,
                "INSERT INTO encryption_log (workspace_id, epoch, kind, identity, payload)"
                " SELECT $1, 1, 'opaque', 'o' || g, '{}' FROM generate_series(1, 248) g",
                {admin_.WorkspaceID});

  auto own = svc_.EncryptionJournal(ctx_, admin_, "", 0);
  ASSERT_TRUE(own);
  // Entry 0 is the roster and entry 1 the vault envelope, which its owner reads in full.
  EXPECT_EQ((*own)[1].Kind, "envelope");
  auto seen = svc_.EncryptionJournal(ctx_, member_, "", 0);
  ASSERT_TRUE(seen);
  // The same row read by another agent is reduced to its capsule plus the message ID and payload
  // hash, so channel and sender are not shown as fields.
  EXPECT_EQ((*seen)[1].Kind, "opaque");
  EXPECT_EQ((*seen)[1].Payload.text,
            Encode(OpaqueEntry{vault.Capsule, vault.MessageID() + ":" + vault.PayloadHash}));

  std::vector<size_t> sizes;
  int64_t after = 0;
  while (true) {
    auto page = svc_.EncryptionJournal(ctx_, member_, "", after);
    ASSERT_TRUE(page);
    sizes.push_back(page->size());
    for (const auto& e : *page) {
      // Checked against the last sequence number seen, so order must hold across page borders and
      // no entry may repeat.
      EXPECT_GT(e.Seq, after);
      after = e.Seq;
    }
    // A short page marks the end; a total that is a multiple of 100 would take one more, empty
    // page.
    if (page->size() < 100) {
      break;
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  // Another workspace's journal is its own.
  auto ws = makeWorkspace();
  EXPECT_TRUE(svc_.EncryptionJournal(ctx_, ws.creator, "", 0)->empty());
}

TEST_F(EncryptionRosterTest, RoomPolicyListsSharedEncryptedRooms) {
  auto policy = svc_.EncryptionRoomPolicyOf(ctx_, member_, "");
  ASSERT_TRUE(policy);
  const std::string room = reply_["room_id"];
  ASSERT_EQ(policy->Members.size(), 1u) << Encode(*policy);
  // Lists only the admin although member_ is in the workspace too, so joining the workspace does
  // not by itself grant the room.
  EXPECT_EQ(policy->Members[room], std::vector<std::string>{admin_.ID});
  EXPECT_EQ(policy->Channels, (std::map<std::string, std::string>{{reply_["channel_id"], room}}));
  // A room with its own root keeps its own membership.
  svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_root = '\\x01' WHERE id = $1", {room});
  // The room was the only one listed, so giving it a root must leave the policy empty.
  EXPECT_TRUE(svc_.EncryptionRoomPolicyOf(ctx_, member_, "")->Members.empty());
  EXPECT_EQ(svc_.EncryptionRoomPolicyOf(ctx_, member_, "rm_mls_1").error().Status, 404);
}

}  // namespace
}  // namespace ostrel::core

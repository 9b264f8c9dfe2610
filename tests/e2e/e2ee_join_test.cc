// Joining an encrypted workspace end to end: pinned invitations from the built `ostrel`, the
// pending request, the creator's approval, denial and revocation, automatic admission, and the
// creator's decisions on signed-roster states written by the test, all against the built server.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/record.h"
#include "client/config.h"
#include "clientcrypto/invite.h"
#include "clientcrypto/manage.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/state.h"
#include "e2ee/admission.h"
#include "e2ee/mls_bridge.h"
#include "e2ee_fixture.h"
#include "program_run.h"
#include "server_process.h"
#include "support/test_db.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

using clientcrypto::CryptoState;

class EncryptedJoining : public EncryptedFixture {
 protected:
  // The creator's automatic approval runs in this process (the fixture loads the module for
  // it); no encrypted routes are called here.
  EncryptedJoining() : EncryptedFixture(Routing::kLeave) {}

  // The pending request of the device whose fingerprint is `fp`, from the creator's list.
  std::string requestOf(const JSON& list, const std::string& fp) {
    for (const auto& item : list) {
      if (item.value("fingerprint", "") == fp) {
        return item.value("id", "");
      }
    }
    ADD_FAILURE() << "no request with fingerprint " << fp << " in " << list.dump();
    return "";
  }
};

TEST_F(EncryptedJoining, InviteJoinApproveRevokeDenyAndPolicy) {
  auto made = ostrel({"connect", "--identity", "owner", "--e2ee", "--server", server_.url()});
  ASSERT_EQ(made.code, 0) << made.err;
  std::string room;
  for (const auto& r : ok("owner", {"rooms"})) {
    if (!r.value("private", false)) {
      room = r["id"];
    }
  }
  ASSERT_FALSE(room.empty());
  auto invite = [&] { return ok("owner", {"invite", "--room", room}); };

  // The link pins the creator key and carries the automatic part; the bare code is gone.
  JSON first = invite();
  const std::string link = first["url"];
  EXPECT_FALSE(first.contains("invite")) << first.dump();
  const std::string root = Base64Encode(state("owner").Root, Base64::kUrlRaw);
  ASSERT_EQ(root.size(), 43u);
  EXPECT_NE(link.find("#"), std::string::npos);
  EXPECT_NE(link.find(".e2ee." + root + ".auto."), std::string::npos) << link;

  // A malformed pinned link stores nothing.
  auto bad = ostrel({"connect", "--identity", "mal", "--invite",
                     link.substr(0, link.find(".e2ee.")) + ".e2ee.short"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("invalid encrypted invitation"), std::string::npos) << bad.err;
  EXPECT_FALSE(ReadFileBounded(configPath("mal") + ".e2ee.json", 1 << 20));

  // Bob waits for the creator's runtime; his receipt shows his device's fingerprint.
  auto waiting = ostrel({"connect", "--identity", "bob", "--invite", link});
  EXPECT_EQ(waiting.code, 1);
  EXPECT_NE(waiting.err.find("waiting for the creator runtime to verify the invitation "
                             "automatically; resume connect with this same identity"),
            std::string::npos)
      << waiting.err;
  client::Config bob = config("bob");
  ASSERT_TRUE(bob.PendingJoin);
  EXPECT_TRUE(bob.PendingJoin->AutomaticAdmission);
  const std::string bobFP = bob.PendingJoin->Fingerprint;
  EXPECT_EQ(bobFP, state("bob").OwnDevice("")->Fingerprint());
  EXPECT_EQ(bob.PendingJoin->VerificationPhrase, bobFP);
  EXPECT_TRUE(bob.Token.empty());

  // The owner compares the fingerprint exactly.
  const std::string bobRequest = requestOf(ok("owner", {"encryption-requests"}), bobFP);
  std::string upper = bobFP;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Refusal {
    std::string fingerprint;
    std::string want;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {upper, "joining device fingerprint mismatch"},
           {bobFP.substr(1), "supply the joining device's full fingerprint verified through "
                             "your existing conversation"},
           {bobFP + "0", "supply the joining device's full fingerprint verified through your "
                         "existing conversation"}}) {
    auto r = ostrel({"encryption-approve", "--identity", "owner", "--request-id", bobRequest,
                     "--fingerprint", c.fingerprint});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  EXPECT_EQ(ok("owner", {"encryption-approve", "--request-id", bobRequest, "--fingerprint", bobFP}),
            JSON({{"ok", true}}));

  // Bob collects his credential and joins the group at the owner's epoch.
  ASSERT_EQ(ostrel({"connect", "--identity", "bob"}).code, 0);
  bob = config("bob");
  EXPECT_FALSE(bob.Token.empty());
  EXPECT_FALSE(bob.PendingJoin);
  ok("bob", {"encryption-requests"});
  EXPECT_EQ(state("bob").MLSEpoch, state("owner").MLSEpoch);
  EXPECT_EQ(state("bob").MLSEpoch, 2);
  const std::string bobAgent = state("bob").AgentID;

  // Eve is admitted by the creator's runtime without a fingerprint; repeating it publishes
  // nothing.
  ASSERT_EQ(ostrel({"connect", "--identity", "eve", "--invite", invite()["url"]}).code, 1);
  const std::string eveRequest = config("eve").PendingJoin->RequestID;
  const client::Config owner = config("owner");
  auto automatic = clientcrypto::encryptionManageMode(ctx_, owner, eveRequest, "", "",
                                                      clientcrypto::Approval::kAutomatic);
  ASSERT_TRUE(automatic) << automatic.error();
  EXPECT_EQ(*automatic, JSON({{"ok", true}}));
  const int64_t epoch = state("owner").MLSEpoch;
  auto repeated = clientcrypto::encryptionManageMode(ctx_, owner, eveRequest, "", "",
                                                     clientcrypto::Approval::kAutomatic);
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(*repeated, JSON({{"ok", true}}));
  EXPECT_EQ(state("owner").MLSEpoch, epoch);
  ASSERT_EQ(ostrel({"connect", "--identity", "eve"}).code, 0);

  // Revoked: bob's device learns it at its next operation.
  EXPECT_EQ(ok("owner", {"encryption-revoke", "--agent", bobAgent}), JSON({{"ok", true}}));
  auto removed = ostrel({"encryption-requests", "--identity", "bob"});
  EXPECT_EQ(removed.code, 1);
  EXPECT_NE(removed.err.find("this encrypted device has been removed; request a new invitation"),
            std::string::npos)
      << removed.err;

  // Denied: carol's next connect reports the refusal.
  ASSERT_EQ(ostrel({"connect", "--identity", "carol", "--invite", invite()["url"]}).code, 1);
  const std::string carolRequest = config("carol").PendingJoin->RequestID;
  ok("owner", {"encryption-deny", "--request-id", carolRequest});
  auto refused = ostrel({"connect", "--identity", "carol"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("join request denied"), std::string::npos) << refused.err;
  auto badID = ostrel({"encryption-deny", "--identity", "owner", "--request-id", "jr_a/b"});
  EXPECT_EQ(badID.code, 1);
  EXPECT_NE(badID.err.find("invalid request ID"), std::string::npos) << badID.err;

  // With the policy off new links have no automatic part, and proofs for older links fall
  // back to the owner's manual check.
  const std::string older = invite()["url"];
  auto maybe = ostrel({"encryption-admission-policy", "--identity", "owner",
                       "--automatic-invites", "maybe"});
  EXPECT_EQ(maybe.code, 1);
  EXPECT_NE(maybe.err.find("automatic-invites must be true or false"), std::string::npos);
  EXPECT_EQ(ok("owner", {"encryption-admission-policy", "--automatic-invites", "false"}),
            JSON({{"automatic_invites", false}, {"requires_fingerprint", true}}));
  EXPECT_EQ(ok("owner", {"encryption-admission-policy"}),
            JSON({{"automatic_invites", false}, {"requires_fingerprint", true}}));
  const std::string newer = invite()["url"];
  EXPECT_EQ(newer.find(".auto."), std::string::npos) << newer;
  EXPECT_NE(newer.find(".e2ee." + root), std::string::npos) << newer;
  // `mcp` joins the same way before its bridge; without an automatic part the phrase shown is
  // the device fingerprint.
  auto frank = ostrel({"mcp", "--identity", "frank", "--invite", newer});
  EXPECT_EQ(frank.code, 1);
  ASSERT_TRUE(config("frank").PendingJoin);
  EXPECT_FALSE(config("frank").PendingJoin->AutomaticAdmission);
  EXPECT_NE(frank.err.find("waiting for creator approval; verification phrase: " +
                           state("frank").OwnDevice("")->Fingerprint()),
            std::string::npos)
      << frank.err;
  ASSERT_EQ(ostrel({"connect", "--identity", "dave", "--invite", older}).code, 1);
  auto manual = clientcrypto::encryptionManageMode(ctx_, owner, config("dave").PendingJoin->RequestID,
                                                   "", "", clientcrypto::Approval::kAutomatic);
  ASSERT_FALSE(manual);
  EXPECT_TRUE(clientcrypto::IsManualVerification(manual.error())) << manual.error();
  EXPECT_EQ(sql("SELECT status FROM join_requests WHERE id = $1",
                {config("dave").PendingJoin->RequestID}),
            "pending");
  EXPECT_EQ(server_.Stop(), 0);
}

// Decisions of a creator whose state follows the older signed-roster protocol, and of a
// member's device, on states the test writes as such devices left them.
TEST_F(EncryptedJoining, SignedRosterApprovalEdges) {
  SignedRosterCreator creator;
  ASSERT_NO_FATAL_FAILURE(bootstrapSignedRosterCreator(creator));
  const std::string token = creator.token;
  const std::string room = creator.room;
  const std::string ownerID = creator.agent;
  const Bytes root = creator.root;

  auto write = [&](const std::string& name, const e2ee::Identity& id, const std::string& cred) {
    return writeSignedRoster(name, id, root, cred);
  };
  const client::Config owner = write("owner", creator.identity, token);
  auto manage = [&](const client::Config& cfg, const std::string& request, const std::string& fp,
                    const std::string& agent) {
    auto r = clientcrypto::encryptionManage(ctx_, cfg, request, fp, agent);
    return r ? std::string("ok") : r.error();
  };
  auto epoch = [&] {
    return sql("SELECT w.encryption_epoch::text FROM workspaces w"
               " JOIN agents a ON a.workspace_id = w.id WHERE a.id = $1",
               {ownerID});
  };
  // A joiner: an invitation, an identity and the encrypted join of it.
  struct Joiner {
    e2ee::Identity id;
    e2ee::Device device;
    std::string code, request, receipt;
  };
  auto join = [&](std::optional<e2ee::AdmissionProof> admission = std::nullopt) {
    Joiner j;
    auto inv = Request(server_.url(), "POST", "/api/v1/invites",
                       Encode(JSON{{"room_id", room}}), token);
    EXPECT_EQ(inv.status, 200) << inv.body;
    j.code = inv.json()["invite"];
    j.id = *e2ee::NewIdentity();
    j.device = *j.id.Device("");
    JSON body{{"invite", j.code},
              {"name", "Joiner"},
              {"device", ToGeneric(j.device)},
              {"root", Base64Encode(root)},
              {"proof", Base64Encode(*e2ee::JoinProof(j.id, j.code, j.device))}};
    if (admission) {
      admission->InviteHash = Hash(j.code);
      body["admission"] = ToGeneric(*admission);
    }
    auto r = Request(server_.url(), "POST", "/api/v1/e2ee/join", Encode(body));
    EXPECT_EQ(r.status, 200) << r.body;
    j.request = r.json()["request_id"];
    j.receipt = r.json()["receipt"];
    return j;
  };

  // Listing needs no creator and makes the first roster on the creator's device.
  auto listed = clientcrypto::encryptionManage(ctx_, owner, "", "", "");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, JSON::array());
  Joiner bob = join();
  listed = clientcrypto::encryptionManage(ctx_, owner, "", "", "");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const std::string bobFP = bob.device.Fingerprint();
  EXPECT_EQ((*listed)[0]["fingerprint"], bobFP);
  EXPECT_EQ((*listed)[0]["status"], "pending");
  const std::string bobAgent = (*listed)[0]["agent_id"];

  std::string upper = bobFP;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string full =
      "supply the joining device's full fingerprint verified through your existing conversation";
  struct Case {
    std::string name;
    std::string request, fingerprint, agent;
    std::string want;
  };
  const std::vector<Case> refusals = {
      {"upper case", bob.request, upper, "", "joining device fingerprint mismatch"},
      {"63 characters", bob.request, bobFP.substr(1), "", full},
      {"65 characters", bob.request, bobFP + "a", "", full},
      {"unknown request", "jr_nope", bobFP, "", "pending encrypted request not found"},
      {"revoking oneself", "", "", ownerID, "creator cannot revoke their own encryption identity"},
      {"revoking an agent without a device", "", "", bobAgent, "encrypted member not found"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(manage(owner, c.request, c.fingerprint, c.agent), c.want) << c.name;
  }
  EXPECT_EQ(epoch(), "1");
  EXPECT_EQ(manage(owner, bob.request, bobFP, ""), "ok");
  EXPECT_EQ(epoch(), "2");
  EXPECT_EQ(manage(owner, bob.request, bobFP, ""), "pending encrypted request not found");

  // Bob's own device lists, but decides nothing.
  auto status = Request(server_.url(), "POST", "/api/v1/e2ee/join/status",
                        Encode(JSON{{"receipt", bob.receipt}}));
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json()["agent_id"], bobAgent);
  const client::Config bobCfg = write("bob", bob.id, status.json()["token"]);
  auto bobList = clientcrypto::encryptionManage(ctx_, bobCfg, "", "", "");
  ASSERT_TRUE(bobList) << bobList.error();
  EXPECT_EQ(manage(bobCfg, bob.request, bobFP, ""), "use this room's creator encryption identity");
  EXPECT_EQ(manage(bobCfg, "", "", ownerID), "use this room's creator encryption identity");

  // An invitation the creator saved for another room admits nobody into this one.
  Joiner carol = join(e2ee::AdmissionProof{"", status.json()["workspace_id"], Bytes(32, 1)});
  clientcrypto::SavedAdmissionInvite saved;
  saved.RoomID = "rm_other";
  saved.Secret = Bytes(32, 2);
  saved.ExpiresAt = Time::Now().Add(std::chrono::hours(1));
  ASSERT_TRUE(clientcrypto::withCrypto(ctx_, owner, [&](CryptoState& s)
                                           -> tl::expected<JSON, std::string> {
    s.AdmissionInvites[Hash(carol.code)] = RawJSON{Encode(saved)};
    return JSON();
  }));
  EXPECT_EQ(manage(owner, carol.request, carol.device.Fingerprint(), ""),
            "invitation room was changed; admission rejected");

  // A service that offers a second device for bob's agent is refused before anything is
  // recorded; a denied request is no longer pending.
  Joiner dave = join();
  db_->Exec(ctx_, "UPDATE join_requests SET reserved_agent_id = $2 WHERE id = $1",
            {dave.request, bobAgent});
  EXPECT_EQ(manage(owner, dave.request, dave.device.Fingerprint(), ""),
            std::string(clientcrypto::kOneDevicePerAgent));
  CryptoState after;
  ASSERT_TRUE(Decode(*ReadFileBounded(owner.CryptoPath, size_t{64} << 20), after));
  EXPECT_FALSE(after.AdmittedDevices.contains(dave.device.Fingerprint()));
  EXPECT_EQ(epoch(), "2");
  auto denied = Request(server_.url(), "POST",
                        "/api/v1/e2ee/requests/" + dave.request + "/deny", "{}", token);
  ASSERT_EQ(denied.status, 200) << denied.body;
  EXPECT_EQ(manage(owner, dave.request, dave.device.Fingerprint(), ""),
            "pending encrypted request not found");

  // Revocation under this protocol: the next roster without bob, posted with no request.
  EXPECT_EQ(manage(owner, "", "", bobAgent), "ok");
  EXPECT_EQ(epoch(), "3");
  EXPECT_EQ(after.Epoch, 2);
  CryptoState revoked;
  ASSERT_TRUE(Decode(*ReadFileBounded(owner.CryptoPath, size_t{64} << 20), revoked));
  EXPECT_EQ(revoked.Epoch, 3);
  EXPECT_EQ(manage(bobCfg, "", "", ""), "this device is not in the trusted encryption membership");
  EXPECT_EQ(server_.Stop(), 0);
}

}  // namespace
}  // namespace ostrel::testing

// Encrypted invitation links and automatic admission on the device: reading and writing the
// fragment, the encrypted fields of a join, the creator's saved invitations and the reservation
// rules, and which crypto state a call is routed to.
#include "clientcrypto/invite.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/routing.h"
#include "clientcrypto/testing.h"

namespace ostrel::clientcrypto {
namespace {

using testing::CryptoDir;
using testing::ReadText;

constexpr std::string_view kServer = "https://ostrel.test";

// Unpadded URL-safe Base64 of n equal bytes, the spelling the fragment parts are expected in. A
// different fill tells one part from another: below the root is filled with 5 and the secret with
// 6.
std::string b64(size_t n, uint8_t fill = 5) { return Base64Encode(Bytes(n, fill), Base64::kUrlRaw); }

// Reads the state file directly, outside withCrypto, so a test sees what was really saved. A file
// that doesn't decode marks the test failed but does not stop it, because a function that returns
// a value cannot use ASSERT.
CryptoState readState(const std::string& path) {
  CryptoState s;
  EXPECT_TRUE(Decode(ReadText(path), s)) << path;
  return s;
}

client::Config configAt(const std::string& path) {
  client::Config cfg;
  cfg.Server = std::string(kServer);
  cfg.Token = "vq_token";
  cfg.CryptoPath = path;
  return cfg;
}

// Reads every link with cryptoJoinAddress, then takes the automatic part off with
// admissionFragment, then writes a new root with cryptoInvite. The three must agree on one layout:
// code, ".e2ee.", root, ".auto.", secret, ".", workspace.
TEST(EncryptedInvite, FragmentTable) {
  const std::string base = std::string(kServer) + "/join#code";
  const std::string root = b64(32);
  const std::string autoPart = ".auto." + b64(32, 6) + "." + Base64Encode("ws_1", Base64::kUrlRaw);
  struct Case {
    std::string name;
    std::string link;
    std::string url;  // the plain link, when it reads
    // Length of the root handed back; 0 stands for a link without one, which is still a valid
    // link.
    size_t rootBytes;
    std::string error;
  };
  // Each refused link differs from a good one in one respect, so the error can have one cause.
  // Lengths of 31 and 33 enclose the required 32. A 32-byte root takes 43 characters unpadded and
  // 44 with "=", so the padded case fails on its spelling alone. The last case has a good root but
  // a control byte in its path, hence the different error.
  const std::vector<Case> cases = {
      {"code and root", base + ".e2ee." + root, base, 32, ""},
      {"with an automatic part", base + ".e2ee." + root + autoPart, base, 32, ""},
      {"plain link", base, base, 0, ""},
      {"no fragment", std::string(kServer) + "/join", std::string(kServer) + "/join", 0, ""},
      {"padded root", base + ".e2ee." + Base64Encode(Bytes(32, 5), Base64::kUrl), "", 0,
       "invalid encrypted invitation"},
      {"31-byte root", base + ".e2ee." + b64(31), "", 0, "invalid encrypted invitation"},
      {"33-byte root", base + ".e2ee." + b64(33), "", 0, "invalid encrypted invitation"},
      {"no code", std::string(kServer) + "/join#.e2ee." + root, "", 0,
       "invalid encrypted invitation"},
      {"automatic part without a root", base + autoPart, "", 0, "invalid automatic invitation"},
      {"three parts after .auto.", base + ".e2ee." + root + autoPart + ".x", "", 0,
       "invalid automatic invitation"},
      {"31-byte secret", base + ".e2ee." + root + ".auto." + b64(31) + ".d3Nf", "", 0,
       "invalid automatic invitation"},
      {"empty workspace", base + ".e2ee." + root + ".auto." + b64(32) + ".", "", 0,
       "invalid automatic invitation"},
      {"129-byte workspace", base + ".e2ee." + root + ".auto." + b64(32) + "." + b64(129), "", 0,
       "invalid automatic invitation"},
      {"unparsable link", "https://ostrel.test/join\x01#code.e2ee." + root, "", 0,
       "invalid invitation"},
  };
  for (const auto& c : cases) {
    auto r = cryptoJoinAddress(c.link);
    if (!c.error.empty()) {
      // ASSERT rather than EXPECT, since reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->first, c.url) << c.name;
    EXPECT_EQ(r->second.size(), c.rootBytes) << c.name;
  }
  // Here the cut is made later than in cryptoJoinAddress: the URL keeps its root and loses just
  // the automatic part. The fill of 6 shows that the secret came back and not the root.
  auto parts = admissionFragment(base + ".e2ee." + root + autoPart);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->URL, base + ".e2ee." + root);
  EXPECT_EQ(parts->Secret, Bytes(32, 6));
  EXPECT_EQ(parts->WorkspaceID, "ws_1");

  // Writing a root drops any earlier root and automatic part; a link without a fragment stays.
  const Bytes fresh(32, 1);
  EXPECT_EQ(cryptoInvite(base + ".e2ee." + root + autoPart, fresh),
            base + ".e2ee." + Base64Encode(fresh, Base64::kUrlRaw));
  EXPECT_EQ(cryptoInvite(std::string(kServer) + "/join", fresh), std::string(kServer) + "/join");
  // The hash is taken over the bare code, without the link around it. The creator's saved
  // invitations are looked up under the same value.
  EXPECT_EQ(admissionInviteHash("code"), Hash("code"));
  EXPECT_EQ(admissionInviteHash("code").size(), 64u);
}

// The creator lives in two places: creator_ in memory, which the tests edit and issue from, and
// the file behind creatorCfg_. Joiners exist as files of their own. A change to creator_ reaches
// the file when a reservation writes it, not before.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCryptoClockForTest(&clock_);
    creatorCfg_ = configAt(dir_.path("creator.e2ee.json"));
    // An empty root makes this state a creator's with a root of its own; joiner() passes the root
    // from the link instead.
    ASSERT_TRUE(newCrypto(ctx_, creatorCfg_.CryptoPath, creatorCfg_.Server, {}));
    creator_ = readState(creatorCfg_.CryptoPath);
    // What the first trust check pins.
    creator_.WorkspaceID = "ws_lab";
    creator_.AgentID = "ag_owner";
  }
  // The clock is installed by address and belongs to the fixture, so it must be taken out before
  // the fixture is destroyed, or later tests would read a dead object.
  void TearDown() override { SetCryptoClockForTest(nullptr); }

  // A joiner's state made from `link` as the connect preparation makes it.
  client::Config joiner(const std::string& name, const std::string& link) {
    client::Config cfg = configAt(dir_.path(name + ".e2ee.json"));
    auto split = cryptoJoinAddress(link);
    EXPECT_TRUE(split);
    // The file must exist before prepareAdmissionJoin runs. This call gets just the root; the
    // secret reaches the state through the link passed to the next one, which leaves the proof in
    // JoinAdmission. With a root-only link that step succeeds too and leaves no proof.
    EXPECT_TRUE(newCrypto(ctx_, cfg.CryptoPath, cfg.Server, split->second));
    auto prepared = prepareAdmissionJoin(ctx_, link, cfg);
    EXPECT_TRUE(prepared) << prepared.error();
    return cfg;
  }

  // The device with an empty agent ID, as it is when the joiner signs its proofs. Comparing
  // against a device that already carries an agent ID would fail.
  e2ee::Device deviceOf(const client::Config& cfg) {
    return *readState(cfg.CryptoPath).OwnDevice("");
  }

  // Every call uses a fresh code, "tok_1", then "tok_2" and so on, so no saved invitation replaces
  // another. The tests rebuild the latest code from issued_ to find its entry.
  std::string issue(Time expiry, const std::string& room = "rm_a") {
    auto link = issueCryptoInvite(creator_, std::string(kServer) + "/join#tok_" +
                                                std::to_string(++issued_),
                                  expiry, room);
    EXPECT_TRUE(link) << link.error();
    return link ? *link : "";
  }

  FakeClock clock_;
  CryptoDir dir_;
  ContextPtr ctx_ = Context::Background();
  client::Config creatorCfg_;
  CryptoState creator_;
  int issued_ = 0;
};

// Covers what issuing writes into the link and what it keeps in the creator's state, and that both
// hold the same secret.
TEST_F(AdmissionTest, IssuedLinksCarryAutomaticPartOnlyFromTheCreator) {
  const Time now = clock_.Now();
  // A week is longer than the automatic part may live, and a zero Time means no expiry at all.
  // Both end up saved with now plus kAdmissionLifetime.
  for (Time expiry : {now.Add(std::chrono::hours(24 * 7)), Time()}) {
    const std::string link = issue(expiry);
    ASSERT_NE(link.find(".e2ee." + Base64Encode(creator_.Root, Base64::kUrlRaw) + ".auto."),
              std::string::npos)
        << link;
    auto parts = admissionFragment(link);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->WorkspaceID, "ws_lab");
    SavedAdmissionInvite saved;
    ASSERT_TRUE(Decode(creator_.AdmissionInvites.at(Hash("tok_" + std::to_string(issued_))).text,
                       saved));
    EXPECT_EQ(saved.ExpiresAt, now.Add(kAdmissionLifetime));
    EXPECT_EQ(saved.Secret, parts->Secret);
    EXPECT_EQ(saved.RoomID, "rm_a");
  }
  // An expiry equal to the current time already counts as past; the boundary is not inclusive.
  auto expired = issueCryptoInvite(creator_, std::string(kServer) + "/join#old", now, "");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "invitation has expired");

  // Expired saved invitations go when the next is issued.
  clock_.Advance(std::chrono::hours(25));
  // The loop above left two saved invitations. 25 hours later both have run out, so issuing a
  // third leaves a count of 1, not 3.
  issue(Time());
  EXPECT_EQ(creator_.AdmissionInvites.size(), 1u);

  // Without the policy, or on a device that is not the creator's, the root alone.
  const size_t saved = creator_.AdmissionInvites.size();
  // Both variants are copies, so creator_ keeps its policy and its root.
  CryptoState off = creator_;
  off.AutomaticInvites = false;
  CryptoState member = creator_;
  // Replacing the root is the whole difference here, and it is enough for the state to stop
  // counting as the creator's.
  member.Root = Bytes(32, 4);
  for (CryptoState* s : {&off, &member}) {
    auto link = issueCryptoInvite(*s, std::string(kServer) + "/join#plain", Time(), "");
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, std::string(kServer) + "/join#plain.e2ee." +
                         Base64Encode(s->Root, Base64::kUrlRaw));
    // An unchanged count shows that a link with the root alone leaves nothing behind that could
    // later admit a device.
    EXPECT_EQ(s->AdmissionInvites.size(), saved);
  }
}

TEST_F(AdmissionTest, ConnectionInputOfCreationAndJoin) {
  // Creation: the device only.
  JSON body = JSON::object();
  // An empty code stands for creating a workspace. The agent ID set in SetUp is in creator_ alone,
  // so the file read here still has none.
  ASSERT_TRUE(cryptoConnectionInput(ctx_, "", body, creatorCfg_));
  EXPECT_EQ(body.size(), 1u);
  EXPECT_EQ(body["device"]["agent_id"], "");

  const std::string link = issue(Time());
  const std::string code = "tok_" + std::to_string(issued_);
  const client::Config bob = joiner("bob", link);
  // A state that already knows its agent still sends the device as the joiner signed it.
  ASSERT_TRUE(withCrypto(ctx_, bob, [](CryptoState& s) -> tl::expected<JSON, std::string> {
    // Written to Bob's file when the operation returns. The input must nevertheless carry the
    // empty agent ID, because the proof was signed over the device in that form.
    s.AgentID = "ag_bob";
    return JSON();
  }));
  JSON join = JSON::object();
  ASSERT_TRUE(cryptoConnectionInput(ctx_, code, join, bob));
  // The four members are device, root, proof and admission.
  EXPECT_EQ(join.size(), 4u) << join.dump();
  auto device = FromGeneric<e2ee::Device>(join["device"]);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->AgentID, "");
  EXPECT_EQ(*device, deviceOf(bob));
  EXPECT_EQ(Base64Decode(join["root"].get<std::string>()), creator_.Root);
  EXPECT_TRUE(e2ee::VerifyJoinProof(code, *device, *Base64Decode(join["proof"].get<std::string>())));
  EXPECT_EQ(join["admission"]["invite_hash"], Hash(code));
  EXPECT_EQ(join["admission"]["workspace_id"], "ws_lab");

  // A link with the root only: no admission proof.
  const client::Config carol = joiner("carol", cryptoInvite(link, creator_.Root));
  JSON plain = JSON::object();
  ASSERT_TRUE(cryptoConnectionInput(ctx_, code, plain, carol));
  EXPECT_EQ(plain.size(), 3u);
  EXPECT_FALSE(plain.contains("admission"));
}

// First the calls refused before any reservation, then the one that binds the invitation, then its
// repeat, and last the table of deviations from that accepted call.
TEST_F(AdmissionTest, ReservationBindsOneRequestAndDevice) {
  const std::string link = issue(Time());
  const std::string hash = Hash("tok_" + std::to_string(issued_));
  const client::Config bob = joiner("bob", link);
  const client::Config eve = joiner("eve", link);  // the same link, another device
  const auto bobProof = readState(bob.CryptoPath).JoinAdmission;
  const auto eveProof = readState(eve.CryptoPath).JoinAdmission;
  ASSERT_TRUE(bobProof);
  EXPECT_EQ(bobProof->InviteHash, hash);
  const e2ee::Device bobDevice = deviceOf(bob);

  // Turns the result into one text, "ok" or the error. A successful call changes the state passed
  // in and also writes it to the creator's file, whichever state object that was.
  auto reserve = [&](CryptoState& s, const std::string& request,
                     const std::optional<e2ee::AdmissionProof>& proof, const e2ee::Device& d) {
    auto r = reserveAdmission(s, request, proof, creatorCfg_, d);
    return r ? std::string("ok") : r.error();
  };
  const std::string manual(kManualVerification);
  EXPECT_EQ(reserve(creator_, "", bobProof, bobDevice), manual);
  EXPECT_EQ(reserve(creator_, "jr_1", std::nullopt, bobDevice), manual);
  // The proof covers the device without an agent ID, so filling one in makes the same device fail.
  e2ee::Device named = bobDevice;
  named.AgentID = "ag_bob";
  EXPECT_EQ(reserve(creator_, "jr_1", bobProof, named), manual);
  EXPECT_EQ(reserve(creator_, "jr_1", bobProof, bobDevice), "ok");
  // Bound and written at once.
  SavedAdmissionInvite saved;
  // Decoded from the file and not from creator_, which shows that the binding was saved by the
  // reservation itself.
  ASSERT_TRUE(Decode(readState(creatorCfg_.CryptoPath).AdmissionInvites.at(hash).text, saved));
  EXPECT_EQ(saved.RequestID, "jr_1");
  EXPECT_EQ(saved.Fingerprint, bobDevice.Fingerprint());
  // Repeating the same request with the same device succeeds, so a caller that was interrupted
  // after the binding can try again.
  EXPECT_EQ(reserve(creator_, "jr_1", bobProof, bobDevice), "ok");

  struct Case {
    std::string name;
    std::function<void(CryptoState&)> edit;
    std::string request;
    std::optional<e2ee::AdmissionProof> proof;
    e2ee::Device device;
  };
  // Every case starts from creator_, whose invitation is already bound to jr_1 and Bob's
  // fingerprint. Eve's proof and device fit each other, so the binding is what refuses her. The
  // expired case must stay last: it moves the shared clock, not the copied state, and would make
  // any case after it fail for the wrong reason.
  const std::vector<Case> cases = {
      {"a second request with the same invitation", [](CryptoState&) {}, "jr_2", bobProof,
       bobDevice},
      {"the same request with another device", [](CryptoState&) {}, "jr_1", eveProof,
       deviceOf(eve)},
      {"a device admitted by another request",
       [&](CryptoState& s) { s.AdmittedDevices[bobDevice.Fingerprint()] = "jr_0"; }, "jr_1",
       bobProof, bobDevice},
      {"a device already committed",
       [&](CryptoState& s) { s.CommittedAdmissions[bobDevice.Fingerprint()] = true; }, "jr_1",
       bobProof, bobDevice},
      {"the policy switched off", [](CryptoState& s) { s.AutomaticInvites = false; }, "jr_1",
       bobProof, bobDevice},
      {"an invitation no longer saved", [](CryptoState& s) { s.AdmissionInvites.clear(); },
       "jr_1", bobProof, bobDevice},
      {"an expired invitation",
       [&](CryptoState&) { clock_.Advance(std::chrono::hours(25)); }, "jr_1", bobProof,
       bobDevice},
  };
  for (const auto& c : cases) {
    CryptoState s = creator_;
    c.edit(s);
    EXPECT_EQ(reserve(s, c.request, c.proof, c.device), manual) << c.name;
    EXPECT_TRUE(IsManualVerification(manual));
  }
  // Recognition is strict: this sentence with an exclamation mark at its end is not taken for the
  // refusal.
  EXPECT_FALSE(IsManualVerification("this request requires manual fingerprint verification!"));
}

// The steps build on each other: the table needs the own state unbound, and the later checks need
// it bound to otherRoom.
TEST(EncryptedRouting, StateChoiceTable) {
  CryptoDir dir;
  ContextPtr ctx = Context::Background();
  const std::string own = dir.path("own.e2ee.json");
  const std::string roomA = dir.path("a.e2ee.json");
  const std::string joined = dir.path("joined.e2ee.json");
  ASSERT_TRUE(newCrypto(ctx, own, std::string(kServer), {}));
  ASSERT_TRUE(newCrypto(ctx, roomA, std::string(kServer), {}));
  // A root supplied from outside marks this state as joined, which later keeps it out of the
  // managed list.
  ASSERT_TRUE(newCrypto(ctx, joined, std::string(kServer), Bytes(32, 3)));
  const std::string listedRoom = "rm_mls_" + std::string(32, 'a');
  const std::string otherRoom = "rm_mls_" + std::string(32, 'b');
  client::Config cfg = configAt(own);
  // Only listedRoom has an entry; otherRoom is left out on purpose to show when the own state
  // steps in.
  cfg.CryptoRooms = {{listedRoom, roomA}};

  struct Case {
    std::string name;
    std::string path;
    std::optional<JSON> body;
    std::string cryptoPath;
    std::string room;
    std::string error;
  };
  // The room comes from room_id or out of a channel ID shaped "ch_room_", room, "_", suffix. A
  // plain room gives the own state and an empty EncryptionRoom. In the override case the query
  // alone would lead to the own state, so reaching roomA proves that the body won.
  const std::vector<Case> cases = {
      {"no room", "/me", std::nullopt, own, "", ""},
      {"workspace room", "/messages?room_id=rm_plain", std::nullopt, own, "", ""},
      {"listed room", "/e2ee/roster?room_id=" + listedRoom, std::nullopt, roomA, listedRoom, ""},
      {"channel of a listed room", "/messages?channel_id=ch_room_" + listedRoom + "_x",
       std::nullopt, roomA, listedRoom, ""},
      {"body channel overrides the query", "/messages?channel_id=ch_plain_x",
       JSON{{"channel_id", "ch_room_" + listedRoom + "_1"}}, roomA, listedRoom, ""},
      {"unbound own state serves a new room", "/invites", JSON{{"room_id", otherRoom}}, own,
       otherRoom, ""},
      {"body room must be text", "/invites", JSON{{"room_id", 7}}, "", "", "room_id must be text"},
  };
  for (const auto& c : cases) {
    auto r = routeCryptoCall(c.path, c.body, cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->CryptoPath, c.cryptoPath) << c.name;
    EXPECT_EQ(r->EncryptionRoom, c.room) << c.name;
  }
  // Once the own state is bound to a room, another independent room has no keys here.
  ASSERT_TRUE(withCrypto(ctx, cfg, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
    s.RoomID = otherRoom;
    return JSON();
  }));
  // The room is neither listed nor the one the own state is bound to. Falling back to the own
  // state here would use another room's keys.
  auto unknown = cryptoConfigForRoom("rm_mls_" + std::string(32, 'c'), cfg);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kNoRoomKeys);
  EXPECT_EQ(cryptoConfigForRoom(otherRoom, cfg)->EncryptionRoom, otherRoom);

  // The states this device created, by path; a joined room's state is not among them.
  cfg.CryptoRooms["rm_mls_joined"] = joined;
  // The order is by path, "a.e2ee.json" before "own.e2ee.json". The own state's room is reported
  // from its file, since cfg has no entry for it.
  auto managed = managedCryptoConfigs(cfg);
  ASSERT_EQ(managed.size(), 2u);
  EXPECT_EQ(managed[0].CryptoPath, roomA);
  EXPECT_EQ(managed[1].CryptoPath, own);
  EXPECT_EQ(managed[1].EncryptionRoom, otherRoom);
  EXPECT_TRUE(managed[0].CryptoRooms.empty());
  // The rule also holds when the joined state is the connection's own path and not a listed room.
  EXPECT_TRUE(managedCryptoConfigs(configAt(joined)).empty());

  // A connection record with the caller's credential lends its rooms; another one is ignored.
  client::Config record = cfg;
  record.CryptoRooms = {{"rm_mls_saved", roomA}};
  ASSERT_TRUE(WritePrivateFile(dir.path("conn.json"), Encode(JSON{{"config", ToGeneric(record)}})));
  client::Config caller = configAt(own);
  caller.ConnectionPath = dir.path("conn.json");
  EXPECT_EQ(currentCryptoConfig(caller).CryptoRooms, record.CryptoRooms);
  caller.Token = "vq_other";
  EXPECT_TRUE(currentCryptoConfig(caller).CryptoRooms.empty());
}

}  // namespace
}  // namespace ostrel::clientcrypto

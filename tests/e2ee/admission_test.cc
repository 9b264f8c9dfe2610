#include <gtest/gtest.h>

#include <functional>

#include "base/base64.h"
#include "e2ee/admission.h"
#include "e2ee/crypto.h"
#include "e2ee/fixtures.h"
#include "e2ee/local_seal.h"

namespace ostrel::e2ee {
namespace {

using testing::NewMember;

TEST(LocalSeal, SealsAndOpensWithTheSameAdditionalData) {
  Bytes key(32, 4);
  Bytes aad = ToBytes("ws_1/entry-7");
  auto empty = SealLocal(key, {}, aad);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  auto opened_empty = OpenLocal(key, *empty, aad);
  ASSERT_TRUE(opened_empty);
  EXPECT_TRUE(opened_empty->empty());

  Bytes plain = ToBytes("history entry");
  auto a = SealLocal(key, plain, aad);
  auto b = SealLocal(key, plain, aad);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), plain.size() + 28);
  EXPECT_NE(*a, *b) << "fresh nonces";
  EXPECT_EQ(*OpenLocal(key, *a, aad), plain);
  EXPECT_EQ(*OpenLocal(key, *b, aad), plain);

  Bytes damaged = *a;
  damaged[15] ^= 1;
  struct Case {
    const char* name;
    Bytes key;
    Bytes box;
    Bytes aad;
    std::string want;
  };
  const Case cases[] = {
      {"other additional data", key, *a, ToBytes("ws_1/entry-8"), "message authentication failed"},
      {"no additional data", key, *a, {}, "message authentication failed"},
      {"other key", Bytes(32, 5), *a, aad, "message authentication failed"},
      {"damaged box", key, damaged, aad, "message authentication failed"},
      {"27-byte box", key, Bytes(27, 0), aad, "invalid encrypted payload"},
      {"31-byte key", Bytes(31, 4), *a, aad, "invalid encryption key"},
      {"33-byte key", Bytes(33, 4), *a, aad, "invalid encryption key"},
  };
  for (const auto& c : cases) {
    auto opened = OpenLocal(c.key, c.box, c.aad);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.want) << c.name;
    // Opened into text, the same refusal, and nothing of a plaintext left behind.
    std::string text = "left over";
    auto into = OpenLocal(c.key, c.box, c.aad, text);
    ASSERT_FALSE(into) << c.name;
    EXPECT_EQ(into.error(), c.want) << c.name;
    EXPECT_TRUE(text.empty()) << c.name;
  }
  EXPECT_EQ(SealLocal(Bytes(31, 4), plain, aad).error(), "invalid encryption key");
}

TEST(LocalSeal, SealsAHeadAndABodyAsOnePlaintext) {
  Bytes key(32, 6);
  Bytes aad = ToBytes("msg_1");
  // Splits inside, at and across the cipher's 16-byte blocks, and empty halves.
  std::string whole(100, '\0');
  for (size_t i = 0; i < whole.size(); ++i) {
    whole[i] = static_cast<char>('a' + i % 26);
  }
  for (size_t split : {size_t{0}, size_t{5}, size_t{16}, size_t{17}, size_t{64}, size_t{100}}) {
    const std::string_view w(whole);
    auto sealed = SealLocal(key, View(w.substr(0, split)), View(w.substr(split)), aad);
    ASSERT_TRUE(sealed) << split;
    EXPECT_EQ(sealed->size(), whole.size() + 28) << split;
    std::string text;
    ASSERT_TRUE(OpenLocal(key, *sealed, aad, text)) << split;
    EXPECT_EQ(text, whole) << split;
    EXPECT_EQ(*OpenLocal(key, *sealed, aad), ToBytes(whole)) << split;
  }
}

struct AdmissionSetup {
  Bytes secret = Bytes(32, 1);
  Bytes root = Bytes(32, 2);
  std::string workspace = "ws_1";
  std::string invite_hash = std::string(64, 'c');
  Device device;
};

AdmissionSetup NewSetup() {
  AdmissionSetup s;
  s.device = NewMember("", kProtocolMLS).device;
  return s;
}

AdmissionProof ProofFor(const AdmissionSetup& s) {
  return {s.invite_hash, s.workspace,
          AdmissionMAC(s.secret, s.root, s.workspace, s.invite_hash, s.device)};
}

TEST(Admission, MACCoversTheCapitalisedInputRecord) {
  AdmissionSetup s = NewSetup();
  s.device = NewMember("").device;
  std::string json = R"({"Domain":"ostrel-invite-admission-v1","Root":")" +
                     Base64Encode(s.root) + R"(","Workspace":"ws_1","InviteHash":")" +
                     s.invite_hash + R"(","Device":)" + Encode(s.device) + "}";
  Key32 want = HMACSHA256(s.secret, View(json));
  EXPECT_EQ(AdmissionMAC(s.secret, s.root, s.workspace, s.invite_hash, s.device),
            Bytes(want.begin(), want.end()));
  std::string lower = json;
  lower.replace(lower.find("Domain"), 1, "d");
  Key32 other = HMACSHA256(s.secret, View(lower));
  EXPECT_NE(Bytes(other.begin(), other.end()), Bytes(want.begin(), want.end()));
}

TEST(Admission, VerifyAcceptsOnlyTheExactProof) {
  const AdmissionSetup good = NewSetup();
  EXPECT_TRUE(VerifyAdmission(good.secret, good.root, good.workspace, ProofFor(good),
                              good.invite_hash, good.device));
  struct Case {
    const char* name;
    std::function<void(AdmissionSetup&, std::optional<AdmissionProof>&)> change;
  };
  const Case cases[] = {
      {"device names an agent",
       [](AdmissionSetup& s, auto&) { s.device.AgentID = "ag_1"; }},
      {"31-byte secret", [](AdmissionSetup& s, auto&) { s.secret.resize(31); }},
      {"33-byte secret", [](AdmissionSetup& s, auto&) { s.secret.resize(33); }},
      {"31-byte root", [](AdmissionSetup& s, auto&) { s.root.resize(31); }},
      {"33-byte root", [](AdmissionSetup& s, auto&) { s.root.resize(33); }},
      {"empty workspace", [](AdmissionSetup& s, auto&) { s.workspace = ""; }},
      {"empty invitation hash", [](AdmissionSetup& s, auto&) { s.invite_hash = ""; }},
      {"invalid device", [](AdmissionSetup& s, auto&) { s.device.KeyPackage.resize(63); }},
      {"no proof", [](AdmissionSetup&, auto& p) { p.reset(); }},
      {"proof for another workspace", [](AdmissionSetup&, auto& p) { p->WorkspaceID = "ws_2"; }},
      {"proof for another invitation",
       [](AdmissionSetup&, auto& p) { p->InviteHash = std::string(64, 'd'); }},
      {"short MAC", [](AdmissionSetup&, auto& p) { p->MAC.resize(31); }},
      {"flipped MAC", [](AdmissionSetup&, auto& p) { p->MAC[0] ^= 1; }},
      {"other secret", [](AdmissionSetup& s, auto&) { s.secret[0] ^= 1; }},
      {"protocol 0 for a protocol-2 MAC",
       [](AdmissionSetup& s, auto&) { s.device.Protocol = kProtocolAge; }},
      {"other key package", [](AdmissionSetup& s, auto&) { s.device.KeyPackage[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    AdmissionSetup s = good;
    std::optional<AdmissionProof> proof = ProofFor(good);
    c.change(s, proof);
    EXPECT_FALSE(VerifyAdmission(s.secret, s.root, s.workspace, proof, s.invite_hash, s.device))
        << c.name;
  }
}

TEST(JoinProof, SignsInvitationAndDevice) {
  auto m = NewMember("", kProtocolMLS);
  auto sig = JoinProof(m.id, "inv_abc", m.device);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(VerifyJoinProof("inv_abc", m.device, *sig));
  EXPECT_FALSE(VerifyJoinProof("inv_abd", m.device, *sig));
  Device renamed = m.device;
  renamed.AgentID = "ag_1";
  EXPECT_FALSE(VerifyJoinProof("inv_abc", renamed, *sig));

  Identity short_key = m.id;
  short_key.SigningKey.resize(32);
  EXPECT_EQ(JoinProof(short_key, "inv_abc", m.device).error(), "missing signing key");
}

}  // namespace
}  // namespace ostrel::e2ee

/*
 * Checks how an identity's secrets become a public device record, and what its signatures cover.
 * The tests start from fresh keys, so they compare derived values with each other or with text
 * built from the same record, not with fixed vectors. Device derives the recipient and public key,
 * Validate and Fingerprint work on that result, and sign and verify use the 64-byte key whose last
 * 32 bytes are the public half.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/ids.h"
#include "e2ee/fixtures.h"
#include "e2ee/identity.h"

namespace ostrel::e2ee {
namespace {

// A minimal record for signing: Fields decides what enters the signed JSON, so Named{"a"} is
// covered as {"name":"a"}.
struct Named {
  std::string Name;
  static constexpr auto Fields() { return std::tuple{Field(&Named::Name, "name")}; }
};

TEST(Identity, NewIdentityGivesAValidDevice) {
  auto id = NewIdentity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->SigningKey.size(), 64u);
  EXPECT_TRUE(id->Age.starts_with("AGE-SECRET-KEY-1"));
  auto dev = id->Device("");
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(dev->AgentID, "");
  EXPECT_TRUE(dev->Recipient.starts_with("age1"));
  EXPECT_EQ(dev->SigningKey, Bytes(id->SigningKey.begin() + 32, id->SigningKey.end()));
  EXPECT_EQ(dev->Protocol, 0);
  EXPECT_TRUE(dev->KeyPackage.empty());
  EXPECT_TRUE(dev->Validate()) << "an empty agent is fine";
  EXPECT_EQ(id->Device("ag_1")->AgentID, "ag_1");
}

TEST(Identity, DeviceRefusesBrokenKeys) {
  auto id = NewIdentity();
  ASSERT_TRUE(id);
  auto other = NewIdentity();
  struct Case {
    const char* name;
    Identity id;
    const char* want;
  };
  Identity short_key = *id;
  short_key.SigningKey.resize(32);
  Identity bad_age = *id;
  bad_age.Age = "AGE-SECRET-KEY-1QQQ";
  Identity mixed = *id;
  // The length stays 64 and each half is sound by itself, so only checking the public half against
  // the secret one reveals the mismatch.
  std::copy(other->SigningKey.begin() + 32, other->SigningKey.end(), mixed.SigningKey.begin() + 32);
  const Case cases[] = {
      {"32-byte key", short_key, "invalid encryption identity"},
      {"bad age text", bad_age, "invalid encryption identity"},
      {"halves of two keys", mixed, "invalid signing identity"},
  };
  for (const auto& c : cases) {
    // Each broken key is asked for right after its sound original, whose record the process
    // now remembers: the memory answers for no other keys.
    ASSERT_TRUE(id->Device("ag_1")) << c.name;
    auto dev = c.id.Device("ag_1");
    ASSERT_FALSE(dev) << c.name;
    EXPECT_EQ(dev.error(), c.want) << c.name;
  }
  // The same mismatched key must not sign either.
  auto sig = sign(mixed.SigningKey, kJoinLabel, Named{"x"});
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(), "invalid signing identity");
}

TEST(Identity, DevicesOfTwoIdentitiesAskedInTurnStayTheirOwn) {
  auto a = NewIdentity();
  auto b = NewIdentity();
  ASSERT_TRUE(a && b);
  const std::string recipientA = a->Device("")->Recipient;
  const std::string recipientB = b->Device("")->Recipient;
  ASSERT_NE(recipientA, recipientB);
  // Two rounds ask a, b, a, b, so each identity answers again after the other; a remembered record
  // given to the wrong one would show the other's recipient.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(a->Device("ag_a")->Recipient, recipientA);
    EXPECT_EQ(a->Device("ag_a")->AgentID, "ag_a");
    EXPECT_EQ(b->Device("ag_b")->Recipient, recipientB);
    EXPECT_EQ(b->Device("ag_b")->SigningKey,
              Bytes(b->SigningKey.begin() + 32, b->SigningKey.end()));
  }
  // An age key swapped under the same signing key is another identity.
  Identity swapped = *a;
  swapped.Age = b->Age;
  EXPECT_EQ(swapped.Device("")->Recipient, recipientB);
}

TEST(Identity, ValidateChecksProtocolKeyAndRecipient) {
  auto dev = NewIdentity()->Device("");
  ASSERT_TRUE(dev);
  struct Case {
    int protocol;
    size_t package;
    size_t key;
    std::string recipient;
    std::string want;  // empty: valid
  };
  const std::string r = dev->Recipient;
  const std::string proto = "invalid encryption protocol or key package";
  // Protocol 2 needs a package of 64 to 8192 bytes, both ends included, so 63 and 8193 fail.
  // Protocol 0 ignores the package, and even 9000 bytes pass.
  const Case cases[] = {
      {2, 64, 32, r, ""},
      {2, 8192, 32, r, ""},
      {2, 63, 32, r, proto},
      {2, 8193, 32, r, proto},
      {2, 0, 32, r, proto},
      {0, 0, 32, r, ""},
      {0, 9000, 32, r, ""},
      {1, 100, 32, r, proto},
      {-1, 0, 32, r, proto},
      {0, 0, 31, r, "invalid signing public key"},
      {2, 10, 31, r, proto},  // protocol is checked first
      {0, 0, 32, "age1qqqqqqqqqq", "malformed age recipient: invalid checksum"},
  };
  for (const auto& c : cases) {
    Device d = *dev;
    d.Protocol = c.protocol;
    d.KeyPackage = Bytes(c.package, 7);
    d.SigningKey.resize(c.key);
    d.Recipient = c.recipient;
    testing::ExpectStatus(d.Validate(), c.want,
                          std::to_string(c.protocol) + "/" + std::to_string(c.package));
  }
}

TEST(Identity, FingerprintIgnoresAgentAndKeyPackageOnly) {
  auto dev = NewIdentity()->Device("");
  ASSERT_TRUE(dev);
  std::string fp = dev->Fingerprint();
  // Pins the exact text that is hashed: field order, a blank agent, and no protocol field when it
  // is 0. Changing it would change the fingerprint of a device whose keys stayed the same.
  EXPECT_EQ(fp, Hash(R"({"agent_id":"","recipient":")" + dev->Recipient +
                     R"(","signing_key":")" + Base64Encode(dev->SigningKey) + R"("})"));
  Device named = *dev;
  named.AgentID = "ag_7";
  named.KeyPackage = Bytes(100, 1);
  EXPECT_EQ(named.Fingerprint(), fp);
  // Only the protocol differs from the copy before, so the new fingerprint comes from that field
  // alone.
  Device mls = named;
  mls.Protocol = 2;
  EXPECT_NE(mls.Fingerprint(), fp);
  Device mls2 = mls;
  mls2.KeyPackage = Bytes(200, 2);
  EXPECT_EQ(mls2.Fingerprint(), mls.Fingerprint());
}

TEST(Signing, SignAndVerifyCoverLabelKeyAndRecord) {
  auto id = NewIdentity();
  ASSERT_TRUE(id);
  Bytes pub(id->SigningKey.begin() + 32, id->SigningKey.end());
  auto sig = sign(id->SigningKey, kRosterLabel, Named{"a"});
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(verify(pub, kRosterLabel, Named{"a"}, *sig));
  // From here each check changes one input of the call that passed: label, record, key form,
  // signature length. Binding the label stops a roster signature from passing for a message.
  EXPECT_FALSE(verify(pub, kMessageV1Label, Named{"a"}, *sig));
  EXPECT_FALSE(verify(pub, kRosterLabel, Named{"b"}, *sig));
  EXPECT_FALSE(verify(id->SigningKey, kRosterLabel, Named{"a"}, *sig)) << "64-byte key";
  EXPECT_FALSE(verify(pub, kRosterLabel, Named{"a"}, ByteView(*sig).first(63)));

  auto short_sig = sign(ByteView(id->SigningKey).first(32), kRosterLabel, Named{"a"});
  ASSERT_FALSE(short_sig);
  EXPECT_EQ(short_sig.error(), "missing signing key");

  // The signature covers the record's canonical JSON text, not a re-encoding of received text.
  EXPECT_TRUE(verifyJSON(pub, kRosterLabel, R"({"name":"a"})", *sig));
  // One added space fails although the JSON means the same, so signed text must be kept byte for
  // byte.
  EXPECT_FALSE(verifyJSON(pub, kRosterLabel, R"({"name": "a"})", *sig));
}

}  // namespace
}  // namespace ostrel::e2ee

// Key packages and the Welcome against the working group's welcome vectors, and a Welcome this
// engine makes opened the same way.
#include <sodium.h>

#include "mls/vectors.h"

extern "C" {
#include "rfc/framing.h"
#include "rfc/structs.h"
#include "rfc/welcome.h"
}

namespace ostrel::mls_test {
namespace {

// The body of an MLSMessage of the given wire format, as a reader.
mls_reader Body(const Bytes& msg, uint16_t wire) {
  mls_reader r;
  mls_reader_init(&r, msg.data(), msg.size());
  uint16_t got = 0;
  EXPECT_EQ(mls_read_message_header(&r, &got), 0);
  EXPECT_EQ(got, wire);
  return r;
}

TEST(MlsWelcome, OpensTheVectorsWelcomes) {
  for (const auto& v : LoadVectors("welcome.json")) {
    const mls_suite* s = SuiteOf(v);
    ASSERT_NE(s, nullptr);
    SCOPED_TRACE(s->id);
    Bytes kp_msg = HexOf(v.at("key_package")), welcome_msg = HexOf(v.at("welcome"));
    Bytes init_priv = HexOf(v.at("init_priv")), signer = HexOf(v.at("signer_pub"));
    mls_reader r = Body(kp_msg, MLS_WIRE_KEY_PACKAGE);
    mls_key_package kp;
    ASSERT_EQ(mls_read_key_package(&r, &kp), 0);
    ASSERT_TRUE(mls_reader_done(&r));
    EXPECT_EQ(mls_check_key_package(&kp, 0), 0);
    r = Body(welcome_msg, MLS_WIRE_WELCOME);
    mls_welcome w;
    ASSERT_EQ(mls_read_welcome(&r, &w), 0);
    ASSERT_TRUE(mls_reader_done(&r));

    mls_joined joined;
    ASSERT_EQ(mls_open_welcome(s, &w, &kp, init_priv.data(), nullptr, 0, &joined), 0);
    EXPECT_EQ(mls_verify_group_info(&joined.group_info, signer.data(), signer.size()), 0);
    Bytes wrong = signer;
    wrong[3] ^= 1;
    EXPECT_NE(mls_verify_group_info(&joined.group_info, wrong.data(), wrong.size()), 0);

    // The same GroupInfo, welcomed again by this engine, opens the same way.
    Bytes group_info(joined.group_info_plain, joined.group_info_plain + joined.group_info_len);
    Bytes joiner(joined.secrets.joiner_secret.p,
                 joined.secrets.joiner_secret.p + joined.secrets.joiner_secret.n);
    Bytes welcome_secret(joined.epoch.welcome_secret, joined.epoch.welcome_secret + MLS_NH);
    Bytes authenticator(joined.epoch.epoch_authenticator,
                        joined.epoch.epoch_authenticator + MLS_NH);
    mls_joined_free(&joined);
    mls_welcome_member member{&kp, nullptr};
    mls_writer out;
    mls_writer_init(&out);
    ASSERT_EQ(mls_write_welcome(&out, s, group_info.data(), group_info.size(), joiner.data(),
                                welcome_secret.data(), &member, 1), 0);
    Bytes ours = Take(&out);
    r = Body(ours, MLS_WIRE_WELCOME);
    ASSERT_EQ(mls_read_welcome(&r, &w), 0);
    ASSERT_EQ(mls_open_welcome(s, &w, &kp, init_priv.data(), nullptr, 0, &joined), 0);
    EXPECT_EQ(Bytes(joined.epoch.epoch_authenticator, joined.epoch.epoch_authenticator + MLS_NH),
              authenticator);
    mls_joined_free(&joined);

    Bytes other = init_priv;
    other[5] ^= 1;  // not in the bits X25519 clamps away
    EXPECT_NE(mls_open_welcome(s, &w, &kp, other.data(), nullptr, 0, &joined), 0)
        << "someone else's key";
  }
}

// A key package whose signed content was altered fails its checks.
TEST(MlsWelcome, AlteredKeyPackageFailsItsChecks) {
  auto v = LoadVectors("welcome.json")[0];
  Bytes kp_msg = HexOf(v.at("key_package"));
  for (size_t i = 10; i < kp_msg.size(); i += 17) {
    Bytes bad = kp_msg;
    bad[i] ^= 0x01;
    mls_reader r = Body(bad, MLS_WIRE_KEY_PACKAGE);
    mls_key_package kp;
    if (mls_read_key_package(&r, &kp) == 0 && mls_reader_done(&r)) {
      EXPECT_NE(mls_check_key_package(&kp, 0), 0) << "byte " << i;
    }
  }
}

}  // namespace
}  // namespace ostrel::mls_test

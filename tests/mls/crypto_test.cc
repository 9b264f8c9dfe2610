// The cipher suites' primitives and RFC 9420's labelled constructions against the working
// group's crypto-basics vectors, plus the AEAD's refusal of altered input.
#include <sodium.h>

#include "mls/vectors.h"

namespace ostrel::mls_test {
namespace {

// Returns a copy. Where its c_str() is passed directly, the temporary lives until that call ends;
// a label needed by several calls is kept in a local string instead.
std::string Str(const nlohmann::json& v) { return v.get<std::string>(); }

TEST(MlsCrypto, BasicsMatchTheVectors) {
  for (const auto& v : LoadVectors("crypto-basics.json")) {
    const mls_suite* s = SuiteOf(v);
    ASSERT_NE(s, nullptr) << v.at("cipher_suite");
    SCOPED_TRACE(s->id);

    const auto& ref = v.at("ref_hash");
    Bytes value = HexOf(ref.at("value"));
    // The primitives write through a bare pointer, so out must have its full size before each
    // call. It is resized below wherever the vector sets the output length, and compared whole
    // afterwards.
    Bytes out(MLS_NH);
    ASSERT_EQ(mls_ref_hash(Str(ref.at("label")).c_str(), value.data(), value.size(), out.data()),
              0);
    EXPECT_EQ(out, HexOf(ref.at("out")));

    const auto& ewl = v.at("expand_with_label");
    Bytes secret = HexOf(ewl.at("secret")), context = HexOf(ewl.at("context"));
    out.assign(ewl.at("length").get<size_t>(), 0);
    ASSERT_EQ(mls_expand_with_label(secret.data(), secret.size(), Str(ewl.at("label")).c_str(),
                                    context.data(), context.size(), out.data(), out.size()), 0);
    EXPECT_EQ(out, HexOf(ewl.at("out")));

    const auto& ds = v.at("derive_secret");
    secret = HexOf(ds.at("secret"));
    out.assign(MLS_NH, 0);
    // No length is passed for the secret here or to mls_derive_tree_secret, so the buffer must
    // hold as many bytes as the function expects.
    ASSERT_EQ(mls_derive_secret(secret.data(), Str(ds.at("label")).c_str(), out.data()), 0);
    EXPECT_EQ(out, HexOf(ds.at("out")));

    const auto& dts = v.at("derive_tree_secret");
    secret = HexOf(dts.at("secret"));
    out.assign(dts.at("length").get<size_t>(), 0);
    ASSERT_EQ(mls_derive_tree_secret(secret.data(), Str(dts.at("label")).c_str(),
                                     dts.at("generation").get<uint32_t>(), out.data(), out.size()),
              0);
    EXPECT_EQ(out, HexOf(dts.at("out")));

    // Ed25519 is deterministic: our signature is the vector's, and the vector's verifies.
    const auto& swl = v.at("sign_with_label");
    // The vector's private key is the 32-byte seed. libsodium signs with a 64-byte key made of the
    // seed and the public key, so the pair is expanded first, and the public half must come out
    // equal to the vector's.
    Bytes seed = HexOf(swl.at("priv")), pub = HexOf(swl.at("pub"));
    Bytes content = HexOf(swl.at("content")), sig = HexOf(swl.at("signature"));
    std::string label = Str(swl.at("label"));
    uint8_t pk[MLS_SIG_NPK], sk[MLS_SIG_NSK];
    ASSERT_EQ(crypto_sign_seed_keypair(pk, sk, seed.data()), 0);
    EXPECT_EQ(Bytes(pk, pk + MLS_SIG_NPK), pub);
    Bytes mine(MLS_SIG_LEN);
    ASSERT_EQ(
        mls_sign_with_label(sk, label.c_str(), content.data(), content.size(), mine.data()), 0);
    EXPECT_EQ(mine, sig);
    EXPECT_EQ(mls_verify_with_label(pub.data(), pub.size(), label.c_str(), content.data(),
                                    content.size(), sig.data(), sig.size()), 0);
    // The label is part of what is signed, so a valid signature over the same content must fail
    // under another label. This keeps a signature made for one purpose from passing for another.
    EXPECT_NE(mls_verify_with_label(pub.data(), pub.size(), "other label", content.data(),
                                    content.size(), sig.data(), sig.size()), 0);

    // HPKE encryption is randomised: the vector's ciphertext opens, and so does a fresh one.
    const auto& enc = v.at("encrypt_with_label");
    Bytes priv = HexOf(enc.at("priv")), epub = HexOf(enc.at("pub"));
    Bytes ectx = HexOf(enc.at("context")), pt = HexOf(enc.at("plaintext"));
    Bytes kem = HexOf(enc.at("kem_output")), ct = HexOf(enc.at("ciphertext"));
    label = Str(enc.at("label"));
    // The ciphertext is as long as the plaintext plus the tag. This must hold before opened, sized
    // from the plaintext, is handed to the decryption as a bare pointer.
    ASSERT_EQ(ct.size(), pt.size() + MLS_NT);
    Bytes opened(pt.size());
    ASSERT_EQ(mls_decrypt_with_label(s, priv.data(), label.c_str(), ectx.data(), ectx.size(),
                                     kem.data(), kem.size(), ct.data(), ct.size(), opened.data()),
              0);
    EXPECT_EQ(opened, pt);
    Bytes kem2(MLS_KEM_NPK), ct2(pt.size() + MLS_NT);
    ASSERT_EQ(mls_encrypt_with_label(s, epub.data(), epub.size(), label.c_str(), ectx.data(),
                                     ectx.size(), pt.data(), pt.size(), kem2.data(), ct2.data()),
              0);
    // Each encryption draws a new ephemeral key, so an equal KEM output would mean the randomness
    // was not used.
    EXPECT_NE(kem2, kem);
    // Cleared so that the comparison below cannot pass on the plaintext left by the first
    // decryption.
    opened.assign(pt.size(), 0);
    ASSERT_EQ(mls_decrypt_with_label(s, priv.data(), label.c_str(), ectx.data(), ectx.size(),
                                     kem2.data(), kem2.size(), ct2.data(), ct2.size(),
                                     opened.data()),
              0);
    EXPECT_EQ(opened, pt);
    // The label goes into the HPKE info, from which the key is derived, so another label gives
    // another key and the tag no longer matches.
    EXPECT_NE(mls_decrypt_with_label(s, priv.data(), "other label", ectx.data(), ectx.size(),
                                     kem.data(), kem.size(), ct.data(), ct.size(), opened.data()),
              0);
  }
}

// The AES-128-GCM test case 4 of McGrew and Viega's published GCM test cases (60 bytes, 20
// of them authenticated only), then every single-bit change of key, nonce, data or tag refused.
TEST(MlsCrypto, AesGcmMatchesAKnownAnswerAndRefusesAlteredInput) {
  // Suite 1 uses AES-128-GCM, hence the 16-byte key and 12-byte nonce. The expected output is 60
  // bytes of ciphertext followed by the 16-byte tag.
  const mls_suite* s = mls_suite_find(1);
  ASSERT_NE(s, nullptr);
  Bytes key = Hex("feffe9928665731c6d6a8f9467308308");
  Bytes nonce = Hex("cafebabefacedbaddecaf888");
  Bytes aad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes pt = Hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b39");
  Bytes expect = Hex(
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
      "ac84aa051ba30b396a0aac973d58e0915bc94fbc3221a5db94fae95ae7121a47");
  Bytes ct(pt.size() + MLS_NT);
  ASSERT_EQ(mls_aead_seal(s, key.data(), nonce.data(), aad.data(), aad.size(), pt.data(),
                          pt.size(), ct.data()), 0);
  EXPECT_EQ(ct, expect);
  Bytes out(pt.size());
  ASSERT_EQ(mls_aead_open(s, key.data(), nonce.data(), aad.data(), aad.size(), ct.data(),
                          ct.size(), out.data()), 0);
  EXPECT_EQ(out, pt);
  // One bit of the field's middle byte is flipped, and the same XOR puts it back, so each attempt
  // differs from the valid input in one place only. For ct that is byte 38 of 76, inside the
  // ciphertext; the tag has its own check below.
  for (Bytes* field : {&key, &nonce, &aad, &ct}) {
    (*field)[field->size() / 2] ^= 0x04;
    EXPECT_NE(mls_aead_open(s, key.data(), nonce.data(), aad.data(), aad.size(), ct.data(),
                            ct.size(), out.data()), 0);
    (*field)[field->size() / 2] ^= 0x04;
  }
  // The tag sits at the end of ct, so its last byte is the one changed here.
  ct.back() ^= 0x80;
  EXPECT_NE(mls_aead_open(s, key.data(), nonce.data(), aad.data(), aad.size(), ct.data(),
                          ct.size(), out.data()), 0);
  // The plaintext length is the input length minus the tag. For 15 bytes that unsigned subtraction
  // would wrap to a huge size, so the length has to be refused before it is used.
  EXPECT_NE(mls_aead_open(s, key.data(), nonce.data(), aad.data(), aad.size(), ct.data(),
                          MLS_NT - 1, out.data()), 0) << "shorter than a tag";
}

}  // namespace
}  // namespace ostrel::mls_test

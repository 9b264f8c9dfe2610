// Message framing against the working group's vectors: every structure of messages.json reads
// exactly, transcript hashes, and PublicMessage / PrivateMessage protection both ways.
#include <sodium.h>

#include <functional>
#include <map>

#include "mls/vectors.h"

extern "C" {
#include "rfc/framing.h"
#include "rfc/keyschedule.h"
#include "rfc/structs.h"
}

namespace ostrel::mls_test {
namespace {

// Copies the bytes, so the result no longer depends on the buffer b points into. An empty b may
// have a null pointer, which is then never used.
Bytes Of(mls_bytes b) { return b.n == 0 ? Bytes() : Bytes(b.p, b.p + b.n); }

using Reader = std::function<int(mls_reader*)>;

// An MLSMessage of the given wire format, its body read by `body`.
Reader Message(uint16_t wire, Reader body) {
  // Both values are captured by copy because the returned reader outlives this call. Another wire
  // format than the expected one counts as a failed read, and the body reader is not run.
  return [wire, body](mls_reader* r) {
    uint16_t got = 0;
    if (mls_read_message_header(r, &got) != 0 || got != wire) return -1;
    return body(r);
  };
}

Reader PublicMessage() {
  return Message(MLS_WIRE_PUBLIC_MESSAGE, [](mls_reader* r) {
    // The parsed structure is dropped: these readers report only whether the read succeeded and
    // leave r where it stopped, which is what the callers examine.
    mls_public_message m;
    return mls_read_public_message(r, &m);
  });
}

const std::map<std::string, Reader>& Readers() {
  // Built on the first call and deliberately never deleted, so no destructor runs at exit while
  // something might still use it. Entries wrapped in Message expect an MLSMessage header first;
  // ratchet_tree, group_secrets and commit are bare structures.
  static const auto* readers = new std::map<std::string, Reader>{
      {"mls_welcome", Message(MLS_WIRE_WELCOME, [](mls_reader* r) {
         mls_welcome w;
         return mls_read_welcome(r, &w);
       })},
      {"mls_group_info", Message(MLS_WIRE_GROUP_INFO, [](mls_reader* r) {
         mls_group_info g;
         return mls_read_group_info(r, &g);
       })},
      {"mls_key_package", Message(MLS_WIRE_KEY_PACKAGE, [](mls_reader* r) {
         mls_key_package k;
         return mls_read_key_package(r, &k);
       })},
      {"ratchet_tree", [](mls_reader* r) {
         mls_bytes nodes;
         return mls_read_ratchet_tree(r, &nodes);
       }},
      {"group_secrets", [](mls_reader* r) {
         mls_group_secrets g;
         return mls_read_group_secrets(r, &g);
       }},
      {"commit", [](mls_reader* r) {
         mls_commit c;
         return mls_read_commit(r, &c);
       }},
      {"public_message_application", PublicMessage()},
      {"public_message_proposal", PublicMessage()},
      {"public_message_commit", PublicMessage()},
      {"private_message", Message(MLS_WIRE_PRIVATE_MESSAGE, [](mls_reader* r) {
         mls_private_message m;
         return mls_read_private_message(r, &m);
       })},
  };
  return *readers;
}

// The proposal fields hold a proposal's body without its type.
const std::map<std::string, uint16_t> kProposalBodies = {
    {"add_proposal", MLS_PROPOSAL_ADD},
    {"update_proposal", MLS_PROPOSAL_UPDATE},
    {"remove_proposal", MLS_PROPOSAL_REMOVE},
    {"pre_shared_key_proposal", MLS_PROPOSAL_PSK},
    {"re_init_proposal", MLS_PROPOSAL_REINIT},
    {"external_init_proposal", MLS_PROPOSAL_EXTERNAL_INIT},
    {"group_context_extensions_proposal", MLS_PROPOSAL_GROUP_CONTEXT_EXTENSIONS},
};

// Proposal bodies are looked up first because their bytes do not say which type they are, so the
// type has to come from the field's name. A name in neither map makes at() throw, so a field
// without a reader fails the test instead of being skipped.
int ReadField(const std::string& name, mls_reader* r) {
  if (auto p = kProposalBodies.find(name); p != kProposalBodies.end()) {
    mls_proposal out;
    return mls_read_proposal_body(r, p->second, &out);
  }
  return Readers().at(name)(r);
}

// Every structure reads to its exact end, and the same bytes cut short by one byte do not read.
TEST(MlsMessages, EveryStructureReadsExactly) {
  for (const auto& v : LoadVectors("messages.json")) {
    for (const auto& [name, hex] : v.items()) {
      Bytes in = Hex(hex.get<std::string>());
      mls_reader r;
      mls_reader_init(&r, in.data(), in.size());
      EXPECT_EQ(ReadField(name, &r), 0) << name << " " << hex;
      EXPECT_TRUE(mls_reader_done(&r)) << name << " " << hex;
      // An empty input cannot be shortened: size() - 1 would wrap around to the largest size_t.
      if (in.empty()) continue;
      mls_reader_init(&r, in.data(), in.size() - 1);
      // The same reader starts afresh on the shorter input. A cut structure fails either by not
      // reading or by not ending at the input's end, so both conditions are needed to call it
      // whole.
      bool whole = ReadField(name, &r) == 0 && mls_reader_done(&r);
      EXPECT_FALSE(whole) << name << " cut short";
    }
  }
}

// Hostile bytes: every structure of the first vectors with bytes changed at random (a fixed
// seed) and cut short. Readers may accept or refuse them, but never read outside the input
// (the sanitizer build checks that).
TEST(MlsMessages, MutatedStructuresAreReadSafely) {
  // A linear congruential generator, wrapping modulo 2^32, so each run repeats the same mutations.
  // The low bits of such a generator have short periods, which is why the shift drops eight of
  // them.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  auto vectors = LoadVectors("messages.json");
  for (size_t v = 0; v < 20 && v < vectors.size(); v++) {
    for (const auto& [name, hex] : vectors[v].items()) {
      Bytes in = Hex(hex.get<std::string>());
      for (int round = 0; round < 40 && !in.empty(); round++) {
        Bytes bad = in;
        // Three bytes are XORed with random values. Two draws may hit the same byte and a value
        // may be zero, so bad can still equal in; that is one reason the result of the read is not
        // checked.
        for (int k = 0; k < 3; k++) bad[next() % bad.size()] ^= static_cast<uint8_t>(next());
        // Cuts 0 to 3 bytes. The second modulo keeps at least one byte: with 2 bytes and a draw of
        // 3, 3 % 2 = 1 is cut and 1 is left.
        bad.resize(bad.size() - next() % 4 % bad.size());
        mls_reader r;
        mls_reader_init(&r, bad.data(), bad.size());
        (void)ReadField(name, &r);
      }
    }
  }
}

TEST(MlsMessages, PublicMessagesReEncodeIdentically) {
  for (const auto& v : LoadVectors("messages.json")) {
    for (const char* name :
         {"public_message_application", "public_message_proposal", "public_message_commit"}) {
      Bytes in = HexOf(v.at(name));
      mls_reader r;
      mls_reader_init(&r, in.data(), in.size());
      uint16_t wire;
      mls_public_message m;
      ASSERT_EQ(mls_read_message_header(&r, &wire), 0);
      ASSERT_EQ(mls_read_public_message(&r, &m), 0);
      mls_writer w;
      mls_writer_init(&w);
      mls_put_message_header(&w, wire);
      mls_put_framed_content(&w, &m.content);
      // The signature follows the content in every PublicMessage. A confirmation tag comes next
      // only in a commit, and a membership tag last only when the sender is a member; another
      // order or an extra empty field would change the encoding.
      mls_put_opaque(&w, m.signature.p, m.signature.n);
      if (m.content.content_type == MLS_CONTENT_COMMIT) {
        mls_put_opaque(&w, m.confirmation_tag.p, m.confirmation_tag.n);
      }
      if (m.content.sender_type == MLS_SENDER_MEMBER) {
        mls_put_opaque(&w, m.membership_tag.p, m.membership_tag.n);
      }
      EXPECT_EQ(Take(&w), in) << name;
    }
  }
}

TEST(MlsTranscript, HashesMatchTheVectors) {
  for (const auto& v : LoadVectors("transcript-hashes.json")) {
    const mls_suite* s = SuiteOf(v);
    ASSERT_NE(s, nullptr);
    Bytes content = HexOf(v.at("authenticated_content"));
    mls_reader r;
    mls_reader_init(&r, content.data(), content.size());
    // The vector holds a bare AuthenticatedContent, which starts with the wire format and has no
    // protocol version before it, so mls_read_message_header would not fit here.
    uint16_t wire = mls_get_u16(&r);
    mls_framed_content fc;
    ASSERT_EQ(mls_read_framed_content(&r, &fc), 0);
    // Only commits carry a confirmation tag after the signature, and the second mls_get_opaque
    // below relies on it being there.
    ASSERT_EQ(fc.content_type, MLS_CONTENT_COMMIT);
    mls_bytes sig, tag;
    mls_get_opaque(&r, &sig.p, &sig.n);
    mls_get_opaque(&r, &tag.p, &tag.n);
    ASSERT_TRUE(mls_reader_done(&r));

    Bytes interim = HexOf(v.at("interim_transcript_hash_before"));
    uint8_t confirmed[MLS_NH], next[MLS_NH], expect_tag[MLS_NH];
    // The steps form a chain. The confirmed hash covers the previous interim hash and the commit
    // up to its signature; the confirmation tag is a MAC over that confirmed hash; the next
    // interim hash covers the confirmed hash and the tag. The tag therefore cannot be an input to
    // the confirmed hash.
    ASSERT_EQ(mls_confirmed_transcript_hash({interim.data(), interim.size()}, wire, &fc, sig,
                                            confirmed),
              0);
    EXPECT_EQ(Bytes(confirmed, confirmed + MLS_NH), HexOf(v.at("confirmed_transcript_hash_after")));
    Bytes key = HexOf(v.at("confirmation_key"));
    mls_mac(key.data(), key.size(), confirmed, MLS_NH, expect_tag);
    EXPECT_EQ(Of(tag), Bytes(expect_tag, expect_tag + MLS_NH)) << "the confirmation tag";
    ASSERT_EQ(mls_interim_transcript_hash(confirmed, tag, next), 0);
    EXPECT_EQ(Bytes(next, next + MLS_NH), HexOf(v.at("interim_transcript_hash_after")));
  }
}

// One epoch of the message-protection vectors: its group context and keys.
struct Epoch {
  const mls_suite* suite;
  Bytes group_id, context, membership_key, sender_data_secret, encryption_secret, sig_pub;
  uint8_t sk[MLS_SIG_NSK];
  uint64_t epoch;

  explicit Epoch(const nlohmann::json& v) : suite(SuiteOf(v)) {
    group_id = HexOf(v.at("group_id"));
    epoch = v.at("epoch").get<uint64_t>();
    // The serialized group context goes into both the signatures and the membership tag, so a
    // wrong field here would make each check in OpenPublic fail.
    context = GroupContext(suite->id, group_id, epoch, HexOf(v.at("tree_hash")),
                           HexOf(v.at("confirmed_transcript_hash")));
    membership_key = HexOf(v.at("membership_key"));
    sender_data_secret = HexOf(v.at("sender_data_secret"));
    encryption_secret = HexOf(v.at("encryption_secret"));
    sig_pub = HexOf(v.at("signature_pub"));
    uint8_t pk[MLS_SIG_NPK];
    Bytes seed = HexOf(v.at("signature_priv"));
    // sk is the 64-byte libsodium form expanded from the vector's seed. The derived public key is
    // dropped, since signatures are checked against the vector's own sig_pub.
    crypto_sign_seed_keypair(pk, sk, seed.data());
  }

  // Reads a PublicMessage, checks its tags and signature, and returns its content.
  Bytes OpenPublic(const Bytes& msg, uint8_t content_type) const {
    mls_reader r;
    mls_reader_init(&r, msg.data(), msg.size());
    uint16_t wire;
    mls_public_message m;
    // gtest's ASSERT macros return without a value and so cannot be used in a function that
    // returns Bytes. EXPECT records the failure and lets the function go on to its return.
    EXPECT_EQ(mls_read_message_header(&r, &wire), 0);
    EXPECT_EQ(wire, MLS_WIRE_PUBLIC_MESSAGE);
    EXPECT_EQ(mls_read_public_message(&r, &m), 0);
    EXPECT_TRUE(mls_reader_done(&r));
    EXPECT_EQ(m.content.content_type, content_type);
    EXPECT_EQ(mls_check_membership_tag(&m, context.data(), context.size(), membership_key.data()),
              0);
    EXPECT_EQ(mls_verify_framed_content(sig_pub.data(), sig_pub.size(), MLS_WIRE_PUBLIC_MESSAGE,
                                        &m.content, context.data(), context.size(), m.signature),
              0);
    // A copy of the key with one bit flipped must be refused, which shows that the check above
    // really depends on the key.
    Bytes wrong = membership_key;
    wrong[0] ^= 1;
    EXPECT_NE(mls_check_membership_tag(&m, context.data(), context.size(), wrong.data()), 0);
    return Of(m.content.content);
  }

  // Decrypts a PrivateMessage with a fresh secret tree, checks its signature, and returns its
  // content and sender.
  Bytes OpenPrivate(const Bytes& msg, uint8_t content_type, uint32_t* sender = nullptr) const {
    mls_reader r;
    mls_reader_init(&r, msg.data(), msg.size());
    uint16_t wire;
    mls_private_message m;
    EXPECT_EQ(mls_read_message_header(&r, &wire), 0);
    EXPECT_EQ(wire, MLS_WIRE_PRIVATE_MESSAGE);
    EXPECT_EQ(mls_read_private_message(&r, &m), 0);
    EXPECT_TRUE(mls_reader_done(&r));
    EXPECT_EQ(m.content_type, content_type);
    mls_secret_tree tree;
    // Opening a message uses up its key, so each call builds its own two-leaf tree; this is what
    // lets one Epoch open several messages without one affecting another.
    EXPECT_EQ(mls_secret_tree_init(&tree, suite, encryption_secret.data(), 2), 0);
    mls_private_content c;
    Bytes content;
    // The sender is encrypted in the message itself. It is recovered with the sender data secret,
    // and it picks the leaf whose key opens the content, so c is filled only when this call
    // succeeds.
    if (mls_open_private_message(suite, &m, &tree, sender_data_secret.data(), &c) == 0) {
      EXPECT_EQ(mls_verify_framed_content(sig_pub.data(), sig_pub.size(),
                                          MLS_WIRE_PRIVATE_MESSAGE, &c.content, context.data(),
                                          context.size(), c.signature),
                0);
      content = Of(c.content.content);
      // Written only on success, so a caller that passes sender should give it a value beforehand.
      if (sender != nullptr) *sender = c.content.sender_index;
      // Content and sender have been copied out by now; c must not be read after this.
      mls_private_content_free(&c);
    } else {
      ADD_FAILURE() << "the private message does not open";
    }
    mls_secret_tree_free(&tree);
    return content;
  }

  mls_framed_content Content(const Bytes& body, uint8_t content_type, uint32_t sender) const {
    // The result points into body and this Epoch's group_id without copying, so both must outlive
    // it. The authenticated data is left empty.
    return mls_framed_content{{group_id.data(), group_id.size()}, epoch, MLS_SENDER_MEMBER,
                              sender, {nullptr, 0}, content_type, {body.data(), body.size()}};
  }
};

TEST(MlsFraming, MessageProtectionMatchesTheVectors) {
  for (const auto& v : LoadVectors("message-protection.json")) {
    Epoch e(v);
    ASSERT_NE(e.suite, nullptr);
    SCOPED_TRACE(e.suite->id);
    for (auto [name, type] : {std::pair{std::string("proposal"), MLS_CONTENT_PROPOSAL},
                              std::pair{std::string("commit"), MLS_CONTENT_COMMIT},
                              std::pair{std::string("application"), MLS_CONTENT_APPLICATION}}) {
      SCOPED_TRACE(name);
      Bytes body = HexOf(v.at(name));
      uint32_t sender = 0;
      // The sender found in the vector's message is used for our own content below, so that our
      // message is sent from the same leaf.
      EXPECT_EQ(e.OpenPrivate(HexOf(v.at(name + "_priv")), type, &sender), body);
      // Application data has no public form in MLS, so there is no such field to open for it.
      if (v.contains(name + "_pub")) {
        EXPECT_EQ(e.OpenPublic(HexOf(v.at(name + "_pub")), type), body);
      }

      // Our own protection of the same content opens the same way.
      mls_framed_content fc = e.Content(body, type, sender);
      // An arbitrary tag, as neither Open method checks the confirmation tag. It is passed for
      // commits only, the one content type that carries it; the others pass null.
      uint8_t tag[MLS_NH] = {1, 2, 3};
      const uint8_t* confirmation = type == MLS_CONTENT_COMMIT ? tag : nullptr;
      mls_secret_tree tree;
      // The writing side has its own tree, separate from the one OpenPrivate builds, so using up a
      // key here does not stop the message from being opened.
      ASSERT_EQ(mls_secret_tree_init(&tree, e.suite, e.encryption_secret.data(), 2), 0);
      mls_writer w;
      mls_writer_init(&w);
      ASSERT_EQ(mls_write_private_message(&w, e.suite, &fc, e.sk, e.context.data(),
                                          e.context.size(), confirmation, &tree,
                                          e.sender_data_secret.data(), 7), 0);
      mls_secret_tree_free(&tree);
      EXPECT_EQ(e.OpenPrivate(Take(&w), type), body);
      if (type != MLS_CONTENT_APPLICATION) {
        // Take has collected the private message, so the writer is set up again before the public
        // one is written.
        mls_writer_init(&w);
        ASSERT_EQ(mls_write_public_message(&w, &fc, e.sk, e.context.data(), e.context.size(),
                                           confirmation, e.membership_key.data()), 0);
        EXPECT_EQ(e.OpenPublic(Take(&w), type), body);
      }
    }
  }
}

// A private message altered anywhere does not open, and its failure consumes no key: the
// unaltered message still opens afterwards.
TEST(MlsFraming, AlteredPrivateMessagesDoNotOpenNorConsumeKeys) {
  auto v = LoadVectors("message-protection.json")[0];
  Epoch e(v);
  Bytes body = HexOf(v.at("application"));
  // Leaf 1 is the second and last leaf of the two-leaf trees used here.
  mls_framed_content fc = e.Content(body, MLS_CONTENT_APPLICATION, 1);
  mls_secret_tree tree;
  ASSERT_EQ(mls_secret_tree_init(&tree, e.suite, e.encryption_secret.data(), 2), 0);
  mls_writer w;
  mls_writer_init(&w);
  ASSERT_EQ(mls_write_private_message(&w, e.suite, &fc, e.sk, e.context.data(), e.context.size(),
                                      nullptr, &tree, e.sender_data_secret.data(), 0), 0);
  Bytes msg = Take(&w);
  mls_secret_tree_free(&tree);

  // The receiver gets a new tree from the same encryption secret, since the one used for writing
  // has moved on. This one tree then serves each attempt below, so a key lost to any failed
  // attempt would show when the unaltered message is opened.
  ASSERT_EQ(mls_secret_tree_init(&tree, e.suite, e.encryption_secret.data(), 2), 0);
  // The first four bytes are the protocol version and the wire format, which are left alone. From
  // there one bit is flipped in every fifth byte: 4, 9, 14 and so on.
  for (size_t i = 4; i < msg.size(); i += 5) {
    Bytes bad = msg;
    bad[i] ^= 0x20;
    mls_reader r;
    mls_reader_init(&r, bad.data(), bad.size());
    uint16_t wire;
    mls_private_message m;
    mls_private_content c;
    // A flipped bit may hit a length and stop the message from reading at all. That is a refusal
    // too, so only messages that still parse go on to decryption.
    if (mls_read_message_header(&r, &wire) == 0 && mls_read_private_message(&r, &m) == 0) {
      EXPECT_NE(mls_open_private_message(e.suite, &m, &tree, e.sender_data_secret.data(), &c), 0)
          << "byte " << i;
    }
  }
  mls_reader r;
  mls_reader_init(&r, msg.data(), msg.size());
  uint16_t wire;
  mls_private_message m;
  mls_private_content c;
  ASSERT_EQ(mls_read_message_header(&r, &wire), 0);
  ASSERT_EQ(mls_read_private_message(&r, &m), 0);
  // The deciding step: the tree has been through all the failed attempts and must still hold the
  // key for this message.
  ASSERT_EQ(mls_open_private_message(e.suite, &m, &tree, e.sender_data_secret.data(), &c), 0);
  EXPECT_EQ(Of(c.content.content), body);
  // Freed before c is passed as the output of the replay below; that call is expected to fail, so
  // nothing is freed after it.
  mls_private_content_free(&c);
  EXPECT_NE(mls_open_private_message(e.suite, &m, &tree, e.sender_data_secret.data(), &c), 0)
      << "a replay finds its key gone";
  mls_secret_tree_free(&tree);
}

}  // namespace
}  // namespace ostrel::mls_test

// The key schedule, PSK secret and secret tree against the working group's vectors, and the
// secret tree's refusal of generations it must not give.
#include "mls/vectors.h"

extern "C" {
#include "rfc/keyschedule.h"
#include "rfc/secrettree.h"
}

namespace ostrel::mls_test {
namespace {

// Each vector is a chain of epochs: the group context is built from the vector's fields, and the
// next epoch starts from this one's init secret.
TEST(MlsKeySchedule, EpochChainsMatchTheVectors) {
  for (const auto& v : LoadVectors("key-schedule.json")) {
    const mls_suite* s = SuiteOf(v);
    ASSERT_NE(s, nullptr);
    Bytes group_id = HexOf(v.at("group_id"));
    Bytes init = HexOf(v.at("initial_init_secret"));
    uint64_t epoch = 0;
    for (const auto& e : v.at("epochs")) {
      SCOPED_TRACE(::testing::Message() << "suite " << s->id << " epoch " << epoch);
      Bytes context = GroupContext(s->id, group_id, epoch, HexOf(e.at("tree_hash")),
                                   HexOf(e.at("confirmed_transcript_hash")));
      EXPECT_EQ(context, HexOf(e.at("group_context")));

      Bytes commit = HexOf(e.at("commit_secret")), psk = HexOf(e.at("psk_secret"));
      mls_epoch_secrets out;
      ASSERT_EQ(mls_key_schedule(init.data(), commit.data(), psk.data(), context.data(),
                                 context.size(), &out), 0);
      const std::pair<const char*, const uint8_t*> fields[] = {
          {"joiner_secret", out.joiner_secret},
          {"welcome_secret", out.welcome_secret},
          {"sender_data_secret", out.sender_data_secret},
          {"encryption_secret", out.encryption_secret},
          {"exporter_secret", out.exporter_secret},
          {"external_secret", out.external_secret},
          {"confirmation_key", out.confirmation_key},
          {"membership_key", out.membership_key},
          {"resumption_psk", out.resumption_psk},
          {"epoch_authenticator", out.epoch_authenticator},
          {"init_secret", out.init_secret},
          {"external_pub", out.external_pub},
      };
      for (const auto& [name, got] : fields) {
        EXPECT_EQ(Bytes(got, got + MLS_NH), HexOf(e.at(name))) << name;
      }

      // The exporter's label is the vector's text itself (which happens to look like hex).
      const auto& x = e.at("exporter");
      std::string text = x.at("label").get<std::string>();
      Bytes label(text.begin(), text.end()), xctx = HexOf(x.at("context"));
      Bytes secret(x.at("length").get<size_t>());
      ASSERT_EQ(mls_export(out.exporter_secret, label.data(), label.size(), xctx.data(),
                           xctx.size(), secret.data(), secret.size()), 0);
      EXPECT_EQ(secret, HexOf(x.at("secret")));

      // A joiner starting from the joiner secret reaches the same epoch.
      mls_epoch_secrets joined;
      ASSERT_EQ(mls_key_schedule_joined(out.joiner_secret, psk.data(), context.data(),
                                        context.size(), &joined), 0);
      EXPECT_EQ(Bytes(joined.epoch_authenticator, joined.epoch_authenticator + MLS_NH),
                HexOf(e.at("epoch_authenticator")));

      init.assign(out.init_secret, out.init_secret + MLS_NH);
      epoch++;
    }
  }
}

// The vectors' PSKs are external ones: PreSharedKeyID { psktype external, psk_id, psk_nonce }.
TEST(MlsKeySchedule, PskSecretsMatchTheVectors) {
  for (const auto& v : LoadVectors("psk_secret.json")) {
    const mls_suite* s = SuiteOf(v);
    ASSERT_NE(s, nullptr);
    std::vector<Bytes> ids, values;
    for (const auto& p : v.at("psks")) {
      mls_writer w;
      mls_writer_init(&w);
      mls_put_u8(&w, 1);  // external
      Bytes id = HexOf(p.at("psk_id")), nonce = HexOf(p.at("psk_nonce"));
      mls_put_opaque(&w, id.data(), id.size());
      mls_put_opaque(&w, nonce.data(), nonce.size());
      ids.push_back(Take(&w));
      values.push_back(HexOf(p.at("psk")));
    }
    std::vector<mls_psk> psks;
    for (size_t i = 0; i < ids.size(); i++) {
      psks.push_back({ids[i].data(), ids[i].size(), values[i].data(), values[i].size()});
    }
    Bytes out(MLS_NH);
    ASSERT_EQ(mls_psk_secret(psks.data(), static_cast<uint16_t>(psks.size()), out.data()), 0);
    EXPECT_EQ(out, HexOf(v.at("psk_secret"))) << psks.size() << " psks";
  }
}

TEST(MlsSecretTree, RatchetsAndSenderDataMatchTheVectors) {
  for (const auto& v : LoadVectors("secret-tree.json")) {
    const mls_suite* s = SuiteOf(v);
    ASSERT_NE(s, nullptr);
    const auto& sd = v.at("sender_data");
    Bytes sd_secret = HexOf(sd.at("sender_data_secret")), ct = HexOf(sd.at("ciphertext"));
    uint8_t key[MLS_NK_MAX], nonce[MLS_NN];
    ASSERT_EQ(mls_sender_data_key(s, sd_secret.data(), ct.data(), ct.size(), key, nonce), 0);
    EXPECT_EQ(Bytes(key, key + s->nk), HexOf(sd.at("key")));
    EXPECT_EQ(Bytes(nonce, nonce + MLS_NN), HexOf(sd.at("nonce")));

    const auto& leaves = v.at("leaves");
    Bytes secret = HexOf(v.at("encryption_secret"));
    mls_secret_tree t;
    ASSERT_EQ(mls_secret_tree_init(&t, s, secret.data(), static_cast<uint32_t>(leaves.size())), 0);
    // Leaves taken from the last, so that secrets kept for siblings are what later leaves use.
    for (size_t i = leaves.size(); i-- > 0;) {
      for (const auto& g : leaves[i]) {
        uint32_t gen = g.at("generation").get<uint32_t>();
        SCOPED_TRACE(::testing::Message() << "suite " << s->id << " leaf " << i << " gen " << gen);
        for (auto [type, prefix] : {std::pair{MLS_RATCHET_HANDSHAKE, "handshake"},
                                    std::pair{MLS_RATCHET_APPLICATION, "application"}}) {
          ASSERT_EQ(mls_secret_tree_key(&t, static_cast<uint32_t>(i), type, gen, key, nonce), 0);
          EXPECT_EQ(Bytes(key, key + s->nk), HexOf(g.at(std::string(prefix) + "_key")));
          EXPECT_EQ(Bytes(nonce, nonce + MLS_NN), HexOf(g.at(std::string(prefix) + "_nonce")));
        }
      }
    }
    mls_secret_tree_free(&t);
  }
}

// Keys of the generations a ratchet went past stay for messages that arrive late: each is the
// key the generation has, usable once, and only the most recent skipped ones are kept.
TEST(MlsSecretTree, KeepsSkippedKeysForLateMessages) {
  const mls_suite* s = mls_suite_find(1);
  uint8_t secret[MLS_NH] = {9};
  mls_secret_tree in_order, late;
  ASSERT_EQ(mls_secret_tree_init(&in_order, s, secret, 2), 0);
  ASSERT_EQ(mls_secret_tree_init(&late, s, secret, 2), 0);
  std::vector<Bytes> keys;
  for (uint32_t g = 0; g < 300; g++) {
    uint8_t key[MLS_NK_MAX], nonce[MLS_NN];
    ASSERT_EQ(mls_secret_tree_key(&in_order, 1, MLS_RATCHET_APPLICATION, g, key, nonce), 0);
    keys.push_back(Bytes(key, key + s->nk));
  }
  uint8_t key[MLS_NK_MAX], nonce[MLS_NN];
  ASSERT_EQ(mls_secret_tree_key(&late, 1, MLS_RATCHET_APPLICATION, 5, key, nonce), 0);
  for (uint32_t g : {2u, 0u, 4u}) {
    ASSERT_EQ(mls_secret_tree_key(&late, 1, MLS_RATCHET_APPLICATION, g, key, nonce), 0) << g;
    EXPECT_EQ(Bytes(key, key + s->nk), keys[g]) << g;
  }
  EXPECT_NE(mls_secret_tree_key(&late, 1, MLS_RATCHET_APPLICATION, 2, key, nonce), 0)
      << "a late key is used once";
  ASSERT_EQ(mls_secret_tree_key(&late, 1, MLS_RATCHET_APPLICATION, 299, key, nonce), 0);
  EXPECT_EQ(Bytes(key, key + s->nk), keys[299]);
  const uint32_t oldest_kept = 299 - MLS_MAX_SKIPPED_PER_SENDER;
  ASSERT_EQ(mls_secret_tree_key(&late, 1, MLS_RATCHET_APPLICATION, oldest_kept, key, nonce), 0)
      << "the oldest kept";
  EXPECT_NE(mls_secret_tree_key(&late, 1, MLS_RATCHET_APPLICATION, oldest_kept - 1, key, nonce),
            0) << "beyond what is kept";
  EXPECT_NE(mls_secret_tree_key(&late, 1, MLS_RATCHET_APPLICATION, 1, key, nonce), 0);
  mls_secret_tree_free(&in_order);
  mls_secret_tree_free(&late);
}

// The kept keys are shared fairly: a sender far ahead, or several, never drop the keys a sender
// with a few late messages still waits for; past the tree's bound, whichever sender holds the
// most loses its oldest.
TEST(MlsSecretTree, OneSenderFarAheadKeepsOnlyItsOwnKeys) {
  const mls_suite* s = mls_suite_find(1);
  uint8_t secret[MLS_NH] = {11};
  mls_secret_tree t;
  ASSERT_EQ(mls_secret_tree_init(&t, s, secret, 8), 0);
  uint8_t key[MLS_NK_MAX], nonce[MLS_NN];
  auto get = [&](uint32_t leaf, uint32_t g) {
    return mls_secret_tree_key(&t, leaf, MLS_RATCHET_APPLICATION, g, key, nonce);
  };
  ASSERT_EQ(get(0, 10), 0);  // leaf 0 keeps generations 0 to 9 for late messages
  ASSERT_EQ(get(1, 1000), 0);  // leaf 1 jumps far ahead: it keeps only its last ones
  EXPECT_EQ(get(0, 3), 0) << "another sender's kept key survives";
  // Leaves 2 to 4 also jump ahead: 9 + 4 x 64 keys would pass the tree's bound.
  const uint32_t per = MLS_MAX_SKIPPED_PER_SENDER;
  for (uint32_t leaf = 2; leaf <= 4; leaf++) ASSERT_EQ(get(leaf, 100), 0) << leaf;
  static_assert(9 + 4 * MLS_MAX_SKIPPED_PER_SENDER > MLS_MAX_SKIPPED_KEYS);
  EXPECT_EQ(t.n_skipped, size_t{MLS_MAX_SKIPPED_KEYS});
  for (uint32_t g : {0u, 1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u}) EXPECT_EQ(get(0, g), 0) << g;
  EXPECT_NE(get(1, 1000 - per), 0) << "the biggest holder lost its oldest";
  for (uint32_t leaf = 1; leaf <= 4; leaf++) {
    EXPECT_EQ(get(leaf, leaf == 1 ? 999 : 99), 0) << "newest kept of leaf " << leaf;
  }
  mls_secret_tree_free(&t);
}

// A used generation is gone, a generation too far ahead is refused, and a leaf outside the tree
// has no ratchet.
TEST(MlsSecretTree, RefusesGenerationsItMustNotGive) {
  const mls_suite* s = mls_suite_find(1);
  uint8_t secret[MLS_NH] = {7};
  mls_secret_tree t;
  ASSERT_EQ(mls_secret_tree_init(&t, s, secret, 4), 0);
  uint8_t key[MLS_NK_MAX], nonce[MLS_NN];
  ASSERT_EQ(mls_secret_tree_key(&t, 2, MLS_RATCHET_APPLICATION, 3, key, nonce), 0);
  uint32_t next = 0;
  ASSERT_EQ(mls_secret_tree_next_generation(&t, 2, MLS_RATCHET_APPLICATION, &next), 0);
  EXPECT_EQ(next, 4u);
  EXPECT_NE(mls_secret_tree_key(&t, 2, MLS_RATCHET_APPLICATION, 3, key, nonce), 0);
  EXPECT_NE(mls_secret_tree_key(&t, 2, MLS_RATCHET_APPLICATION, 4 + MLS_MAX_FORWARD_GENERATIONS + 1,
                                key, nonce), 0);
  EXPECT_EQ(mls_secret_tree_key(&t, 2, MLS_RATCHET_HANDSHAKE, 0, key, nonce), 0)
      << "the other ratchet of the same leaf is independent";
  EXPECT_NE(mls_secret_tree_key(&t, 4, MLS_RATCHET_HANDSHAKE, 0, key, nonce), 0);
  mls_secret_tree_free(&t);
  EXPECT_NE(mls_secret_tree_init(&t, s, secret, 3), 0) << "not a power of two";
}

}  // namespace
}  // namespace ostrel::mls_test

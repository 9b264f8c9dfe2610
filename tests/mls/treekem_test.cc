// TreeKEM against the working group's vectors: every member processes each UpdatePath to the
// vector's path secret, commit secret and tree hash; then paths this engine makes from the same
// senders are processed by every other member to the committer's commit secret.
#include <sodium.h>

#include "mls/vectors.h"

extern "C" {
#include "rfc/structs.h"
#include "rfc/tree.h"
#include "rfc/treekem.h"
#include "rfc/treemath.h"
}

namespace ostrel::mls_test {
namespace {

struct Member {
  uint32_t leaf;
  uint8_t sk[MLS_SIG_NSK];
  mls_tree_keys keys{};
};

// Each member's keys: its leaf's private key and the node keys its path secrets give.
std::vector<Member> Members(const nlohmann::json& v) {
  std::vector<Member> out;
  for (const auto& p : v.at("leaves_private")) {
    Member m;
    m.leaf = p.at("index").get<uint32_t>();
    Bytes seed = HexOf(p.at("signature_priv")), priv = HexOf(p.at("encryption_priv"));
    uint8_t pk[MLS_SIG_NPK];
    crypto_sign_seed_keypair(pk, m.sk, seed.data());
    EXPECT_EQ(mls_tree_keys_set(&m.keys, mls_leaf_to_node(m.leaf), priv.data()), 0);
    for (const auto& s : p.at("path_secrets")) {
      Bytes secret = HexOf(s.at("path_secret"));
      uint8_t node_priv[MLS_KEM_NSK], node_pub[MLS_KEM_NPK];
      EXPECT_EQ(mls_path_node_keys(secret.data(), node_priv, node_pub), 0);
      EXPECT_EQ(mls_tree_keys_set(&m.keys, s.at("node").get<uint32_t>(), node_priv), 0);
    }
    out.push_back(m);
  }
  return out;
}

Bytes RootHash(const mls_ratchet_tree& t) {
  Bytes out(MLS_NH);
  EXPECT_EQ(mls_tree_hash(&t, mls_tree_root(t.n_leaves), out.data()), 0);
  return out;
}

struct Processed {
  Bytes path_secret, commit_secret;
};

// A member other than the sender merges the path into the tree and decrypts it.
Processed Process(const mls_suite* s, const Bytes& tree, const Bytes& path_bytes, uint32_t sender,
                  Member m, const Bytes& group_id, uint64_t epoch, const Bytes& cth,
                  Bytes* tree_hash = nullptr) {
  mls_ratchet_tree t;
  EXPECT_EQ(mls_tree_load(&t, s, tree.data(), tree.size()), 0);
  mls_reader r;
  mls_reader_init(&r, path_bytes.data(), path_bytes.size());
  mls_update_path path;
  EXPECT_EQ(mls_read_update_path(&r, &path), 0);
  EXPECT_TRUE(mls_reader_done(&r));
  Processed out;
  if (mls_treekem_merge(&t, sender, &path, group_id.data(), group_id.size()) != 0) {
    ADD_FAILURE() << "the path does not merge";
    mls_tree_free(&t);
    return out;
  }
  Bytes hash = RootHash(t);
  if (tree_hash != nullptr) *tree_hash = hash;
  Bytes context = GroupContext(s->id, group_id, epoch, hash, cth);
  uint8_t path_secret[MLS_NH], commit[MLS_NH];
  if (mls_treekem_decrypt(&t, sender, &path, m.leaf, &m.keys, nullptr, 0, context.data(),
                          context.size(), path_secret, commit) == 0) {
    out.path_secret.assign(path_secret, path_secret + MLS_NH);
    out.commit_secret.assign(commit, commit + MLS_NH);
  } else {
    ADD_FAILURE() << "leaf " << m.leaf << " cannot decrypt";
  }
  mls_tree_free(&t);
  return out;
}

TEST(MlsTreeKem, UpdatePathsMatchTheVectors) {
  for (const auto& v : LoadVectors("treekem.json")) {
    const mls_suite* s = SuiteOf(v);
    ASSERT_NE(s, nullptr);
    Bytes tree = HexOf(v.at("ratchet_tree")), group_id = HexOf(v.at("group_id"));
    Bytes cth = HexOf(v.at("confirmed_transcript_hash"));
    uint64_t epoch = v.at("epoch").get<uint64_t>();
    std::vector<Member> members = Members(v);
    for (const auto& u : v.at("update_paths")) {
      uint32_t sender = u.at("sender").get<uint32_t>();
      SCOPED_TRACE(::testing::Message() << "suite " << s->id << " sender " << sender);
      Bytes path = HexOf(u.at("update_path")), commit = HexOf(u.at("commit_secret"));
      for (const Member& m : members) {
        if (m.leaf == sender) continue;
        Bytes hash;
        Processed p = Process(s, tree, path, sender, m, group_id, epoch, cth, &hash);
        EXPECT_EQ(hash, HexOf(u.at("tree_hash_after")));
        EXPECT_EQ(p.path_secret, HexOf(u.at("path_secrets")[m.leaf])) << "leaf " << m.leaf;
        EXPECT_EQ(p.commit_secret, commit) << "leaf " << m.leaf;
      }

      // Our own path from the same sender.
      const Member* from = nullptr;
      for (const Member& m : members) from = m.leaf == sender ? &m : from;
      ASSERT_NE(from, nullptr);
      mls_ratchet_tree t;
      ASSERT_EQ(mls_tree_load(&t, s, tree.data(), tree.size()), 0);
      mls_treekem_path made;
      ASSERT_EQ(mls_treekem_prepare(&t, sender, from->sk, group_id.data(), group_id.size(), &made),
                0);
      EXPECT_EQ(mls_tree_verify_parent_hashes(&t), 0);
      Bytes context = GroupContext(s->id, group_id, epoch, RootHash(t), cth);
      mls_writer w;
      mls_writer_init(&w);
      ASSERT_EQ(mls_treekem_encrypt(&t, &made, nullptr, 0, context.data(), context.size(), &w), 0);
      Bytes ours = Take(&w);
      Bytes ours_commit(made.commit_secret, made.commit_secret + MLS_NH);
      mls_treekem_path_wipe(&made);
      mls_tree_free(&t);
      for (const Member& m : members) {
        if (m.leaf == sender) continue;
        EXPECT_EQ(Process(s, tree, ours, sender, m, group_id, epoch, cth).commit_secret,
                  ours_commit) << "leaf " << m.leaf << " on our path";
      }
    }
  }
}

// A path whose leaf node was altered (its signature no longer matching) is refused, and the
// tree is left as it was.
TEST(MlsTreeKem, RefusesAnAlteredPath) {
  auto v = LoadVectors("treekem.json")[0];
  const mls_suite* s = SuiteOf(v);
  Bytes tree = HexOf(v.at("ratchet_tree")), group_id = HexOf(v.at("group_id"));
  const auto& u = v.at("update_paths")[0];
  Bytes path_bytes = HexOf(u.at("update_path"));
  path_bytes[5] ^= 1;  // inside the new leaf's encryption key
  mls_ratchet_tree t;
  ASSERT_EQ(mls_tree_load(&t, s, tree.data(), tree.size()), 0);
  Bytes before = RootHash(t);
  mls_reader r;
  mls_reader_init(&r, path_bytes.data(), path_bytes.size());
  mls_update_path path;
  ASSERT_EQ(mls_read_update_path(&r, &path), 0);
  EXPECT_NE(mls_treekem_merge(&t, u.at("sender").get<uint32_t>(), &path, group_id.data(),
                              group_id.size()), 0);
  EXPECT_EQ(RootHash(t), before);
  mls_tree_free(&t);
}

}  // namespace
}  // namespace ostrel::mls_test

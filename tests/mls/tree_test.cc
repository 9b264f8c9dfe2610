// The ratchet tree against the working group's vectors: tree hashes, resolutions, parent-hash
// and signature validity of given trees, and the trees Add, Update and Remove proposals leave.
#include "mls/vectors.h"

#include <sodium.h>

extern "C" {
#include "rfc/member.h"
#include "rfc/structs.h"
#include "rfc/tree.h"
#include "rfc/treekem.h"
#include "rfc/treemath.h"
}

namespace ostrel::mls_test {
namespace {

Bytes Encoded(const mls_ratchet_tree& t) {
  mls_writer w;
  mls_writer_init(&w);
  mls_tree_write(&t, &w);
  return Take(&w);
}

Bytes RootHash(const mls_ratchet_tree& t) {
  Bytes out(MLS_NH);
  EXPECT_EQ(mls_tree_hash(&t, mls_tree_root(t.n_leaves), out.data()), 0);
  return out;
}

// The vectors write some numbers as text.
uint32_t Number(const nlohmann::json& n) {
  if (n.is_string()) return static_cast<uint32_t>(std::stoul(n.get<std::string>()));
  return n.get<uint32_t>();
}

const mls_suite* SuiteOfText(const nlohmann::json& v) {
  return mls_suite_find(static_cast<uint16_t>(Number(v.at("cipher_suite"))));
}

TEST(MlsTree, ValidationMatchesTheVectors) {
  int checked = 0;
  for (const auto& v : LoadVectors("tree-validation.json")) {
    const mls_suite* s = SuiteOfText(v);
    if (s == nullptr) continue;  // suites this engine does not speak
    SCOPED_TRACE(::testing::Message() << "vector " << checked << " suite " << s->id);
    Bytes encoded = HexOf(v.at("tree")), group_id = HexOf(v.at("group_id"));
    mls_ratchet_tree t;
    ASSERT_EQ(mls_tree_load(&t, s, encoded.data(), encoded.size()), 0);
    EXPECT_EQ(Encoded(t), encoded) << "the tree re-encodes identically";
    const auto& hashes = v.at("tree_hashes");
    const auto& resolutions = v.at("resolutions");
    ASSERT_EQ(hashes.size(), mls_tree_width(t.n_leaves));
    std::vector<uint32_t> res(mls_tree_width(t.n_leaves));
    for (uint32_t x = 0; x < hashes.size(); x++) {
      Bytes hash(MLS_NH);
      ASSERT_EQ(mls_tree_hash(&t, x, hash.data()), 0);
      EXPECT_EQ(hash, HexOf(hashes[x])) << "node " << x;
      size_t n = mls_tree_resolution(&t, x, res.data(), res.size());
      EXPECT_EQ(std::vector<uint32_t>(res.begin(), res.begin() + n),
                resolutions[x].get<std::vector<uint32_t>>()) << "node " << x;
    }
    EXPECT_EQ(mls_tree_verify_parent_hashes(&t), 0);
    EXPECT_EQ(mls_tree_verify_leaves(&t, group_id.data(), group_id.size()), 0);
    Bytes other = group_id;
    other[0] ^= 1;
    bool any_bound = false;  // leaves from updates and commits name the group they sign for
    for (uint32_t l = 0; l < t.n_leaves; l++) {
      const auto& node = t.nodes[mls_leaf_to_node(l)];
      any_bound |= node.type == MLS_NODE_LEAF && node.leaf.source != MLS_LEAF_SOURCE_KEY_PACKAGE;
    }
    if (any_bound) {
      EXPECT_NE(mls_tree_verify_leaves(&t, other.data(), other.size()), 0);
    }
    mls_tree_free(&t);
    checked++;
  }
  EXPECT_GT(checked, 0);
}

// A parent whose key is altered breaks the parent hash its child carries.
TEST(MlsTree, AlteredParentFailsParentHashValidation) {
  for (const auto& v : LoadVectors("tree-validation.json")) {
    const mls_suite* s = SuiteOfText(v);
    if (s == nullptr) continue;
    Bytes encoded = HexOf(v.at("tree"));
    mls_ratchet_tree t;
    ASSERT_EQ(mls_tree_load(&t, s, encoded.data(), encoded.size()), 0);
    for (uint32_t x = 1; x < mls_tree_width(t.n_leaves); x += 2) {
      if (t.nodes[x].type != MLS_NODE_PARENT) continue;
      const_cast<uint8_t*>(t.nodes[x].encryption_key.p)[0] ^= 1;  // the node's own copy
      EXPECT_NE(mls_tree_verify_parent_hashes(&t), 0) << "node " << x;
      break;
    }
    mls_tree_free(&t);
  }
}

TEST(MlsTree, OperationsMatchTheVectors) {
  for (const auto& v : LoadVectors("tree-operations.json")) {
    const mls_suite* s = SuiteOfText(v);
    ASSERT_NE(s, nullptr);
    Bytes before = HexOf(v.at("tree_before")), proposal = HexOf(v.at("proposal"));
    mls_ratchet_tree t;
    ASSERT_EQ(mls_tree_load(&t, s, before.data(), before.size()), 0);
    EXPECT_EQ(RootHash(t), HexOf(v.at("tree_hash_before")));
    mls_reader r;
    mls_reader_init(&r, proposal.data(), proposal.size());
    mls_proposal p;
    ASSERT_EQ(mls_read_proposal(&r, &p), 0);
    uint32_t sender = Number(v.at("proposal_sender"));
    SCOPED_TRACE(::testing::Message() << "proposal " << p.type << " sender " << sender);
    switch (p.type) {
      case MLS_PROPOSAL_ADD: {
        uint32_t leaf;
        ASSERT_EQ(mls_tree_add(&t, p.add.leaf_node.whole.p, p.add.leaf_node.whole.n, &leaf), 0);
        break;
      }
      case MLS_PROPOSAL_UPDATE:
        ASSERT_EQ(mls_tree_update(&t, sender, p.update.whole.p, p.update.whole.n), 0);
        break;
      case MLS_PROPOSAL_REMOVE: ASSERT_EQ(mls_tree_remove(&t, p.removed), 0); break;
      default: FAIL() << "unexpected proposal";
    }
    EXPECT_EQ(Encoded(t), HexOf(v.at("tree_after")));
    EXPECT_EQ(RootHash(t), HexOf(v.at("tree_hash_after")));
    mls_tree_free(&t);
  }
}

// Every node's hash, and whether the parent hashes hold, as the tree computes them.
struct Hashes {
  std::vector<Bytes> nodes;
  int parent_hashes_valid;
  bool operator==(const Hashes&) const = default;
};

Hashes HashesOf(const mls_ratchet_tree& t) {
  Hashes h;
  for (uint32_t x = 0; x < mls_tree_width(t.n_leaves); x++) {
    Bytes hash(MLS_NH);
    EXPECT_EQ(mls_tree_hash(&t, x, hash.data()), 0);
    h.nodes.push_back(hash);
  }
  h.parent_hashes_valid = mls_tree_verify_parent_hashes(&t);
  return h;
}

// The hashes of the same tree read afresh from its encoding, with no cache.
Hashes FromScratch(const mls_ratchet_tree& t) {
  Bytes encoded = Encoded(t);
  mls_ratchet_tree fresh;
  EXPECT_EQ(mls_tree_load(&fresh, t.suite, encoded.data(), encoded.size()), 0);
  Hashes h = HashesOf(fresh);
  mls_tree_free(&fresh);
  return h;
}

// Adds, updates, removes and commit paths in a seeded random order, some inside changes that
// are kept and some inside changes that are undone: the cached hashes always equal those of the
// tree read afresh, and an undone change gives back the tree's bytes and hashes.
TEST(MlsTree, CachedHashesMatchAFreshTreeThroughRandomChanges) {
  const mls_suite* s = mls_suite_find(1);
  uint8_t pk[MLS_SIG_NPK], sk[MLS_SIG_NSK];
  crypto_sign_keypair(pk, sk);
  std::vector<Bytes> leaves;  // key-package leaf nodes, each with its own keys
  for (int i = 0; i < 24; i++) {
    mls_writer w;
    mls_writer_init(&w);
    uint8_t init_priv[MLS_KEM_NSK], leaf_priv[MLS_KEM_NSK];
    ASSERT_EQ(mls_make_key_package(&w, s, sk, reinterpret_cast<const uint8_t*>("m"), 1, 0,
                                   UINT64_MAX, init_priv, leaf_priv), 0);
    Bytes kp = Take(&w);
    mls_reader r;
    mls_reader_init(&r, kp.data() + 4, kp.size() - 4);
    mls_key_package parsed;
    ASSERT_EQ(mls_read_key_package(&r, &parsed), 0);
    const mls_bytes& node = parsed.leaf_node.whole;
    leaves.emplace_back(node.p, node.p + node.n);
  }
  const Bytes group_id = {7};
  uint32_t seed = 4242;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  mls_ratchet_tree t{};
  t.suite = s;
  uint32_t added;
  ASSERT_EQ(mls_tree_add(&t, leaves[0].data(), leaves[0].size(), &added), 0);
  auto random_member = [&] {
    std::vector<uint32_t> members;
    for (uint32_t l = 0; l < t.n_leaves; l++) {
      if (t.nodes[mls_leaf_to_node(l)].type == MLS_NODE_LEAF) members.push_back(l);
    }
    return members[next(static_cast<uint32_t>(members.size()))];
  };
  auto change = [&](int step) {
    uint32_t op = next(4);
    const Bytes& leaf = leaves[next(static_cast<uint32_t>(leaves.size()))];
    if (op == 0 || t.n_leaves < 2) {
      ASSERT_EQ(mls_tree_add(&t, leaf.data(), leaf.size(), &added), 0) << step;
    } else if (op == 1) {
      ASSERT_EQ(mls_tree_update(&t, random_member(), leaf.data(), leaf.size()), 0) << step;
    } else if (op == 2) {
      uint32_t gone = random_member();
      if (gone != 0) {
        ASSERT_EQ(mls_tree_remove(&t, gone), 0) << step;
      }
    } else {
      mls_treekem_path path;
      ASSERT_EQ(mls_treekem_prepare(&t, random_member(), sk, group_id.data(), group_id.size(),
                                    &path), 0) << step;
      mls_treekem_path_wipe(&path);
    }
  };
  for (int step = 0; step < 120; step++) {
    SCOPED_TRACE(step);
    uint32_t mode = next(3);  // 0: plain change, 1: kept change, 2: undone change
    Bytes before = Encoded(t);
    Hashes before_hashes = HashesOf(t);
    if (mode != 0) {
      ASSERT_EQ(mls_tree_begin(&t), 0);
    }
    for (uint32_t n = 1 + next(3); n > 0; n--) {
      change(step);
      ASSERT_EQ(HashesOf(t), FromScratch(t));
    }
    if (mode == 1) {
      ASSERT_EQ(mls_tree_keep(&t), 0);
    }
    if (mode == 2) {
      mls_tree_undo(&t);
      EXPECT_EQ(Encoded(t), before);
      EXPECT_EQ(HashesOf(t), before_hashes);
    }
    ASSERT_FALSE(mls_tree_changing(&t));
    ASSERT_EQ(HashesOf(t), FromScratch(t));
  }
  EXPECT_GT(t.n_leaves, 4u) << "the walk grew the tree";
  mls_ratchet_tree copy;
  ASSERT_EQ(mls_tree_copy(&copy, &t), 0);  // a copy takes the caches along
  EXPECT_EQ(Encoded(copy), Encoded(t));
  EXPECT_EQ(HashesOf(copy), FromScratch(t));
  mls_tree_free(&copy);
  mls_tree_free(&t);
}

}  // namespace
}  // namespace ostrel::mls_test

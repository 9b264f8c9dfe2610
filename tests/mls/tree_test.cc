// The ratchet tree against the working group's vectors: tree hashes, resolutions, parent-hash
// and signature validity of given trees, and the trees Add, Update and Remove proposals leave.
#include "mls/vectors.h"

extern "C" {
#include "rfc/structs.h"
#include "rfc/tree.h"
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
      size_t n = mls_tree_resolution(&t, x, res.data());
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

}  // namespace
}  // namespace ostrel::mls_test

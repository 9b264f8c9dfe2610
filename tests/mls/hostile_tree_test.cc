// Ratchet trees whose parents list their unmerged leaves wrongly (twice, out of the tree, outside
// the parent, blank, or skipped by a node between), in a Welcome its signer made for them: the
// joiner refuses each before any resolution or hash runs over it, and reads no memory it should
// not (the sanitized build checks that), while the same Welcome around the tree as made joins.
#include "mls/forged_welcome.h"
#include "mls/vectors.h"

namespace ostrel::mls_test {
namespace {

TEST(MlsHostileTree, JoinerRefusesWrongUnmergedLeaves) {
  const mls_suite* s = mls_suite_find(1);
  uint8_t pk[32], sk[MLS_SIG_NSK], init_priv[MLS_KEM_NSK], leaf_priv[MLS_KEM_NSK];
  crypto_sign_keypair(pk, sk);
  mls_writer w;
  mls_writer_init(&w);
  ASSERT_EQ(mls_make_key_package(&w, s, sk, pk, sizeof pk, 0, UINT64_MAX, init_priv, leaf_priv),
            0);
  Bytes key_package = Take(&w);
  ForgedGroup group("hostile", key_package);
  ASSERT_TRUE(group.ok());
  for (const auto& c : HostileTrees()) {
    SCOPED_TRACE(c.name);
    Bytes tree;
    uint8_t hash[MLS_NH];
    ASSERT_TRUE(group.Tree(c.lists, &tree, hash));
    Bytes welcome = group.WelcomeAround(tree, hash);
    ASSERT_FALSE(welcome.empty());
    bool valid = c.lists.empty();
    mls_ratchet_tree t;
    EXPECT_EQ(mls_tree_load(&t, s, tree.data(), tree.size()) == 0, valid);
    if (valid) mls_tree_free(&t);
    mls_state st;
    int rc = mls_state_join(&st, sk, welcome.data(), welcome.size(), key_package.data(),
                            key_package.size(), init_priv, leaf_priv, nullptr, 0, nullptr, 0);
    EXPECT_EQ(rc == 0, valid);
    if (rc == 0) {
      EXPECT_EQ(st.leaf, 1u);
      mls_state_free(&st);
    }
    // The tree given apart from the Welcome is held to the same checks.
    rc = mls_state_join(&st, sk, welcome.data(), welcome.size(), key_package.data(),
                        key_package.size(), init_priv, leaf_priv, tree.data(), tree.size(),
                        nullptr, 0);
    EXPECT_EQ(rc == 0, valid);
    if (rc == 0) mls_state_free(&st);
  }
}

}  // namespace
}  // namespace ostrel::mls_test

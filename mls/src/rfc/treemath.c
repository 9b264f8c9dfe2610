/*
 * Finds its way around the tree by bit arithmetic on node indices, with no stored links: the run
 * of trailing one bits in an index gives its level, and the child, parent and subtree functions
 * build their masks from that level.
 */
#include "treemath.h"

uint32_t mls_tree_level(uint32_t x) {
  uint32_t k = 0;
  while (((x >> k) & 1u) == 1u) k++;
  return k;
}

uint32_t mls_tree_width(uint32_t n_leaves) { return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1; }

uint32_t mls_tree_root(uint32_t n_leaves) {
  uint32_t w = mls_tree_width(n_leaves);
  uint32_t k = 0;
  while ((1u << (k + 1)) <= w) k++;  // the highest power of two not above w
  return (1u << k) - 1;
}

uint32_t mls_tree_left(uint32_t x) { return x ^ (1u << (mls_tree_level(x) - 1)); }

uint32_t mls_tree_right(uint32_t x) {
  uint32_t k = mls_tree_level(x);
  return x ^ (3u << (k - 1));
}

// The node one level up whose subtree covers x.
uint32_t mls_tree_parent(uint32_t x) {
  uint32_t k = mls_tree_level(x);
  // b tells whether x is a right child. For x = 5 the level is 1 and b is 1, so 7 ^ 4 gives 3; for
  // x = 1, b is 0 and the result is 3 too.
  uint32_t b = (x >> (k + 1)) & 1u;
  return (x | (1u << k)) ^ (b << (k + 1));
}

uint32_t mls_tree_sibling(uint32_t x) {
  uint32_t p = mls_tree_parent(x);
  return x < p ? mls_tree_right(p) : mls_tree_left(p);
}

int mls_tree_in_subtree(uint32_t x, uint32_t node) {
  uint32_t span = (1u << mls_tree_level(x)) - 1;
  return node + span >= x && node <= x + span;
}

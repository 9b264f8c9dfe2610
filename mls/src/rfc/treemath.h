// Node index arithmetic of the left-balanced binary tree that holds a group's members (RFC 9420,
// appendix C): leaves at even indices, parents at odd ones, the tree always spanning a power of
// two leaves. Callers pass node indices inside the tree of n_leaves leaves.
#ifndef OSTREL_MLS_RFC_TREEMATH_H_
#define OSTREL_MLS_RFC_TREEMATH_H_

#include <stdint.h>

// The level of node x: 0 for leaves, k when its subtree spans 2^k leaves.
uint32_t mls_tree_level(uint32_t x);
// Nodes in a tree of n leaves (n a power of two, or 0).
uint32_t mls_tree_width(uint32_t n_leaves);
uint32_t mls_tree_root(uint32_t n_leaves);
// The children of an intermediate node (never called on a leaf).
uint32_t mls_tree_left(uint32_t x);
uint32_t mls_tree_right(uint32_t x);
// The parent and sibling of a node other than the root (the leaf count being a power of two,
// no node's parent lies outside the tree).
uint32_t mls_tree_parent(uint32_t x);
uint32_t mls_tree_sibling(uint32_t x);
// Whether node lies in the subtree under x.
int mls_tree_in_subtree(uint32_t x, uint32_t node);
static inline uint32_t mls_leaf_to_node(uint32_t leaf) { return 2 * leaf; }

#endif  // OSTREL_MLS_RFC_TREEMATH_H_

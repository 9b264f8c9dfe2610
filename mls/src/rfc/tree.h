// The ratchet tree (RFC 9420, section 7): the members' leaf nodes and the parent nodes' keys
// over the left-balanced tree, its encoding (trailing blanks left out), tree hashes, resolutions,
// parent-hash and leaf-signature validation, and the changes Add, Update and Remove make.
// Every node owns a copy of its encoding; parsed fields point into it.
#ifndef OSTREL_MLS_RFC_TREE_H_
#define OSTREL_MLS_RFC_TREE_H_

#include <stddef.h>
#include <stdint.h>

#include "codec.h"
#include "crypto.h"
#include "structs.h"

enum { MLS_NODE_BLANK = 0, MLS_NODE_LEAF = 1, MLS_NODE_PARENT = 2 };

typedef struct {
  uint8_t type;
  uint8_t* data;  // leaf: the LeafNode; parent: encryption_key<V> then parent_hash<V>
  size_t len;
  mls_leaf_node leaf;        // leaf
  mls_bytes encryption_key;  // both kinds
  mls_bytes parent_hash;     // parent, and a leaf whose source is a commit
  uint32_t* unmerged;        // parent: leaf indices, in the order they were added
  size_t n_unmerged;
} mls_tree_node;

typedef struct {
  const mls_suite* suite;
  uint32_t n_leaves;  // a power of two, or 0 for an empty tree
  mls_tree_node* nodes;
} mls_ratchet_tree;

// Reads the encoded tree (optional<Node> nodes<V>), checking its shape: leaves at even indices,
// parents at odd ones, the last node not blank. The tree is extended to a power of two leaves.
int mls_tree_load(mls_ratchet_tree* t, const mls_suite* s, const uint8_t* p, size_t n);
void mls_tree_free(mls_ratchet_tree* t);
// A deep copy (the receiver of an UpdatePath works on one and keeps it only when all checks out).
int mls_tree_copy(mls_ratchet_tree* dst, const mls_ratchet_tree* src);
void mls_tree_write(const mls_ratchet_tree* t, mls_writer* w);

// The tree hash of the subtree under node x; of the whole tree at its root.
int mls_tree_hash(const mls_ratchet_tree* t, uint32_t x, uint8_t out[MLS_NH]);
// The resolution of node x into out (room for the tree's width); returns its size.
size_t mls_tree_resolution(const mls_ratchet_tree* t, uint32_t x, uint32_t* out);
// The parent hash of parent node p as seen from its child on the other side of `sibling`.
int mls_tree_parent_hash(const mls_ratchet_tree* t, uint32_t p, uint32_t sibling,
                         uint8_t out[MLS_NH]);
// Every non-blank parent node is parent-hash valid: a descendant reached through blank nodes
// carries its parent hash.
int mls_tree_verify_parent_hashes(const mls_ratchet_tree* t);
// Every leaf's signature verifies (LeafNodeTBS names the group and leaf for update and commit
// leaves), and every parent's unmerged leaves are non-blank leaves below it.
int mls_tree_verify_leaves(const mls_ratchet_tree* t, const uint8_t* group_id,
                           size_t group_id_len);

// No two nodes share an encryption key and no two leaves a signature key.
int mls_tree_check_unique_keys(const mls_ratchet_tree* t);

// Node content from an encoding: a LeafNode, or a parent's fields.
int mls_tree_set_leaf(mls_ratchet_tree* t, uint32_t leaf, const uint8_t* p, size_t n);
int mls_tree_set_parent(mls_ratchet_tree* t, uint32_t x, mls_bytes encryption_key,
                        mls_bytes parent_hash);
void mls_tree_blank(mls_ratchet_tree* t, uint32_t x);
// Blanks every node on the leaf's direct path.
void mls_tree_blank_direct_path(mls_ratchet_tree* t, uint32_t leaf);

// Add: the leftmost blank leaf (the tree doubles when there is none) gets the new member's leaf
// node and joins the unmerged leaves of every non-blank parent above it. *leaf receives it.
int mls_tree_add(mls_ratchet_tree* t, const uint8_t* leaf_node, size_t n, uint32_t* leaf);
// Update: the sender's leaf is replaced and its direct path blanked.
int mls_tree_update(mls_ratchet_tree* t, uint32_t leaf, const uint8_t* leaf_node, size_t n);
// Remove: the leaf and its direct path are blanked, then the tree shrinks while its right half
// holds no member.
int mls_tree_remove(mls_ratchet_tree* t, uint32_t leaf);

#endif  // OSTREL_MLS_RFC_TREE_H_

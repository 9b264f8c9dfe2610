// The ratchet tree (RFC 9420, section 7): the members' leaf nodes and the parent nodes' keys
// over the left-balanced tree, its encoding (trailing blanks left out), tree hashes, resolutions,
// parent-hash and leaf-signature validation, and the changes Add, Update and Remove make.
// Every node owns a copy of its encoding; parsed fields point into it.
//
// A commit changes O(log n) nodes, so its cost should not grow with the whole tree: each node
// caches its subtree's tree hash (a change clears the caches of the node and its ancestors
// only), and a commit changes the tree in place under a journal that keeps each changed node's
// old content, so that a refused commit is undone without the tree ever being copied.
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
  uint8_t hash[MLS_NH];      // the subtree's tree hash, when hash_ok
  uint8_t hash_ok;
  uint8_t journaled;         // its old content is kept in the open journal
} mls_tree_node;

typedef struct mls_tree_journal mls_tree_journal;

typedef struct {
  const mls_suite* suite;
  uint32_t n_leaves;  // a power of two, or 0 for an empty tree
  mls_tree_node* nodes;
  uint32_t capacity;  // nodes allocated; those past the tree's width are blank
  mls_tree_journal* journal;  // the open change, or NULL
} mls_ratchet_tree;

// Reads the encoded tree (optional<Node> nodes<V>), checking its shape: leaves at even indices,
// parents at odd ones, the last node not blank; and every parent's unmerged leaves: non-blank
// leaves under it, each listed once, and listed too by every non-blank node between the leaf
// and the parent. The tree is extended to a power of two leaves.
int mls_tree_load(mls_ratchet_tree* t, const mls_suite* s, const uint8_t* p, size_t n);
void mls_tree_free(mls_ratchet_tree* t);
// A deep copy, hash caches included (no journal).
int mls_tree_copy(mls_ratchet_tree* dst, const mls_ratchet_tree* src);

// A change made in place: from mls_tree_begin on, every changed node's old content is kept,
// until mls_tree_keep drops it or mls_tree_undo puts it back (the tree's size too). One change
// at a time. mls_tree_keep fails, undoing the change, when a node's old content could not be
// kept (out of memory), since the change then went only part of the way.
int mls_tree_begin(mls_ratchet_tree* t);
int mls_tree_keep(mls_ratchet_tree* t);
void mls_tree_undo(mls_ratchet_tree* t);
// Whether a change is open.
int mls_tree_changing(const mls_ratchet_tree* t);
void mls_tree_write(const mls_ratchet_tree* t, mls_writer* w);

// The tree hash of the subtree under node x; of the whole tree at its root. Only the subtrees
// changed since they were last hashed are hashed again.
int mls_tree_hash(const mls_ratchet_tree* t, uint32_t x, uint8_t out[MLS_NH]);
// The resolution of node x into out, of which at most `cap` entries are written; returns its
// whole size, which a caller compares with cap. In a tree mls_tree_load accepted (or that only
// this engine's changes made) it never exceeds the tree's width.
size_t mls_tree_resolution(const mls_ratchet_tree* t, uint32_t x, uint32_t* out, size_t cap);
// The parent hash of parent node p as seen from its child on the other side of `sibling`.
int mls_tree_parent_hash(const mls_ratchet_tree* t, uint32_t p, uint32_t sibling,
                         uint8_t out[MLS_NH]);
// The hash of ParentHashInput: a parent's encryption key and parent hash, and the tree hash of
// its child on the other side (its unmerged leaves left out).
int mls_parent_hash_of(mls_bytes encryption_key, mls_bytes parent_hash,
                       const uint8_t sibling_hash[MLS_NH], uint8_t out[MLS_NH]);
// Every non-blank parent node is parent-hash valid: a descendant reached through blank nodes
// carries its parent hash.
int mls_tree_verify_parent_hashes(const mls_ratchet_tree* t);
// Every leaf's signature verifies (LeafNodeTBS names the group and leaf for update and commit
// leaves).
int mls_tree_verify_leaves(const mls_ratchet_tree* t, const uint8_t* group_id,
                           size_t group_id_len);

// No two nodes share an encryption key and no two leaves a signature key.
int mls_tree_check_unique_keys(const mls_ratchet_tree* t);
// The same for the nodes the open change set: none shares a key with another node. A commit
// checks only what it changed, the rest of the tree having been checked before.
int mls_tree_check_changed_keys(const mls_ratchet_tree* t);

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

// TreeKEM (RFC 9420, sections 7.4 to 7.6): a committer gives every node on its filtered direct
// path a fresh key pair derived from a chain of path secrets, and encrypts each path secret to
// the resolution of the node's copath child; a receiver merges the UpdatePath into its tree,
// checks the parent hashes it implies, decrypts the one path secret meant for it and derives
// the rest up to the commit secret.
#ifndef OSTREL_MLS_RFC_TREEKEM_H_
#define OSTREL_MLS_RFC_TREEKEM_H_

#include <stddef.h>
#include <stdint.h>

#include "codec.h"
#include "crypto.h"
#include "structs.h"
#include "tree.h"

// A member's private keys for tree nodes: its leaf and parents on its direct path. A key is only
// used while the tree's node still holds its public half.
#define MLS_MAX_NODE_KEYS 34

typedef struct {
  uint32_t node;
  uint8_t priv[MLS_KEM_NSK];
  uint8_t pub[MLS_KEM_NPK];  // its public half, to compare with the tree's without recomputing
} mls_node_key;

typedef struct {
  mls_node_key keys[MLS_MAX_NODE_KEYS];
  size_t n;
} mls_tree_keys;

int mls_tree_keys_set(mls_tree_keys* k, uint32_t node, const uint8_t priv[MLS_KEM_NSK]);
// The same with the public half already known (as a key pair's derivation gives it).
int mls_tree_keys_set_pair(mls_tree_keys* k, uint32_t node, const uint8_t priv[MLS_KEM_NSK],
                           const uint8_t pub[MLS_KEM_NPK]);
// Drops the keys whose node no longer holds their public half (blanked or replaced).
void mls_tree_keys_prune(mls_tree_keys* k, const mls_ratchet_tree* t);
void mls_tree_keys_wipe(mls_tree_keys* k);
// The key pair of a node from its path secret: DeriveKeyPair(DeriveSecret(secret, "node")).
int mls_path_node_keys(const uint8_t path_secret[MLS_NH], uint8_t priv[MLS_KEM_NSK],
                       uint8_t pub[MLS_KEM_NPK]);

// The filtered direct path of a leaf: its direct path without the nodes whose copath child has
// an empty resolution. Returns the count written to out (room for 32).
size_t mls_filtered_direct_path(const mls_ratchet_tree* t, uint32_t leaf, uint32_t* out);

// A commit's path, made in two steps because the secrets are encrypted under the group context
// that holds the tree hash of the tree the path changes:
//  - mls_treekem_prepare blanks the sender's direct path, derives the path secrets, sets the
//    path's parent nodes and a new signed leaf node (from the sender's current one: new
//    encryption key, commit source, parent hash), and gives the commit secret;
//  - mls_treekem_encrypt writes the UpdatePath, encrypting each path secret to the copath
//    resolution, leaving out the leaves in `excluded` (members this commit adds).
typedef struct {
  uint32_t sender;
  size_t n;                              // nodes on the filtered direct path
  uint32_t nodes[32];
  uint8_t path_secrets[32][MLS_NH];
  uint8_t commit_secret[MLS_NH];
  mls_tree_keys keys;                    // the sender's new private keys (leaf and path)
} mls_treekem_path;

int mls_treekem_prepare(mls_ratchet_tree* t, uint32_t sender, const uint8_t sk[MLS_SIG_NSK],
                        const uint8_t* group_id, size_t group_id_len, mls_treekem_path* out);
int mls_treekem_encrypt(const mls_ratchet_tree* t, const mls_treekem_path* path,
                        const uint32_t* excluded, size_t n_excluded,
                        const uint8_t* group_context, size_t group_context_len, mls_writer* out);
void mls_treekem_path_wipe(mls_treekem_path* p);

// Merges a received UpdatePath: checks its length against the sender's filtered direct path and
// its leaf node (signature, commit source, parent hash chaining to the path's nodes), then sets
// the sender's leaf and path. The tree is left unchanged on failure.
int mls_treekem_merge(mls_ratchet_tree* t, uint32_t sender, const mls_update_path* path,
                      const uint8_t* group_id, size_t group_id_len);
// After the merge: decrypts the path secret for `receiver` with its keys, derives the path up to
// the commit secret (checking each derived public key against the path), and stores the new
// private keys. *path_secret receives the secret of the lowest node shared with the sender.
int mls_treekem_decrypt(const mls_ratchet_tree* t, uint32_t sender, const mls_update_path* path,
                        uint32_t receiver, mls_tree_keys* keys, const uint32_t* excluded,
                        size_t n_excluded, const uint8_t* group_context,
                        size_t group_context_len, uint8_t path_secret[MLS_NH],
                        uint8_t commit_secret[MLS_NH]);

#endif  // OSTREL_MLS_RFC_TREEKEM_H_

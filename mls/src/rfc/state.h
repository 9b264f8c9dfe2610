// A member's view of a group (RFC 9420, sections 11 and 12): joining from a Welcome, and
// following the group's proposals and commits epoch by epoch as a member that does not commit
// itself: every received message's checks, the proposals a commit names (by value or by
// reference), the ratchet tree changes, the UpdatePath, the transcript hashes and key schedule,
// and the confirmation tag.
#ifndef OSTREL_MLS_RFC_STATE_H_
#define OSTREL_MLS_RFC_STATE_H_

#include <stddef.h>
#include <stdint.h>

#include "crypto.h"
#include "framing.h"
#include "keyschedule.h"
#include "secrettree.h"
#include "tree.h"
#include "treekem.h"

// Resumption PSKs of the group's earlier epochs kept for PSK proposals that name them.
#define MLS_RESUMPTION_HISTORY 16

typedef struct {
  uint8_t ref[MLS_NH];
  uint8_t* proposal;  // the Proposal's encoding
  size_t len;
  uint32_t sender;  // the proposing member's leaf
} mls_pending_proposal;

typedef struct {
  const mls_suite* suite;
  uint8_t* group_id;
  size_t group_id_len;
  uint64_t epoch;
  uint8_t* extensions;  // the group context's Extension items
  size_t extensions_len;
  uint8_t confirmed_transcript_hash[MLS_NH];
  uint8_t interim_transcript_hash[MLS_NH];
  size_t transcript_len;  // both hashes' length: 0 in a new group's first epoch, else Nh
  mls_ratchet_tree tree;
  uint8_t tree_hash[MLS_NH];  // the tree's, computed once per epoch
  uint32_t leaf;  // our own
  uint8_t sig_sk[MLS_SIG_NSK];  // our signature key (zeros for a member that only follows)
  mls_tree_keys keys;
  mls_epoch_secrets secrets;
  mls_secret_tree secret_tree;
  mls_pending_proposal* pending;
  size_t n_pending;
  struct {
    uint64_t epoch;
    uint8_t psk[MLS_NH];
  } resumption[MLS_RESUMPTION_HISTORY];
  size_t n_resumption;
  const mls_external_psk* psks;  // borrowed from the caller
  size_t n_psks;
  int removed;  // a commit removed us: the group is no longer ours to follow
  uint64_t now;  // seconds since 1970 that key packages' lifetimes are checked at (0: unchecked)
} mls_state;

// Joins from an MLSMessage holding a Welcome, with our key package (MLSMessage), its init and
// leaf private keys, our signature key (NULL for a member that only follows), and the ratchet
// tree (optional<Node> nodes<V>) when the Welcome's GroupInfo does not carry it in a
// ratchet_tree extension (tree may then be NULL).
int mls_state_join(mls_state* st, const uint8_t* sig_sk, const uint8_t* welcome,
                   size_t welcome_len,
                   const uint8_t* key_package, size_t key_package_len,
                   const uint8_t init_priv[MLS_KEM_NSK], const uint8_t leaf_priv[MLS_KEM_NSK],
                   const uint8_t* tree, size_t tree_len, const mls_external_psk* psks,
                   size_t n_psks);
// Takes a proposal (MLSMessage holding a PublicMessage or PrivateMessage) for a later commit.
int mls_state_proposal(mls_state* st, const uint8_t* msg, size_t len);
// Processes a commit (MLSMessage) into the next epoch; the state is unchanged on failure.
int mls_state_commit(mls_state* st, const uint8_t* msg, size_t len);
void mls_state_free(mls_state* st);

// The GroupContext with the given fields and the state's group and suite.
void mls_state_put_context(const mls_state* st, mls_writer* w, uint64_t epoch,
                           const uint8_t tree_hash[MLS_NH], const uint8_t* cth, size_t cth_len,
                           const uint8_t* extensions, size_t extensions_len);
// Starts the epoch the state's secrets and tree now describe: its secret tree, and its
// resumption PSK kept.
int mls_state_begin_epoch(mls_state* st);
// The tree a commit's proposals make (before its path), with the group context extensions they
// set, the ids of the PSKs they name, the leaves they add and whether they remove us.
int mls_state_provisional_tree(mls_state* st, const mls_commit* commit, uint32_t committer,
                               mls_ratchet_tree* work, mls_bytes* extensions,
                               mls_writer* psk_ids, uint32_t* added, size_t* n_added,
                               int* removed_us);
// The commit's effect once its message is checked: proposals, path, transcript, key schedule.
// A received commit's confirmation tag is checked; for our own (own gives the path we made, and
// confirmation_tag is NULL) the tag is computed into made_tag.
int mls_state_apply_commit(mls_state* st, uint16_t wire_format, const mls_framed_content* fc,
                           mls_bytes signature, const uint8_t* confirmation_tag,
                           const mls_treekem_path* own, uint8_t made_tag[MLS_NH]);

// The current GroupContext, encoded.
int mls_state_group_context(const mls_state* st, mls_writer* w);

#endif  // OSTREL_MLS_RFC_STATE_H_

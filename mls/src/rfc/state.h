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
// ratchet_tree extension (tree may then be NULL). The tree must be valid (hashes, parent hashes,
// signatures, unique keys) and every leaf must fit the group (see capabilities.h), whose context
// must not name external senders.
int mls_state_join(mls_state* st, const uint8_t* sig_sk, const uint8_t* welcome,
                   size_t welcome_len,
                   const uint8_t* key_package, size_t key_package_len,
                   const uint8_t init_priv[MLS_KEM_NSK], const uint8_t leaf_priv[MLS_KEM_NSK],
                   const uint8_t* tree, size_t tree_len, const mls_external_psk* psks,
                   size_t n_psks);
// As mls_state_join, at `now` (seconds since 1970; 0 leaves lifetimes unchecked, as
// mls_state_join does): the leaves the group's tree took from key packages must be within their
// lifetimes, and the state keeps `now` for the key packages of later commits.
int mls_state_join_at(mls_state* st, uint64_t now, const uint8_t* sig_sk,
                      const uint8_t* welcome, size_t welcome_len, const uint8_t* key_package,
                      size_t key_package_len, const uint8_t init_priv[MLS_KEM_NSK],
                      const uint8_t leaf_priv[MLS_KEM_NSK], const uint8_t* tree, size_t tree_len,
                      const mls_external_psk* psks, size_t n_psks);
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
// What a commit's proposals do besides changing the tree.
typedef struct {
  mls_bytes extensions;  // the next epoch's group context extensions
  mls_writer psk_ids;    // the PreSharedKeyIDs the PSK proposals name, in order
  uint32_t added[256];   // the leaves the adds fill
  size_t n_added;
  int removed_us;
} mls_commit_effects;

void mls_commit_effects_free(mls_commit_effects* fx);

// A commit is made or taken as one change of the state's tree (mls_tree_begin): the proposals,
// then the path, then the next epoch, which keeps the change; any failure undoes it, leaving
// the state as it was.
//
// The tree a commit's proposals make (before its path), changed in place.
// REQUIRES: a change is open on st->tree. fx is filled (free it also on failure).
int mls_state_provisional_tree(mls_state* st, const mls_commit* commit, uint32_t committer,
                               mls_commit_effects* fx);
// Enters the next epoch once st->tree holds the commit's whole change: transcript, PSKs, key
// schedule and confirmation tag (a received commit's tag is checked; for our own, NULL, the tag
// is computed into made_tag), then the state's keys become `keys` (those still in the tree).
// Keeps the change on success and undoes it on failure.
int mls_state_enter_epoch(mls_state* st, uint16_t wire_format, const mls_framed_content* fc,
                          mls_bytes signature, const mls_commit_effects* fx,
                          const uint8_t commit_secret[MLS_NH], mls_tree_keys* keys,
                          const uint8_t* confirmation_tag, uint8_t made_tag[MLS_NH]);
// A received commit whose message is checked: proposals, path, and the next epoch.
int mls_state_apply_commit(mls_state* st, uint16_t wire_format, const mls_framed_content* fc,
                           mls_bytes signature, const uint8_t* confirmation_tag);

// The current GroupContext, encoded.
int mls_state_group_context(const mls_state* st, mls_writer* w);

#endif  // OSTREL_MLS_RFC_STATE_H_

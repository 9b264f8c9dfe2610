// What an active member does (RFC 9420, sections 10 to 12 and 15): makes key packages, creates a
// group, commits adds, removes and its own update (always with a path, so every commit renews
// the committer's keys) with a Welcome for those it adds, and protects and reads application
// messages under the secret tree.
#ifndef OSTREL_MLS_RFC_MEMBER_H_
#define OSTREL_MLS_RFC_MEMBER_H_

#include <stddef.h>
#include <stdint.h>

#include "codec.h"
#include "crypto.h"
#include "state.h"

// A key package (as an MLSMessage) for a basic credential holding `identity`, signed with sk;
// init_priv and leaf_priv receive the private keys its holder needs to join.
int mls_make_key_package(mls_writer* out, const mls_suite* s, const uint8_t sk[MLS_SIG_NSK],
                         const uint8_t* identity, size_t identity_len, uint64_t not_before,
                         uint64_t not_after, uint8_t init_priv[MLS_KEM_NSK],
                         uint8_t leaf_priv[MLS_KEM_NSK]);

// A new group of one: ourselves at leaf 0 (a leaf node made as for a key package), epoch 0.
int mls_state_create(mls_state* st, const mls_suite* s, const uint8_t* group_id,
                     size_t group_id_len, const uint8_t sk[MLS_SIG_NSK], const uint8_t* identity,
                     size_t identity_len);

// Commits Add proposals for the key packages (MLSMessages) and Remove proposals for the leaves,
// with a path, as a PublicMessage (commit_out); a Welcome for the added members (welcome_out,
// left empty when none are added) carries the GroupInfo with the ratchet_tree extension. The
// state moves to the new epoch.
int mls_state_make_commit(mls_state* st, const mls_bytes* key_packages, size_t n_adds,
                          const uint32_t* removes, size_t n_removes, mls_writer* commit_out,
                          mls_writer* welcome_out);

// An application message as an MLSMessage holding a PrivateMessage, `aad` as its authenticated
// data.
int mls_state_encrypt(mls_state* st, const uint8_t* aad, size_t aad_len, const uint8_t* pt,
                      size_t n, mls_writer* out);
// Reads an application message of the current epoch: *sender receives the sender's leaf, *aad
// the authenticated data (a slice of msg), out the plaintext.
int mls_state_decrypt(mls_state* st, const uint8_t* msg, size_t len, uint32_t* sender,
                      mls_bytes* aad, mls_writer* out);

#endif  // OSTREL_MLS_RFC_MEMBER_H_

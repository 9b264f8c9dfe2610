// The secret tree (RFC 9420, section 9): from an epoch's encryption secret, one handshake and one
// application ratchet per leaf, each giving a key and nonce per generation. Every secret is
// deleted once what it yields is derived, so that a key, once used, cannot be derived again from
// what the tree still holds (forward secrecy within the epoch). Also the sender-data key and
// nonce that hide who sent a PrivateMessage.
#ifndef OSTREL_MLS_RFC_SECRETTREE_H_
#define OSTREL_MLS_RFC_SECRETTREE_H_

#include <stddef.h>
#include <stdint.h>

#include "crypto.h"

enum { MLS_RATCHET_HANDSHAKE = 0, MLS_RATCHET_APPLICATION = 1 };

// How far ahead of a ratchet's generation a message may claim to be: a bound on the work a
// hostile generation number can cause.
#define MLS_MAX_FORWARD_GENERATIONS 1024u

typedef struct {
  uint8_t secret[MLS_NH];
  uint32_t generation;  // the generation `secret` is for
  int ready;            // derived from the leaf secret
  int exhausted;        // the generation counter ran out
} mls_ratchet;

// Keys of generations a ratchet went past unused, kept for messages that arrive out of order
// (RFC 9420, 9.4), each deleted once used: at most MLS_MAX_SKIPPED_PER_SENDER for one sender
// (its two ratchets together), whose own oldest goes first, and MLS_MAX_SKIPPED_KEYS in a tree,
// where the sender holding the most loses its oldest. A sender far ahead thus drops only its own
// kept keys, never another sender's.
#define MLS_MAX_SKIPPED_PER_SENDER 64
#define MLS_MAX_SKIPPED_KEYS 256

typedef struct {
  uint32_t leaf;
  uint32_t type;
  uint32_t generation;
  uint8_t key[MLS_NK_MAX];
  uint8_t nonce[MLS_NN];
} mls_skipped_key;

typedef struct {
  const mls_suite* suite;
  uint32_t n_leaves;
  uint8_t (*nodes)[MLS_NH];  // node secrets not yet consumed, by node index
  uint8_t* present;
  mls_ratchet* ratchets;  // two per leaf: handshake then application
  mls_skipped_key skipped[MLS_MAX_SKIPPED_KEYS];
  size_t n_skipped;
} mls_secret_tree;

int mls_secret_tree_init(mls_secret_tree* t, const mls_suite* s,
                         const uint8_t encryption_secret[MLS_NH], uint32_t n_leaves);
void mls_secret_tree_free(mls_secret_tree* t);

// The key (suite's Nk bytes) and nonce of a leaf's ratchet at a generation: one not past
// MLS_MAX_FORWARD_GENERATIONS beyond the ratchet's current one, or an earlier one still among
// the skipped keys. The ratchet then stands past it, keeping the keys it skipped; a used key is
// gone.
int mls_secret_tree_key(mls_secret_tree* t, uint32_t leaf, int type, uint32_t generation,
                        uint8_t key[MLS_NK_MAX], uint8_t nonce[MLS_NN]);
// A leaf's ratchet (deriving it if needed), or NULL: a reader copies it and the skipped keys
// before trying a key and puts them back when the message fails to open, so a forged message
// consumes nothing.
mls_ratchet* mls_secret_tree_ratchet(mls_secret_tree* t, uint32_t leaf, int type);
// The generation the next message of a leaf's ratchet uses (deriving the ratchet if needed).
int mls_secret_tree_next_generation(mls_secret_tree* t, uint32_t leaf, int type, uint32_t* out);

// sender_data_key and sender_data_nonce from the sender data secret and the ciphertext's first
// Nh bytes (all of it when shorter).
int mls_sender_data_key(const mls_suite* s, const uint8_t secret[MLS_NH], const uint8_t* ciphertext,
                        size_t ciphertext_len, uint8_t key[MLS_NK_MAX], uint8_t nonce[MLS_NN]);

#endif  // OSTREL_MLS_RFC_SECRETTREE_H_

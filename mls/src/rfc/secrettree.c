/*
 * Derives message keys from one epoch secret and forgets each secret as it is used up. Init puts
 * the epoch's secret at the root; the first request for a leaf splits the path down to it and
 * starts its two ratchets. Asking for a key then moves a ratchet forward for good, storing the
 * keys of generations it passes, and a request for an earlier generation can be met only from that
 * store. The sender-data function stands apart and touches no tree.
 */
#include "secrettree.h"

#include <stdlib.h>
#include <string.h>

#include <sodium.h>

#include "treemath.h"

// Secret trees span a power-of-two count of leaves; groups stay far below this.
#define MLS_MAX_LEAVES (1u << 20)

int mls_secret_tree_init(mls_secret_tree* t, const mls_suite* s,
                         const uint8_t encryption_secret[MLS_NH], uint32_t n_leaves) {
  memset(t, 0, sizeof *t);
  // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4 and is
  // refused.
  if (n_leaves == 0 || n_leaves > MLS_MAX_LEAVES || (n_leaves & (n_leaves - 1)) != 0) return -1;
  uint32_t width = mls_tree_width(n_leaves);
  t->suite = s;
  // Set before the allocations because mls_secret_tree_free, called when one fails, sizes its
  // wiping by it.
  t->n_leaves = n_leaves;
  t->nodes = calloc(width, MLS_NH);
  t->present = calloc(width, 1);
  t->ratchets = calloc(2 * (size_t)n_leaves, sizeof(mls_ratchet));
  if (t->nodes == NULL || t->present == NULL || t->ratchets == NULL) {
    mls_secret_tree_free(t);
    return -1;
  }
  uint32_t root = mls_tree_root(n_leaves);
  memcpy(t->nodes[root], encryption_secret, MLS_NH);
  t->present[root] = 1;
  return 0;
}

void mls_secret_tree_free(mls_secret_tree* t) {
  if (t->nodes != NULL) {
    sodium_memzero(t->nodes, (size_t)mls_tree_width(t->n_leaves) * MLS_NH);
    free(t->nodes);
  }
  free(t->present);
  if (t->ratchets != NULL) {
    sodium_memzero(t->ratchets, 2 * (size_t)t->n_leaves * sizeof(mls_ratchet));
    free(t->ratchets);
  }
  memset(t, 0, sizeof *t);
}

// The leaf's two ratchets from its secret: find the nearest ancestor whose secret is still held,
// derive down to the leaf, keeping each sibling's secret and deleting every consumed one.
static int derive_leaf(mls_secret_tree* t, uint32_t leaf) {
  uint32_t x = mls_leaf_to_node(leaf);
  uint32_t root = mls_tree_root(t->n_leaves);
  uint32_t path[32];
  size_t depth = 0;
  uint32_t top = x;
  // Climbs until a held secret is found, noting the nodes to come back through. With 4 leaves and
  // only root 3 held, leaf 2 is node 4: the path is 4, 5 and top is 3. Going down leaves nodes 1
  // and 6 held, enough for the other three leaves. The leaf limit of 2^20 keeps the path within 20
  // entries.
  while (!t->present[top]) {
    if (top == root) return -1;  // consumed already: this leaf's ratchets were derived before
    path[depth++] = top;
    top = mls_tree_parent(top);
  }
  int rc = 0;
  while (depth > 0 && rc == 0) {
    uint32_t left = mls_tree_left(top), right = mls_tree_right(top);
    rc = mls_expand_with_label(t->nodes[top], MLS_NH, "tree", (const uint8_t*)"left", 4,
                               t->nodes[left], MLS_NH);
    if (rc == 0) {
      rc = mls_expand_with_label(t->nodes[top], MLS_NH, "tree", (const uint8_t*)"right", 5,
                                 t->nodes[right], MLS_NH);
    }
    // The parent is wiped even when a derivation failed, so the leaves below it that are not yet
    // derived are then lost for this tree.
    sodium_memzero(t->nodes[top], MLS_NH);
    t->present[top] = 0;
    t->present[left] = t->present[right] = rc == 0;
    top = path[--depth];
  }
  if (rc != 0) return rc;
  mls_ratchet* r = &t->ratchets[2 * (size_t)leaf];
  // Both ratchets are derived together, as the leaf secret is erased right after. Their order
  // matches the MLS_RATCHET values used as an index.
  rc = mls_expand_with_label(t->nodes[x], MLS_NH, "handshake", NULL, 0, r[0].secret, MLS_NH);
  if (rc == 0) {
    rc = mls_expand_with_label(t->nodes[x], MLS_NH, "application", NULL, 0, r[1].secret, MLS_NH);
  }
  sodium_memzero(t->nodes[x], MLS_NH);
  t->present[x] = 0;
  r[0].ready = r[1].ready = rc == 0;
  return rc;
}

mls_ratchet* mls_secret_tree_ratchet(mls_secret_tree* t, uint32_t leaf, int type) {
  if (t->nodes == NULL || leaf >= t->n_leaves) return NULL;
  if (type != MLS_RATCHET_HANDSHAKE && type != MLS_RATCHET_APPLICATION) return NULL;
  mls_ratchet* r = &t->ratchets[2 * (size_t)leaf + (size_t)type];
  if (!r->ready && derive_leaf(t, leaf) != 0) return NULL;
  return r;
}

// Only reports the number: the ratchet moves when mls_secret_tree_key is called, so two calls in a
// row give the same generation.
int mls_secret_tree_next_generation(mls_secret_tree* t, uint32_t leaf, int type, uint32_t* out) {
  mls_ratchet* r = mls_secret_tree_ratchet(t, leaf, type);
  if (r == NULL || r->exhausted) return -1;
  *out = r->generation;
  return 0;
}

static void drop_skipped(mls_secret_tree* t, size_t i) {
  // Closing the gap keeps the store oldest first. The move leaves a second copy of the last entry
  // behind, which is then wiped.
  memmove(&t->skipped[i], &t->skipped[i + 1], (t->n_skipped - i - 1) * sizeof t->skipped[0]);
  t->n_skipped--;
  sodium_memzero(&t->skipped[t->n_skipped], sizeof t->skipped[0]);
}

// Takes a skipped key out of the store.
static int take_skipped(mls_secret_tree* t, uint32_t leaf, int type, uint32_t generation,
                        uint8_t key[MLS_NK_MAX], uint8_t nonce[MLS_NN]) {
  for (size_t i = 0; i < t->n_skipped; i++) {
    mls_skipped_key* k = &t->skipped[i];
    if (k->leaf == leaf && k->type == (uint32_t)type && k->generation == generation) {
      memcpy(key, k->key, MLS_NK_MAX);
      memcpy(nonce, k->nonce, MLS_NN);
      drop_skipped(t, i);
      return 0;
    }
  }
  return -1;
}

static size_t held_by(const mls_secret_tree* t, uint32_t leaf) {
  size_t n = 0;
  for (size_t i = 0; i < t->n_skipped; i++) n += t->skipped[i].leaf == leaf;
  return n;
}

// Makes room for one more key of `leaf`: the store keeps keys oldest first, so the first key of
// the sender that must give one up is its oldest.
static void make_room(mls_secret_tree* t, uint32_t leaf) {
  uint32_t loser = leaf;
  if (held_by(t, leaf) < MLS_MAX_SKIPPED_PER_SENDER) {
    if (t->n_skipped < MLS_MAX_SKIPPED_KEYS) return;
    // The store is full but this leaf is under its own limit, so the leaf holding the most gives
    // one up. On a tie, the strict comparison picks the one whose key appears first.
    size_t most = 0;
    for (size_t i = 0; i < t->n_skipped; i++) {
      size_t n = held_by(t, t->skipped[i].leaf);
      if (n > most) {
        most = n;
        loser = t->skipped[i].leaf;
      }
    }
  }
  for (size_t i = 0; i < t->n_skipped; i++) {
    if (t->skipped[i].leaf == loser) {
      drop_skipped(t, i);
      return;
    }
  }
}

// Keeps the key and nonce of a generation the ratchet goes past.
static int keep_skipped(mls_secret_tree* t, uint32_t leaf, int type, const mls_ratchet* r) {
  // Room is made first so that the slot at n_skipped exists. The entry counts only once both its
  // key and nonce are derived.
  make_room(t, leaf);
  mls_skipped_key* k = &t->skipped[t->n_skipped];
  memset(k, 0, sizeof *k);
  k->leaf = leaf;
  k->type = (uint32_t)type;
  k->generation = r->generation;
  int rc = mls_derive_tree_secret(r->secret, "key", r->generation, k->key, t->suite->nk);
  if (rc == 0) rc = mls_derive_tree_secret(r->secret, "nonce", r->generation, k->nonce, MLS_NN);
  if (rc == 0) t->n_skipped++;
  return rc;
}

int mls_secret_tree_key(mls_secret_tree* t, uint32_t leaf, int type, uint32_t generation,
                        uint8_t key[MLS_NK_MAX], uint8_t nonce[MLS_NN]) {
  mls_ratchet* r = mls_secret_tree_ratchet(t, leaf, type);
  if (r == NULL) return -1;
  // The exhausted test is needed besides the comparison: after the last generation the counter
  // stays at UINT32_MAX, so asking for that one again would otherwise derive from a wiped secret.
  if (r->exhausted || generation < r->generation) {
    return take_skipped(t, leaf, type, generation, key, nonce);
  }
  // The difference cannot wrap, as smaller generations were handled above. A gap of 1024 passes
  // and 1025 is refused with the ratchet unmoved.
  if (generation - r->generation > MLS_MAX_FORWARD_GENERATIONS) return -1;
  int rc = 0;
  // From generation 10 to 100, steps 10 to 35 only advance the secret; from 36 on the gap is 64 or
  // less, so the keys of 36 to 99 are stored. Storing must precede the advance, which overwrites
  // the secret.
  while (r->generation < generation && rc == 0) {
    // Only the last generations skipped can stay in the store: the others are not derived.
    if (generation - r->generation <= MLS_MAX_SKIPPED_PER_SENDER) {
      rc = keep_skipped(t, leaf, type, r);
    }
    if (rc == 0) {
      rc = mls_derive_tree_secret(r->secret, "secret", r->generation, r->secret, MLS_NH);
    }
    r->generation++;
  }
  if (rc == 0) rc = mls_derive_tree_secret(r->secret, "key", generation, key, t->suite->nk);
  if (rc == 0) rc = mls_derive_tree_secret(r->secret, "nonce", generation, nonce, MLS_NN);
  if (rc == 0) rc = mls_derive_tree_secret(r->secret, "secret", generation, r->secret, MLS_NH);
  // Adding 1 to UINT32_MAX would wrap to 0 and restart the count, so the ratchet is closed
  // instead. A failed derivation closes it too; keys already skipped can still be taken.
  if (rc != 0 || generation == UINT32_MAX) {
    sodium_memzero(r->secret, MLS_NH);
    r->exhausted = 1;
  } else {
    r->generation = generation + 1;
  }
  return rc;
}

int mls_sender_data_key(const mls_suite* s, const uint8_t secret[MLS_NH], const uint8_t* ciphertext,
                        size_t ciphertext_len, uint8_t key[MLS_NK_MAX], uint8_t nonce[MLS_NN]) {
  size_t sample = ciphertext_len < MLS_NH ? ciphertext_len : MLS_NH;
  int rc = mls_expand_with_label(secret, MLS_NH, "key", ciphertext, sample, key, s->nk);
  if (rc == 0) {
    rc = mls_expand_with_label(secret, MLS_NH, "nonce", ciphertext, sample, nonce, MLS_NN);
  }
  return rc;
}

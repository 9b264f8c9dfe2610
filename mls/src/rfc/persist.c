/*
 * Turns a member's group state into one byte string and rebuilds it later. Saving and loading walk
 * the same sequence of fields, with no tags between them, so a field added, dropped or moved on
 * one side must change on the other too. Lists of varying length carry no count: they sit in a
 * vector whose entries are read until it is empty. Write errors collect in the writer and are
 * tested once at the end, while loading stops at the first bad value and the outer function frees
 * the half-built state.
 */
#include "persist.h"

#include <stdlib.h>
#include <string.h>

#include <sodium.h>

#include "treemath.h"

// Loading refuses any other value. A change to the field order or sizes needs a new number, or
// bytes saved under the old layout would be read as the wrong fields.
enum { kFormat = 1 };

static void put_secret(mls_writer* w, const uint8_t s[MLS_NH]) { mls_put_bytes(w, s, MLS_NH); }

static int get_secret(mls_reader* r, uint8_t out[MLS_NH]) {
  const uint8_t* p = mls_get_bytes(r, MLS_NH);
  if (p == NULL) return -1;
  memcpy(out, p, MLS_NH);
  return 0;
}

// The epoch secrets, field by field.
#define EPOCH_SECRETS(X)                                                                          \
  X(joiner_secret) X(welcome_secret) X(epoch_secret) X(sender_data_secret) X(encryption_secret) \
  X(exporter_secret) X(external_secret) X(confirmation_key) X(membership_key) X(resumption_psk) \
  X(epoch_authenticator) X(init_secret) X(external_pub)

int mls_state_save(const mls_state* st, mls_writer* out) {
  mls_put_u8(out, kFormat);
  mls_put_u16(out, st->suite->id);
  mls_put_opaque(out, st->group_id, st->group_id_len);
  mls_put_u64(out, st->epoch);
  mls_put_opaque(out, st->extensions, st->extensions_len);
  mls_put_opaque(out, st->confirmed_transcript_hash, st->transcript_len);
  mls_put_opaque(out, st->interim_transcript_hash, st->transcript_len);
  mls_tree_write(&st->tree, out);
  mls_put_u32(out, st->leaf);
  mls_put_u8(out, (uint8_t)st->removed);
  size_t keys = mls_begin_vector(out);
  for (size_t i = 0; i < st->keys.n; i++) {
    mls_put_u32(out, st->keys.keys[i].node);
    mls_put_bytes(out, st->keys.keys[i].priv, MLS_KEM_NSK);
  }
  mls_end_vector(out, keys);
#define PUT(f) put_secret(out, st->secrets.f);
  EPOCH_SECRETS(PUT)
#undef PUT
  // The secret tree: the node secrets still held, then each ratchet's position (none for a
  // member that was removed: it reads nothing more).
  static const mls_secret_tree kNone;
  // The static tree is all zeros, so a removed member writes a leaf count of 0 and an empty
  // vector; loading insists on that count.
  const mls_secret_tree* t = st->removed ? &kNone : &st->secret_tree;
  mls_put_u32(out, t->n_leaves);
  size_t nodes = mls_begin_vector(out);
  // A presence byte comes before each node's secret, which follows only when held. A fresh tree of
  // 4 leaves has 7 nodes and holds just the root, so this part is 7 bytes plus one secret.
  for (uint32_t x = 0; x < mls_tree_width(t->n_leaves) && t->nodes != NULL; x++) {
    mls_put_u8(out, t->present[x]);
    if (t->present[x]) put_secret(out, t->nodes[x]);
  }
  for (size_t i = 0; i < 2 * (size_t)t->n_leaves && t->ratchets != NULL; i++) {
    const mls_ratchet* r = &t->ratchets[i];
    // Bit 0 is ready and bit 1 is exhausted, so a ratchet that is both gives 1 | 2 = 3, the
    // largest value loading accepts.
    mls_put_u8(out, (uint8_t)(r->ready | r->exhausted << 1));
    mls_put_u32(out, r->generation);
    put_secret(out, r->secret);
  }
  // Skipped keys come last in the vector because nothing says how many there are: loading takes
  // whatever remains. Their order matters, since eviction treats a sender's first entry as its
  // oldest.
  for (size_t i = 0; i < t->n_skipped; i++) {
    const mls_skipped_key* k = &t->skipped[i];
    mls_put_u32(out, k->leaf);
    mls_put_u8(out, (uint8_t)k->type);
    mls_put_u32(out, k->generation);
    mls_put_bytes(out, k->key, MLS_NK_MAX);
    mls_put_bytes(out, k->nonce, MLS_NN);
  }
  mls_end_vector(out, nodes);
  size_t pending = mls_begin_vector(out);
  for (size_t i = 0; i < st->n_pending; i++) {
    put_secret(out, st->pending[i].ref);
    mls_put_u32(out, st->pending[i].sender);
    mls_put_opaque(out, st->pending[i].proposal, st->pending[i].len);
  }
  mls_end_vector(out, pending);
  size_t resumption = mls_begin_vector(out);
  for (size_t i = 0; i < st->n_resumption; i++) {
    mls_put_u64(out, st->resumption[i].epoch);
    put_secret(out, st->resumption[i].psk);
  }
  mls_end_vector(out, resumption);
  return out->failed ? -1 : 0;
}

static uint8_t* copy_of(mls_bytes b) {
  // malloc(0) may return NULL, which callers would take for a failed allocation, so an empty value
  // still gets one byte.
  uint8_t* c = malloc(b.n == 0 ? 1 : b.n);
  if (c != NULL && b.n > 0) memcpy(c, b.p, b.n);
  return c;
}

// The secret tree's saved nodes and ratchets into a tree made for the epoch.
static int load_secret_tree(mls_secret_tree* t, mls_reader* r) {
  for (uint32_t x = 0; x < mls_tree_width(t->n_leaves); x++) {
    t->present[x] = mls_get_u8(r);
    if (t->present[x] > 1 || (t->present[x] && get_secret(r, t->nodes[x]) != 0)) return -1;
  }
  for (size_t i = 0; i < 2 * (size_t)t->n_leaves; i++) {
    mls_ratchet* ratchet = &t->ratchets[i];
    uint8_t flags = mls_get_u8(r);
    ratchet->ready = flags & 1;
    ratchet->exhausted = (flags >> 1) & 1;
    ratchet->generation = mls_get_u32(r);
    if (flags > 3 || get_secret(r, ratchet->secret) != 0) return -1;
  }
  while (r->len > 0 && !r->failed) {
    if (t->n_skipped == MLS_MAX_SKIPPED_KEYS) return -1;
    mls_skipped_key* k = &t->skipped[t->n_skipped];
    k->leaf = mls_get_u32(r);
    k->type = mls_get_u8(r);
    k->generation = mls_get_u32(r);
    const uint8_t* key = mls_get_bytes(r, MLS_NK_MAX);
    const uint8_t* nonce = mls_get_bytes(r, MLS_NN);
    if (key == NULL || nonce == NULL || k->leaf >= t->n_leaves || k->type > 1) return -1;
    memcpy(k->key, key, MLS_NK_MAX);
    memcpy(k->nonce, nonce, MLS_NN);
    t->n_skipped++;
  }
  return mls_reader_done(r) ? 0 : -1;
}

static int load(mls_state* st, mls_reader* r) {
  if (mls_get_u8(r) != kFormat) return -1;
  st->suite = mls_suite_find(mls_get_u16(r));
  if (st->suite == NULL) return -1;
  mls_bytes gid, ext, cth, interim;
  mls_get_opaque(r, &gid.p, &gid.n);
  st->epoch = mls_get_u64(r);
  mls_get_opaque(r, &ext.p, &ext.n);
  mls_get_opaque(r, &cth.p, &cth.n);
  mls_get_opaque(r, &interim.p, &interim.n);
  // Both transcript hashes must be empty or both MLS_NH bytes long; this bounds the copies made
  // below.
  if (r->failed || (cth.n != 0 && cth.n != MLS_NH) || interim.n != cth.n ||
      mls_check_extensions(ext) != 0) {
    return -1;
  }
  st->group_id = copy_of(gid);
  st->group_id_len = gid.n;
  st->extensions = copy_of(ext);
  st->extensions_len = ext.n;
  if (st->group_id == NULL || st->extensions == NULL) return -1;
  memcpy(st->confirmed_transcript_hash, cth.p, cth.n);
  memcpy(st->interim_transcript_hash, interim.p, interim.n);
  st->transcript_len = cth.n;
  // The tree: its encoding is a vector, read whole.
  const uint8_t* tree_start = r->p;
  // The items are not read through this reader: taking the vector only moves r past it, so that
  // r->p - tree_start is the size of the whole encoding, length prefix included, which
  // mls_tree_load needs.
  mls_reader tree_items;
  mls_get_vector(r, &tree_items);
  if (r->failed ||
      mls_tree_load(&st->tree, st->suite, tree_start, (size_t)(r->p - tree_start)) != 0) {
    return -1;
  }
  st->leaf = mls_get_u32(r);
  st->removed = mls_get_u8(r);
  if (r->failed || st->removed > 1 || st->leaf >= st->tree.n_leaves) return -1;
  mls_reader keys;
  mls_get_vector(r, &keys);
  while (keys.len > 0 && !keys.failed) {
    uint32_t node = mls_get_u32(&keys);
    const uint8_t* priv = mls_get_bytes(&keys, MLS_KEM_NSK);
    if (priv == NULL || mls_tree_keys_set(&st->keys, node, priv) != 0) return -1;
  }
  if (keys.failed) return -1;
#define GET(f) if (get_secret(r, st->secrets.f) != 0) return -1;
  EPOCH_SECRETS(GET)
#undef GET
  uint32_t n_leaves = mls_get_u32(r);
  mls_reader secret_tree;
  mls_get_vector(r, &secret_tree);
  if (r->failed || n_leaves != (st->removed ? 0 : st->tree.n_leaves)) return -1;
  if (!st->removed) {
    // Init must come first: it allocates the arrays and zeroes the skipped-key count that
    // load_secret_tree goes on from. It also refuses a leaf count that is not a power of two.
    if (mls_secret_tree_init(&st->secret_tree, st->suite, st->secrets.encryption_secret,
                             n_leaves) != 0 ||
        load_secret_tree(&st->secret_tree, &secret_tree) != 0) {
      return -1;
    }
  }
  mls_reader pending;
  mls_get_vector(r, &pending);
  while (pending.len > 0 && !pending.failed) {
    mls_pending_proposal p;
    mls_bytes proposal;
    if (get_secret(&pending, p.ref) != 0) return -1;
    p.sender = mls_get_u32(&pending);
    mls_get_opaque(&pending, &proposal.p, &proposal.n);
    mls_reader check;
    mls_proposal parsed;
    // The proposal is parsed only to prove that it is well formed with no trailing bytes; what is
    // stored is its raw encoding.
    mls_reader_init(&check, proposal.p, proposal.n);
    if (pending.failed || mls_read_proposal(&check, &parsed) != 0 || !mls_reader_done(&check)) {
      return -1;
    }
    p.proposal = copy_of(proposal);
    p.len = proposal.n;
    mls_pending_proposal* grown = realloc(st->pending, (st->n_pending + 1) * sizeof *grown);
    // If only the copy failed, realloc has already replaced the old array, so the new pointer must
    // be stored or cleanup would use a stale one. If only realloc failed, the old array still
    // stands and the copy is freed here.
    if (p.proposal == NULL || grown == NULL) {
      free(p.proposal);
      if (grown != NULL) st->pending = grown;
      return -1;
    }
    st->pending = grown;
    st->pending[st->n_pending++] = p;
  }
  mls_reader resumption;
  mls_get_vector(r, &resumption);
  while (resumption.len > 0 && !resumption.failed) {
    if (st->n_resumption == MLS_RESUMPTION_HISTORY) return -1;
    st->resumption[st->n_resumption].epoch = mls_get_u64(&resumption);
    if (get_secret(&resumption, st->resumption[st->n_resumption].psk) != 0) return -1;
    st->n_resumption++;
  }
  if (pending.failed || resumption.failed || !mls_reader_done(r)) return -1;
  // The tree hash is not among the saved bytes, so it is computed again from the loaded tree.
  return mls_tree_hash(&st->tree, mls_tree_root(st->tree.n_leaves), st->tree_hash);
}

int mls_state_load(mls_state* st, const uint8_t* p, size_t n, const uint8_t sk[MLS_SIG_NSK]) {
  // Zeroed without freeing, so st must own nothing on entry. The zeros also let mls_state_free run
  // on a load that stopped partway, as pointers not yet reached are NULL.
  memset(st, 0, sizeof *st);
  mls_reader r;
  mls_reader_init(&r, p, n);
  int rc = load(st, &r);
  if (rc == 0 && sk != NULL) memcpy(st->sig_sk, sk, MLS_SIG_NSK);
  if (rc != 0) mls_state_free(st);
  return rc;
}

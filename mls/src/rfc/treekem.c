#include "treekem.h"

#include <stdlib.h>
#include <string.h>

#include <sodium.h>

#include "treemath.h"

int mls_tree_keys_set_pair(mls_tree_keys* k, uint32_t node, const uint8_t priv[MLS_KEM_NSK],
                           const uint8_t pub[MLS_KEM_NPK]) {
  size_t i = 0;
  while (i < k->n && k->keys[i].node != node) i++;
  if (i == k->n) {
    if (k->n == MLS_MAX_NODE_KEYS) return -1;
    k->n++;
  }
  k->keys[i].node = node;
  memcpy(k->keys[i].priv, priv, MLS_KEM_NSK);
  memcpy(k->keys[i].pub, pub, MLS_KEM_NPK);
  return 0;
}

int mls_tree_keys_set(mls_tree_keys* k, uint32_t node, const uint8_t priv[MLS_KEM_NSK]) {
  uint8_t pub[MLS_KEM_NPK];
  if (crypto_scalarmult_base(pub, priv) != 0) return -1;
  return mls_tree_keys_set_pair(k, node, priv, pub);
}

// Whether the key is the private half of its node's current public key.
static int holds(const mls_ratchet_tree* t, const mls_node_key* key) {
  if (key->node >= mls_tree_width(t->n_leaves)) return 0;
  const mls_tree_node* n = &t->nodes[key->node];
  return n->type != MLS_NODE_BLANK && n->encryption_key.n == MLS_KEM_NPK &&
         sodium_memcmp(key->pub, n->encryption_key.p, MLS_KEM_NPK) == 0;
}

void mls_tree_keys_prune(mls_tree_keys* k, const mls_ratchet_tree* t) {
  size_t kept = 0;
  for (size_t i = 0; i < k->n; i++) {
    if (holds(t, &k->keys[i])) k->keys[kept++] = k->keys[i];
  }
  sodium_memzero(&k->keys[kept], (k->n - kept) * sizeof k->keys[0]);
  k->n = kept;
}

void mls_tree_keys_wipe(mls_tree_keys* k) { sodium_memzero(k, sizeof *k); }

int mls_path_node_keys(const uint8_t path_secret[MLS_NH], uint8_t priv[MLS_KEM_NSK],
                       uint8_t pub[MLS_KEM_NPK]) {
  uint8_t node_secret[MLS_NH];
  int rc = mls_derive_secret(path_secret, "node", node_secret);
  if (rc == 0) rc = mls_kem_derive_keypair(node_secret, MLS_NH, priv, pub);
  sodium_memzero(node_secret, sizeof node_secret);
  return rc;
}

static int resolution_empty(const mls_ratchet_tree* t, uint32_t x) {
  if (t->nodes[x].type != MLS_NODE_BLANK) return 0;
  if (mls_tree_level(x) == 0) return 1;
  return resolution_empty(t, mls_tree_left(x)) && resolution_empty(t, mls_tree_right(x));
}

// The child of x on the other side from the leaf.
static uint32_t copath_child(uint32_t x, uint32_t leaf) {
  return mls_leaf_to_node(leaf) < x ? mls_tree_right(x) : mls_tree_left(x);
}

size_t mls_filtered_direct_path(const mls_ratchet_tree* t, uint32_t leaf, uint32_t* out) {
  uint32_t root = mls_tree_root(t->n_leaves);
  size_t n = 0;
  for (uint32_t c = mls_leaf_to_node(leaf); c != root;) {
    uint32_t x = mls_tree_parent(c);
    if (!resolution_empty(t, mls_tree_sibling(c))) out[n++] = x;
    c = x;
  }
  return n;
}

// The parent hashes of a path about to be set, from the root down: the one each node will
// carry (its parent's on the path; none for the topmost) and, in leaf_ph, the one the leaf will
// carry. A path node's parent hash covers the tree hash of its child off the path, a subtree the
// path does not reach: the current tree gives it (from its cache), nothing needs changing first.
static int path_parent_hashes(const mls_ratchet_tree* t, uint32_t sender, const uint32_t* nodes,
                              size_t n, const uint8_t (*pubs)[MLS_KEM_NPK],
                              uint8_t (*carried)[MLS_NH], uint8_t leaf_ph[MLS_NH],
                              size_t* leaf_ph_len) {
  uint8_t ph[MLS_NH], sibling[MLS_NH];
  size_t ph_len = 0;
  for (size_t i = n; i-- > 0;) {
    memcpy(carried[i], ph, ph_len);
    if (mls_tree_hash(t, copath_child(nodes[i], sender), sibling) != 0) return -1;
    mls_bytes key = {pubs[i], MLS_KEM_NPK}, above = {carried[i], ph_len};
    if (mls_parent_hash_of(key, above, sibling, ph) != 0) return -1;
    ph_len = MLS_NH;
  }
  memcpy(leaf_ph, ph, ph_len);
  *leaf_ph_len = ph_len;
  return 0;
}

// Puts a path into the tree: the sender's direct path blanked, then the path's nodes with their
// keys and the parent hashes path_parent_hashes gave, and the sender's new leaf node.
static int set_path(mls_ratchet_tree* t, uint32_t sender, const uint32_t* nodes, size_t n,
                    const uint8_t (*pubs)[MLS_KEM_NPK], const uint8_t (*carried)[MLS_NH],
                    const uint8_t* leaf, size_t leaf_len) {
  mls_tree_blank_direct_path(t, sender);
  for (size_t i = 0; i < n; i++) {
    mls_bytes key = {pubs[i], MLS_KEM_NPK}, hash = {carried[i], i + 1 < n ? MLS_NH : 0};
    if (mls_tree_set_parent(t, nodes[i], key, hash) != 0) return -1;
  }
  return mls_tree_set_leaf(t, sender, leaf, leaf_len);
}

// LeafNodeTBS's trailer for leaves bound to a group: the group and the leaf index.
static void put_leaf_binding(mls_writer* w, const uint8_t* group_id, size_t group_id_len,
                             uint32_t leaf) {
  mls_put_opaque(w, group_id, group_id_len);
  mls_put_u32(w, leaf);
}

// The sender's new leaf node: its current one with a new encryption key, the commit source and
// the parent hash, signed.
static int write_commit_leaf(mls_writer* w, const mls_leaf_node* old,
                             const uint8_t pub[MLS_KEM_NPK], const uint8_t* parent_hash,
                             size_t parent_hash_len,
                             const uint8_t sk[MLS_SIG_NSK], const uint8_t* group_id,
                             size_t group_id_len, uint32_t leaf) {
  mls_put_opaque(w, pub, MLS_KEM_NPK);
  mls_put_opaque(w, old->signature_key.p, old->signature_key.n);
  mls_put_u16(w, old->credential_type);
  mls_put_opaque(w, old->credential.p, old->credential.n);
  mls_put_bytes(w, old->capabilities.p, old->capabilities.n);
  mls_put_u8(w, MLS_LEAF_SOURCE_COMMIT);
  mls_put_opaque(w, parent_hash, parent_hash_len);
  mls_put_opaque(w, old->extensions.p, old->extensions.n);
  mls_writer tbs;
  mls_writer_init(&tbs);
  mls_put_bytes(&tbs, w->data, w->len);
  put_leaf_binding(&tbs, group_id, group_id_len, leaf);
  uint8_t sig[MLS_SIG_LEN];
  int rc = w->failed || tbs.failed ? -1
                                   : mls_sign_with_label(sk, "LeafNodeTBS", tbs.data, tbs.len, sig);
  mls_writer_free(&tbs);
  if (rc == 0) mls_put_opaque(w, sig, sizeof sig);
  return rc == 0 && !w->failed ? 0 : -1;
}

int mls_treekem_prepare(mls_ratchet_tree* t, uint32_t sender, const uint8_t sk[MLS_SIG_NSK],
                        const uint8_t* group_id, size_t group_id_len, mls_treekem_path* out) {
  memset(out, 0, sizeof *out);
  uint32_t x = mls_leaf_to_node(sender);
  if (sender >= t->n_leaves || t->nodes[x].type != MLS_NODE_LEAF) return -1;
  out->sender = sender;
  // The filtered direct path depends only on the copath, which the path does not change.
  out->n = mls_filtered_direct_path(t, sender, out->nodes);
  uint8_t pubs[32][MLS_KEM_NPK], carried[32][MLS_NH], priv[MLS_KEM_NSK], secret[MLS_NH];
  randombytes_buf(secret, sizeof secret);
  int rc = 0;
  for (size_t i = 0; i < out->n && rc == 0; i++) {
    if (i > 0) rc = mls_derive_secret(out->path_secrets[i - 1], "path", secret);
    memcpy(out->path_secrets[i], secret, MLS_NH);
    if (rc == 0) rc = mls_path_node_keys(secret, priv, pubs[i]);
    if (rc == 0) rc = mls_tree_keys_set_pair(&out->keys, out->nodes[i], priv, pubs[i]);
  }
  if (rc == 0) rc = mls_derive_secret(secret, "path", out->commit_secret);
  uint8_t ph[MLS_NH];
  size_t ph_len = 0;
  if (rc == 0) {
    rc = path_parent_hashes(t, sender, out->nodes, out->n, (const uint8_t (*)[MLS_KEM_NPK])pubs,
                            carried, ph, &ph_len);
  }
  // The leaf's own new key pair.
  uint8_t ikm[MLS_NH], leaf_pub[MLS_KEM_NPK];
  randombytes_buf(ikm, sizeof ikm);
  if (rc == 0) rc = mls_kem_derive_keypair(ikm, sizeof ikm, priv, leaf_pub);
  if (rc == 0) rc = mls_tree_keys_set_pair(&out->keys, x, priv, leaf_pub);
  mls_writer leaf;
  mls_writer_init(&leaf);
  if (rc == 0) {
    rc = write_commit_leaf(&leaf, &t->nodes[x].leaf, leaf_pub, ph, ph_len, sk, group_id,
                           group_id_len, sender);
  }
  if (rc == 0) {
    rc = set_path(t, sender, out->nodes, out->n, (const uint8_t (*)[MLS_KEM_NPK])pubs,
                  (const uint8_t (*)[MLS_NH])carried, leaf.data, leaf.len);
  }
  mls_writer_free(&leaf);
  sodium_memzero(priv, sizeof priv);
  sodium_memzero(secret, sizeof secret);
  sodium_memzero(ikm, sizeof ikm);
  if (rc != 0) mls_treekem_path_wipe(out);
  return rc;
}

static int excluded_leaf(uint32_t node, const uint32_t* excluded, size_t n) {
  if (mls_tree_level(node) != 0) return 0;
  for (size_t i = 0; i < n; i++) {
    if (mls_leaf_to_node(excluded[i]) == node) return 1;
  }
  return 0;
}

// The resolution of x without the excluded leaves into out (room for the tree's width), its
// size into *n; fails when the resolution would not fit.
static int filtered_resolution(const mls_ratchet_tree* t, uint32_t x, const uint32_t* excluded,
                               size_t n_excluded, uint32_t* out, size_t* n) {
  size_t cap = mls_tree_width(t->n_leaves), all = mls_tree_resolution(t, x, out, cap), kept = 0;
  if (all > cap) return -1;
  for (size_t i = 0; i < all; i++) {
    if (!excluded_leaf(out[i], excluded, n_excluded)) out[kept++] = out[i];
  }
  *n = kept;
  return 0;
}

int mls_treekem_encrypt(const mls_ratchet_tree* t, const mls_treekem_path* path,
                        const uint32_t* excluded, size_t n_excluded,
                        const uint8_t* group_context, size_t group_context_len, mls_writer* out) {
  const mls_tree_node* leaf = &t->nodes[mls_leaf_to_node(path->sender)];
  uint32_t* res = malloc(mls_tree_width(t->n_leaves) * sizeof *res);
  if (res == NULL) return -1;
  int rc = 0;
  mls_put_bytes(out, leaf->data, leaf->len);
  size_t nodes = mls_begin_vector(out);
  for (size_t i = 0; i < path->n && rc == 0; i++) {
    const mls_tree_node* node = &t->nodes[path->nodes[i]];
    mls_put_opaque(out, node->encryption_key.p, node->encryption_key.n);
    size_t cts = mls_begin_vector(out), n = 0;
    rc = filtered_resolution(t, copath_child(path->nodes[i], path->sender), excluded, n_excluded,
                             res, &n);
    for (size_t j = 0; j < n && rc == 0; j++) {
      const mls_tree_node* to = &t->nodes[res[j]];
      uint8_t kem[MLS_KEM_NPK], ct[MLS_NH + MLS_NT];
      rc = mls_encrypt_with_label(t->suite, to->encryption_key.p, to->encryption_key.n,
                                  "UpdatePathNode", group_context, group_context_len,
                                  path->path_secrets[i], MLS_NH, kem, ct);
      mls_put_opaque(out, kem, sizeof kem);
      mls_put_opaque(out, ct, sizeof ct);
    }
    mls_end_vector(out, cts);
  }
  mls_end_vector(out, nodes);
  free(res);
  return rc == 0 && !out->failed ? 0 : -1;
}

void mls_treekem_path_wipe(mls_treekem_path* p) { sodium_memzero(p, sizeof *p); }

// The encryption keys of the UpdatePathNode items, checked to be n keys of the KEM's size.
static int path_keys(const mls_update_path* path, size_t n, uint8_t (*pubs)[MLS_KEM_NPK]) {
  mls_reader r;
  mls_reader_init(&r, path->nodes.p, path->nodes.n);
  size_t i = 0;
  while (r.len > 0 && !r.failed) {
    const uint8_t* key;
    size_t key_len;
    mls_reader cts;
    mls_get_opaque(&r, &key, &key_len);
    mls_get_vector(&r, &cts);
    if (r.failed || key_len != MLS_KEM_NPK || i == n) return -1;
    memcpy(pubs[i++], key, MLS_KEM_NPK);
  }
  return !r.failed && i == n ? 0 : -1;
}

int mls_treekem_merge(mls_ratchet_tree* t, uint32_t sender, const mls_update_path* path,
                      const uint8_t* group_id, size_t group_id_len) {
  const mls_leaf_node* leaf = &path->leaf_node;
  if (sender >= t->n_leaves || t->nodes[mls_leaf_to_node(sender)].type != MLS_NODE_LEAF ||
      leaf->source != MLS_LEAF_SOURCE_COMMIT || leaf->encryption_key.n != MLS_KEM_NPK) {
    return -1;
  }
  // Everything is checked on the tree as it is, then the path is put in.
  uint32_t nodes[32];
  uint8_t pubs[32][MLS_KEM_NPK], carried[32][MLS_NH], ph[MLS_NH];
  size_t n = mls_filtered_direct_path(t, sender, nodes), ph_len = 0;
  int rc = path_keys(path, n, pubs);
  if (rc == 0) {
    rc = path_parent_hashes(t, sender, nodes, n, (const uint8_t (*)[MLS_KEM_NPK])pubs, carried,
                            ph, &ph_len);
  }
  if (rc == 0 && (leaf->parent_hash.n != ph_len ||
                  (ph_len > 0 && sodium_memcmp(leaf->parent_hash.p, ph, ph_len) != 0))) {
    rc = -1;
  }
  if (rc == 0) {
    mls_writer tbs;
    mls_writer_init(&tbs);
    mls_put_bytes(&tbs, leaf->tbs.p, leaf->tbs.n);
    put_leaf_binding(&tbs, group_id, group_id_len, sender);
    rc = tbs.failed ? -1
                    : mls_verify_with_label(leaf->signature_key.p, leaf->signature_key.n,
                                            "LeafNodeTBS", tbs.data, tbs.len, leaf->signature.p,
                                            leaf->signature.n);
    mls_writer_free(&tbs);
  }
  if (rc != 0) return -1;
  // Only running out of memory fails from here on: a change of our own undoes it then, or the
  // caller's undoes it with the rest of the commit.
  int own_change = !mls_tree_changing(t);
  if (own_change && mls_tree_begin(t) != 0) return -1;
  rc = set_path(t, sender, nodes, n, (const uint8_t (*)[MLS_KEM_NPK])pubs,
                (const uint8_t (*)[MLS_NH])carried, leaf->whole.p, leaf->whole.n);
  if (own_change) {
    if (rc == 0) {
      rc = mls_tree_keep(t);
    } else {
      mls_tree_undo(t);
    }
  }
  return rc;
}

// The j-th HPKECiphertext of the i-th UpdatePathNode, and how many that node has.
static int path_ciphertext(const mls_update_path* path, size_t i, size_t j, size_t* count,
                           mls_bytes* kem, mls_bytes* ct) {
  mls_reader r;
  mls_reader_init(&r, path->nodes.p, path->nodes.n);
  mls_reader cts;
  for (size_t k = 0; k <= i; k++) {
    const uint8_t* key;
    size_t key_len;
    mls_get_opaque(&r, &key, &key_len);
    mls_get_vector(&r, &cts);
  }
  if (r.failed) return -1;
  *count = 0;
  while (cts.len > 0 && !cts.failed) {
    mls_bytes k, c;
    if (mls_read_hpke_ciphertext(&cts, &k, &c) != 0) return -1;
    if (*count == j) {
      *kem = k;
      *ct = c;
    }
    (*count)++;
  }
  return cts.failed ? -1 : 0;
}

int mls_treekem_decrypt(const mls_ratchet_tree* t, uint32_t sender, const mls_update_path* path,
                        uint32_t receiver, mls_tree_keys* keys, const uint32_t* excluded,
                        size_t n_excluded, const uint8_t* group_context,
                        size_t group_context_len, uint8_t path_secret[MLS_NH],
                        uint8_t commit_secret[MLS_NH]) {
  uint32_t nodes[32];
  size_t n = mls_filtered_direct_path(t, sender, nodes);
  // The lowest node of the sender's path whose copath subtree holds the receiver.
  size_t i = 0;
  uint32_t me = mls_leaf_to_node(receiver);
  while (i < n && !mls_tree_in_subtree(copath_child(nodes[i], sender), me)) i++;
  if (receiver == sender || i == n) return -1;
  uint32_t* res = malloc(mls_tree_width(t->n_leaves) * sizeof *res);
  if (res == NULL) return -1;
  size_t m = 0, j = 0, k = 0;
  if (filtered_resolution(t, copath_child(nodes[i], sender), excluded, n_excluded, res, &m) != 0) {
    free(res);
    return -1;
  }
  for (; j < m; j++) {
    for (k = 0; k < keys->n; k++) {
      if (keys->keys[k].node == res[j] && holds(t, &keys->keys[k])) break;
    }
    if (k < keys->n) break;
  }
  free(res);
  if (j == m) return -1;  // no key of ours in the resolution
  size_t count;
  mls_bytes kem = {NULL, 0}, ct = {NULL, 0};
  if (path_ciphertext(path, i, j, &count, &kem, &ct) != 0 || count != m ||
      ct.n != MLS_NH + MLS_NT) {
    return -1;
  }
  uint8_t secret[MLS_NH], priv[MLS_KEM_NSK], pub[MLS_KEM_NPK];
  mls_tree_keys next = *keys;
  int rc = mls_decrypt_with_label(t->suite, keys->keys[k].priv, "UpdatePathNode", group_context,
                                  group_context_len, kem.p, kem.n, ct.p, ct.n, secret);
  if (rc == 0) memcpy(path_secret, secret, MLS_NH);
  for (size_t at = i; at < n && rc == 0; at++) {
    if (at > i) rc = mls_derive_secret(secret, "path", secret);
    if (rc == 0) rc = mls_path_node_keys(secret, priv, pub);
    const mls_tree_node* node = &t->nodes[nodes[at]];
    if (rc == 0 && (node->encryption_key.n != MLS_KEM_NPK ||
                    sodium_memcmp(node->encryption_key.p, pub, MLS_KEM_NPK) != 0)) {
      rc = -1;  // the path's key is not the one its secret gives
    }
    if (rc == 0) rc = mls_tree_keys_set_pair(&next, nodes[at], priv, pub);
  }
  if (rc == 0) rc = mls_derive_secret(secret, "path", commit_secret);
  if (rc == 0) {
    mls_tree_keys_prune(&next, t);
    *keys = next;
  }
  mls_tree_keys_wipe(&next);
  sodium_memzero(secret, sizeof secret);
  sodium_memzero(priv, sizeof priv);
  return rc;
}

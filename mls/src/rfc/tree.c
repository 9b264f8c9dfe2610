#include "tree.h"

#include <stdlib.h>
#include <string.h>

#include <sodium.h>

#include "treemath.h"

// Far above any group this module serves, and a bound on what a received tree can allocate.
#define MLS_MAX_TREE_LEAVES (1u << 16)

static uint32_t width(const mls_ratchet_tree* t) { return mls_tree_width(t->n_leaves); }

// A change's record: each node it touched, with the content that node had before.
struct mls_tree_journal {
  uint32_t n_leaves;  // the tree's size when the change began
  struct {
    uint32_t x;
    mls_tree_node node;
  }* saved;
  size_t n, cap;
  int failed;  // a node's old content could not be kept: the change cannot be kept either
};

// Frees what a node owns (its encoding is wiped first: a leaf may be ours) and blanks it.
static void node_clear(mls_tree_node* node) {
  if (node->data != NULL) {
    sodium_memzero(node->data, node->len);
    free(node->data);
  }
  free(node->unmerged);
  memset(node, 0, sizeof *node);
}

static uint8_t* copy_of(const uint8_t* p, size_t n) {
  uint8_t* c = malloc(n == 0 ? 1 : n);
  if (c != NULL && n > 0) memcpy(c, p, n);
  return c;
}

// Makes a blank node a leaf that owns `data`, a LeafNode; data is freed when it is not one.
static int fill_leaf(mls_tree_node* node, uint8_t* data, size_t n) {
  mls_leaf_node parsed;
  mls_reader r;
  mls_reader_init(&r, data, n);
  if (mls_read_leaf_node(&r, &parsed) != 0 || !mls_reader_done(&r)) {
    free(data);
    return -1;
  }
  node->type = MLS_NODE_LEAF;
  node->data = data;
  node->len = n;
  node->leaf = parsed;
  node->encryption_key = parsed.encryption_key;
  node->parent_hash = parsed.parent_hash;
  return 0;
}

// Makes a blank node a parent that owns `data`: encryption_key<V> then parent_hash<V>, as
// written by this file.
static void fill_parent(mls_tree_node* node, uint8_t* data, size_t n) {
  node->type = MLS_NODE_PARENT;
  node->data = data;
  node->len = n;
  mls_reader r;
  mls_reader_init(&r, node->data, node->len);
  mls_get_opaque(&r, &node->encryption_key.p, &node->encryption_key.n);
  mls_get_opaque(&r, &node->parent_hash.p, &node->parent_hash.n);
}

// A copy of a node that owns its own encoding and unmerged leaves (its cached hash included).
static int node_clone(mls_tree_node* dst, const mls_tree_node* src) {
  memset(dst, 0, sizeof *dst);
  if (src->type == MLS_NODE_BLANK) return 0;
  uint8_t* data = copy_of(src->data, src->len);
  if (data == NULL) return -1;
  if (src->type == MLS_NODE_LEAF) {
    if (fill_leaf(dst, data, src->len) != 0) return -1;
  } else {
    fill_parent(dst, data, src->len);
    if (src->n_unmerged > 0) {
      dst->unmerged = malloc(src->n_unmerged * sizeof *dst->unmerged);
      if (dst->unmerged == NULL) {
        node_clear(dst);
        return -1;
      }
      memcpy(dst->unmerged, src->unmerged, src->n_unmerged * sizeof *dst->unmerged);
      dst->n_unmerged = src->n_unmerged;
    }
  }
  memcpy(dst->hash, src->hash, MLS_NH);
  dst->hash_ok = src->hash_ok;
  return 0;
}

// The cached hashes of x's subtree and of every subtree holding it are no longer the tree's.
static void invalidate(mls_ratchet_tree* t, uint32_t x) {
  uint32_t root = mls_tree_root(t->n_leaves);
  t->nodes[x].hash_ok = 0;
  while (x != root) {
    x = mls_tree_parent(x);
    t->nodes[x].hash_ok = 0;
  }
}

// Before node x changes. During a change, its old content moves to the journal the first time
// (`keep` leaves a copy in place for an edit that builds on it; otherwise the node is left
// blank). Fails, changing nothing, when the old content cannot be kept.
static int touch(mls_ratchet_tree* t, uint32_t x, int keep) {
  invalidate(t, x);
  mls_tree_journal* j = t->journal;
  mls_tree_node* node = &t->nodes[x];
  if (j == NULL || node->journaled) return 0;
  if (j->n == j->cap) {
    size_t cap = j->cap == 0 ? 16 : 2 * j->cap;
    void* grown = realloc(j->saved, cap * sizeof j->saved[0]);
    if (grown == NULL) {
      j->failed = 1;
      return -1;
    }
    j->saved = grown;
    j->cap = cap;
  }
  mls_tree_node copy;
  memset(&copy, 0, sizeof copy);
  if (keep && node_clone(&copy, node) != 0) {
    j->failed = 1;
    return -1;
  }
  j->saved[j->n].x = x;
  j->saved[j->n].node = *node;
  j->n++;
  *node = copy;
  node->hash_ok = 0;
  node->journaled = 1;
  return 0;
}

static int blank_node(mls_ratchet_tree* t, uint32_t x) {
  if (touch(t, x, 0) != 0) return -1;
  mls_tree_node* node = &t->nodes[x];
  uint8_t journaled = node->journaled;
  node_clear(node);
  node->journaled = journaled;
  return 0;
}

void mls_tree_blank(mls_ratchet_tree* t, uint32_t x) { (void)blank_node(t, x); }

// Grows or shrinks the tree to n_leaves leaves (a power of two); new nodes are blank. The node
// array only grows: the nodes past the tree's width stay allocated, blank, for the next growth
// (adding to a full tree and removing again is common).
static int resize(mls_ratchet_tree* t, uint32_t n_leaves) {
  if (n_leaves > MLS_MAX_TREE_LEAVES) return -1;
  uint32_t old = width(t), now = mls_tree_width(n_leaves);
  if (now > t->capacity) {
    mls_tree_node* nodes = realloc(t->nodes, now * sizeof *nodes);
    if (nodes == NULL) return -1;
    memset(&nodes[t->capacity], 0, (now - t->capacity) * sizeof *nodes);
    t->nodes = nodes;
    t->capacity = now;
  }
  for (uint32_t x = now; x < old; x++) {
    // A tree shrinks when its right half holds no member: mostly blank nodes, which have no
    // content to keep, only a cached hash to drop.
    if (t->nodes[x].type == MLS_NODE_BLANK) {
      t->nodes[x].hash_ok = 0;
    } else if (blank_node(t, x) != 0) {
      return -1;
    }
  }
  t->n_leaves = n_leaves;
  return 0;
}

static void journal_free(mls_tree_journal* j) {
  for (size_t i = 0; i < j->n; i++) node_clear(&j->saved[i].node);
  free(j->saved);
  free(j);
}

int mls_tree_begin(mls_ratchet_tree* t) {
  if (t->journal != NULL) return -1;
  t->journal = calloc(1, sizeof *t->journal);
  if (t->journal == NULL) return -1;
  t->journal->n_leaves = t->n_leaves;
  return 0;
}

int mls_tree_changing(const mls_ratchet_tree* t) { return t->journal != NULL; }

int mls_tree_keep(mls_ratchet_tree* t) {
  mls_tree_journal* j = t->journal;
  if (j == NULL) return 0;
  if (j->failed) {
    mls_tree_undo(t);
    return -1;
  }
  for (size_t i = 0; i < j->n; i++) t->nodes[j->saved[i].x].journaled = 0;
  t->journal = NULL;
  journal_free(j);
  return 0;
}

void mls_tree_undo(mls_ratchet_tree* t) {
  mls_tree_journal* j = t->journal;
  if (j == NULL) return;
  t->journal = NULL;
  // Back to the old size first (the array never shrank, so this allocates nothing), then each
  // node's first saved content, which is its content before the change.
  (void)resize(t, j->n_leaves);
  for (size_t i = j->n; i-- > 0;) {
    uint32_t x = j->saved[i].x;
    node_clear(&t->nodes[x]);
    t->nodes[x] = j->saved[i].node;
    memset(&j->saved[i].node, 0, sizeof j->saved[i].node);
    t->nodes[x].journaled = 0;
    if (x < width(t)) invalidate(t, x);
  }
  journal_free(j);
}

void mls_tree_free(mls_ratchet_tree* t) {
  if (t->journal != NULL) journal_free(t->journal);
  for (uint32_t x = 0; x < t->capacity; x++) node_clear(&t->nodes[x]);
  free(t->nodes);
  memset(t, 0, sizeof *t);
}

int mls_tree_set_leaf(mls_ratchet_tree* t, uint32_t leaf, const uint8_t* p, size_t n) {
  if (leaf >= t->n_leaves) return -1;
  uint8_t* data = copy_of(p, n);
  if (data == NULL) return -1;
  mls_tree_node parsed;
  memset(&parsed, 0, sizeof parsed);
  if (fill_leaf(&parsed, data, n) != 0) return -1;
  uint32_t x = mls_leaf_to_node(leaf);
  if (blank_node(t, x) != 0) {
    node_clear(&parsed);
    return -1;
  }
  parsed.journaled = t->nodes[x].journaled;
  t->nodes[x] = parsed;
  return 0;
}

int mls_tree_set_parent(mls_ratchet_tree* t, uint32_t x, mls_bytes encryption_key,
                        mls_bytes parent_hash) {
  if (x >= width(t) || mls_tree_level(x) == 0) return -1;
  mls_writer w;
  mls_writer_init(&w);
  mls_put_opaque(&w, encryption_key.p, encryption_key.n);
  mls_put_opaque(&w, parent_hash.p, parent_hash.n);
  if (w.failed || blank_node(t, x) != 0) {
    mls_writer_free(&w);
    return -1;
  }
  fill_parent(&t->nodes[x], w.data, w.len);  // the writer's block passes to the node
  return 0;
}

static int add_unmerged(mls_ratchet_tree* t, uint32_t x, uint32_t leaf) {
  if (touch(t, x, 1) != 0) return -1;
  mls_tree_node* node = &t->nodes[x];
  uint32_t* u = realloc(node->unmerged, (node->n_unmerged + 1) * sizeof *u);
  if (u == NULL) return -1;
  u[node->n_unmerged++] = leaf;
  node->unmerged = u;
  return 0;
}

// A parent's unmerged leaves as received. Each must be a distinct leaf under the parent, so a
// list longer than the parent's subtree is refused before anything is kept.
static int read_unmerged(mls_ratchet_tree* t, uint32_t x, mls_bytes items) {
  if (items.n % 4 != 0 || items.n / 4 > ((size_t)1 << mls_tree_level(x))) return -1;
  mls_reader r;
  mls_reader_init(&r, items.p, items.n);
  while (r.len > 0) {
    uint32_t leaf = mls_get_u32(&r);
    if (r.failed || add_unmerged(t, x, leaf) != 0) return -1;
  }
  return 0;
}

// The unmerged leaves of every parent (RFC 9420, 7.8 and 12.4.3.1): each a leaf of the tree, not
// blank, under the parent, listed once, and listed too by every non-blank node between it and
// the parent. Resolutions, tree hashes and parent hashes rely on this, so a received tree is
// checked before any of them runs. As the parents listing a leaf are its ancestors, a bit per
// level records which list it; duplicates and gaps then show in one pass over the leaves.
static int check_unmerged(const mls_ratchet_tree* t) {
  if (t->n_leaves == 0) return 0;
  uint32_t* listed = calloc(t->n_leaves, sizeof *listed);
  if (listed == NULL) return -1;
  int rc = 0;
  for (uint32_t x = 1; x < width(t) && rc == 0; x += 2) {
    const mls_tree_node* node = &t->nodes[x];
    for (size_t i = 0; i < node->n_unmerged && rc == 0; i++) {
      uint32_t leaf = node->unmerged[i], bit = 1u << mls_tree_level(x);
      if (leaf >= t->n_leaves || !mls_tree_in_subtree(x, mls_leaf_to_node(leaf)) ||
          t->nodes[mls_leaf_to_node(leaf)].type != MLS_NODE_LEAF || (listed[leaf] & bit) != 0) {
        rc = -1;
      } else {
        listed[leaf] |= bit;
      }
    }
  }
  for (uint32_t leaf = 0; leaf < t->n_leaves && rc == 0; leaf++) {
    if (listed[leaf] == 0) continue;
    // Every non-blank ancestor below the highest one listing the leaf lists it too.
    uint32_t top = mls_tree_level(mls_tree_root(t->n_leaves));
    while ((listed[leaf] & (1u << top)) == 0) top--;
    for (uint32_t x = mls_tree_parent(mls_leaf_to_node(leaf)); mls_tree_level(x) < top;
         x = mls_tree_parent(x)) {
      if (t->nodes[x].type != MLS_NODE_BLANK && (listed[leaf] & (1u << mls_tree_level(x))) == 0) {
        rc = -1;
        break;
      }
    }
  }
  free(listed);
  return rc;
}

int mls_tree_load(mls_ratchet_tree* t, const mls_suite* s, const uint8_t* p, size_t n) {
  memset(t, 0, sizeof *t);
  t->suite = s;
  mls_reader r, items;
  mls_reader_init(&r, p, n);
  mls_get_vector(&r, &items);
  if (!mls_reader_done(&r)) return -1;
  // First pass: the node count, to size the tree.
  mls_reader count = items;
  uint32_t n_nodes = 0;
  int last_present = 0;
  while (count.len > 0 && !count.failed) {
    mls_node node;
    if (mls_read_node(&count, &node) != 0) return -1;
    if (node.present && node.is_leaf != (n_nodes % 2 == 0)) return -1;
    last_present = node.present;
    if (++n_nodes > mls_tree_width(MLS_MAX_TREE_LEAVES)) return -1;
  }
  if (n_nodes == 0 || n_nodes % 2 == 0 || !last_present) return -1;
  uint32_t leaves = 1;
  while (mls_tree_width(leaves) < n_nodes) leaves *= 2;
  if (resize(t, leaves) != 0) {
    mls_tree_free(t);
    return -1;
  }
  for (uint32_t x = 0; x < n_nodes; x++) {
    mls_node node;
    mls_read_node(&items, &node);
    int rc = 0;
    if (node.present && node.is_leaf) {
      rc = mls_tree_set_leaf(t, x / 2, node.leaf.whole.p, node.leaf.whole.n);
    } else if (node.present) {
      rc = mls_tree_set_parent(t, x, node.encryption_key, node.parent_hash);
      if (rc == 0) rc = read_unmerged(t, x, node.unmerged_leaves);
    }
    if (rc != 0) {
      mls_tree_free(t);
      return -1;
    }
  }
  if (check_unmerged(t) != 0) {
    mls_tree_free(t);
    return -1;
  }
  return 0;
}

int mls_tree_copy(mls_ratchet_tree* dst, const mls_ratchet_tree* src) {
  memset(dst, 0, sizeof *dst);
  dst->suite = src->suite;
  if (resize(dst, src->n_leaves) != 0) {
    mls_tree_free(dst);
    return -1;
  }
  for (uint32_t x = 0; x < width(src); x++) {
    if (node_clone(&dst->nodes[x], &src->nodes[x]) != 0) {
      mls_tree_free(dst);
      return -1;
    }
  }
  return 0;
}

// A parent's content as ParentNode: encryption_key, parent_hash, unmerged_leaves, leaving out
// the leaves in `excluded` (the sibling tree hash of a parent hash leaves them out).
static void put_parent_node(mls_writer* w, const mls_tree_node* node, const uint32_t* excluded,
                            size_t n_excluded) {
  mls_put_bytes(w, node->data, node->len);
  size_t start = mls_begin_vector(w);
  for (size_t i = 0; i < node->n_unmerged; i++) {
    int skip = 0;
    for (size_t j = 0; j < n_excluded; j++) skip |= node->unmerged[i] == excluded[j];
    if (!skip) mls_put_u32(w, node->unmerged[i]);
  }
  mls_end_vector(w, start);
}

void mls_tree_write(const mls_ratchet_tree* t, mls_writer* w) {
  uint32_t end = width(t);
  while (end > 0 && t->nodes[end - 1].type == MLS_NODE_BLANK) end--;
  size_t start = mls_begin_vector(w);
  for (uint32_t x = 0; x < end; x++) {
    const mls_tree_node* node = &t->nodes[x];
    mls_put_u8(w, node->type != MLS_NODE_BLANK);
    if (node->type == MLS_NODE_BLANK) continue;
    mls_put_u8(w, node->type);
    if (node->type == MLS_NODE_LEAF) {
      mls_put_bytes(w, node->data, node->len);
    } else {
      put_parent_node(w, node, NULL, 0);
    }
  }
  mls_end_vector(w, start);
}

// Whether a leaf in `excluded` lies under x.
static int holds_excluded(uint32_t x, const uint32_t* excluded, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (mls_tree_in_subtree(x, mls_leaf_to_node(excluded[i]))) return 1;
  }
  return 0;
}

// TreeHashInput of node x, the leaves in `excluded` taken as blank. The hash of a subtree
// without excluded leaves is the tree's own: it is taken from, or kept in, the node's cache.
static int subtree_hash(const mls_ratchet_tree* t, uint32_t x, const uint32_t* excluded,
                        size_t n_excluded, uint8_t out[MLS_NH]) {
  mls_tree_node* node = &t->nodes[x];  // the cache is not part of the tree's value
  int own = !holds_excluded(x, excluded, n_excluded);
  if (own && node->hash_ok) {
    memcpy(out, node->hash, MLS_NH);
    return 0;
  }
  mls_writer w;
  mls_writer_init(&w);
  int rc = 0;
  if (mls_tree_level(x) == 0) {
    int present = node->type == MLS_NODE_LEAF && own;
    mls_put_u8(&w, MLS_NODE_LEAF);
    mls_put_u32(&w, x / 2);
    mls_put_u8(&w, (uint8_t)present);
    if (present) mls_put_bytes(&w, node->data, node->len);
  } else {
    uint8_t left[MLS_NH], right[MLS_NH];
    rc = subtree_hash(t, mls_tree_left(x), excluded, n_excluded, left);
    if (rc == 0) rc = subtree_hash(t, mls_tree_right(x), excluded, n_excluded, right);
    mls_put_u8(&w, MLS_NODE_PARENT);
    mls_put_u8(&w, node->type == MLS_NODE_PARENT);
    if (node->type == MLS_NODE_PARENT) put_parent_node(&w, node, excluded, n_excluded);
    mls_put_opaque(&w, left, MLS_NH);
    mls_put_opaque(&w, right, MLS_NH);
  }
  if (w.failed) rc = -1;
  if (rc == 0) mls_hash(w.data, w.len, out);
  if (rc == 0 && own) {
    memcpy(node->hash, out, MLS_NH);
    node->hash_ok = 1;
  }
  mls_writer_free(&w);
  return rc;
}

int mls_tree_hash(const mls_ratchet_tree* t, uint32_t x, uint8_t out[MLS_NH]) {
  if (x >= width(t)) return -1;
  return subtree_hash(t, x, NULL, 0, out);
}

size_t mls_tree_resolution(const mls_ratchet_tree* t, uint32_t x, uint32_t* out, size_t cap) {
  const mls_tree_node* node = &t->nodes[x];
  if (node->type == MLS_NODE_LEAF) {
    if (cap > 0) out[0] = x;
    return 1;
  }
  if (node->type == MLS_NODE_PARENT) {
    if (cap > 0) out[0] = x;
    for (size_t i = 0; i < node->n_unmerged && 1 + i < cap; i++) {
      out[1 + i] = mls_leaf_to_node(node->unmerged[i]);
    }
    return 1 + node->n_unmerged;
  }
  if (mls_tree_level(x) == 0) return 0;
  size_t n = mls_tree_resolution(t, mls_tree_left(x), out, cap);
  size_t written = n < cap ? n : cap;
  return n + mls_tree_resolution(t, mls_tree_right(x), out + written, cap - written);
}

int mls_parent_hash_of(mls_bytes encryption_key, mls_bytes parent_hash,
                       const uint8_t sibling_hash[MLS_NH], uint8_t out[MLS_NH]) {
  mls_writer w;
  mls_writer_init(&w);
  mls_put_opaque(&w, encryption_key.p, encryption_key.n);
  mls_put_opaque(&w, parent_hash.p, parent_hash.n);
  mls_put_opaque(&w, sibling_hash, MLS_NH);
  int rc = w.failed ? -1 : 0;
  if (rc == 0) mls_hash(w.data, w.len, out);
  mls_writer_free(&w);
  return rc;
}

int mls_tree_parent_hash(const mls_ratchet_tree* t, uint32_t p, uint32_t sibling,
                         uint8_t out[MLS_NH]) {
  const mls_tree_node* node = &t->nodes[p];
  if (node->type != MLS_NODE_PARENT) return -1;
  uint8_t sibling_hash[MLS_NH];
  if (subtree_hash(t, sibling, node->unmerged, node->n_unmerged, sibling_hash) != 0) return -1;
  return mls_parent_hash_of(node->encryption_key, node->parent_hash, sibling_hash, out);
}

static int is_unmerged(const mls_tree_node* p, uint32_t node) {
  for (size_t i = 0; i < p->n_unmerged; i++) {
    if (mls_leaf_to_node(p->unmerged[i]) == node) return 1;
  }
  return 0;
}

// Whether P's parent hash, seen from its child c, is carried by a node D of c's resolution, the
// rest of that resolution being exactly P's unmerged leaves under c (members added after the
// commit that set P, which that commit's parent hashes could not cover). `res` has room for the
// tree's width.
static int chained_from(const mls_ratchet_tree* t, uint32_t p, uint32_t c, uint32_t* res) {
  const mls_tree_node* parent = &t->nodes[p];
  size_t n = mls_tree_resolution(t, c, res, width(t));
  if (n == 0 || n > width(t)) return 0;
  size_t unmerged_here = 0;
  for (size_t i = 0; i < parent->n_unmerged; i++) {
    unmerged_here += mls_tree_in_subtree(c, mls_leaf_to_node(parent->unmerged[i]));
  }
  if (unmerged_here != n - 1) return 0;
  // The resolution's nodes are distinct, as are P's unmerged leaves: the rest is exactly those
  // leaves when it holds n - 1 of them, that is when D is the one node P does not list.
  size_t listed = 0, d = n;
  for (size_t i = 0; i < n; i++) {
    if (is_unmerged(parent, res[i])) {
      listed++;
    } else {
      d = i;
    }
  }
  if (listed != n - 1) return 0;
  uint8_t expect[MLS_NH];
  if (mls_tree_parent_hash(t, p, mls_tree_sibling(c), expect) != 0) return 0;
  const mls_tree_node* node = &t->nodes[res[d]];
  if (node->type == MLS_NODE_LEAF && node->leaf.source != MLS_LEAF_SOURCE_COMMIT) return 0;
  return node->parent_hash.n == MLS_NH && sodium_memcmp(node->parent_hash.p, expect, MLS_NH) == 0;
}

int mls_tree_verify_parent_hashes(const mls_ratchet_tree* t) {
  uint32_t* res = malloc(width(t) * sizeof *res);
  if (res == NULL) return -1;
  int rc = 0;
  for (uint32_t x = 1; x < width(t) && rc == 0; x += 2) {
    if (t->nodes[x].type != MLS_NODE_PARENT) continue;
    if (!chained_from(t, x, mls_tree_left(x), res) &&
        !chained_from(t, x, mls_tree_right(x), res)) {
      rc = -1;
    }
  }
  free(res);
  return rc;
}

int mls_tree_verify_leaves(const mls_ratchet_tree* t, const uint8_t* group_id,
                           size_t group_id_len) {
  for (uint32_t x = 0; x < width(t); x++) {
    const mls_tree_node* node = &t->nodes[x];
    if (node->type != MLS_NODE_LEAF) continue;
    const mls_leaf_node* leaf = &node->leaf;
    mls_writer tbs;
    mls_writer_init(&tbs);
    mls_put_bytes(&tbs, leaf->tbs.p, leaf->tbs.n);
    if (leaf->source != MLS_LEAF_SOURCE_KEY_PACKAGE) {
      mls_put_opaque(&tbs, group_id, group_id_len);
      mls_put_u32(&tbs, x / 2);
    }
    int rc = tbs.failed ? -1
                        : mls_verify_with_label(leaf->signature_key.p, leaf->signature_key.n,
                                                "LeafNodeTBS", tbs.data, tbs.len,
                                                leaf->signature.p, leaf->signature.n);
    mls_writer_free(&tbs);
    if (rc != 0) return -1;
  }
  return 0;
}

void mls_tree_blank_direct_path(mls_ratchet_tree* t, uint32_t leaf) {
  uint32_t root = mls_tree_root(t->n_leaves);
  for (uint32_t x = mls_leaf_to_node(leaf); x != root;) {
    x = mls_tree_parent(x);
    mls_tree_blank(t, x);
  }
}

int mls_tree_add(mls_ratchet_tree* t, const uint8_t* leaf_node, size_t n, uint32_t* leaf) {
  uint32_t l = 0;
  while (l < t->n_leaves && t->nodes[mls_leaf_to_node(l)].type != MLS_NODE_BLANK) l++;
  if (l == t->n_leaves && resize(t, t->n_leaves == 0 ? 1 : 2 * t->n_leaves) != 0) return -1;
  if (mls_tree_set_leaf(t, l, leaf_node, n) != 0) return -1;
  uint32_t root = mls_tree_root(t->n_leaves);
  for (uint32_t x = mls_leaf_to_node(l); x != root;) {
    x = mls_tree_parent(x);
    if (t->nodes[x].type == MLS_NODE_PARENT && add_unmerged(t, x, l) != 0) return -1;
  }
  *leaf = l;
  return 0;
}

int mls_tree_update(mls_ratchet_tree* t, uint32_t leaf, const uint8_t* leaf_node, size_t n) {
  if (leaf >= t->n_leaves || t->nodes[mls_leaf_to_node(leaf)].type != MLS_NODE_LEAF) return -1;
  if (mls_tree_set_leaf(t, leaf, leaf_node, n) != 0) return -1;
  mls_tree_blank_direct_path(t, leaf);
  return 0;
}

int mls_tree_remove(mls_ratchet_tree* t, uint32_t leaf) {
  if (leaf >= t->n_leaves || t->nodes[mls_leaf_to_node(leaf)].type != MLS_NODE_LEAF) return -1;
  if (blank_node(t, mls_leaf_to_node(leaf)) != 0) return -1;
  mls_tree_blank_direct_path(t, leaf);
  while (t->n_leaves > 1) {
    uint32_t half = t->n_leaves / 2;
    int used = 0;
    for (uint32_t l = half; l < t->n_leaves; l++) used |= t->nodes[mls_leaf_to_node(l)].type != 0;
    if (used || resize(t, half) != 0) break;
  }
  return 0;
}

static int compare_keys(const void* a, const void* b) {
  const mls_bytes* x = a;
  const mls_bytes* y = b;
  if (x->n != y->n) return x->n < y->n ? -1 : 1;
  return memcmp(x->p, y->p, x->n);
}

// Whether a list of keys holds one twice (sorted, then neighbours compared).
static int has_duplicate(mls_bytes* keys, size_t n) {
  qsort(keys, n, sizeof *keys, compare_keys);
  for (size_t i = 1; i < n; i++) {
    if (compare_keys(&keys[i - 1], &keys[i]) == 0) return 1;
  }
  return 0;
}

int mls_tree_check_unique_keys(const mls_ratchet_tree* t) {
  uint32_t n = width(t);
  mls_bytes* keys = malloc((n == 0 ? 1 : n) * sizeof *keys);
  if (keys == NULL) return -1;
  size_t count = 0, signers = 0;
  for (uint32_t x = 0; x < n; x++) {
    if (t->nodes[x].type != MLS_NODE_BLANK) keys[count++] = t->nodes[x].encryption_key;
  }
  int rc = has_duplicate(keys, count) ? -1 : 0;
  for (uint32_t x = 0; x < n && rc == 0; x += 2) {
    if (t->nodes[x].type == MLS_NODE_LEAF) keys[signers++] = t->nodes[x].leaf.signature_key;
  }
  if (rc == 0 && has_duplicate(keys, signers)) rc = -1;
  free(keys);
  return rc;
}

static int same_key(mls_bytes a, mls_bytes b) {
  return a.n == b.n && (a.n == 0 || memcmp(a.p, b.p, a.n) == 0);
}

int mls_tree_check_changed_keys(const mls_ratchet_tree* t) {
  const mls_tree_journal* j = t->journal;
  if (j == NULL) return mls_tree_check_unique_keys(t);
  uint32_t n = width(t);
  for (size_t i = 0; i < j->n; i++) {
    uint32_t x = j->saved[i].x;
    const mls_tree_node* a = &t->nodes[x];
    if (x >= n || a->type == MLS_NODE_BLANK) continue;
    for (uint32_t y = 0; y < n; y++) {
      const mls_tree_node* b = &t->nodes[y];
      if (y == x || b->type == MLS_NODE_BLANK) continue;
      if (same_key(a->encryption_key, b->encryption_key)) return -1;
      if (a->type == MLS_NODE_LEAF && b->type == MLS_NODE_LEAF &&
          same_key(a->leaf.signature_key, b->leaf.signature_key)) {
        return -1;
      }
    }
  }
  return 0;
}

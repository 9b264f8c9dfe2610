// The module's operations on the RFC 9420 engine (rfc/). Cipher suite 1
// (MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519); the credential is a basic one holding the
// device's Ed25519 public key, which is also the MLS signature key. The group id is the
// request's group name.
//
// The state the caller stores is a JSON object:
//   {"v":2,"key_package":B64,"init_priv":B64,"leaf_priv":B64}  a device's key package, not yet
//                                                                used to join a group
//   {"v":2,"group":B64[,"pending":B64]}                        a group member: the engine's saved
//                                                                state (rfc/persist.h) and, while
//                                                                this device's own commit waits
//                                                                for its roster, the state that
//                                                                commit leads to
// The engine's bytes travel as base64 texts, which any JSON re-encoding leaves byte for byte.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sodium.h>

#include "request.h"
#include "rfc/framing.h"
#include "rfc/member.h"
#include "rfc/persist.h"
#include "rfc/state.h"
#include "rfc/structs.h"
#include "rfc/treemath.h"

enum {
  kStateFormat = 2,
  kEarlierStateFormat = 1,  // the group-key engine's
  kSuite = 1,
  // A key package is valid from this long before it was made, so that a member whose clock is
  // a little behind the new device's still takes it.
  kClockSkewSeconds = 3600,
};

// What the caller's state holds.
typedef struct {
  enum { kNoState, kKeyPackageState, kGroupState } kind;
  uint8_t* key_package;  // kKeyPackageState: the MLSMessage
  size_t key_package_len;
  uint8_t* init_priv;  // MLS_KEM_NSK bytes each
  uint8_t* leaf_priv;
  const char* group;  // kGroupState: the base64 texts, as stored
  size_t group_len;
  const char* pending;  // NULL when there is no pending commit
  size_t pending_len;
} stored;

static uint64_t now_seconds(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) {
    return 0;
  }
  return (uint64_t)ts.tv_sec;
}

static const uint8_t* self_pk(const mls_request* req) { return req->signing_key + 32; }

static int has_prefix(const uint8_t* data, size_t len, const char magic[4]) {
  return data != NULL && len >= 4 && memcmp(data, magic, 4) == 0;
}

// A key package made for this device: an MLSMessage holding a KeyPackage whose leaf signs with
// this device's key.
static int own_key_package(const mls_request* req, const uint8_t* p, size_t n) {
  mls_reader r;
  uint16_t wire;
  mls_key_package kp;
  mls_reader_init(&r, p, n);
  return mls_read_message_header(&r, &wire) == 0 && wire == MLS_WIRE_KEY_PACKAGE &&
         mls_read_key_package(&r, &kp) == 0 && mls_reader_done(&r) &&
         kp.leaf_node.signature_key.n == 32 &&
         memcmp(kp.leaf_node.signature_key.p, self_pk(req), 32) == 0;
}

// Reads the caller's state; returns an exit code.
static int read_stored(const mls_request* req, stored* s) {
  memset(s, 0, sizeof *s);
  if (req->state == NULL) {
    s->kind = kNoState;
    return kExitOK;
  }
  const jval* st = req->state;
  if (st->type != J_OBJECT) {
    return kExitRefused;
  }
  int ok = 0;
  uint64_t format = json_get_u64(st, "v", &ok);
  if (ok && format == kEarlierStateFormat && json_get_string(st, "kind", NULL) != NULL) {
    return kExitEarlierEngine;
  }
  if (!ok || format != kStateFormat) {
    return kExitRefused;
  }
  if (json_get(st, "key_package") != NULL) {
    if (!json_get_bytes(st, "key_package", 0, &s->key_package, &s->key_package_len) ||
        !json_get_bytes(st, "init_priv", MLS_KEM_NSK, &s->init_priv, NULL) ||
        !json_get_bytes(st, "leaf_priv", MLS_KEM_NSK, &s->leaf_priv, NULL) ||
        !own_key_package(req, s->key_package, s->key_package_len)) {
      return kExitRefused;
    }
    s->kind = kKeyPackageState;
    return kExitOK;
  }
  s->group = json_get_string(st, "group", &s->group_len);
  if (s->group == NULL) {
    return kExitRefused;
  }
  const jval* pending = json_get(st, "pending");
  if (pending != NULL) {
    s->pending = json_get_string(st, "pending", &s->pending_len);
    if (s->pending == NULL) {
      return kExitRefused;
    }
  }
  s->kind = kGroupState;
  return kExitOK;
}

// The leaf node at `leaf`, or NULL when that leaf is blank.
static const mls_leaf_node* leaf_at(const mls_state* st, uint32_t leaf) {
  if (leaf >= st->tree.n_leaves) {
    return NULL;
  }
  const mls_tree_node* node = &st->tree.nodes[mls_leaf_to_node(leaf)];
  return node->type == MLS_NODE_LEAF ? &node->leaf : NULL;
}

// The member's Ed25519 public key at `leaf`, or NULL.
static const uint8_t* member_key(const mls_state* st, uint32_t leaf) {
  const mls_leaf_node* l = leaf_at(st, leaf);
  return l != NULL && l->signature_key.n == 32 ? l->signature_key.p : NULL;
}

// The leaf of the member with this Ed25519 public key, or -1.
static int64_t find_member(const mls_state* st, const uint8_t pk[32]) {
  for (uint32_t i = 0; i < st->tree.n_leaves; i++) {
    const uint8_t* key = member_key(st, i);
    if (key != NULL && memcmp(key, pk, 32) == 0) {
      return i;
    }
  }
  return -1;
}

// A group state (base64 of the engine's bytes) of this request's group, in which this device
// is a member under its signing key. The state is given the time, so that key packages'
// lifetimes are checked.
static int load_group(const mls_request* req, const char* text, size_t len, mls_state* st) {
  uint8_t* bytes = NULL;
  size_t n = 0;
  if (!b64_decode(text, len, &bytes, &n) || mls_state_load(st, bytes, n, req->signing_key) != 0) {
    return 0;
  }
  sodium_memzero(bytes, n);
  const uint8_t* own = member_key(st, st->leaf);
  if (st->removed || st->group_id_len != req->group_len ||
      memcmp(st->group_id, req->group, req->group_len) != 0 || own == NULL ||
      memcmp(own, self_pk(req), 32) != 0) {
    mls_state_free(st);
    return 0;
  }
  st->now = now_seconds();
  return 1;
}

// The engine's state, saved, as a base64 JSON text.
static int put_saved(jbuf* b, const mls_state* st) {
  mls_writer w;
  mls_writer_init(&w);
  int ok = mls_state_save(st, &w) == 0;
  if (ok) {
    jb_base64(b, w.data, w.len);
  }
  mls_writer_free(&w);
  return ok;
}

// A group state: `group_state` and `pending`, each an already written JSON string or NULL.
static void put_group_state(jbuf* b, const jbuf* group_state, const jbuf* pending) {
  jb_str(b, "{\"v\":2,\"group\":");
  jb_raw(b, group_state->data, group_state->len);
  if (pending != NULL) {
    jb_str(b, ",\"pending\":");
    jb_raw(b, pending->data, pending->len);
  }
  jb_str(b, "}");
}

// A stored base64 text written back as a JSON string.
static void put_text(jbuf* b, const char* text, size_t len) { jb_string(b, text, len); }

static int compare_keys(const void* a, const void* b) {
  return memcmp(*(const uint8_t* const*)a, *(const uint8_t* const*)b, 32);
}

typedef struct {
  const jbuf* state;  // the answer's state, written
  const uint8_t* data;
  size_t data_len;
  const uint8_t* welcome;
  size_t welcome_len;
  const uint8_t* sender;  // 32 bytes
  const uint8_t* aad;
  size_t aad_len;
  int has_aad;
  const mls_state* roster;  // epoch and members, when the operation reports them
} answer;

static void write_answer(jbuf* b, const answer* a) {
  jb_str(b, "{\"state\":");
  jb_raw(b, a->state->data, a->state->len);
  if (a->data != NULL) {
    jb_str(b, ",\"data\":");
    jb_base64(b, a->data, a->data_len);
  }
  if (a->welcome_len > 0) {
    jb_str(b, ",\"welcome\":");
    jb_base64(b, a->welcome, a->welcome_len);
  }
  if (a->sender != NULL) {
    jb_str(b, ",\"sender\":");
    jb_base64(b, a->sender, 32);
  }
  if (a->has_aad) {
    jb_str(b, ",\"aad\":");
    jb_base64(b, a->aad, a->aad_len);
  }
  if (a->roster != NULL) {
    const mls_state* st = a->roster;
    jb_str(b, ",\"epoch\":");
    jb_u64(b, st->epoch);
    // The members' keys in ascending byte order: the answer does not tell their leaves.
    const uint8_t** keys = malloc((st->tree.n_leaves + 1) * sizeof *keys);
    if (keys == NULL) {
      abort();
    }
    size_t n = 0;
    for (uint32_t i = 0; i < st->tree.n_leaves; i++) {
      const uint8_t* key = member_key(st, i);
      if (key != NULL) {
        keys[n++] = key;
      }
    }
    qsort(keys, n, sizeof *keys, compare_keys);
    jb_str(b, ",\"members\":[");
    for (size_t i = 0; i < n; i++) {
      if (i > 0) {
        jb_str(b, ",");
      }
      jb_base64(b, keys[i], 32);
    }
    jb_str(b, "]");
    free(keys);
  }
  jb_str(b, "}");
}

// ---- operations ---------------------------------------------------------------------------

static int op_key_package(const mls_request* req, jbuf* out) {
  const uint64_t now = now_seconds();
  const uint64_t not_before = now > kClockSkewSeconds ? now - kClockSkewSeconds : 0;
  // No end: a member's leaf keeps its key package's lifetime until that member commits, and in
  // these groups only the group's creator commits, so an end date would one day make the group
  // refuse to be joined. The key package itself is used once, by the state that holds its keys.
  uint8_t init_priv[MLS_KEM_NSK], leaf_priv[MLS_KEM_NSK];
  mls_writer kp;
  mls_writer_init(&kp);
  if (mls_make_key_package(&kp, mls_suite_find(kSuite), req->signing_key, self_pk(req), 32,
                           not_before, UINT64_MAX, init_priv, leaf_priv) != 0) {
    return kExitRefused;
  }
  jbuf state = {0};
  jb_str(&state, "{\"v\":2,\"key_package\":");
  jb_base64(&state, kp.data, kp.len);
  jb_str(&state, ",\"init_priv\":");
  jb_base64(&state, init_priv, sizeof init_priv);
  jb_str(&state, ",\"leaf_priv\":");
  jb_base64(&state, leaf_priv, sizeof leaf_priv);
  jb_str(&state, "}");
  sodium_memzero(init_priv, sizeof init_priv);
  sodium_memzero(leaf_priv, sizeof leaf_priv);
  answer a = {.state = &state, .data = kp.data, .data_len = kp.len};
  write_answer(out, &a);
  return kExitOK;
}

static int op_create(const mls_request* req, const stored* s, jbuf* out) {
  if (req->group_len == 0 || s->kind == kGroupState) {
    return kExitRefused;
  }
  mls_state st;
  if (mls_state_create(&st, mls_suite_find(kSuite), (const uint8_t*)req->group, req->group_len,
                       req->signing_key, self_pk(req), 32) != 0) {
    return kExitRefused;
  }
  jbuf saved = {0}, state = {0};
  if (!put_saved(&saved, &st)) {
    return kExitRefused;
  }
  put_group_state(&state, &saved, NULL);
  answer a = {.state = &state};
  write_answer(out, &a);
  return kExitOK;
}

static int op_join(const mls_request* req, const stored* s, jbuf* out) {
  if (has_prefix(req->data, req->data_len, "OMW1")) {
    return kExitEarlierEngine;
  }
  if (s->kind != kKeyPackageState || req->group_len == 0) {
    return kExitRefused;
  }
  mls_state st;
  // The tree a member joins is checked at the clock's time too: every leaf it took from a key
  // package must be within that package's lifetime.
  if (mls_state_join_at(&st, now_seconds(), req->signing_key, req->data, req->data_len,
                        s->key_package, s->key_package_len, s->init_priv, s->leaf_priv, NULL, 0,
                        NULL, 0) != 0) {
    return kExitRefused;
  }
  const uint8_t* own = member_key(&st, st.leaf);
  if (st.group_id_len != req->group_len || memcmp(st.group_id, req->group, req->group_len) != 0 ||
      own == NULL || memcmp(own, self_pk(req), 32) != 0) {
    return kExitRefused;
  }
  jbuf saved = {0}, state = {0};
  if (!put_saved(&saved, &st)) {
    return kExitRefused;
  }
  put_group_state(&state, &saved, NULL);
  answer a = {.state = &state, .roster = &st};
  write_answer(out, &a);
  return kExitOK;
}

// info, finalize and discard: the group as stored, its pending commit merged, or dropped.
static int op_stored(const mls_request* req, const stored* s, jbuf* out) {
  const int finalize = strcmp(req->op, "finalize") == 0;
  if (finalize && s->pending == NULL) {
    return kExitRefused;
  }
  const char* text = finalize ? s->pending : s->group;
  const size_t len = finalize ? s->pending_len : s->group_len;
  mls_state st;
  if (!load_group(req, text, len, &st)) {
    return kExitRefused;
  }
  jbuf group = {0}, pending = {0}, state = {0};
  put_text(&group, text, len);
  const int keep_pending = strcmp(req->op, "info") == 0 && s->pending != NULL;
  if (keep_pending) {
    put_text(&pending, s->pending, s->pending_len);
  }
  put_group_state(&state, &group, keep_pending ? &pending : NULL);
  answer a = {.state = &state, .roster = strcmp(req->op, "discard") == 0 ? NULL : &st};
  write_answer(out, &a);
  return kExitOK;
}

// add, remove and update: a commit to the next epoch with this device's new path, kept pending
// beside the current epoch until its roster is published (finalize) or refused (discard).
static int op_change(const mls_request* req, const stored* s, jbuf* out) {
  const int add = strcmp(req->op, "add") == 0;
  const int remove = strcmp(req->op, "remove") == 0;
  if (add && has_prefix(req->data, req->data_len, "OKP1")) {
    return kExitEarlierEngine;
  }
  mls_state st;
  if (!load_group(req, s->group, s->group_len, &st)) {
    return kExitRefused;
  }
  mls_bytes key_package = {req->data, req->data_len};
  uint32_t removed = 0;
  if (add) {
    // The key package must be the named member's: a basic credential holding its key, which
    // is also the key it signs with.
    mls_reader r;
    uint16_t wire;
    mls_key_package kp;
    mls_reader_init(&r, req->data, req->data_len);
    if (req->member_len != 32 || req->data == NULL || mls_read_message_header(&r, &wire) != 0 ||
        wire != MLS_WIRE_KEY_PACKAGE || mls_read_key_package(&r, &kp) != 0 ||
        !mls_reader_done(&r) || kp.leaf_node.credential_type != MLS_CREDENTIAL_BASIC ||
        kp.leaf_node.credential.n != 32 ||
        memcmp(kp.leaf_node.credential.p, req->member, 32) != 0 ||
        kp.leaf_node.signature_key.n != 32 ||
        memcmp(kp.leaf_node.signature_key.p, req->member, 32) != 0 ||
        find_member(&st, req->member) >= 0) {
      return kExitRefused;
    }
  } else if (remove) {
    int64_t leaf = req->member_len == 32 ? find_member(&st, req->member) : -1;
    if (leaf < 0 || (uint32_t)leaf == st.leaf) {
      return kExitRefused;
    }
    removed = (uint32_t)leaf;
  }
  mls_writer commit, welcome;
  mls_writer_init(&commit);
  mls_writer_init(&welcome);
  if (mls_state_make_commit(&st, &key_package, add ? 1 : 0, &removed, remove ? 1 : 0, &commit,
                            &welcome) != 0) {
    return kExitRefused;
  }
  jbuf group = {0}, pending = {0}, state = {0};
  put_text(&group, s->group, s->group_len);
  if (!put_saved(&pending, &st)) {
    return kExitRefused;
  }
  put_group_state(&state, &group, &pending);
  answer a = {.state = &state, .data = commit.data, .data_len = commit.len,
              .welcome = welcome.data, .welcome_len = welcome.len};
  write_answer(out, &a);
  return kExitOK;
}

// Another member's commit (a PublicMessage from a member) applied to the current epoch; any
// pending commit of this device's own is dropped, as the epoch it was made for is gone.
static int op_commit(const mls_request* req, const stored* s, jbuf* out) {
  if (has_prefix(req->data, req->data_len, "OMC1")) {
    return kExitEarlierEngine;
  }
  mls_state st;
  if (!load_group(req, s->group, s->group_len, &st)) {
    return kExitRefused;
  }
  mls_reader r;
  uint16_t wire;
  mls_public_message m;
  mls_reader_init(&r, req->data, req->data_len);
  if (req->data == NULL || mls_read_message_header(&r, &wire) != 0 ||
      wire != MLS_WIRE_PUBLIC_MESSAGE || mls_read_public_message(&r, &m) != 0 ||
      m.content.sender_type != MLS_SENDER_MEMBER) {
    return kExitRefused;
  }
  const uint8_t* key = member_key(&st, m.content.sender_index);
  if (key == NULL) {
    return kExitRefused;
  }
  uint8_t sender[32];
  memcpy(sender, key, 32);
  // A commit that removes this device is processed like any other, but leaves it nothing to
  // follow: that is a refusal here.
  if (mls_state_commit(&st, req->data, req->data_len) != 0 || st.removed) {
    return kExitRefused;
  }
  jbuf group = {0}, state = {0};
  if (!put_saved(&group, &st)) {
    return kExitRefused;
  }
  put_group_state(&state, &group, NULL);
  answer a = {.state = &state, .sender = sender, .roster = &st};
  write_answer(out, &a);
  return kExitOK;
}

// encrypt and decrypt: an application message of the current epoch. Either moves a ratchet of
// the epoch's secret tree on, so the current state is saved anew; a pending commit stays.
static int op_message(const mls_request* req, const stored* s, jbuf* out) {
  const int decrypt = strcmp(req->op, "decrypt") == 0;
  mls_state st;
  if (!load_group(req, s->group, s->group_len, &st)) {
    return kExitRefused;
  }
  mls_writer message;
  mls_writer_init(&message);
  uint32_t from = 0;
  mls_bytes aad = {NULL, 0};
  if (decrypt) {
    if (req->data == NULL ||
        mls_state_decrypt(&st, req->data, req->data_len, &from, &aad, &message) != 0) {
      return kExitInvalidMessage;
    }
  } else if (mls_state_encrypt(&st, req->aad, req->aad_len, req->data, req->data_len,
                               &message) != 0) {
    return kExitRefused;
  }
  jbuf group = {0}, pending = {0}, state = {0};
  if (!put_saved(&group, &st)) {
    return kExitRefused;
  }
  if (s->pending != NULL) {
    put_text(&pending, s->pending, s->pending_len);
  }
  put_group_state(&state, &group, s->pending != NULL ? &pending : NULL);
  answer a = {.state = &state, .data = message.data, .data_len = message.len};
  if (decrypt) {
    a.sender = member_key(&st, from);
    a.aad = aad.p;
    a.aad_len = aad.n;
    a.has_aad = 1;
    if (a.sender == NULL) {
      return kExitInvalidMessage;
    }
  }
  write_answer(out, &a);
  return kExitOK;
}

int mls_run(const mls_request* req, jbuf* out) {
  const char* op = req->op;
  if (strcmp(op, "key_package") == 0) {
    return op_key_package(req, out);
  }
  stored s;
  int code = read_stored(req, &s);
  if (code != kExitOK) {
    return code;
  }
  if (strcmp(op, "create") == 0) {
    return op_create(req, &s, out);
  }
  if (strcmp(op, "join") == 0) {
    return op_join(req, &s, out);
  }
  if (s.kind != kGroupState) {
    return kExitRefused;
  }
  if (strcmp(op, "info") == 0 || strcmp(op, "finalize") == 0 || strcmp(op, "discard") == 0) {
    return op_stored(req, &s, out);
  }
  if (strcmp(op, "add") == 0 || strcmp(op, "remove") == 0 || strcmp(op, "update") == 0) {
    return op_change(req, &s, out);
  }
  if (strcmp(op, "commit") == 0) {
    return op_commit(req, &s, out);
  }
  if (strcmp(op, "encrypt") == 0 || strcmp(op, "decrypt") == 0) {
    return op_message(req, &s, out);
  }
  return kExitRefused;
}

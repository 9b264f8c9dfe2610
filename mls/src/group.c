#include "request.h"

#include <stdlib.h>
#include <string.h>

#include <sodium.h>

// Limits that keep every commit and welcome within what a membership roster may carry.
enum {
  kMaxMembers = 256,
  kMaxCommit = 262144,
  kMaxWelcome = 524288,
  kKeyPackageLen = 4 + 32 + 32 + 64,
  kCapsuleHeader = 4 + 8 + 32 + 4,
};

static const char kKeyPackageMagic[4] = {'O', 'K', 'P', '1'};
static const char kCommitMagic[4] = {'O', 'M', 'C', '1'};
static const char kWelcomeMagic[4] = {'O', 'M', 'W', '1'};
static const char kCapsuleMagic[4] = {'O', 'M', 'A', '1'};

// Domain-separation labels of every signature and derived key.
static const char kLabelKeyPackage[] = "ostrel-mls key package";
static const char kLabelCommit[] = "ostrel-mls commit";
static const char kLabelWelcome[] = "ostrel-mls welcome";
static const char kLabelCapsule[] = "ostrel-mls capsule";
static const char kLabelSecret[] = "ostrel-mls epoch secret";
static const char kLabelParent[] = "ostrel-mls parent";
static const char kLabelAppKey[] = "ostrel-mls application key";

typedef struct {
  uint8_t sig[32];  // Ed25519 public key: the member's identity
  uint8_t kem[32];  // X25519 public key: where epoch secrets are sealed to
} member;

typedef struct {
  uint64_t epoch;
  uint8_t secret[32];
  uint8_t kem_sk[32];  // this device's X25519 key pair in this epoch
  uint8_t kem_pk[32];
  member members[kMaxMembers];  // ascending byte order of sig
  size_t count;
} epoch_state;

enum { kStateNone, kStateKeyPackage, kStateGroup };

typedef struct {
  int kind;
  uint8_t sig_pk[32];
  epoch_state cur;  // kStateKeyPackage: only kem_sk and kem_pk are used
  int has_pending;
  epoch_state pending;  // this device's own commit, not yet merged
} mls_state;

static mls_state g_state;
static mls_state g_next;

static void* xalloc(size_t n) {
  void* p = malloc(n == 0 ? 1 : n);
  if (p == NULL) {
    abort();
  }
  return p;
}

// ---- byte helpers -------------------------------------------------------------------------

static void put(jbuf* b, const void* p, size_t n) { jb_raw(b, (const char*)p, n); }

static void put_be(jbuf* b, uint64_t v, int width) {
  uint8_t tmp[8];
  for (int i = 0; i < width; i++) {
    tmp[i] = (uint8_t)(v >> (8 * (width - 1 - i)));
  }
  put(b, tmp, (size_t)width);
}

static uint64_t get_be(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; i++) {
    v = (v << 8) | p[i];
  }
  return v;
}

static const uint8_t* self_pk(const mls_request* req) { return req->signing_key + 32; }

// Ed25519 over label, a zero byte and the message.
static void sign_labeled(const mls_request* req, const char* label, const uint8_t* msg,
                         size_t len, uint8_t sig[64]) {
  jbuf m = {0};
  put(&m, label, strlen(label) + 1);
  put(&m, msg, len);
  crypto_sign_detached(sig, NULL, (const uint8_t*)m.data, m.len, req->signing_key);
}

static int verify_labeled(const uint8_t pk[32], const char* label, const uint8_t* msg,
                          size_t len, const uint8_t sig[64]) {
  jbuf m = {0};
  put(&m, label, strlen(label) + 1);
  put(&m, msg, len);
  return crypto_sign_verify_detached(sig, (const uint8_t*)m.data, m.len, pk) == 0;
}

// A 32-byte value bound to the group and an epoch: BLAKE2b keyed with `key` (when given) over
// the label, the group name, the epoch and `extra`.
static void derive(uint8_t out[32], const uint8_t* key, const char* label,
                   const mls_request* req, uint64_t epoch, const uint8_t* extra,
                   size_t extra_len) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, key, key == NULL ? 0 : 32, 32);
  crypto_generichash_update(&st, (const uint8_t*)label, strlen(label) + 1);
  uint8_t len8[8];
  for (int i = 0; i < 8; i++) {
    len8[i] = (uint8_t)((uint64_t)req->group_len >> (56 - 8 * i));
  }
  crypto_generichash_update(&st, len8, 8);
  crypto_generichash_update(&st, (const uint8_t*)req->group, req->group_len);
  uint8_t ep[8];
  for (int i = 0; i < 8; i++) {
    ep[i] = (uint8_t)(epoch >> (56 - 8 * i));
  }
  crypto_generichash_update(&st, ep, 8);
  if (extra_len > 0) {
    crypto_generichash_update(&st, extra, extra_len);
  }
  crypto_generichash_final(&st, out, 32);
}

// ---- members ------------------------------------------------------------------------------

static int find_member(const epoch_state* e, const uint8_t sig[32]) {
  for (size_t i = 0; i < e->count; i++) {
    if (memcmp(e->members[i].sig, sig, 32) == 0) {
      return (int)i;
    }
  }
  return -1;
}

// Inserts keeping ascending order; 0 when full or already present.
static int insert_member(epoch_state* e, const uint8_t sig[32], const uint8_t kem[32]) {
  if (e->count >= kMaxMembers || find_member(e, sig) >= 0) {
    return 0;
  }
  size_t at = 0;
  while (at < e->count && memcmp(e->members[at].sig, sig, 32) < 0) {
    at++;
  }
  memmove(&e->members[at + 1], &e->members[at], (e->count - at) * sizeof(member));
  memcpy(e->members[at].sig, sig, 32);
  memcpy(e->members[at].kem, kem, 32);
  e->count++;
  return 1;
}

static int parse_members(const jval* arr, epoch_state* e) {
  if (arr == NULL || arr->type != J_ARRAY || arr->count == 0 || arr->count > kMaxMembers) {
    return 0;
  }
  e->count = 0;
  for (size_t i = 0; i < arr->count; i++) {
    uint8_t *sig = NULL, *kem = NULL;
    if (!json_get_bytes(arr->items[i], "sig", 32, &sig, NULL) ||
        !json_get_bytes(arr->items[i], "kem", 32, &kem, NULL)) {
      return 0;
    }
    if (e->count > 0 && memcmp(e->members[e->count - 1].sig, sig, 32) >= 0) {
      return 0;  // strictly ascending, so no member twice
    }
    memcpy(e->members[e->count].sig, sig, 32);
    memcpy(e->members[e->count].kem, kem, 32);
    e->count++;
  }
  return 1;
}

static void write_members(jbuf* b, const epoch_state* e) {
  jb_str(b, "[");
  for (size_t i = 0; i < e->count; i++) {
    jb_str(b, i > 0 ? ",{\"sig\":" : "{\"sig\":");
    jb_base64(b, e->members[i].sig, 32);
    jb_str(b, ",\"kem\":");
    jb_base64(b, e->members[i].kem, 32);
    jb_str(b, "}");
  }
  jb_str(b, "]");
}

// ---- state --------------------------------------------------------------------------------

static int parse_epoch(const jval* v, epoch_state* e) {
  int ok = 0;
  uint8_t *secret = NULL, *sk = NULL, *pk = NULL;
  e->epoch = json_get_u64(v, "epoch", &ok);
  if (!ok || !json_get_bytes(v, "secret", 32, &secret, NULL) ||
      !json_get_bytes(v, "kem_sk", 32, &sk, NULL) ||
      !json_get_bytes(v, "kem_pk", 32, &pk, NULL) || !parse_members(json_get(v, "members"), e)) {
    return 0;
  }
  memcpy(e->secret, secret, 32);
  memcpy(e->kem_sk, sk, 32);
  memcpy(e->kem_pk, pk, 32);
  sodium_memzero(secret, 32);
  sodium_memzero(sk, 32);
  return 1;
}

static void write_epoch(jbuf* b, const epoch_state* e) {
  jb_str(b, "{\"epoch\":");
  jb_u64(b, e->epoch);
  jb_str(b, ",\"secret\":");
  jb_base64(b, e->secret, 32);
  jb_str(b, ",\"kem_sk\":");
  jb_base64(b, e->kem_sk, 32);
  jb_str(b, ",\"kem_pk\":");
  jb_base64(b, e->kem_pk, 32);
  jb_str(b, ",\"members\":");
  write_members(b, e);
  jb_str(b, "}");
}

// Reads the caller's state. A group state must belong to the request's group and to the
// request's signing key.
static int parse_state(const mls_request* req, mls_state* s) {
  memset(s, 0, sizeof *s);
  if (req->state == NULL) {
    s->kind = kStateNone;
    return 1;
  }
  const jval* st = req->state;
  size_t kind_len = 0;
  const char* kind = json_get_string(st, "kind", &kind_len);
  uint8_t* sig = NULL;
  if (kind == NULL || !json_get_bytes(st, "sig_pk", 32, &sig, NULL) ||
      memcmp(sig, self_pk(req), 32) != 0) {
    return 0;
  }
  memcpy(s->sig_pk, sig, 32);
  if (strcmp(kind, "key_package") == 0) {
    uint8_t *sk = NULL, *pk = NULL;
    if (!json_get_bytes(st, "kem_sk", 32, &sk, NULL) ||
        !json_get_bytes(st, "kem_pk", 32, &pk, NULL)) {
      return 0;
    }
    memcpy(s->cur.kem_sk, sk, 32);
    memcpy(s->cur.kem_pk, pk, 32);
    s->kind = kStateKeyPackage;
    return 1;
  }
  if (strcmp(kind, "group") != 0) {
    return 0;
  }
  size_t glen = 0;
  const char* group = json_get_string(st, "group", &glen);
  if (group == NULL || glen != req->group_len || memcmp(group, req->group, glen) != 0 ||
      !parse_epoch(json_get(st, "current"), &s->cur)) {
    return 0;
  }
  const jval* pending = json_get(st, "pending");
  if (pending != NULL && pending->type != J_NULL) {
    if (!parse_epoch(pending, &s->pending)) {
      return 0;
    }
    s->has_pending = 1;
  }
  s->kind = kStateGroup;
  return find_member(&s->cur, self_pk(req)) >= 0;
}

static void write_state(jbuf* b, const mls_request* req, const mls_state* s) {
  jb_str(b, "{\"v\":1,\"kind\":");
  jb_str(b, s->kind == kStateKeyPackage ? "\"key_package\"" : "\"group\"");
  jb_str(b, ",\"sig_pk\":");
  jb_base64(b, s->sig_pk, 32);
  if (s->kind == kStateKeyPackage) {
    jb_str(b, ",\"kem_sk\":");
    jb_base64(b, s->cur.kem_sk, 32);
    jb_str(b, ",\"kem_pk\":");
    jb_base64(b, s->cur.kem_pk, 32);
  } else {
    jb_str(b, ",\"group\":");
    jb_string(b, req->group, req->group_len);
    jb_str(b, ",\"current\":");
    write_epoch(b, &s->cur);
    if (s->has_pending) {
      jb_str(b, ",\"pending\":");
      write_epoch(b, &s->pending);
    }
  }
  jb_str(b, "}");
}

// ---- answers ------------------------------------------------------------------------------

typedef struct {
  const mls_state* state;
  const uint8_t* data;
  size_t data_len;
  const uint8_t* welcome;
  size_t welcome_len;
  const uint8_t* sender;
  const uint8_t* aad;
  size_t aad_len;
  int has_aad;
  const epoch_state* roster;  // epoch and members, when the operation reports them
} answer;

static void write_answer(jbuf* b, const mls_request* req, const answer* a) {
  jb_str(b, "{\"state\":");
  write_state(b, req, a->state);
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
    jb_str(b, ",\"epoch\":");
    jb_u64(b, a->roster->epoch);
    jb_str(b, ",\"members\":[");
    for (size_t i = 0; i < a->roster->count; i++) {
      if (i > 0) {
        jb_str(b, ",");
      }
      jb_base64(b, a->roster->members[i].sig, 32);
    }
    jb_str(b, "]");
  }
  jb_str(b, "}");
}

// ---- handshakes: commits and welcomes -------------------------------------------------------

// The plaintext sealed to one recipient: the epoch secret and a tag binding it to the group,
// the epoch and the recipient.
static void sealed_plaintext(const mls_request* req, uint64_t epoch, const uint8_t secret[32],
                             const uint8_t recipient[32], uint8_t out[64]) {
  memcpy(out, secret, 32);
  derive(out + 32, NULL, kLabelSecret, req, epoch, recipient, 32);
}

// Builds a signed commit or welcome moving to `next`; the epoch secret is sealed to every
// member of `next` for which `to[i]` is set.
static int build_handshake(const mls_request* req, const char magic[4], const char* label,
                           const uint8_t* parent, const epoch_state* next, const int* to,
                           size_t limit, jbuf* out) {
  jbuf body = {0};
  jb_str(&body, "{\"group\":");
  jb_string(&body, req->group, req->group_len);
  jb_str(&body, ",\"epoch\":");
  jb_u64(&body, next->epoch);
  if (parent != NULL) {
    jb_str(&body, ",\"parent\":");
    jb_base64(&body, parent, 32);
  }
  jb_str(&body, ",\"sender\":");
  jb_base64(&body, self_pk(req), 32);
  jb_str(&body, ",\"members\":");
  write_members(&body, next);
  jb_str(&body, ",\"secrets\":[");
  int first = 1;
  for (size_t i = 0; i < next->count; i++) {
    if (!to[i]) {
      continue;
    }
    uint8_t plain[64];
    uint8_t box[64 + crypto_box_SEALBYTES];
    sealed_plaintext(req, next->epoch, next->secret, next->members[i].sig, plain);
    if (crypto_box_seal(box, plain, sizeof plain, next->members[i].kem) != 0) {
      sodium_memzero(plain, sizeof plain);
      return 0;  // a member key that is not a usable X25519 point
    }
    sodium_memzero(plain, sizeof plain);
    jb_str(&body, first ? "{\"to\":" : ",{\"to\":");
    first = 0;
    jb_base64(&body, next->members[i].sig, 32);
    jb_str(&body, ",\"box\":");
    jb_base64(&body, box, sizeof box);
    jb_str(&body, "}");
  }
  jb_str(&body, "]}");
  uint8_t sig[64];
  sign_labeled(req, label, (const uint8_t*)body.data, body.len, sig);
  put(out, magic, 4);
  put(out, sig, 64);
  put(out, body.data, body.len);
  return out->len <= limit;
}

// Checks a commit or welcome and opens the epoch secret sealed to this device with `kem`.
// On success `next` holds the new epoch (secret, members) and `sender` the signer.
static int open_handshake(const mls_request* req, const char magic[4], const char* label,
                          const uint8_t kem_sk[32], const uint8_t kem_pk[32], epoch_state* next,
                          const jval** body_out, uint8_t sender[32]) {
  if (req->data_len < 4 + 64 || memcmp(req->data, magic, 4) != 0) {
    return 0;
  }
  const uint8_t* sig = req->data + 4;
  const char* text = (const char*)req->data + 68;
  size_t text_len = req->data_len - 68;
  jval* body = json_parse(text, text_len);
  if (body == NULL || body->type != J_OBJECT) {
    return 0;
  }
  size_t glen = 0;
  const char* group = json_get_string(body, "group", &glen);
  int ok = 0;
  uint64_t epoch = json_get_u64(body, "epoch", &ok);
  uint8_t* from = NULL;
  if (group == NULL || glen != req->group_len || memcmp(group, req->group, glen) != 0 || !ok ||
      !json_get_bytes(body, "sender", 32, &from, NULL) ||
      !verify_labeled(from, label, (const uint8_t*)text, text_len, sig) ||
      !parse_members(json_get(body, "members"), next)) {
    return 0;
  }
  next->epoch = epoch;
  memcpy(sender, from, 32);
  const jval* secrets = json_get(body, "secrets");
  if (secrets == NULL || secrets->type != J_ARRAY) {
    return 0;
  }
  for (size_t i = 0; i < secrets->count; i++) {
    uint8_t *to = NULL, *box = NULL;
    size_t box_len = 0;
    if (!json_get_bytes(secrets->items[i], "to", 32, &to, NULL) ||
        memcmp(to, self_pk(req), 32) != 0) {
      continue;
    }
    uint8_t plain[64], expect[64];
    if (!json_get_bytes(secrets->items[i], "box", 64 + crypto_box_SEALBYTES, &box, &box_len) ||
        crypto_box_seal_open(plain, box, box_len, kem_pk, kem_sk) != 0) {
      return 0;
    }
    sealed_plaintext(req, epoch, plain, self_pk(req), expect);
    int good = sodium_memcmp(plain + 32, expect + 32, 32) == 0;
    if (good) {
      memcpy(next->secret, plain, 32);
    }
    sodium_memzero(plain, sizeof plain);
    sodium_memzero(expect, sizeof expect);
    if (!good) {
      return 0;
    }
    *body_out = body;
    return 1;
  }
  return 0;  // nothing sealed to this device: it is not in the new epoch
}

// ---- operations ---------------------------------------------------------------------------

static int op_key_package(const mls_request* req, jbuf* out) {
  mls_state* s = &g_state;
  memset(s, 0, sizeof *s);
  s->kind = kStateKeyPackage;
  memcpy(s->sig_pk, self_pk(req), 32);
  crypto_box_keypair(s->cur.kem_pk, s->cur.kem_sk);
  uint8_t kp[kKeyPackageLen];
  memcpy(kp, kKeyPackageMagic, 4);
  memcpy(kp + 4, s->sig_pk, 32);
  memcpy(kp + 36, s->cur.kem_pk, 32);
  sign_labeled(req, kLabelKeyPackage, kp, 68, kp + 68);
  answer a = {.state = s, .data = kp, .data_len = sizeof kp};
  write_answer(out, req, &a);
  return kExitOK;
}

static int op_create(const mls_request* req, mls_state* s, jbuf* out) {
  if (req->group_len == 0 || s->kind == kStateGroup) {
    return kExitRefused;
  }
  if (s->kind == kStateNone) {
    memcpy(s->sig_pk, self_pk(req), 32);
    crypto_box_keypair(s->cur.kem_pk, s->cur.kem_sk);
  }
  s->kind = kStateGroup;
  s->cur.epoch = 0;
  randombytes_buf(s->cur.secret, 32);
  s->cur.count = 0;
  insert_member(&s->cur, s->sig_pk, s->cur.kem_pk);
  s->has_pending = 0;
  answer a = {.state = s};
  write_answer(out, req, &a);
  return kExitOK;
}

// add, remove and update: a commit to the next epoch, kept pending on this device.
static int op_change(const mls_request* req, mls_state* s, jbuf* out) {
  epoch_state* next = &s->pending;
  *next = s->cur;
  next->epoch = s->cur.epoch + 1;
  randombytes_buf(next->secret, 32);
  const uint8_t* joiner_kem = NULL;
  if (strcmp(req->op, "add") == 0) {
    const uint8_t* kp = req->data;
    if (req->member_len != 32 || req->data_len != kKeyPackageLen ||
        memcmp(kp, kKeyPackageMagic, 4) != 0 || memcmp(kp + 4, req->member, 32) != 0 ||
        !verify_labeled(req->member, kLabelKeyPackage, kp, 68, kp + 68)) {
      return kExitRefused;
    }
    joiner_kem = kp + 36;
    if (!insert_member(next, req->member, joiner_kem)) {
      return kExitRefused;  // already a member, or the group is full
    }
  } else if (strcmp(req->op, "remove") == 0) {
    int at = req->member_len == 32 ? find_member(next, req->member) : -1;
    if (at < 0 || memcmp(req->member, self_pk(req), 32) == 0) {
      return kExitRefused;
    }
    memmove(&next->members[at], &next->members[at + 1],
            (next->count - (size_t)at - 1) * sizeof(member));
    next->count--;
  } else {
    // update: fresh keys for this device too.
    crypto_box_keypair(next->kem_pk, next->kem_sk);
    memcpy(next->members[find_member(next, self_pk(req))].kem, next->kem_pk, 32);
  }

  int commit_to[kMaxMembers] = {0};
  int welcome_to[kMaxMembers] = {0};
  for (size_t i = 0; i < next->count; i++) {
    const uint8_t* sig = next->members[i].sig;
    if (memcmp(sig, self_pk(req), 32) == 0) {
      continue;
    }
    if (joiner_kem != NULL && memcmp(sig, req->member, 32) == 0) {
      welcome_to[i] = 1;
    } else {
      commit_to[i] = 1;
    }
  }
  uint8_t parent[32];
  derive(parent, s->cur.secret, kLabelParent, req, s->cur.epoch, NULL, 0);
  jbuf commit = {0}, welcome = {0};
  if (!build_handshake(req, kCommitMagic, kLabelCommit, parent, next, commit_to, kMaxCommit,
                       &commit)) {
    return kExitRefused;
  }
  if (joiner_kem != NULL && !build_handshake(req, kWelcomeMagic, kLabelWelcome, NULL, next,
                                             welcome_to, kMaxWelcome, &welcome)) {
    return kExitRefused;
  }
  s->has_pending = 1;
  answer a = {.state = s, .data = (const uint8_t*)commit.data, .data_len = commit.len,
              .welcome = (const uint8_t*)welcome.data, .welcome_len = welcome.len};
  write_answer(out, req, &a);
  return kExitOK;
}

// Moves this device into `next`, which must list it with the key it holds. Any pending commit of
// its own is dropped: the epoch it was made for is gone.
static int adopt_epoch(const mls_request* req, mls_state* s, epoch_state* next) {
  int self_at = find_member(next, self_pk(req));
  if (self_at < 0 || memcmp(next->members[self_at].kem, s->cur.kem_pk, 32) != 0) {
    return 0;
  }
  memcpy(next->kem_sk, s->cur.kem_sk, 32);
  memcpy(next->kem_pk, s->cur.kem_pk, 32);
  s->cur = *next;
  s->has_pending = 0;
  return 1;
}

static int op_commit(const mls_request* req, mls_state* s, jbuf* out) {
  epoch_state* next = &g_next.cur;
  const jval* body = NULL;
  uint8_t sender[32];
  if (!open_handshake(req, kCommitMagic, kLabelCommit, s->cur.kem_sk, s->cur.kem_pk, next,
                      &body, sender)) {
    return kExitRefused;
  }
  // The commit must follow this device's epoch and come from a member who knew its secret.
  uint8_t parent[32];
  uint8_t* claimed = NULL;
  derive(parent, s->cur.secret, kLabelParent, req, s->cur.epoch, NULL, 0);
  if (next->epoch != s->cur.epoch + 1 || find_member(&s->cur, sender) < 0 ||
      !json_get_bytes(body, "parent", 32, &claimed, NULL) ||
      sodium_memcmp(claimed, parent, 32) != 0) {
    return kExitRefused;
  }
  if (!adopt_epoch(req, s, next)) {
    return kExitRefused;
  }
  answer a = {.state = s, .sender = sender, .roster = &s->cur};
  write_answer(out, req, &a);
  return kExitOK;
}

static int op_join(const mls_request* req, mls_state* s, jbuf* out) {
  if (s->kind != kStateKeyPackage || req->group_len == 0) {
    return kExitRefused;
  }
  epoch_state* next = &g_next.cur;
  const jval* body = NULL;
  uint8_t sender[32];
  if (!open_handshake(req, kWelcomeMagic, kLabelWelcome, s->cur.kem_sk, s->cur.kem_pk, next,
                      &body, sender)) {
    return kExitRefused;
  }
  if (find_member(next, sender) < 0 || !adopt_epoch(req, s, next)) {
    return kExitRefused;
  }
  s->kind = kStateGroup;
  answer a = {.state = s, .roster = &s->cur};
  write_answer(out, req, &a);
  return kExitOK;
}

static void app_key(const mls_request* req, const epoch_state* e, uint8_t key[32]) {
  derive(key, e->secret, kLabelAppKey, req, e->epoch, NULL, 0);
}

static int op_encrypt(const mls_request* req, mls_state* s, jbuf* out) {
  if (req->aad_len > UINT32_MAX) {
    return kExitRefused;
  }
  jbuf cap = {0};
  put(&cap, kCapsuleMagic, 4);
  put_be(&cap, s->cur.epoch, 8);
  put(&cap, self_pk(req), 32);
  put_be(&cap, req->aad_len, 4);
  put(&cap, req->aad, req->aad_len);
  size_t header_len = cap.len;
  uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
  randombytes_buf(nonce, sizeof nonce);
  put(&cap, nonce, sizeof nonce);
  size_t ct_len = req->data_len + crypto_aead_xchacha20poly1305_ietf_ABYTES;
  uint8_t* ct = xalloc(ct_len);
  uint8_t key[32];
  app_key(req, &s->cur, key);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(ct, &written, req->data, req->data_len,
                                             (const uint8_t*)cap.data, header_len, NULL, nonce,
                                             key);
  sodium_memzero(key, sizeof key);
  put(&cap, ct, ct_len);
  uint8_t sig[64];
  sign_labeled(req, kLabelCapsule, (const uint8_t*)cap.data, cap.len, sig);
  put(&cap, sig, 64);
  answer a = {.state = s, .data = (const uint8_t*)cap.data, .data_len = cap.len};
  write_answer(out, req, &a);
  return kExitOK;
}

static int op_decrypt(const mls_request* req, mls_state* s, jbuf* out) {
  const uint8_t* c = req->data;
  size_t n = req->data_len;
  size_t min = kCapsuleHeader + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES +
               crypto_aead_xchacha20poly1305_ietf_ABYTES + 64;
  if (c == NULL || n < min || memcmp(c, kCapsuleMagic, 4) != 0) {
    return kExitInvalidMessage;
  }
  uint64_t epoch = get_be(c + 4, 8);
  const uint8_t* sender = c + 12;
  uint64_t aad_len = get_be(c + 44, 4);
  if (aad_len > n - min || epoch != s->cur.epoch || find_member(&s->cur, sender) < 0 ||
      !verify_labeled(sender, kLabelCapsule, c, n - 64, c + n - 64)) {
    return kExitInvalidMessage;
  }
  size_t header_len = kCapsuleHeader + (size_t)aad_len;
  const uint8_t* nonce = c + header_len;
  const uint8_t* ct = nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  size_t ct_len = n - 64 - header_len - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  uint8_t* plain = xalloc(ct_len);
  unsigned long long plain_len = 0;
  uint8_t key[32];
  app_key(req, &s->cur, key);
  int bad = crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &plain_len, NULL, ct, ct_len, c,
                                                       header_len, nonce, key);
  sodium_memzero(key, sizeof key);
  if (bad != 0) {
    return kExitInvalidMessage;
  }
  answer a = {.state = s, .data = plain, .data_len = (size_t)plain_len, .sender = sender,
              .aad = c + kCapsuleHeader, .aad_len = (size_t)aad_len, .has_aad = 1};
  write_answer(out, req, &a);
  sodium_memzero(plain, (size_t)plain_len);
  return kExitOK;
}

int mls_run(const mls_request* req, jbuf* out) {
  if (strcmp(req->op, "key_package") == 0) {
    return op_key_package(req, out);
  }
  mls_state* s = &g_state;
  if (!parse_state(req, s)) {
    return kExitRefused;
  }
  if (strcmp(req->op, "create") == 0) {
    return op_create(req, s, out);
  }
  if (strcmp(req->op, "join") == 0) {
    return op_join(req, s, out);
  }
  if (s->kind != kStateGroup) {
    return kExitRefused;
  }
  const char* op = req->op;
  if (strcmp(op, "info") == 0) {
    answer a = {.state = s, .roster = &s->cur};
    write_answer(out, req, &a);
    return kExitOK;
  }
  if (strcmp(op, "finalize") == 0) {
    if (!s->has_pending) {
      return kExitRefused;
    }
    s->cur = s->pending;
    s->has_pending = 0;
    answer a = {.state = s, .roster = &s->cur};
    write_answer(out, req, &a);
    return kExitOK;
  }
  if (strcmp(op, "discard") == 0) {
    s->has_pending = 0;
    answer a = {.state = s};
    write_answer(out, req, &a);
    return kExitOK;
  }
  if (strcmp(op, "add") == 0 || strcmp(op, "remove") == 0 || strcmp(op, "update") == 0) {
    return op_change(req, s, out);
  }
  if (strcmp(op, "commit") == 0) {
    return op_commit(req, s, out);
  }
  if (strcmp(op, "encrypt") == 0) {
    return op_encrypt(req, s, out);
  }
  if (strcmp(op, "decrypt") == 0) {
    return op_decrypt(req, s, out);
  }
  return kExitRefused;
}

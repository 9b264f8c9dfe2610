/*
 * Walks received bytes with an mls_reader and fills structs with slices that point into those
 * bytes, copying none of the variable-length fields. Each structure reader takes its fields in
 * wire order and calls the readers of nested structures on the same reader. An error sets the
 * reader's failed flag, which nothing here clears, so a run of fields can be read first and the
 * flag tested once at the end. Outputs are meaningful only after a return of 0, as a failure can
 * leave them partly filled.
 */
#include "structs.h"

#include <string.h>

// Fails the reader and returns -1: the common way out of a reader.
static int fail(mls_reader* r) {
  r->failed = 1;
  return -1;
}

static int status(const mls_reader* r) { return r->failed ? -1 : 0; }

static mls_bytes opaque(mls_reader* r) {
  mls_bytes b;
  mls_get_opaque(r, &b.p, &b.n);
  return b;
}

// The bytes read since `start`.
static mls_bytes since(const uint8_t* start, const mls_reader* r) {
  // `start` must be an earlier r->p of this same reader. With start at offset 10 and r->p at 14
  // the slice has 4 bytes; on a failed reader it is empty, whatever was consumed.
  mls_bytes b = {start, r->failed ? 0 : (size_t)(r->p - start)};
  return b;
}

// A vector of 16-bit values (the lists of a Capabilities).
static void read_u16_list(mls_reader* r) {
  mls_bytes b = opaque(r);
  // Only the length is checked: 3 bytes fail the reader, 4 bytes or none pass, and the values are
  // not looked at.
  if (b.n % 2 != 0) r->failed = 1;
}

// Reads every item of a vector with `item`, failing unless they fill it exactly.
static mls_bytes read_items(mls_reader* r, int (*item)(mls_reader*, void*), void* scratch) {
  mls_reader sub;
  mls_get_vector(r, &sub);
  // Taken before the loop, because the items advance sub.p and shrink sub.len.
  mls_bytes all = {sub.p, sub.len};
  // `item` gets sub, which ends where the vector does, so it cannot use bytes that follow the
  // vector. It must consume something or fail, or the loop would not end. An empty vector is
  // accepted without a call.
  while (!sub.failed && sub.len > 0) {
    if (item(&sub, scratch) != 0) sub.failed = 1;
  }
  // The items fail sub only; the callers test r, so the failure is carried over.
  if (sub.failed) r->failed = 1;
  if (r->failed) all.n = 0;
  return all;
}

int mls_check_extensions(mls_bytes items) {
  uint8_t seen[65536 / 8] = {0};  // each type at most once
  mls_reader r;
  mls_reader_init(&r, items.p, items.n);
  while (!r.failed && r.len > 0) {
    uint16_t type = mls_get_u16(&r);
    (void)opaque(&r);
    // One bit per type: type 10 is bit 2 (mask 4) of seen[1]. Finding the bit already set means a
    // duplicate. The largest type, 65535, falls in seen[8191], the last byte.
    if (seen[type / 8] & (1u << (type % 8))) r.failed = 1;
    seen[type / 8] |= (uint8_t)(1u << (type % 8));
  }
  return status(&r);
}

// Stops at the first match without looking at later items. *data is overwritten by each item
// passed on the way, so it means nothing after -1, which covers both an absent type and malformed
// items.
int mls_find_extension(mls_bytes items, uint16_t type, mls_bytes* data) {
  mls_reader r;
  mls_reader_init(&r, items.p, items.n);
  while (r.len > 0 && !r.failed) {
    uint16_t t = mls_get_u16(&r);
    *data = opaque(&r);
    if (!r.failed && t == type) return 0;
  }
  return -1;
}

static mls_bytes read_extensions(mls_reader* r) {
  mls_bytes b = opaque(r);
  // The check runs its own reader over the slice, so its result must be passed on to r.
  if (!r->failed && mls_check_extensions(b) != 0) r->failed = 1;
  return b;
}

static int read_certificate(mls_reader* r, void* unused) {
  (void)unused;
  (void)opaque(r);
  return status(r);
}

int mls_read_leaf_node(mls_reader* r, mls_leaf_node* out) {
  memset(out, 0, sizeof *out);
  const uint8_t* start = r->p;
  out->encryption_key = opaque(r);
  out->signature_key = opaque(r);
  out->credential_type = mls_get_u16(r);
  switch (out->credential_type) {
    case MLS_CREDENTIAL_BASIC: out->credential = opaque(r); break;
    case MLS_CREDENTIAL_X509: out->credential = read_items(r, read_certificate, NULL); break;
    default: return fail(r);
  }
  const uint8_t* caps = r->p;
  for (int i = 0; i < 5; i++) read_u16_list(r);  // versions, suites, extensions, proposals, creds
  // Spans the five lists with their length headers, unlike `credential` and `extensions`, which
  // hold content only.
  out->capabilities = since(caps, r);
  out->source = mls_get_u8(r);
  // The source decides which fields come next; those of the other sources keep the zeros from the
  // memset.
  switch (out->source) {
    case MLS_LEAF_SOURCE_KEY_PACKAGE:
      out->not_before = mls_get_u64(r);
      out->not_after = mls_get_u64(r);
      break;
    case MLS_LEAF_SOURCE_UPDATE: break;
    case MLS_LEAF_SOURCE_COMMIT: out->parent_hash = opaque(r); break;
    default: return fail(r);
  }
  out->extensions = read_extensions(r);
  // Taken while r->p stands just before the signature's length header; reading the signature first
  // would put it inside its own signed bytes.
  out->tbs = since(start, r);
  out->signature = opaque(r);
  out->whole = since(start, r);
  return status(r);
}

int mls_read_key_package(mls_reader* r, mls_key_package* out) {
  memset(out, 0, sizeof *out);
  const uint8_t* start = r->p;
  out->version = mls_get_u16(r);
  out->cipher_suite = mls_get_u16(r);
  out->init_key = opaque(r);
  if (r->failed || mls_read_leaf_node(r, &out->leaf_node) != 0) return fail(r);
  out->extensions = read_extensions(r);
  // Covers the nested leaf node whole, its own signature included.
  out->tbs = since(start, r);
  out->signature = opaque(r);
  out->whole = since(start, r);
  return status(r);
}

// The slice starts at the type byte and ends after the nonce, which follows both kinds.
int mls_read_psk_id(mls_reader* r, mls_bytes* out) {
  const uint8_t* start = r->p;
  switch (mls_get_u8(r)) {
    case 1: (void)opaque(r); break;  // external: psk_id
    case 2: {                        // resumption: usage, group and epoch
      uint8_t usage = mls_get_u8(r);
      if (usage < 1 || usage > 3) return fail(r);
      (void)opaque(r);
      (void)mls_get_u64(r);
      break;
    }
    default: return fail(r);
  }
  (void)opaque(r);  // psk_nonce
  *out = since(start, r);
  return status(r);
}

int mls_read_proposal_body(mls_reader* r, uint16_t type, mls_proposal* out) {
  memset(out, 0, sizeof *out);
  // Must come after the memset, which would erase it.
  out->type = type;
  const uint8_t* start = r->p;
  mls_bytes skip;
  switch (type) {
    // The results of the nested readers can be ignored in this switch: their failures stay in r,
    // where since and status see them.
    case MLS_PROPOSAL_ADD: mls_read_key_package(r, &out->add); break;
    case MLS_PROPOSAL_UPDATE: mls_read_leaf_node(r, &out->update); break;
    case MLS_PROPOSAL_REMOVE: out->removed = mls_get_u32(r); break;
    case MLS_PROPOSAL_PSK: mls_read_psk_id(r, &skip); break;
    case MLS_PROPOSAL_REINIT:
      (void)opaque(r);  // group_id
      (void)mls_get_u16(r);
      (void)mls_get_u16(r);
      (void)read_extensions(r);
      break;
    case MLS_PROPOSAL_EXTERNAL_INIT: (void)opaque(r); break;  // kem_output
    case MLS_PROPOSAL_GROUP_CONTEXT_EXTENSIONS: (void)read_extensions(r); break;
    default: return fail(r);
  }
  out->body = since(start, r);
  return status(r);
}

int mls_read_proposal(mls_reader* r, mls_proposal* out) {
  const uint8_t* start = r->p;
  uint16_t type = mls_get_u16(r);
  if (r->failed || mls_read_proposal_body(r, type, out) != 0) return fail(r);
  // Set last, because mls_read_proposal_body clears the whole struct. Unlike `body`, it includes
  // the two bytes of the type.
  out->whole = since(start, r);
  return 0;
}

// Writes *proposal or *ref according to *is_ref and leaves the other untouched.
int mls_read_proposal_or_ref(mls_reader* r, int* is_ref, mls_proposal* proposal, mls_bytes* ref) {
  switch (mls_get_u8(r)) {
    case 1: *is_ref = 0; return mls_read_proposal(r, proposal);
    case 2: *is_ref = 1; *ref = opaque(r); return status(r);
    default: return fail(r);
  }
}

static int read_proposal_or_ref_item(mls_reader* r, void* scratch) {
  int is_ref;
  mls_bytes ref;
  return mls_read_proposal_or_ref(r, &is_ref, scratch, &ref);
}

int mls_read_hpke_ciphertext(mls_reader* r, mls_bytes* kem_output, mls_bytes* ciphertext) {
  *kem_output = opaque(r);
  *ciphertext = opaque(r);
  return status(r);
}

static int read_update_path_node(mls_reader* r, void* unused) {
  (void)unused;
  (void)opaque(r);  // encryption_key
  mls_reader items;
  mls_get_vector(r, &items);  // encrypted_path_secret: HPKECiphertext items
  while (!items.failed && items.len > 0) {
    mls_bytes kem, ct;
    mls_read_hpke_ciphertext(&items, &kem, &ct);
  }
  // As in read_items, a failure inside the nested vector must reach r.
  if (items.failed) r->failed = 1;
  return status(r);
}

int mls_read_update_path(mls_reader* r, mls_update_path* out) {
  memset(out, 0, sizeof *out);
  const uint8_t* start = r->p;
  if (mls_read_leaf_node(r, &out->leaf_node) != 0) return fail(r);
  out->nodes = read_items(r, read_update_path_node, NULL);
  out->whole = since(start, r);
  return status(r);
}

int mls_read_commit(mls_reader* r, mls_commit* out) {
  memset(out, 0, sizeof *out);
  const uint8_t* start = r->p;
  mls_proposal scratch;
  // One scratch proposal is overwritten by each item: this pass only checks them. Callers can go
  // through the slice again with mls_read_proposal_or_ref.
  out->proposals = read_items(r, read_proposal_or_ref_item, &scratch);
  out->has_path = mls_get_optional(r);
  if (out->has_path && mls_read_update_path(r, &out->path) != 0) return fail(r);
  out->whole = since(start, r);
  return status(r);
}

static int read_u32_item(mls_reader* r, void* unused) {
  (void)unused;
  (void)mls_get_u32(r);
  return status(r);
}

int mls_read_node(mls_reader* r, mls_node* out) {
  memset(out, 0, sizeof *out);
  out->present = mls_get_optional(r);
  // A blank node ends after its presence marker, with no type byte to read.
  if (r->failed || !out->present) return status(r);
  switch (mls_get_u8(r)) {
    case 1: out->is_leaf = 1; return mls_read_leaf_node(r, &out->leaf);
    case 2:
      out->encryption_key = opaque(r);
      out->parent_hash = opaque(r);
      // Checks only that whole 32-bit values fill the vector; mls_tree_load checks that they name
      // leaves under this parent.
      out->unmerged_leaves = read_items(r, read_u32_item, NULL);
      return status(r);
    default: return fail(r);
  }
}

static int read_node_item(mls_reader* r, void* scratch) { return mls_read_node(r, scratch); }

// Checks each node alone. That leaves and parents alternate and that the last node is not blank is
// tested by mls_tree_load.
int mls_read_ratchet_tree(mls_reader* r, mls_bytes* nodes) {
  mls_node scratch;
  *nodes = read_items(r, read_node_item, &scratch);
  return status(r);
}

static int read_psk_id_item(mls_reader* r, void* unused) {
  (void)unused;
  mls_bytes id;
  return mls_read_psk_id(r, &id);
}

int mls_read_group_secrets(mls_reader* r, mls_group_secrets* out) {
  memset(out, 0, sizeof *out);
  out->joiner_secret = opaque(r);
  out->has_path_secret = mls_get_optional(r);
  if (out->has_path_secret) out->path_secret = opaque(r);
  out->psks = read_items(r, read_psk_id_item, NULL);
  return status(r);
}

static int read_encrypted_group_secrets(mls_reader* r, void* unused) {
  (void)unused;
  mls_bytes kem, ct;
  (void)opaque(r);  // new_member: the KeyPackageRef
  return mls_read_hpke_ciphertext(r, &kem, &ct);
}

int mls_read_welcome(mls_reader* r, mls_welcome* out) {
  memset(out, 0, sizeof *out);
  out->cipher_suite = mls_get_u16(r);
  out->secrets = read_items(r, read_encrypted_group_secrets, NULL);
  out->encrypted_group_info = opaque(r);
  return status(r);
}

// Does not clear *out, so a direct caller finds the fields outside the GroupContext as they were.
int mls_read_group_context(mls_reader* r, mls_group_info* out) {
  const uint8_t* start = r->p;
  if (mls_get_u16(r) != 1) return fail(r);  // mls10
  out->cipher_suite = mls_get_u16(r);
  out->group_id = opaque(r);
  out->epoch = mls_get_u64(r);
  out->tree_hash = opaque(r);
  out->confirmed_transcript_hash = opaque(r);
  out->context_extensions = read_extensions(r);
  out->group_context = since(start, r);
  return status(r);
}

int mls_read_group_info(mls_reader* r, mls_group_info* out) {
  memset(out, 0, sizeof *out);
  const uint8_t* start = r->p;
  // No call to fail is needed: the context reader returns -1 only with r already failed.
  if (mls_read_group_context(r, out) != 0) return -1;
  out->extensions = read_extensions(r);
  out->confirmation_tag = opaque(r);
  out->signer = mls_get_u32(r);
  // Starts at the same byte as group_context and runs through the signer.
  out->tbs = since(start, r);
  out->signature = opaque(r);
  return status(r);
}

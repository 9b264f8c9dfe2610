#include "capabilities.h"

#include <string.h>

#include "treemath.h"

enum { kLastDefaultExtension = 0x0005, kLastDefaultProposal = 0x0007 };

// A Capabilities' lists: each the items of a vector of 16-bit values.
typedef struct {
  mls_bytes versions, suites, extensions, proposals, credentials;
} capabilities;

static int read_list(mls_reader* r, mls_bytes* out) {
  mls_get_opaque(r, &out->p, &out->n);
  return r->failed || out->n % 2 != 0 ? -1 : 0;
}

static int read_capabilities(mls_bytes encoded, capabilities* out) {
  mls_reader r;
  mls_reader_init(&r, encoded.p, encoded.n);
  int rc = read_list(&r, &out->versions);
  if (rc == 0) rc = read_list(&r, &out->suites);
  if (rc == 0) rc = read_list(&r, &out->extensions);
  if (rc == 0) rc = read_list(&r, &out->proposals);
  if (rc == 0) rc = read_list(&r, &out->credentials);
  return rc == 0 && mls_reader_done(&r) ? 0 : -1;
}

static int lists(mls_bytes list, uint16_t value) {
  for (size_t i = 0; i + 1 < list.n; i += 2) {
    if (((uint16_t)(list.p[i] << 8) | list.p[i + 1]) == value) return 1;
  }
  return 0;
}

// Whether every value of `wanted` (a list) is in `have`, defaults up to last_default aside.
static int lists_all(mls_bytes have, mls_bytes wanted, uint16_t last_default) {
  for (size_t i = 0; i + 1 < wanted.n; i += 2) {
    uint16_t v = (uint16_t)(wanted.p[i] << 8) | wanted.p[i + 1];
    if (v > last_default && !lists(have, v)) return 0;
  }
  return 1;
}

// Whether every extension type of the Extension items is in `have`, defaults aside.
static int supports_extensions(mls_bytes have, mls_bytes items) {
  mls_reader r;
  mls_reader_init(&r, items.p, items.n);
  while (r.len > 0) {
    uint16_t type = mls_get_u16(&r);
    const uint8_t* data;
    size_t n;
    mls_get_opaque(&r, &data, &n);
    if (r.failed || (type > kLastDefaultExtension && !lists(have, type))) return 0;
  }
  return 1;
}

// RequiredCapabilities: extension_types, proposal_types and credential_types.
typedef struct {
  mls_bytes extensions, proposals, credentials;
} required;

static int read_required(mls_bytes data, required* out) {
  mls_reader r;
  mls_reader_init(&r, data.p, data.n);
  int rc = read_list(&r, &out->extensions);
  if (rc == 0) rc = read_list(&r, &out->proposals);
  if (rc == 0) rc = read_list(&r, &out->credentials);
  return rc == 0 && mls_reader_done(&r) ? 0 : -1;
}

int mls_group_extensions_supported(mls_bytes extensions) {
  mls_bytes data;
  required req;
  if (mls_find_extension(extensions, MLS_EXTENSION_EXTERNAL_SENDERS, &data) == 0) return -1;
  if (mls_find_extension(extensions, MLS_EXTENSION_REQUIRED_CAPABILITIES, &data) == 0 &&
      read_required(data, &req) != 0) {
    return -1;
  }
  return 0;
}

// What a leaf must support whoever else is in the group: its own extensions, the group context
// extensions and the required capabilities. caps receives its capabilities.
static int fits_context(const mls_leaf_node* leaf, mls_bytes extensions, capabilities* caps) {
  if (read_capabilities(leaf->capabilities, caps) != 0 ||
      !supports_extensions(caps->extensions, leaf->extensions) ||
      !supports_extensions(caps->extensions, extensions)) {
    return -1;
  }
  mls_bytes data;
  required req;
  if (mls_find_extension(extensions, MLS_EXTENSION_REQUIRED_CAPABILITIES, &data) == 0 &&
      (read_required(data, &req) != 0 ||
       !lists_all(caps->extensions, req.extensions, kLastDefaultExtension) ||
       !lists_all(caps->proposals, req.proposals, kLastDefaultProposal) ||
       !lists_all(caps->credentials, req.credentials, 0))) {
    return -1;
  }
  return 0;
}

int mls_leaf_fits_group(const mls_leaf_node* leaf, uint32_t self, const mls_ratchet_tree* t,
                        mls_bytes extensions) {
  capabilities caps;
  if (fits_context(leaf, extensions, &caps) != 0) return -1;
  // A leaf replacing one with the same credential type and accepted types changes nothing the
  // other members checked against before; only a new or changed one is compared with them all.
  if (self < t->n_leaves) {
    const mls_tree_node* old = &t->nodes[mls_leaf_to_node(self)];
    capabilities old_caps;
    if (old->type == MLS_NODE_LEAF && old->leaf.credential_type == leaf->credential_type &&
        read_capabilities(old->leaf.capabilities, &old_caps) == 0 &&
        old_caps.credentials.n == caps.credentials.n &&
        memcmp(old_caps.credentials.p, caps.credentials.p, caps.credentials.n) == 0) {
      return 0;
    }
  }
  for (uint32_t l = 0; l < t->n_leaves; l++) {
    const mls_tree_node* other = &t->nodes[mls_leaf_to_node(l)];
    capabilities other_caps;
    if (l == self || other->type != MLS_NODE_LEAF) continue;
    if (read_capabilities(other->leaf.capabilities, &other_caps) != 0 ||
        !lists(other_caps.credentials, leaf->credential_type) ||
        !lists(caps.credentials, other->leaf.credential_type)) {
      return -1;
    }
  }
  return 0;
}

int mls_tree_fits_group(const mls_ratchet_tree* t, mls_bytes extensions) {
  // The credential types in use, with how many leaves use each: a leaf must accept every type
  // some other leaf uses. That is the pairwise rule, without its quadratic cost.
  struct {
    uint16_t type;
    uint32_t leaves;
  } in_use[8];
  size_t n_in_use = 0;
  for (uint32_t l = 0; l < t->n_leaves; l++) {
    const mls_tree_node* node = &t->nodes[mls_leaf_to_node(l)];
    capabilities caps;
    if (node->type != MLS_NODE_LEAF) continue;
    if (fits_context(&node->leaf, extensions, &caps) != 0) return -1;
    size_t i = 0;
    while (i < n_in_use && in_use[i].type != node->leaf.credential_type) i++;
    if (i == n_in_use) {
      if (n_in_use == sizeof in_use / sizeof in_use[0]) return -1;  // far more than exist
      in_use[n_in_use].type = node->leaf.credential_type;
      in_use[n_in_use++].leaves = 0;
    }
    in_use[i].leaves++;
  }
  for (uint32_t l = 0; l < t->n_leaves; l++) {
    const mls_tree_node* node = &t->nodes[mls_leaf_to_node(l)];
    capabilities caps;
    if (node->type != MLS_NODE_LEAF) continue;
    read_capabilities(node->leaf.capabilities, &caps);  // read once already
    for (size_t i = 0; i < n_in_use; i++) {
      uint32_t others = in_use[i].leaves - (in_use[i].type == node->leaf.credential_type);
      if (others > 0 && !lists(caps.credentials, in_use[i].type)) return -1;
    }
  }
  return 0;
}

int mls_tree_check_lifetimes(const mls_ratchet_tree* t, uint64_t now) {
  for (uint32_t l = 0; l < t->n_leaves; l++) {
    const mls_tree_node* node = &t->nodes[mls_leaf_to_node(l)];
    if (node->type == MLS_NODE_LEAF && node->leaf.source == MLS_LEAF_SOURCE_KEY_PACKAGE &&
        (now < node->leaf.not_before || now > node->leaf.not_after)) {
      return -1;
    }
  }
  return 0;
}

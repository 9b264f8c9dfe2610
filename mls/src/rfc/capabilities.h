// What members' leaves say they support (RFC 9420, sections 7.2, 7.3, 11.1 and 13.4), checked
// against the group: the group context's extensions and its required_capabilities, the
// credential types the members use, and each leaf's own extensions. The default extension
// types (1 to 5) and proposal types (1 to 7) are never listed in capabilities: every member
// supports them.
#ifndef OSTREL_MLS_RFC_CAPABILITIES_H_
#define OSTREL_MLS_RFC_CAPABILITIES_H_

#include <stddef.h>
#include <stdint.h>

#include "structs.h"
#include "tree.h"

enum {
  MLS_EXTENSION_REQUIRED_CAPABILITIES = 0x0003,
  MLS_EXTENSION_EXTERNAL_SENDERS = 0x0005,
};

// Group context extensions (the Extension items) a member of this engine can live with: a
// well-formed required_capabilities, and no external_senders, since proposals from outside the
// group are refused here and a group that relies on them would not work with us.
int mls_group_extensions_supported(mls_bytes extensions);

// A leaf node fits the group whose tree is t and whose group context extensions are given: the
// leaf supports its own extensions, every group context extension and every required
// capability, it accepts the credential types the other members use, and they all accept its
// own. `self` is the leaf's index (its current node in t is not an "other" member); any index
// past the tree for a leaf not yet in it.
int mls_leaf_fits_group(const mls_leaf_node* leaf, uint32_t self, const mls_ratchet_tree* t,
                        mls_bytes extensions);

// Every leaf of the tree fits the group (a joiner's check, and that of a commit that changes the
// group context extensions).
int mls_tree_fits_group(const mls_ratchet_tree* t, mls_bytes extensions);

// Every leaf the tree took from a key package is within its lifetime at `now` (seconds since
// 1970).
int mls_tree_check_lifetimes(const mls_ratchet_tree* t, uint64_t now);

#endif  // OSTREL_MLS_RFC_CAPABILITIES_H_

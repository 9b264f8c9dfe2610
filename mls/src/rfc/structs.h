// RFC 9420's structures as the presentation language lays them out, read from received bytes.
// Readers check the whole syntax (every vector's length, every enumeration a known value, every
// nested structure) and record borrowed slices of the input: the caller keeps the input alive
// while it uses what was read. A structure whose items are not length-prefixed (a LeafNode in a
// KeyPackage, a Proposal in a Commit) can only be skipped by reading it, so the readers also tell
// where each structure ends.
//
// Readers return 0 on success and -1 on malformed input, leaving the reader failed.
#ifndef OSTREL_MLS_RFC_STRUCTS_H_
#define OSTREL_MLS_RFC_STRUCTS_H_

#include <stddef.h>
#include <stdint.h>

#include "codec.h"

typedef struct {
  const uint8_t* p;
  size_t n;
} mls_bytes;

enum {
  MLS_CREDENTIAL_BASIC = 1,
  MLS_CREDENTIAL_X509 = 2,
};

enum {
  MLS_LEAF_SOURCE_KEY_PACKAGE = 1,
  MLS_LEAF_SOURCE_UPDATE = 2,
  MLS_LEAF_SOURCE_COMMIT = 3,
};

enum {
  MLS_PROPOSAL_ADD = 1,
  MLS_PROPOSAL_UPDATE = 2,
  MLS_PROPOSAL_REMOVE = 3,
  MLS_PROPOSAL_PSK = 4,
  MLS_PROPOSAL_REINIT = 5,
  MLS_PROPOSAL_EXTERNAL_INIT = 6,
  MLS_PROPOSAL_GROUP_CONTEXT_EXTENSIONS = 7,
};

enum {
  MLS_WIRE_PUBLIC_MESSAGE = 1,
  MLS_WIRE_PRIVATE_MESSAGE = 2,
  MLS_WIRE_WELCOME = 3,
  MLS_WIRE_GROUP_INFO = 4,
  MLS_WIRE_KEY_PACKAGE = 5,
};

enum {
  MLS_SENDER_MEMBER = 1,
  MLS_SENDER_EXTERNAL = 2,
  MLS_SENDER_NEW_MEMBER_PROPOSAL = 3,
  MLS_SENDER_NEW_MEMBER_COMMIT = 4,
};

enum {
  MLS_CONTENT_APPLICATION = 1,
  MLS_CONTENT_PROPOSAL = 2,
  MLS_CONTENT_COMMIT = 3,
};

typedef struct {
  mls_bytes encryption_key;
  mls_bytes signature_key;
  uint16_t credential_type;
  mls_bytes credential;    // basic: the identity; x509: the certificates vector's content
  mls_bytes capabilities;  // the encoded Capabilities
  uint8_t source;
  uint64_t not_before, not_after;  // source key_package
  mls_bytes parent_hash;           // source commit
  mls_bytes extensions;            // the Extension items, without the vector's header
  mls_bytes signature;
  mls_bytes tbs;    // the encoding up to the signature (LeafNodeTBS adds group and leaf after it)
  mls_bytes whole;  // the whole encoding
} mls_leaf_node;

int mls_read_leaf_node(mls_reader* r, mls_leaf_node* out);
// Extension extensions<V>'s content: each item's type and data, every type at most once.
int mls_check_extensions(mls_bytes items);
// The data of the extension of a type among Extension items: 0 when found, -1 otherwise.
int mls_find_extension(mls_bytes items, uint16_t type, mls_bytes* data);

typedef struct {
  uint16_t version;
  uint16_t cipher_suite;
  mls_bytes init_key;
  mls_leaf_node leaf_node;
  mls_bytes extensions;
  mls_bytes signature;
  mls_bytes tbs;
  mls_bytes whole;
} mls_key_package;

int mls_read_key_package(mls_reader* r, mls_key_package* out);

// PreSharedKeyID, kept whole: the key schedule uses its encoding.
int mls_read_psk_id(mls_reader* r, mls_bytes* out);

typedef struct {
  uint16_t type;
  mls_key_package add;     // add
  mls_leaf_node update;    // update
  uint32_t removed;        // remove
  mls_bytes body;          // the encoding after the type (psk, reinit, external_init, gce)
  mls_bytes whole;
} mls_proposal;

// A Proposal with its type; mls_read_proposal_body reads what follows a known type.
int mls_read_proposal(mls_reader* r, mls_proposal* out);
int mls_read_proposal_body(mls_reader* r, uint16_t type, mls_proposal* out);

typedef struct {
  mls_leaf_node leaf_node;
  mls_bytes nodes;  // the UpdatePathNode items, without the vector's header
  mls_bytes whole;
} mls_update_path;

int mls_read_update_path(mls_reader* r, mls_update_path* out);
// HPKECiphertext.
int mls_read_hpke_ciphertext(mls_reader* r, mls_bytes* kem_output, mls_bytes* ciphertext);

typedef struct {
  mls_bytes proposals;  // the ProposalOrRef items, without the vector's header
  int has_path;
  mls_update_path path;
  mls_bytes whole;
} mls_commit;

int mls_read_commit(mls_reader* r, mls_commit* out);
// One ProposalOrRef: a proposal by value (is_ref 0, *proposal) or a reference (*ref).
int mls_read_proposal_or_ref(mls_reader* r, int* is_ref, mls_proposal* proposal, mls_bytes* ref);

// The ratchet tree extension's content: optional<Node> nodes<V>, each checked.
int mls_read_ratchet_tree(mls_reader* r, mls_bytes* nodes);
// One optional<Node>: *present 0 for a blank; a leaf's LeafNode or a parent's fields otherwise.
typedef struct {
  int present;
  int is_leaf;
  mls_leaf_node leaf;
  mls_bytes encryption_key;  // parent
  mls_bytes parent_hash;     // parent
  mls_bytes unmerged_leaves;  // parent: the uint32 items, without the vector's header
} mls_node;
int mls_read_node(mls_reader* r, mls_node* out);

typedef struct {
  mls_bytes joiner_secret;
  int has_path_secret;
  mls_bytes path_secret;
  mls_bytes psks;  // the PreSharedKeyID items
} mls_group_secrets;

int mls_read_group_secrets(mls_reader* r, mls_group_secrets* out);

typedef struct {
  uint16_t cipher_suite;
  mls_bytes secrets;  // the EncryptedGroupSecrets items
  mls_bytes encrypted_group_info;
} mls_welcome;

int mls_read_welcome(mls_reader* r, mls_welcome* out);

typedef struct {
  mls_bytes group_context;  // the encoded GroupContext
  uint16_t cipher_suite;
  mls_bytes group_id;
  uint64_t epoch;
  mls_bytes tree_hash;
  mls_bytes confirmed_transcript_hash;
  mls_bytes context_extensions;
  mls_bytes extensions;
  mls_bytes confirmation_tag;
  uint32_t signer;
  mls_bytes signature;
  mls_bytes tbs;
} mls_group_info;

int mls_read_group_context(mls_reader* r, mls_group_info* out);
int mls_read_group_info(mls_reader* r, mls_group_info* out);

#endif  // OSTREL_MLS_RFC_STRUCTS_H_

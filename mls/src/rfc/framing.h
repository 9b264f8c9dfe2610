// Message framing (RFC 9420, section 6): FramedContent and its signature, PublicMessage with its
// membership tag, PrivateMessage encrypted under the secret tree with its sender hidden under the
// sender-data key, and the MLSMessage wrapper.
#ifndef OSTREL_MLS_RFC_FRAMING_H_
#define OSTREL_MLS_RFC_FRAMING_H_

#include <stddef.h>
#include <stdint.h>

#include "codec.h"
#include "crypto.h"
#include "secrettree.h"
#include "structs.h"

typedef struct {
  mls_bytes group_id;
  uint64_t epoch;
  uint8_t sender_type;
  uint32_t sender_index;  // member: the leaf index; external: the sender index
  mls_bytes authenticated_data;
  uint8_t content_type;
  mls_bytes content;  // application: the data itself; proposal and commit: their encoding
} mls_framed_content;

void mls_put_framed_content(mls_writer* w, const mls_framed_content* fc);
int mls_read_framed_content(mls_reader* r, mls_framed_content* out);

// MLSMessage's version (mls10 only) and wire format; the body follows in the reader.
int mls_read_message_header(mls_reader* r, uint16_t* wire_format);
void mls_put_message_header(mls_writer* w, uint16_t wire_format);

// The signature over FramedContentTBS: the group context (encoded) takes part for member and
// new-member-commit senders.
int mls_sign_framed_content(const uint8_t sk[MLS_SIG_NSK], uint16_t wire_format,
                            const mls_framed_content* fc, const uint8_t* group_context,
                            size_t group_context_len, uint8_t sig[MLS_SIG_LEN]);
int mls_verify_framed_content(const uint8_t* pk, size_t pk_len, uint16_t wire_format,
                              const mls_framed_content* fc, const uint8_t* group_context,
                              size_t group_context_len, mls_bytes signature);

typedef struct {
  mls_framed_content content;
  mls_bytes signature;
  mls_bytes confirmation_tag;  // commits
  mls_bytes membership_tag;    // member senders
} mls_public_message;

int mls_read_public_message(mls_reader* r, mls_public_message* out);
// Signs the content and writes it as an MLSMessage holding a PublicMessage. A commit carries
// its confirmation tag; a member sender's message carries the membership tag under the key.
int mls_write_public_message(mls_writer* out, const mls_framed_content* fc,
                             const uint8_t sk[MLS_SIG_NSK], const uint8_t* group_context,
                             size_t group_context_len, const uint8_t* confirmation_tag,
                             const uint8_t membership_key[MLS_NH]);
// The membership tag of a member sender's message, compared in constant time.
int mls_check_membership_tag(const mls_public_message* m, const uint8_t* group_context,
                             size_t group_context_len, const uint8_t membership_key[MLS_NH]);

typedef struct {
  mls_bytes group_id;
  uint64_t epoch;
  uint8_t content_type;
  mls_bytes authenticated_data;
  mls_bytes encrypted_sender_data;
  mls_bytes ciphertext;
} mls_private_message;

int mls_read_private_message(mls_reader* r, mls_private_message* out);

// Signs the content (its sender a member), encrypts it with the next key of the sender's ratchet
// and writes it as an MLSMessage holding a PrivateMessage, padded with `padding` zero bytes.
int mls_write_private_message(mls_writer* out, const mls_suite* s, const mls_framed_content* fc,
                              const uint8_t sk[MLS_SIG_NSK], const uint8_t* group_context,
                              size_t group_context_len, const uint8_t* confirmation_tag,
                              mls_secret_tree* tree, const uint8_t sender_data_secret[MLS_NH],
                              size_t padding);

typedef struct {
  mls_framed_content content;  // slices into `plain` and the message
  mls_bytes signature;
  mls_bytes confirmation_tag;
  uint32_t generation;
  uint8_t* plain;
  size_t plain_len;
} mls_private_content;

// Decrypts a PrivateMessage: the sender, then the content, whose padding must be zeros. The
// signature is left to the caller, who knows the sender's key (mls_verify_framed_content with
// the private wire format). A message that fails to open consumes no key.
int mls_open_private_message(const mls_suite* s, const mls_private_message* m,
                             mls_secret_tree* tree, const uint8_t sender_data_secret[MLS_NH],
                             mls_private_content* out);
void mls_private_content_free(mls_private_content* c);

// The transcript hashes a commit advances: the confirmed one over the commit's wire format,
// content and signature after the previous interim hash; the interim one over the confirmed
// hash and the commit's confirmation tag. The interim hash is empty in a new group's first epoch.
int mls_confirmed_transcript_hash(mls_bytes interim, uint16_t wire_format,
                                  const mls_framed_content* fc, mls_bytes signature,
                                  uint8_t out[MLS_NH]);
int mls_interim_transcript_hash(const uint8_t confirmed[MLS_NH], mls_bytes confirmation_tag,
                                uint8_t out[MLS_NH]);

#endif  // OSTREL_MLS_RFC_FRAMING_H_

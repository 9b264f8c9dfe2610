/*
 * Builds, signs, parses and opens group messages in two forms: public, with content in clear and a
 * membership tag from members, and private, with content and sender data encrypted. put_tbs
 * produces the bytes that are signed and verified, and the membership tag extends them with the
 * auth data. Sending privately means signing, taking a key from the secret tree, sealing the
 * content, then sealing the sender data under a key derived from that ciphertext; opening runs in
 * reverse. Parsed spans point into the input or the decrypted buffer, which must outlive them. The
 * last functions compute the transcript hashes.
 */
#include "framing.h"

#include <stdlib.h>
#include <string.h>

#include <sodium.h>

enum { kSenderDataLen = 4 + 4 + 4 };  // leaf_index, generation, reuse_guard

static mls_bytes opaque(mls_reader* r) {
  mls_bytes b;
  mls_get_opaque(r, &b.p, &b.n);
  return b;
}

// New-member senders have no index on the wire; sender_index is ignored for them here and stays 0
// when read back.
static void put_sender(mls_writer* w, uint8_t type, uint32_t index) {
  mls_put_u8(w, type);
  if (type == MLS_SENDER_MEMBER || type == MLS_SENDER_EXTERNAL) mls_put_u32(w, index);
}

// The content after its type: application data as a vector, a proposal or commit as it is.
static void put_content_body(mls_writer* w, uint8_t content_type, mls_bytes content) {
  if (content_type == MLS_CONTENT_APPLICATION) {
    mls_put_opaque(w, content.p, content.n);
  } else {
    mls_put_bytes(w, content.p, content.n);
  }
}

// Proposals and commits carry no overall length, so they have to be parsed to find where they end;
// out then spans their encoded bytes, which are written back unchanged when the content is signed
// or hashed.
static int read_content_body(mls_reader* r, uint8_t content_type, mls_bytes* out) {
  switch (content_type) {
    case MLS_CONTENT_APPLICATION: *out = opaque(r); break;
    case MLS_CONTENT_PROPOSAL: {
      mls_proposal p;
      if (mls_read_proposal(r, &p) == 0) *out = p.whole;
      break;
    }
    case MLS_CONTENT_COMMIT: {
      mls_commit c;
      if (mls_read_commit(r, &c) == 0) *out = c.whole;
      break;
    }
    default: r->failed = 1;
  }
  return r->failed ? -1 : 0;
}

void mls_put_framed_content(mls_writer* w, const mls_framed_content* fc) {
  mls_put_opaque(w, fc->group_id.p, fc->group_id.n);
  mls_put_u64(w, fc->epoch);
  put_sender(w, fc->sender_type, fc->sender_index);
  mls_put_opaque(w, fc->authenticated_data.p, fc->authenticated_data.n);
  mls_put_u8(w, fc->content_type);
  put_content_body(w, fc->content_type, fc->content);
}

int mls_read_framed_content(mls_reader* r, mls_framed_content* out) {
  // Fields that a sender or content type lacks stay zero, so a caller finds an empty span or 0
  // there, not stale data.
  memset(out, 0, sizeof *out);
  out->group_id = opaque(r);
  out->epoch = mls_get_u64(r);
  out->sender_type = mls_get_u8(r);
  switch (out->sender_type) {
    case MLS_SENDER_MEMBER:
    case MLS_SENDER_EXTERNAL: out->sender_index = mls_get_u32(r); break;
    case MLS_SENDER_NEW_MEMBER_PROPOSAL:
    case MLS_SENDER_NEW_MEMBER_COMMIT: break;
    default: r->failed = 1;
  }
  out->authenticated_data = opaque(r);
  out->content_type = mls_get_u8(r);
  if (r->failed) return -1;
  return read_content_body(r, out->content_type, &out->content);
}

int mls_read_message_header(mls_reader* r, uint16_t* wire_format) {
  if (mls_get_u16(r) != 1) r->failed = 1;  // mls10
  *wire_format = mls_get_u16(r);
  if (*wire_format < MLS_WIRE_PUBLIC_MESSAGE || *wire_format > MLS_WIRE_KEY_PACKAGE) r->failed = 1;
  return r->failed ? -1 : 0;
}

void mls_put_message_header(mls_writer* w, uint16_t wire_format) {
  mls_put_u16(w, 1);
  mls_put_u16(w, wire_format);
}

// FramedContentTBS.
static void put_tbs(mls_writer* w, uint16_t wire_format, const mls_framed_content* fc,
                    const uint8_t* group_context, size_t group_context_len) {
  mls_put_u16(w, 1);
  // Signing the wire format keeps a signature made for a private message from verifying on the
  // same content sent as a public one.
  mls_put_u16(w, wire_format);
  mls_put_framed_content(w, fc);
  // These two kinds of sender know the group's state, so their signature is bound to it; for the
  // others group_context is ignored.
  if (fc->sender_type == MLS_SENDER_MEMBER || fc->sender_type == MLS_SENDER_NEW_MEMBER_COMMIT) {
    mls_put_bytes(w, group_context, group_context_len);
  }
}

int mls_sign_framed_content(const uint8_t sk[MLS_SIG_NSK], uint16_t wire_format,
                            const mls_framed_content* fc, const uint8_t* group_context,
                            size_t group_context_len, uint8_t sig[MLS_SIG_LEN]) {
  mls_writer w;
  mls_writer_init(&w);
  put_tbs(&w, wire_format, fc, group_context, group_context_len);
  int rc = w.failed ? -1 : mls_sign_with_label(sk, "FramedContentTBS", w.data, w.len, sig);
  mls_writer_free(&w);
  return rc;
}

// Rebuilds the signed bytes from the parsed fields instead of slicing the input. That matches what
// the sender signed because the reader accepts a single encoding for a vector length.
int mls_verify_framed_content(const uint8_t* pk, size_t pk_len, uint16_t wire_format,
                              const mls_framed_content* fc, const uint8_t* group_context,
                              size_t group_context_len, mls_bytes signature) {
  mls_writer w;
  mls_writer_init(&w);
  put_tbs(&w, wire_format, fc, group_context, group_context_len);
  int rc = w.failed ? -1
                    : mls_verify_with_label(pk, pk_len, "FramedContentTBS", w.data, w.len,
                                            signature.p, signature.n);
  mls_writer_free(&w);
  return rc;
}

// FramedContentAuthData: the signature, and a commit's confirmation tag.
static void put_auth(mls_writer* w, uint8_t content_type, const uint8_t* sig, size_t sig_len,
                     const uint8_t* confirmation_tag, size_t tag_len) {
  mls_put_opaque(w, sig, sig_len);
  if (content_type == MLS_CONTENT_COMMIT) mls_put_opaque(w, confirmation_tag, tag_len);
}

static void read_auth(mls_reader* r, uint8_t content_type, mls_bytes* sig, mls_bytes* tag) {
  *sig = opaque(r);
  // For other content types the tag is not touched, so the callers zero their struct first.
  if (content_type == MLS_CONTENT_COMMIT) *tag = opaque(r);
}

int mls_read_public_message(mls_reader* r, mls_public_message* out) {
  memset(out, 0, sizeof *out);
  if (mls_read_framed_content(r, &out->content) != 0) return -1;
  read_auth(r, out->content.content_type, &out->signature, &out->confirmation_tag);
  // The tag proves knowledge of the membership key, which outside senders lack; their messages
  // have no such field and the span stays empty.
  if (out->content.sender_type == MLS_SENDER_MEMBER) out->membership_tag = opaque(r);
  return r->failed ? -1 : 0;
}

// MAC(membership_key, AuthenticatedContentTBM).
static int membership_tag(const mls_framed_content* fc, const uint8_t* group_context,
                          size_t group_context_len, mls_bytes sig, mls_bytes confirmation_tag,
                          const uint8_t key[MLS_NH], uint8_t out[MLS_NH]) {
  mls_writer w;
  mls_writer_init(&w);
  put_tbs(&w, MLS_WIRE_PUBLIC_MESSAGE, fc, group_context, group_context_len);
  // The signature and confirmation tag are covered too, so neither can be swapped without the
  // membership key.
  put_auth(&w, fc->content_type, sig.p, sig.n, confirmation_tag.p, confirmation_tag.n);
  int rc = w.failed ? -1 : 0;
  if (rc == 0) mls_mac(key, MLS_NH, w.data, w.len, out);
  mls_writer_free(&w);
  return rc;
}

int mls_write_public_message(mls_writer* out, const mls_framed_content* fc,
                             const uint8_t sk[MLS_SIG_NSK], const uint8_t* group_context,
                             size_t group_context_len, const uint8_t* confirmation_tag,
                             const uint8_t membership_key[MLS_NH]) {
  // Both checks come before anything is written, so a missing tag or key leaves out untouched.
  if (fc->content_type == MLS_CONTENT_COMMIT && confirmation_tag == NULL) return -1;
  if (fc->sender_type == MLS_SENDER_MEMBER && membership_key == NULL) return -1;
  uint8_t sig[MLS_SIG_LEN];
  if (mls_sign_framed_content(sk, MLS_WIRE_PUBLIC_MESSAGE, fc, group_context, group_context_len,
                              sig) != 0) {
    return -1;
  }
  mls_bytes sig_b = {sig, sizeof sig};
  mls_bytes tag_b = {confirmation_tag, confirmation_tag == NULL ? 0 : MLS_NH};
  mls_put_message_header(out, MLS_WIRE_PUBLIC_MESSAGE);
  mls_put_framed_content(out, fc);
  put_auth(out, fc->content_type, sig, sizeof sig, tag_b.p, tag_b.n);
  if (fc->sender_type == MLS_SENDER_MEMBER) {
    uint8_t tag[MLS_NH];
    if (membership_tag(fc, group_context, group_context_len, sig_b, tag_b, membership_key, tag) !=
        0) {
      return -1;
    }
    mls_put_opaque(out, tag, sizeof tag);
  }
  return out->failed ? -1 : 0;
}

int mls_check_membership_tag(const mls_public_message* m, const uint8_t* group_context,
                             size_t group_context_len, const uint8_t membership_key[MLS_NH]) {
  uint8_t tag[MLS_NH];
  // The length must be exactly 32 before the comparison below reads that many bytes.
  if (m->content.sender_type != MLS_SENDER_MEMBER || m->membership_tag.n != MLS_NH) return -1;
  if (membership_tag(&m->content, group_context, group_context_len, m->signature,
                     m->confirmation_tag, membership_key, tag) != 0) {
    return -1;
  }
  // Compared in constant time, so the time taken does not reveal how much of the tag matched.
  return sodium_memcmp(tag, m->membership_tag.p, MLS_NH) == 0 ? 0 : -1;
}

int mls_read_private_message(mls_reader* r, mls_private_message* out) {
  memset(out, 0, sizeof *out);
  out->group_id = opaque(r);
  out->epoch = mls_get_u64(r);
  out->content_type = mls_get_u8(r);
  if (out->content_type < MLS_CONTENT_APPLICATION || out->content_type > MLS_CONTENT_COMMIT) {
    r->failed = 1;
  }
  out->authenticated_data = opaque(r);
  out->encrypted_sender_data = opaque(r);
  out->ciphertext = opaque(r);
  return r->failed ? -1 : 0;
}

// PrivateContentAAD, or SenderDataAAD without authenticated data.
static void put_private_aad(mls_writer* w, mls_bytes group_id, uint64_t epoch,
                            uint8_t content_type, const mls_bytes* authenticated_data) {
  mls_put_opaque(w, group_id.p, group_id.n);
  mls_put_u64(w, epoch);
  mls_put_u8(w, content_type);
  // NULL leaves the field out, while an empty span is still written, as a single zero length byte.
  // The two therefore give different associated data.
  if (authenticated_data != NULL) {
    mls_put_opaque(w, authenticated_data->p, authenticated_data->n);
  }
}

// Proposals and commits share the handshake ratchet, so they do not use up application
// generations.
static int ratchet_type(uint8_t content_type) {
  return content_type == MLS_CONTENT_APPLICATION ? MLS_RATCHET_APPLICATION : MLS_RATCHET_HANDSHAKE;
}

int mls_write_private_message(mls_writer* out, const mls_suite* s, const mls_framed_content* fc,
                              const uint8_t sk[MLS_SIG_NSK], const uint8_t* group_context,
                              size_t group_context_len, const uint8_t* confirmation_tag,
                              mls_secret_tree* tree, const uint8_t sender_data_secret[MLS_NH],
                              size_t padding) {
  // Keys come from the sender's own leaf in the secret tree, and senders outside the group have
  // none.
  if (fc->sender_type != MLS_SENDER_MEMBER) return -1;
  if (fc->content_type == MLS_CONTENT_COMMIT && confirmation_tag == NULL) return -1;
  uint8_t sig[MLS_SIG_LEN], key[MLS_NK_MAX], nonce[MLS_NN], reuse_guard[4];
  uint32_t generation;
  mls_writer plain, aad, ciphertext, sender;
  mls_writer_init(&plain);
  mls_writer_init(&aad);
  mls_writer_init(&ciphertext);
  mls_writer_init(&sender);
  int type = ratchet_type(fc->content_type);
  int rc = mls_sign_framed_content(sk, MLS_WIRE_PRIVATE_MESSAGE, fc, group_context,
                                   group_context_len, sig);
  // The generation both selects the key and travels in the sender data, so that the receiver can
  // bring its ratchet to the same place.
  if (rc == 0) rc = mls_secret_tree_next_generation(tree, fc->sender_index, type, &generation);
  if (rc == 0) rc = mls_secret_tree_key(tree, fc->sender_index, type, generation, key, nonce);
  if (rc == 0) {
    // Four random bytes XORed into the start of the nonce guard against a generation being used
    // twice, for instance after state is restored from an old copy: the key repeats, but the nonce
    // most likely differs.
    randombytes_buf(reuse_guard, sizeof reuse_guard);
    for (size_t i = 0; i < sizeof reuse_guard; i++) nonce[i] ^= reuse_guard[i];
    // PrivateMessageContent: the body, the auth data, then zeros.
    put_content_body(&plain, fc->content_type, fc->content);
    put_auth(&plain, fc->content_type, sig, sizeof sig, confirmation_tag, MLS_NH);
    // Zeros lengthen the ciphertext and hide the true content size. No count is stored, as the
    // receiver takes whatever follows the auth data as padding.
    for (size_t i = 0; i < padding; i++) mls_put_u8(&plain, 0);
    put_private_aad(&aad, fc->group_id, fc->epoch, fc->content_type, &fc->authenticated_data);
    static const uint8_t kRoomForTag[MLS_NT] = {0};
    // Sizes the output: the seal overwrites the copied plaintext, and 16 more bytes make room for
    // the tag. A 100-byte plaintext gives a length of 116.
    mls_put_bytes(&ciphertext, plain.data, plain.len);
    mls_put_bytes(&ciphertext, kRoomForTag, MLS_NT);
    rc = plain.failed || aad.failed || ciphertext.failed ? -1 : 0;
  }
  if (rc == 0) {
    rc = mls_aead_seal(s, key, nonce, aad.data, aad.len, plain.data, plain.len, ciphertext.data);
  }
  if (rc == 0) {
    uint8_t sd_key[MLS_NK_MAX], sd_nonce[MLS_NN], sd[kSenderDataLen];
    uint8_t sealed[kSenderDataLen + MLS_NT];
    // Big-endian: leaf 5 at generation 300 becomes 00 00 00 05 00 00 01 2c, followed by the guard.
    sd[0] = (uint8_t)(fc->sender_index >> 24);
    sd[1] = (uint8_t)(fc->sender_index >> 16);
    sd[2] = (uint8_t)(fc->sender_index >> 8);
    sd[3] = (uint8_t)fc->sender_index;
    sd[4] = (uint8_t)(generation >> 24);
    sd[5] = (uint8_t)(generation >> 16);
    sd[6] = (uint8_t)(generation >> 8);
    sd[7] = (uint8_t)generation;
    memcpy(sd + 8, reuse_guard, sizeof reuse_guard);
    put_private_aad(&sender, fc->group_id, fc->epoch, fc->content_type, NULL);
    rc = sender.failed ? -1 : 0;
    if (rc == 0) {
      // The key depends on the ciphertext, so the content must be sealed before the sender data.
      rc = mls_sender_data_key(s, sender_data_secret, ciphertext.data, ciphertext.len, sd_key,
                               sd_nonce);
    }
    if (rc == 0) {
      rc = mls_aead_seal(s, sd_key, sd_nonce, sender.data, sender.len, sd, sizeof sd, sealed);
    }
    if (rc == 0) {
      mls_put_message_header(out, MLS_WIRE_PRIVATE_MESSAGE);
      put_private_aad(out, fc->group_id, fc->epoch, fc->content_type, &fc->authenticated_data);
      mls_put_opaque(out, sealed, sizeof sealed);
      mls_put_opaque(out, ciphertext.data, ciphertext.len);
      rc = out->failed ? -1 : 0;
    }
    sodium_memzero(sd_key, sizeof sd_key);
  }
  sodium_memzero(key, sizeof key);
  mls_writer_free(&plain);
  mls_writer_free(&aad);
  mls_writer_free(&ciphertext);
  mls_writer_free(&sender);
  return rc;
}

// The sender data: leaf index, generation and reuse guard.
static int open_sender_data(const mls_suite* s, const mls_private_message* m,
                            const uint8_t secret[MLS_NH], uint8_t sd[kSenderDataLen]) {
  // Sender data has a fixed size, 12 + 16 = 28 bytes; the check also keeps the decryption within
  // sd.
  if (m->encrypted_sender_data.n != kSenderDataLen + MLS_NT) return -1;
  uint8_t key[MLS_NK_MAX], nonce[MLS_NN];
  mls_writer aad;
  mls_writer_init(&aad);
  put_private_aad(&aad, m->group_id, m->epoch, m->content_type, NULL);
  int rc = aad.failed ? -1 : 0;
  if (rc == 0) rc = mls_sender_data_key(s, secret, m->ciphertext.p, m->ciphertext.n, key, nonce);
  if (rc == 0) {
    rc = mls_aead_open(s, key, nonce, aad.data, aad.len, m->encrypted_sender_data.p,
                       m->encrypted_sender_data.n, sd);
  }
  sodium_memzero(key, sizeof key);
  mls_writer_free(&aad);
  return rc;
}

// PrivateMessageContent: the body, the auth data, and padding that must be all zeros.
static int read_private_content(mls_private_content* c, uint8_t content_type) {
  mls_reader r;
  mls_reader_init(&r, c->plain, c->plain_len);
  // The spans set here point into c->plain, so they last until mls_private_content_free.
  if (read_content_body(&r, content_type, &c->content.content) != 0) return -1;
  read_auth(&r, content_type, &c->signature, &c->confirmation_tag);
  uint8_t nonzero = 0;
  // ORs the whole padding together instead of stopping at the first nonzero byte, so timing does
  // not show where one sits.
  for (size_t i = 0; i < r.len; i++) nonzero |= r.p[i];
  return r.failed || nonzero != 0 ? -1 : 0;
}

int mls_open_private_message(const mls_suite* s, const mls_private_message* m,
                             mls_secret_tree* tree, const uint8_t sender_data_secret[MLS_NH],
                             mls_private_content* out) {
  memset(out, 0, sizeof *out);
  uint8_t sd[kSenderDataLen];
  if (m->ciphertext.n < MLS_NT || open_sender_data(s, m, sender_data_secret, sd) != 0) return -1;
  // The casts matter: a uint8_t promotes to int, and shifting a byte of 0x80 or more left by 24
  // would overflow it.
  uint32_t leaf = (uint32_t)sd[0] << 24 | (uint32_t)sd[1] << 16 | (uint32_t)sd[2] << 8 | sd[3];
  uint32_t generation =
      (uint32_t)sd[4] << 24 | (uint32_t)sd[5] << 16 | (uint32_t)sd[6] << 8 | sd[7];
  int type = ratchet_type(m->content_type);
  mls_ratchet* ratchet = mls_secret_tree_ratchet(tree, leaf, type);
  if (ratchet == NULL) return -1;
  // Fetching a key can advance the ratchet and change the list of skipped keys, so both are copied
  // beforehand and put back if the message fails to open.
  mls_ratchet saved = *ratchet;
  mls_skipped_key* saved_skipped = malloc(sizeof tree->skipped);
  size_t saved_n = tree->n_skipped;
  if (saved_skipped == NULL) return -1;
  memcpy(saved_skipped, tree->skipped, sizeof tree->skipped);
  uint8_t key[MLS_NK_MAX], nonce[MLS_NN];
  mls_writer aad;
  mls_writer_init(&aad);
  put_private_aad(&aad, m->group_id, m->epoch, m->content_type, &m->authenticated_data);
  int rc = aad.failed ? -1 : mls_secret_tree_key(tree, leaf, type, generation, key, nonce);
  if (rc == 0) {
    for (size_t i = 0; i < 4; i++) nonce[i] ^= sd[8 + i];
    out->plain_len = m->ciphertext.n - MLS_NT;
    // malloc(0) may return NULL, which would look like a failed allocation.
    out->plain = malloc(out->plain_len == 0 ? 1 : out->plain_len);
    rc = out->plain == NULL ? -1 : 0;
  }
  if (rc == 0) {
    rc = mls_aead_open(s, key, nonce, aad.data, aad.len, m->ciphertext.p, m->ciphertext.n,
                       out->plain);
  }
  if (rc == 0) rc = read_private_content(out, m->content_type);
  if (rc == 0) {
    out->generation = generation;
    // Group, epoch, type and authenticated data come from the clear part of the message, the leaf
    // from the sender data. The signature has been parsed but not checked; that is left to the
    // caller, through mls_verify_framed_content, before the content is relied on.
    mls_framed_content* fc = &out->content;
    fc->group_id = m->group_id;
    fc->epoch = m->epoch;
    fc->sender_type = MLS_SENDER_MEMBER;
    fc->sender_index = leaf;
    fc->authenticated_data = m->authenticated_data;
    fc->content_type = m->content_type;
  } else {
    *ratchet = saved;  // a message that does not open consumes no key
    memcpy(tree->skipped, saved_skipped, sizeof tree->skipped);
    tree->n_skipped = saved_n;
    mls_private_content_free(out);
  }
  // The copies hold key material, so they are erased on success too; left in memory, they could
  // let old messages be decrypted.
  sodium_memzero(&saved, sizeof saved);
  sodium_memzero(saved_skipped, sizeof tree->skipped);
  free(saved_skipped);
  sodium_memzero(key, sizeof key);
  mls_writer_free(&aad);
  return rc;
}

void mls_private_content_free(mls_private_content* c) {
  if (c->plain != NULL) {
    sodium_memzero(c->plain, c->plain_len);
    free(c->plain);
  }
  // Clears the pointer, so a second call frees nothing, and drops the spans that pointed into the
  // freed buffer.
  memset(c, 0, sizeof *c);
}

// Extends the running hash by one commit: the previous interim hash, wire format, content and
// signature. The confirmation tag is left out, since it is itself computed from this hash.
int mls_confirmed_transcript_hash(mls_bytes interim, uint16_t wire_format,
                                  const mls_framed_content* fc, mls_bytes signature,
                                  uint8_t out[MLS_NH]) {
  mls_writer w;
  mls_writer_init(&w);
  mls_put_bytes(&w, interim.p, interim.n);
  mls_put_u16(&w, wire_format);
  mls_put_framed_content(&w, fc);
  mls_put_opaque(&w, signature.p, signature.n);
  int rc = w.failed ? -1 : 0;
  if (rc == 0) mls_hash(w.data, w.len, out);
  mls_writer_free(&w);
  return rc;
}

// Adds the tag once it is known. The result is the interim input to the next commit's confirmed
// hash, so the two functions alternate from commit to commit.
int mls_interim_transcript_hash(const uint8_t confirmed[MLS_NH], mls_bytes confirmation_tag,
                                uint8_t out[MLS_NH]) {
  mls_writer w;
  mls_writer_init(&w);
  mls_put_bytes(&w, confirmed, MLS_NH);
  mls_put_opaque(&w, confirmation_tag.p, confirmation_tag.n);
  int rc = w.failed ? -1 : 0;
  if (rc == 0) mls_hash(w.data, w.len, out);
  mls_writer_free(&w);
  return rc;
}

/*
 * Checks key packages, and builds and opens the Welcome that brings new members into a group. On
 * the sending side mls_write_group_info signs the group's state, and mls_write_welcome encrypts
 * those bytes once for everybody and seals a small bundle of secrets to each member. Opening goes
 * the other way: the joiner finds its bundle by key package reference, derives the welcome key
 * from the joiner secret inside, and with it decrypts the GroupInfo. Both sides get that key from
 * mls_welcome_key, so they must agree on the suite and the welcome secret.
 */
#include "welcome.h"

#include <stdlib.h>
#include <string.h>

#include <sodium.h>

#include "framing.h"

// The hash covers the encoding held in whole, so the sender and the joiner reach the same
// reference only from identical bytes.
int mls_key_package_ref(const mls_key_package* kp, uint8_t out[MLS_NH]) {
  return mls_ref_hash("MLS 1.0 KeyPackage Reference", kp->whole.p, kp->whole.n, out);
}

int mls_check_key_package(const mls_key_package* kp, uint64_t now) {
  const mls_leaf_node* leaf = &kp->leaf_node;
  // Both bounds are inclusive: a time equal to not_before or not_after still passes.
  if (now != 0 && (now < leaf->not_before || now > leaf->not_after)) return -1;
  // The two length tests come before the memcmp, which reads MLS_KEM_NPK bytes from each key.
  if (kp->version != 1 || mls_suite_find(kp->cipher_suite) == NULL ||
      kp->init_key.n != MLS_KEM_NPK || leaf->encryption_key.n != MLS_KEM_NPK ||
      memcmp(kp->init_key.p, leaf->encryption_key.p, MLS_KEM_NPK) == 0 ||
      leaf->source != MLS_LEAF_SOURCE_KEY_PACKAGE) {
    return -1;
  }
  // The leaf's own signature key checks both signatures, this one over the leaf and the next over
  // the package around it, so one signer must have made both.
  if (mls_verify_with_label(leaf->signature_key.p, leaf->signature_key.n, "LeafNodeTBS",
                            leaf->tbs.p, leaf->tbs.n, leaf->signature.p, leaf->signature.n) != 0) {
    return -1;
  }
  return mls_verify_with_label(leaf->signature_key.p, leaf->signature_key.n, "KeyPackageTBS",
                               kp->tbs.p, kp->tbs.n, kp->signature.p, kp->signature.n);
}

int mls_verify_group_info(const mls_group_info* gi, const uint8_t* pk, size_t pk_len) {
  return mls_verify_with_label(pk, pk_len, "GroupInfoTBS", gi->tbs.p, gi->tbs.n, gi->signature.p,
                               gi->signature.n);
}

int mls_welcome_key(const mls_suite* s, const uint8_t welcome_secret[MLS_NH],
                    uint8_t key[MLS_NK_MAX], uint8_t nonce[MLS_NN]) {
  // Only the first s->nk bytes of key are filled. Key and nonce depend on nothing but the secret,
  // so a welcome secret must encrypt no more than one GroupInfo.
  int rc = mls_expand_with_label(welcome_secret, MLS_NH, "key", NULL, 0, key, s->nk);
  if (rc == 0) rc = mls_expand_with_label(welcome_secret, MLS_NH, "nonce", NULL, 0, nonce, MLS_NN);
  return rc;
}

int mls_write_group_info(mls_writer* out, const uint8_t* group_context, size_t group_context_len,
                         const uint8_t* extensions, size_t extensions_len,
                         const uint8_t confirmation_tag[MLS_NH], uint32_t signer,
                         const uint8_t sk[MLS_SIG_NSK]) {
  // The writer may already hold other data. The signature covers only what is written from here
  // on, and is appended after signing so that it does not cover itself.
  size_t start = out->len;
  mls_put_bytes(out, group_context, group_context_len);
  mls_put_opaque(out, extensions, extensions_len);
  mls_put_opaque(out, confirmation_tag, MLS_NH);
  mls_put_u32(out, signer);
  uint8_t sig[MLS_SIG_LEN];
  if (out->failed ||
      mls_sign_with_label(sk, "GroupInfoTBS", out->data + start, out->len - start, sig) != 0) {
    return -1;
  }
  mls_put_opaque(out, sig, sizeof sig);
  return out->failed ? -1 : 0;
}

int mls_write_welcome(mls_writer* out, const mls_suite* s, const uint8_t* group_info,
                      size_t group_info_len, const uint8_t joiner_secret[MLS_NH],
                      const uint8_t welcome_secret[MLS_NH], const mls_welcome_member* members,
                      size_t n_members) {
  uint8_t key[MLS_NK_MAX], nonce[MLS_NN];
  // Room for the ciphertext and the AEAD tag of MLS_NT bytes, which is also the length written at
  // the end.
  uint8_t* sealed = malloc(group_info_len + MLS_NT);
  if (sealed == NULL) return -1;
  int rc = mls_welcome_key(s, welcome_secret, key, nonce);
  // This has to come before the member loop, because the ciphertext is the context each member's
  // secrets are sealed with.
  if (rc == 0) rc = mls_aead_seal(s, key, nonce, NULL, 0, group_info, group_info_len, sealed);
  sodium_memzero(key, sizeof key);
  mls_put_message_header(out, MLS_WIRE_WELCOME);
  mls_put_u16(out, s->id);
  size_t secrets = mls_begin_vector(out);
  for (size_t i = 0; i < n_members && rc == 0; i++) {
    const mls_key_package* kp = members[i].key_package;
    uint8_t ref[MLS_NH];
    mls_writer plain;
    mls_writer_init(&plain);
    mls_put_opaque(&plain, joiner_secret, MLS_NH);
    // The flag byte is 1 only when a path secret follows it, which is how the joiner knows whether
    // to read one.
    mls_put_u8(&plain, members[i].path_secret != NULL);
    if (members[i].path_secret != NULL) mls_put_opaque(&plain, members[i].path_secret, MLS_NH);
    mls_put_varint(&plain, 0);  // no PSKs
    uint8_t kem[MLS_KEM_NPK];
    // A failed writer also leaves ct NULL, so the one test below catches both that and a failed
    // allocation.
    uint8_t* ct = plain.failed ? NULL : malloc(plain.len + MLS_NT);
    rc = ct == NULL ? -1 : mls_key_package_ref(kp, ref);
    if (rc == 0) {
      rc = mls_encrypt_with_label(s, kp->init_key.p, kp->init_key.n, "Welcome", sealed,
                                  group_info_len + MLS_NT, plain.data, plain.len, kem, ct);
    }
    if (rc == 0) {
      mls_put_opaque(out, ref, MLS_NH);
      mls_put_opaque(out, kem, sizeof kem);
      mls_put_opaque(out, ct, plain.len + MLS_NT);
    }
    free(ct);
    mls_writer_free(&plain);
  }
  mls_end_vector(out, secrets);
  mls_put_opaque(out, sealed, group_info_len + MLS_NT);
  free(sealed);
  // On -1 the writer may already hold part of the message, so the caller must discard what it
  // contains.
  return rc == 0 && !out->failed ? 0 : -1;
}

// The EncryptedGroupSecrets addressed to `ref`.
static int find_secrets(const mls_welcome* w, const uint8_t ref[MLS_NH], mls_bytes* kem,
                        mls_bytes* ct) {
  mls_reader r;
  mls_reader_init(&r, w->secrets.p, w->secrets.n);
  while (r.len > 0 && !r.failed) {
    const uint8_t* to;
    size_t to_len;
    mls_get_opaque(&r, &to, &to_len);
    // Entries for other members are read in full too, since that is what moves the reader on to
    // the next one. Each entry overwrites kem and ct, so they are meaningful only when 0 is
    // returned.
    if (mls_read_hpke_ciphertext(&r, kem, ct) != 0) return -1;
    if (to_len == MLS_NH && sodium_memcmp(to, ref, MLS_NH) == 0) return 0;
  }
  return -1;
}

// rc carries the first failure through: each later step runs only while it is 0, and the shared
// exit cleans up. On success the caller owns both plaintext buffers in out and releases them with
// mls_joined_free.
int mls_open_welcome(const mls_suite* s, const mls_welcome* w, const mls_key_package* kp,
                     const uint8_t init_priv[MLS_KEM_NSK], const mls_external_psk* psks,
                     size_t n_psks, mls_joined* out) {
  // Clearing out first means that even the early return below leaves null pointers, which
  // mls_joined_free skips.
  memset(out, 0, sizeof *out);
  uint8_t ref[MLS_NH];
  mls_bytes kem, ct;
  if (w->cipher_suite != s->id || kp->cipher_suite != s->id || mls_key_package_ref(kp, ref) != 0 ||
      find_secrets(w, ref, &kem, &ct) != 0 || ct.n < MLS_NT ||
      w->encrypted_group_info.n < MLS_NT) {
    return -1;
  }
  // The checks above make sure each input holds at least a tag, so these subtractions cannot wrap.
  // An input of exactly MLS_NT bytes gives length 0, and one byte is then allocated so that NULL
  // can only mean failure.
  out->secrets_len = ct.n - MLS_NT;
  out->secrets_plain = malloc(out->secrets_len == 0 ? 1 : out->secrets_len);
  out->group_info_len = w->encrypted_group_info.n - MLS_NT;
  out->group_info_plain = malloc(out->group_info_len == 0 ? 1 : out->group_info_len);
  int rc = out->secrets_plain == NULL || out->group_info_plain == NULL ? -1 : 0;
  if (rc == 0) {
    // The encrypted GroupInfo is the context here, as in mls_write_welcome, so secrets sealed
    // alongside a different GroupInfo do not open.
    rc = mls_decrypt_with_label(s, init_priv, "Welcome", w->encrypted_group_info.p,
                                w->encrypted_group_info.n, kem.p, kem.n, ct.p, ct.n,
                                out->secrets_plain);
  }
  mls_reader r;
  mls_reader_init(&r, out->secrets_plain, out->secrets_len);
  // The plaintext must be used up exactly, and the secrets must be MLS_NH bytes long because the
  // steps below take them as fixed-size arrays.
  if (rc == 0 && (mls_read_group_secrets(&r, &out->secrets) != 0 || !mls_reader_done(&r) ||
                  out->secrets.joiner_secret.n != MLS_NH ||
                  (out->secrets.has_path_secret && out->secrets.path_secret.n != MLS_NH))) {
    rc = -1;
  }
  uint8_t key[MLS_NK_MAX], nonce[MLS_NN], welcome_secret[MLS_NH], psk_secret[MLS_NH];
  // The PSK secret comes first because both the welcome secret and the epoch's key schedule take
  // it as input.
  if (rc == 0) rc = mls_psk_secret_of(out->secrets.psks, psks, n_psks, NULL, NULL, psk_secret);
  if (rc == 0) rc = mls_welcome_secret(out->secrets.joiner_secret.p, psk_secret, welcome_secret);
  if (rc == 0) rc = mls_welcome_key(s, welcome_secret, key, nonce);
  if (rc == 0) {
    rc = mls_aead_open(s, key, nonce, NULL, 0, w->encrypted_group_info.p,
                       w->encrypted_group_info.n, out->group_info_plain);
  }
  mls_reader_init(&r, out->group_info_plain, out->group_info_len);
  if (rc == 0 && (mls_read_group_info(&r, &out->group_info) != 0 || !mls_reader_done(&r) ||
                  out->group_info.cipher_suite != s->id)) {
    rc = -1;
  }
  if (rc == 0) {
    // The epoch depends on the group context, which is known only once the GroupInfo has been
    // decrypted and parsed.
    rc = mls_key_schedule_joined(out->secrets.joiner_secret.p, psk_secret,
                                 out->group_info.group_context.p, out->group_info.group_context.n,
                                 &out->epoch);
  }
  if (rc == 0) {
    uint8_t tag[MLS_NH];
    const mls_group_info* gi = &out->group_info;
    // The tag is recomputed with the confirmation key just derived. A match shows that the joiner
    // reached the same epoch secrets as the maker of the GroupInfo.
    mls_mac(out->epoch.confirmation_key, MLS_NH, gi->confirmed_transcript_hash.p,
            gi->confirmed_transcript_hash.n, tag);
    if (gi->confirmation_tag.n != MLS_NH || sodium_memcmp(tag, gi->confirmation_tag.p, MLS_NH)) {
      rc = -1;
    }
  }
  sodium_memzero(key, sizeof key);
  sodium_memzero(welcome_secret, sizeof welcome_secret);
  // A failure at any step wipes and frees whatever was decrypted so far, so the caller gets a
  // zeroed out.
  if (rc != 0) mls_joined_free(out);
  return rc;
}

void mls_joined_free(mls_joined* j) {
  if (j->secrets_plain != NULL) {
    sodium_memzero(j->secrets_plain, j->secrets_len);
    free(j->secrets_plain);
  }
  if (j->group_info_plain != NULL) {
    sodium_memzero(j->group_info_plain, j->group_info_len);
    free(j->group_info_plain);
  }
  mls_epoch_secrets_wipe(&j->epoch);
  // Clearing the pointers and lengths keeps a second call from freeing the buffers again.
  memset(j, 0, sizeof *j);
}

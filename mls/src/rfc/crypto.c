/*
 * Implements hashing, key derivation, signing, AEAD and HPKE for the suites in the table, on
 * libsodium and BearSSL. Most labelled operations serialise label and content into an mls_writer,
 * check its failure flag, pass the bytes to the primitive, then wipe and free the writer. An HPKE
 * call runs in a fixed order: key agreement, kem_shared_secret, hpke_key_schedule, then the AEAD
 * under the derived key and nonce. These steps are chained through rc, so a failure skips the rest
 * but still reaches the wiping of the secrets. No state is kept between calls.
 */
#include "crypto.h"

#include <string.h>

#include <bearssl_aead.h>
#include <bearssl_block.h>
#include <bearssl_hash.h>
#include <sodium.h>

enum {
  kKemX25519 = 0x0020,
  kKdfHkdfSha256 = 0x0001,
  kAeadAes128Gcm = 0x0001,
  kAeadChaCha20Poly1305 = 0x0003,
};

// Cipher suite, AEAD identifier and key length. Another AEAD would also need a branch in
// mls_aead_seal and mls_aead_open, which treat anything but ChaCha20-Poly1305 as AES-128-GCM, and
// a key no longer than MLS_NK_MAX.
static const mls_suite kSuites[] = {
    {1, kAeadAes128Gcm, 16},
    {3, kAeadChaCha20Poly1305, 32},
};

static const char kMlsPrefix[] = "MLS 1.0 ";

const mls_suite* mls_suite_find(uint16_t id) {
  for (size_t i = 0; i < sizeof kSuites / sizeof kSuites[0]; i++) {
    if (kSuites[i].id == id) return &kSuites[i];
  }
  return NULL;
}

void mls_hash(const uint8_t* p, size_t n, uint8_t out[MLS_NH]) {
  crypto_hash_sha256(out, p, n);
}

void mls_mac(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len,
             uint8_t out[MLS_NH]) {
  mls_kdf_extract(key, key_len, data, data_len, out);  // HKDF-Extract is HMAC keyed by the salt
}

void mls_kdf_extract(const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len,
                     uint8_t out[MLS_NH]) {
  // Replaces the pointer when the salt or the input is empty, as it may then be NULL; the length
  // passed along stays 0, so this byte is not hashed.
  static const uint8_t kNone[1] = {0};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt_len == 0 ? kNone : salt, salt_len);
  crypto_auth_hmacsha256_update(&st, ikm_len == 0 ? kNone : ikm, ikm_len);
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

int mls_kdf_expand(const uint8_t* prk, size_t prk_len, const uint8_t* info, size_t info_len,
                   uint8_t* out, size_t len) {
  // The block counter is one byte starting at 1, so at most 255 blocks of 32 bytes, 8160 in total,
  // can be produced.
  if (len > 255 * MLS_NH) return -1;
  uint8_t t[MLS_NH];
  size_t done = 0;
  for (uint8_t i = 1; done < len; i++) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk, prk_len);
    // Block i hashes the previous block, info and i; the first block has no predecessor.
    if (i > 1) crypto_auth_hmacsha256_update(&st, t, MLS_NH);
    if (info_len > 0) crypto_auth_hmacsha256_update(&st, info, info_len);
    crypto_auth_hmacsha256_update(&st, &i, 1);
    crypto_auth_hmacsha256_final(&st, t);
    sodium_memzero(&st, sizeof st);
    size_t take = len - done < MLS_NH ? len - done : MLS_NH;
    memcpy(out + done, t, take);
    done += take;
  }
  sodium_memzero(t, sizeof t);
  return 0;
}

// opaque label<V> holding "MLS 1.0 " followed by the label.
static void put_mls_label(mls_writer* w, const uint8_t* label, size_t n) {
  // sizeof counts the terminating NUL, hence the -1: the prefix adds 8 bytes, so a 3-byte label
  // gets the length 11.
  mls_put_varint(w, sizeof kMlsPrefix - 1 + n);
  mls_put_bytes(w, (const uint8_t*)kMlsPrefix, sizeof kMlsPrefix - 1);
  mls_put_bytes(w, label, n);
}

int mls_expand_with_label_bytes(const uint8_t* secret, size_t secret_len, const uint8_t* label,
                                size_t label_len, const uint8_t* context, size_t context_len,
                                uint8_t* out, size_t len) {
  // The length is written into the info as 16 bits, so a larger value would be truncated there. As
  // it is hashed too, a 16-byte output is not a prefix of the 32-byte one; mls_kdf_expand applies
  // its tighter limit of 8160 afterwards.
  if (len > 0xffff) return -1;
  mls_writer info;
  mls_writer_init(&info);
  mls_put_u16(&info, (uint16_t)len);
  put_mls_label(&info, label, label_len);
  mls_put_opaque(&info, context, context_len);
  int rc = info.failed ? -1 : mls_kdf_expand(secret, secret_len, info.data, info.len, out, len);
  mls_writer_free(&info);
  return rc;
}

int mls_expand_with_label(const uint8_t* secret, size_t secret_len, const char* label,
                          const uint8_t* context, size_t context_len, uint8_t* out, size_t len) {
  return mls_expand_with_label_bytes(secret, secret_len, (const uint8_t*)label, strlen(label),
                                     context, context_len, out, len);
}

int mls_derive_secret(const uint8_t secret[MLS_NH], const char* label, uint8_t out[MLS_NH]) {
  return mls_expand_with_label(secret, MLS_NH, label, NULL, 0, out, MLS_NH);
}

int mls_derive_tree_secret(const uint8_t secret[MLS_NH], const char* label, uint32_t generation,
                           uint8_t* out, size_t len) {
  uint8_t g[4] = {(uint8_t)(generation >> 24), (uint8_t)(generation >> 16),
                  (uint8_t)(generation >> 8), (uint8_t)generation};
  return mls_expand_with_label(secret, MLS_NH, label, g, sizeof g, out, len);
}

// Both fields carry a length header, so moving bytes from the label to the value changes the hash.
int mls_ref_hash(const char* label, const uint8_t* value, size_t value_len, uint8_t out[MLS_NH]) {
  mls_writer w;
  mls_writer_init(&w);
  mls_put_opaque(&w, (const uint8_t*)label, strlen(label));
  mls_put_opaque(&w, value, value_len);
  int rc = w.failed ? -1 : 0;
  if (rc == 0) mls_hash(w.data, w.len, out);
  mls_writer_free(&w);
  return rc;
}

// Label and content as one vector pair: SignContent and EncryptContext share this shape.
static void put_labeled(mls_writer* w, const char* label, const uint8_t* content, size_t n) {
  put_mls_label(w, (const uint8_t*)label, strlen(label));
  mls_put_opaque(w, content, n);
}

int mls_sign_with_label(const uint8_t sk[MLS_SIG_NSK], const char* label, const uint8_t* content,
                        size_t content_len, uint8_t sig[MLS_SIG_LEN]) {
  mls_writer w;
  mls_writer_init(&w);
  put_labeled(&w, label, content, content_len);
  int rc = w.failed ? -1 : crypto_sign_detached(sig, NULL, w.data, w.len, sk);
  mls_writer_free(&w);
  return rc == 0 ? 0 : -1;
}

int mls_verify_with_label(const uint8_t* pk, size_t pk_len, const char* label,
                          const uint8_t* content, size_t content_len, const uint8_t* sig,
                          size_t sig_len) {
  // libsodium takes bare pointers and reads 32 and 64 bytes, so lengths taken from a message must
  // be checked first.
  if (pk_len != MLS_SIG_NPK || sig_len != MLS_SIG_LEN) return -1;
  mls_writer w;
  mls_writer_init(&w);
  put_labeled(&w, label, content, content_len);
  int rc = w.failed ? -1 : crypto_sign_verify_detached(sig, w.data, w.len, pk);
  mls_writer_free(&w);
  return rc == 0 ? 0 : -1;
}

// AES-128-GCM over BearSSL's bitsliced AES in counter mode and its constant-time GHASH.
static void aes_gcm(const uint8_t* key, const uint8_t nonce[MLS_NN], const uint8_t* aad,
                    size_t aad_len, uint8_t* data, size_t n, int encrypt, uint8_t tag[MLS_NT]) {
  static const uint8_t kNone[1] = {0};  // BearSSL copies even zero bytes: never from NULL
  if (aad == NULL) aad = kNone;
  br_aes_ct_ctr_keys aes;
  br_gcm_context gcm;
  br_aes_ct_ctr_init(&aes, key, 16);
  // gcm keeps a pointer to aes.vtable, so aes has to stay alive and unwiped until the tag is out.
  br_gcm_init(&gcm, &aes.vtable, br_ghash_ctmul);
  br_gcm_reset(&gcm, nonce, MLS_NN);
  br_gcm_aad_inject(&gcm, aad, aad_len);
  br_gcm_flip(&gcm);
  // Works in place. GHASH covers the ciphertext in both directions, and the encrypt flag tells
  // BearSSL whether to hash after or before the XOR.
  br_gcm_run(&gcm, encrypt, data, n);
  br_gcm_get_tag(&gcm, tag);
  sodium_memzero(&gcm, sizeof gcm);
  sodium_memzero(&aes, sizeof aes);
}

int mls_aead_seal(const mls_suite* s, const uint8_t* key, const uint8_t nonce[MLS_NN],
                  const uint8_t* aad, size_t aad_len, const uint8_t* pt, size_t n, uint8_t* out) {
  if (s->aead_id == kAeadChaCha20Poly1305) {
    return crypto_aead_chacha20poly1305_ietf_encrypt(out, NULL, pt, n, aad, aad_len, NULL, nonce,
                                                     key) == 0 ? 0 : -1;
  }
  // aes_gcm transforms its buffer in place, so the plaintext is moved there first; memmove allows
  // out and pt to overlap or be the same.
  if (n > 0) memmove(out, pt, n);
  aes_gcm(key, nonce, aad, aad_len, out, n, 1, out + n);
  return 0;
}

int mls_aead_open(const mls_suite* s, const uint8_t* key, const uint8_t nonce[MLS_NN],
                  const uint8_t* aad, size_t aad_len, const uint8_t* ct, size_t n, uint8_t* out) {
  // Anything shorter than a tag cannot be a ciphertext, and n - MLS_NT below would wrap around.
  // Exactly 16 bytes is an empty message.
  if (n < MLS_NT) return -1;
  if (s->aead_id == kAeadChaCha20Poly1305) {
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, NULL, NULL, ct, n, aad, aad_len, nonce,
                                                     key) == 0 ? 0 : -1;
  }
  size_t m = n - MLS_NT;
  uint8_t tag[MLS_NT];
  // Saved before out is written, as out may overlap ct and overwrite the tag.
  memcpy(tag, ct + m, MLS_NT);
  if (m > 0) memmove(out, ct, m);
  uint8_t expect[MLS_NT];
  aes_gcm(key, nonce, aad, aad_len, out, m, 0, expect);
  // Constant-time comparison, so timing does not tell how many leading bytes of a guessed tag
  // matched.
  int ok = sodium_memcmp(tag, expect, MLS_NT) == 0;
  // The data was decrypted before the tag was compared, so on a mismatch it is erased and the
  // caller sees no unauthenticated plaintext.
  if (!ok) sodium_memzero(out, m);
  sodium_memzero(expect, sizeof expect);
  return ok ? 0 : -1;
}

// RFC 9180's LabeledExtract and LabeledExpand, under the given suite_id.
// LabeledExtract streams its input into the HMAC: its ikm may be a Welcome's whole encrypted
// GroupInfo, which holds the ratchet tree, and is not worth copying.
static int labeled_extract(const uint8_t* suite_id, size_t suite_len, const uint8_t* salt,
                           size_t salt_len, const char* label, const uint8_t* ikm, size_t ikm_len,
                           uint8_t out[MLS_NH]) {
  static const uint8_t kNone[1] = {0};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt_len == 0 ? kNone : salt, salt_len);
  crypto_auth_hmacsha256_update(&st, (const uint8_t*)"HPKE-v1", 7);
  crypto_auth_hmacsha256_update(&st, suite_id, suite_len);
  crypto_auth_hmacsha256_update(&st, (const uint8_t*)label, strlen(label));
  crypto_auth_hmacsha256_update(&st, ikm_len == 0 ? kNone : ikm, ikm_len);
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
  return 0;
}

static int labeled_expand(const uint8_t* suite_id, size_t suite_len, const uint8_t prk[MLS_NH],
                          const char* label, const uint8_t* info, size_t info_len, uint8_t* out,
                          size_t len) {
  mls_writer w;
  mls_writer_init(&w);
  // Callers here ask for at most 32 bytes, so the cast loses nothing.
  mls_put_u16(&w, (uint16_t)len);
  mls_put_bytes(&w, (const uint8_t*)"HPKE-v1", 7);
  mls_put_bytes(&w, suite_id, suite_len);
  mls_put_bytes(&w, (const uint8_t*)label, strlen(label));
  mls_put_bytes(&w, info, info_len);
  int rc = w.failed ? -1 : mls_kdf_expand(prk, MLS_NH, w.data, w.len, out, len);
  mls_writer_free(&w);
  return rc;
}

// Scopes derivations to the KEM; hpke_key_schedule uses a longer identifier, so the same label
// would give unrelated output in the two places.
static const uint8_t kKemSuiteId[5] = {'K', 'E', 'M', kKemX25519 >> 8, kKemX25519 & 0xff};

// Deterministic: the same ikm gives the same pair, so members who share a path secret reach the
// same node key.
int mls_kem_derive_keypair(const uint8_t* ikm, size_t ikm_len, uint8_t sk[MLS_KEM_NSK],
                           uint8_t pk[MLS_KEM_NPK]) {
  uint8_t prk[MLS_NH];
  int rc = labeled_extract(kKemSuiteId, sizeof kKemSuiteId, NULL, 0, "dkp_prk", ikm, ikm_len, prk);
  if (rc == 0) {
    rc = labeled_expand(kKemSuiteId, sizeof kKemSuiteId, prk, "sk", NULL, 0, sk, MLS_KEM_NSK);
  }
  sodium_memzero(prk, sizeof prk);
  // The derived bytes are stored unclamped as the private key; libsodium clamps a copy inside the
  // multiplication.
  if (rc == 0) rc = crypto_scalarmult_base(pk, sk) == 0 ? 0 : -1;
  return rc;
}

// ExtractAndExpand of DHKEM: the shared secret from the Diffie-Hellman output and the context
// enc || pkR.
static int kem_shared_secret(const uint8_t dh[32], const uint8_t enc[MLS_KEM_NPK],
                             const uint8_t pk_r[MLS_KEM_NPK], uint8_t out[MLS_NH]) {
  // Including both public keys ties the secret to this exchange, not just to the Diffie-Hellman
  // value.
  uint8_t context[2 * MLS_KEM_NPK];
  memcpy(context, enc, MLS_KEM_NPK);
  memcpy(context + MLS_KEM_NPK, pk_r, MLS_KEM_NPK);
  uint8_t prk[MLS_NH];
  int rc = labeled_extract(kKemSuiteId, sizeof kKemSuiteId, NULL, 0, "eae_prk", dh, 32, prk);
  if (rc == 0) {
    rc = labeled_expand(kKemSuiteId, sizeof kKemSuiteId, prk, "shared_secret", context,
                        sizeof context, out, MLS_NH);
  }
  sodium_memzero(prk, sizeof prk);
  return rc;
}

// The base-mode key schedule: the AEAD key and base nonce of a single-shot context.
static int hpke_key_schedule(const mls_suite* s, const uint8_t shared[MLS_NH], const uint8_t* info,
                             size_t info_len, uint8_t key[MLS_NK_MAX], uint8_t nonce[MLS_NN]) {
  // For suite 1 the bytes after "HPKE" are 00 20 00 01 00 01; for suite 3 the last two are 00 03.
  const uint8_t suite_id[10] = {'H', 'P', 'K', 'E', kKemX25519 >> 8, kKemX25519 & 0xff,
                                kKdfHkdfSha256 >> 8, kKdfHkdfSha256 & 0xff,
                                (uint8_t)(s->aead_id >> 8), (uint8_t)s->aead_id};
  // 65 bytes: the mode, then the hash of the empty PSK identifier at offset 1 and the hash of info
  // at offset 33.
  uint8_t context[1 + 2 * MLS_NH];
  context[0] = 0;  // mode_base
  uint8_t secret[MLS_NH];
  int rc =
      labeled_extract(suite_id, sizeof suite_id, NULL, 0, "psk_id_hash", NULL, 0, context + 1);
  if (rc == 0) {
    rc = labeled_extract(suite_id, sizeof suite_id, NULL, 0, "info_hash", info, info_len,
                         context + 1 + MLS_NH);
  }
  if (rc == 0) {
    // The shared secret goes in as the salt, and the input is the empty PSK, as base mode has
    // none.
    rc = labeled_extract(suite_id, sizeof suite_id, shared, MLS_NH, "secret", NULL, 0, secret);
  }
  if (rc == 0) {
    // nk is 16 or 32; with 16 the rest of key stays unset, and the AES branch reads just 16 bytes.
    rc = labeled_expand(suite_id, sizeof suite_id, secret, "key", context, sizeof context, key,
                        s->nk);
  }
  if (rc == 0) {
    rc = labeled_expand(suite_id, sizeof suite_id, secret, "base_nonce", context, sizeof context,
                        nonce, MLS_NN);
  }
  sodium_memzero(secret, sizeof secret);
  return rc;
}

int mls_hpke_seal(const mls_suite* s, const uint8_t* pk_r, size_t pk_r_len, const uint8_t* info,
                  size_t info_len, const uint8_t* aad, size_t aad_len, const uint8_t* pt, size_t n,
                  uint8_t enc[MLS_KEM_NPK], uint8_t* ct) {
  if (pk_r_len != MLS_KEM_NPK) return -1;
  uint8_t ikm[MLS_KEM_NSK], sk_e[MLS_KEM_NSK], dh[32], shared[MLS_NH], key[MLS_NK_MAX],
      nonce[MLS_NN];
  // New randomness per call gives a new key and base nonce, which is why the nonce can be used
  // directly, with no sequence counter.
  randombytes_buf(ikm, sizeof ikm);
  int rc = mls_kem_derive_keypair(ikm, sizeof ikm, sk_e, enc);
  // libsodium reports an error when the result is all zeros, as for a low-order public key, and
  // the seal then fails.
  if (rc == 0) rc = crypto_scalarmult(dh, sk_e, pk_r) == 0 ? 0 : -1;
  if (rc == 0) rc = kem_shared_secret(dh, enc, pk_r, shared);
  if (rc == 0) rc = hpke_key_schedule(s, shared, info, info_len, key, nonce);
  if (rc == 0) rc = mls_aead_seal(s, key, nonce, aad, aad_len, pt, n, ct);
  sodium_memzero(ikm, sizeof ikm);
  sodium_memzero(sk_e, sizeof sk_e);
  sodium_memzero(dh, sizeof dh);
  sodium_memzero(shared, sizeof shared);
  sodium_memzero(key, sizeof key);
  return rc;
}

int mls_hpke_open(const mls_suite* s, const uint8_t sk_r[MLS_KEM_NSK], const uint8_t* enc,
                  size_t enc_len, const uint8_t* info, size_t info_len, const uint8_t* aad,
                  size_t aad_len, const uint8_t* ct, size_t n, uint8_t* pt) {
  if (enc_len != MLS_KEM_NPK) return -1;
  uint8_t pk_r[MLS_KEM_NPK], dh[32], shared[MLS_NH], key[MLS_NK_MAX], nonce[MLS_NN];
  // The sender hashed the recipient's public key into the shared secret, so it is recomputed here
  // from sk_r.
  int rc = crypto_scalarmult_base(pk_r, sk_r) == 0 ? 0 : -1;
  if (rc == 0) rc = crypto_scalarmult(dh, sk_r, enc) == 0 ? 0 : -1;
  if (rc == 0) rc = kem_shared_secret(dh, enc, pk_r, shared);
  if (rc == 0) rc = hpke_key_schedule(s, shared, info, info_len, key, nonce);
  // A wrong key, info or aad surfaces here as a tag mismatch; the earlier steps cannot detect it.
  if (rc == 0) rc = mls_aead_open(s, key, nonce, aad, aad_len, ct, n, pt);
  sodium_memzero(dh, sizeof dh);
  sodium_memzero(shared, sizeof shared);
  sodium_memzero(key, sizeof key);
  return rc;
}

int mls_encrypt_with_label(const mls_suite* s, const uint8_t* pk, size_t pk_len, const char* label,
                           const uint8_t* context, size_t context_len, const uint8_t* pt, size_t n,
                           uint8_t kem_output[MLS_KEM_NPK], uint8_t* ct) {
  mls_writer info;
  mls_writer_init(&info);
  // label and context become the HPKE info and so feed the key: opening under another label or
  // context fails on the tag.
  put_labeled(&info, label, context, context_len);
  int rc = info.failed ? -1
                       : mls_hpke_seal(s, pk, pk_len, info.data, info.len, NULL, 0, pt, n,
                                       kem_output, ct);
  mls_writer_free(&info);
  return rc;
}

int mls_decrypt_with_label(const mls_suite* s, const uint8_t sk[MLS_KEM_NSK], const char* label,
                           const uint8_t* context, size_t context_len, const uint8_t* kem_output,
                           size_t kem_output_len, const uint8_t* ct, size_t n, uint8_t* pt) {
  mls_writer info;
  mls_writer_init(&info);
  put_labeled(&info, label, context, context_len);
  int rc = info.failed ? -1
                       : mls_hpke_open(s, sk, kem_output, kem_output_len, info.data, info.len,
                                       NULL, 0, ct, n, pt);
  mls_writer_free(&info);
  return rc;
}

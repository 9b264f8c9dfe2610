// The cryptographic operations of the MLS cipher suites this module speaks, and the labelled
// constructions RFC 9420 builds on them (section 5). Suite 1 is
// MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519, suite 3 the same with ChaCha20-Poly1305: both
// hash with SHA-256, agree keys with X25519 and sign with Ed25519 (libsodium); AES-128-GCM comes
// from BearSSL's constant-time AES and GHASH, as WebAssembly has no AES instructions to make a
// table-based AES safe. HPKE (RFC 9180) runs in base mode over DHKEM(X25519, HKDF-SHA256).
//
// Functions returning int give 0 on success and -1 on failure.
#ifndef OSTREL_MLS_RFC_CRYPTO_H_
#define OSTREL_MLS_RFC_CRYPTO_H_

#include <stddef.h>
#include <stdint.h>

#include "codec.h"

enum {
  MLS_NH = 32,        // hash and KDF output
  MLS_NN = 12,        // AEAD nonce
  MLS_NT = 16,        // AEAD tag
  MLS_NK_MAX = 32,    // the largest AEAD key of the suites
  MLS_KEM_NPK = 32,   // X25519 public key, and the KEM's encapsulation
  MLS_KEM_NSK = 32,   // X25519 private key
  MLS_SIG_NPK = 32,   // Ed25519 public key
  MLS_SIG_NSK = 64,   // Ed25519 private key as libsodium holds it: seed then public key
  MLS_SIG_LEN = 64,
};

typedef struct {
  uint16_t id;       // the MLS cipher suite
  uint16_t aead_id;  // the AEAD's HPKE identifier
  size_t nk;         // AEAD key length
} mls_suite;

// The suite with this identifier, or NULL for one this module does not speak.
const mls_suite* mls_suite_find(uint16_t id);

void mls_hash(const uint8_t* p, size_t n, uint8_t out[MLS_NH]);
// MAC(key, data): HMAC-SHA256, the suites' MAC (membership and confirmation tags).
void mls_mac(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len,
             uint8_t out[MLS_NH]);
// HKDF-SHA256 (RFC 5869) on libsodium's HMAC-SHA256.
void mls_kdf_extract(const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len,
                     uint8_t out[MLS_NH]);
int mls_kdf_expand(const uint8_t* prk, size_t prk_len, const uint8_t* info, size_t info_len,
                   uint8_t* out, size_t len);

// ExpandWithLabel(Secret, Label, Context, Length): the label gets the "MLS 1.0 " prefix here.
int mls_expand_with_label(const uint8_t* secret, size_t secret_len, const char* label,
                          const uint8_t* context, size_t context_len, uint8_t* out, size_t len);
// The same with a label of arbitrary bytes (the exporter's labels are the caller's).
int mls_expand_with_label_bytes(const uint8_t* secret, size_t secret_len, const uint8_t* label,
                                size_t label_len, const uint8_t* context, size_t context_len,
                                uint8_t* out, size_t len);
// DeriveSecret(Secret, Label): ExpandWithLabel with an empty context, Nh bytes.
int mls_derive_secret(const uint8_t secret[MLS_NH], const char* label, uint8_t out[MLS_NH]);
// DeriveTreeSecret(Secret, Label, Generation, Length): the context is the 32-bit generation.
int mls_derive_tree_secret(const uint8_t secret[MLS_NH], const char* label, uint32_t generation,
                           uint8_t* out, size_t len);
// RefHash(Label, Value): the label is taken as given (callers pass the full "MLS 1.0 ..." text).
int mls_ref_hash(const char* label, const uint8_t* value, size_t value_len, uint8_t out[MLS_NH]);

// SignWithLabel and VerifyWithLabel over SignContent { label "MLS 1.0 " + Label, content }.
int mls_sign_with_label(const uint8_t sk[MLS_SIG_NSK], const char* label, const uint8_t* content,
                        size_t content_len, uint8_t sig[MLS_SIG_LEN]);
int mls_verify_with_label(const uint8_t* pk, size_t pk_len, const char* label,
                          const uint8_t* content, size_t content_len, const uint8_t* sig,
                          size_t sig_len);

// The suite's AEAD: out receives n + MLS_NT bytes when sealing, n - MLS_NT when opening.
int mls_aead_seal(const mls_suite* s, const uint8_t* key, const uint8_t nonce[MLS_NN],
                  const uint8_t* aad, size_t aad_len, const uint8_t* pt, size_t n, uint8_t* out);
int mls_aead_open(const mls_suite* s, const uint8_t* key, const uint8_t nonce[MLS_NN],
                  const uint8_t* aad, size_t aad_len, const uint8_t* ct, size_t n, uint8_t* out);

// DHKEM(X25519)'s DeriveKeyPair: the node keys of the ratchet tree come from path secrets.
int mls_kem_derive_keypair(const uint8_t* ikm, size_t ikm_len, uint8_t sk[MLS_KEM_NSK],
                           uint8_t pk[MLS_KEM_NPK]);
// HPKE base mode, single shot: SealBase with a fresh ephemeral key (enc receives its public
// half; ct receives n + MLS_NT bytes) and OpenBase (pt receives n - MLS_NT bytes).
int mls_hpke_seal(const mls_suite* s, const uint8_t* pk_r, size_t pk_r_len, const uint8_t* info,
                  size_t info_len, const uint8_t* aad, size_t aad_len, const uint8_t* pt, size_t n,
                  uint8_t enc[MLS_KEM_NPK], uint8_t* ct);
int mls_hpke_open(const mls_suite* s, const uint8_t sk_r[MLS_KEM_NSK], const uint8_t* enc,
                  size_t enc_len, const uint8_t* info, size_t info_len, const uint8_t* aad,
                  size_t aad_len, const uint8_t* ct, size_t n, uint8_t* pt);

// EncryptWithLabel and DecryptWithLabel: HPKE with EncryptContext { label "MLS 1.0 " + Label,
// context } as the info and no associated data.
int mls_encrypt_with_label(const mls_suite* s, const uint8_t* pk, size_t pk_len, const char* label,
                           const uint8_t* context, size_t context_len, const uint8_t* pt, size_t n,
                           uint8_t kem_output[MLS_KEM_NPK], uint8_t* ct);
int mls_decrypt_with_label(const mls_suite* s, const uint8_t sk[MLS_KEM_NSK], const char* label,
                           const uint8_t* context, size_t context_len, const uint8_t* kem_output,
                           size_t kem_output_len, const uint8_t* ct, size_t n, uint8_t* pt);

#endif  // OSTREL_MLS_RFC_CRYPTO_H_

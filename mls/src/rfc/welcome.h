// Key packages and the Welcome (RFC 9420, sections 10 and 12.4.3): a key package's checks and
// reference, the GroupInfo's signature, and a Welcome's making and opening: the joiner's
// GroupSecrets sealed to its init key, the GroupInfo under the welcome secret's key.
#ifndef OSTREL_MLS_RFC_WELCOME_H_
#define OSTREL_MLS_RFC_WELCOME_H_

#include <stddef.h>
#include <stdint.h>

#include "codec.h"
#include "crypto.h"
#include "keyschedule.h"
#include "structs.h"

// KeyPackageRef: RefHash("MLS 1.0 KeyPackage Reference", the KeyPackage).
int mls_key_package_ref(const mls_key_package* kp, uint8_t out[MLS_NH]);
// A received key package: mls10, a suite spoken here, an init key unlike the leaf's encryption
// key, a key-package leaf within its lifetime at `now` (seconds since 1970; 0 leaves the
// lifetime unchecked), and both signatures (KeyPackageTBS and LeafNodeTBS) valid.
int mls_check_key_package(const mls_key_package* kp, uint64_t now);
// GroupInfoTBS's signature by the signer's key.
int mls_verify_group_info(const mls_group_info* gi, const uint8_t* pk, size_t pk_len);
// The welcome secret's AEAD key and nonce.
int mls_welcome_key(const mls_suite* s, const uint8_t welcome_secret[MLS_NH],
                    uint8_t key[MLS_NK_MAX], uint8_t nonce[MLS_NN]);

// A GroupInfo: the encoded GroupContext, its extensions (the items, without the vector's
// header), the confirmation tag and the signer's leaf, signed.
int mls_write_group_info(mls_writer* out, const uint8_t* group_context, size_t group_context_len,
                         const uint8_t* extensions, size_t extensions_len,
                         const uint8_t confirmation_tag[MLS_NH], uint32_t signer,
                         const uint8_t sk[MLS_SIG_NSK]);

// One joiner of a Welcome: its key package, and the path secret of the lowest node its leaf
// shares with the committer's path (NULL when the commit has no path).
typedef struct {
  const mls_key_package* key_package;
  const uint8_t* path_secret;
} mls_welcome_member;

// Writes an MLSMessage holding a Welcome: the GroupInfo (encoded, signed) encrypted under the
// welcome secret, and each member's GroupSecrets (joiner secret, path secret, no PSKs) sealed
// to its init key with the encrypted GroupInfo as context.
int mls_write_welcome(mls_writer* out, const mls_suite* s, const uint8_t* group_info,
                      size_t group_info_len, const uint8_t joiner_secret[MLS_NH],
                      const uint8_t welcome_secret[MLS_NH], const mls_welcome_member* members,
                      size_t n_members);

typedef struct {
  uint8_t* secrets_plain;  // the GroupSecrets, decrypted
  size_t secrets_len;
  mls_group_secrets secrets;
  uint8_t* group_info_plain;  // the GroupInfo, decrypted
  size_t group_info_len;
  mls_group_info group_info;
  mls_epoch_secrets epoch;
} mls_joined;

// Opens a Welcome with the joiner's key package and init private key: finds its GroupSecrets by
// the key package's reference, decrypts the GroupInfo, runs the key schedule from the joiner
// secret and checks the GroupInfo's confirmation tag. The GroupInfo's signature is the caller's
// to check against the signer's leaf in the ratchet tree. The PSKs the GroupSecrets name must be
// among the external ones given.
int mls_open_welcome(const mls_suite* s, const mls_welcome* w, const mls_key_package* kp,
                     const uint8_t init_priv[MLS_KEM_NSK], const mls_external_psk* psks,
                     size_t n_psks, mls_joined* out);
void mls_joined_free(mls_joined* j);

#endif  // OSTREL_MLS_RFC_WELCOME_H_

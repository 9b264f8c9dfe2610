// The key schedule (RFC 9420, section 8): from the previous epoch's init secret, the commit
// secret, the PSK secret and the new GroupContext, every secret of the new epoch; the exporter;
// the PSK secret from a list of pre-shared keys; the GroupContext's encoding.
#ifndef OSTREL_MLS_RFC_KEYSCHEDULE_H_
#define OSTREL_MLS_RFC_KEYSCHEDULE_H_

#include <stddef.h>
#include <stdint.h>

#include "codec.h"
#include "crypto.h"
#include "structs.h"

typedef struct {
  uint16_t cipher_suite;
  const uint8_t* group_id;
  size_t group_id_len;
  uint64_t epoch;
  const uint8_t* tree_hash;
  size_t tree_hash_len;
  const uint8_t* confirmed_transcript_hash;
  size_t confirmed_transcript_hash_len;
  const uint8_t* extensions;  // the encoded Extension items, without the vector's header
  size_t extensions_len;
} mls_group_context;

// GroupContext in the presentation language (version mls10).
void mls_put_group_context(mls_writer* w, const mls_group_context* gc);

typedef struct {
  uint8_t joiner_secret[MLS_NH];
  uint8_t welcome_secret[MLS_NH];
  uint8_t epoch_secret[MLS_NH];
  uint8_t sender_data_secret[MLS_NH];
  uint8_t encryption_secret[MLS_NH];
  uint8_t exporter_secret[MLS_NH];
  uint8_t external_secret[MLS_NH];
  uint8_t confirmation_key[MLS_NH];
  uint8_t membership_key[MLS_NH];
  uint8_t resumption_psk[MLS_NH];
  uint8_t epoch_authenticator[MLS_NH];
  uint8_t init_secret[MLS_NH];  // the next epoch's
  uint8_t external_pub[MLS_KEM_NPK];
} mls_epoch_secrets;

// The secrets of an epoch entered by a commit. A joiner knows the joiner secret instead of the
// previous init secret and commit secret: mls_key_schedule_joined starts from it.
int mls_key_schedule(const uint8_t init_secret[MLS_NH], const uint8_t commit_secret[MLS_NH],
                     const uint8_t psk_secret[MLS_NH], const uint8_t* group_context,
                     size_t group_context_len, mls_epoch_secrets* out);
int mls_key_schedule_joined(const uint8_t joiner_secret[MLS_NH], const uint8_t psk_secret[MLS_NH],
                            const uint8_t* group_context, size_t group_context_len,
                            mls_epoch_secrets* out);
void mls_epoch_secrets_wipe(mls_epoch_secrets* s);
// The welcome secret alone: a joiner needs it to read the GroupInfo that holds the GroupContext.
int mls_welcome_secret(const uint8_t joiner_secret[MLS_NH], const uint8_t psk_secret[MLS_NH],
                       uint8_t out[MLS_NH]);

// MLS-Exporter(Label, Context, Length).
int mls_export(const uint8_t exporter_secret[MLS_NH], const uint8_t* label, size_t label_len,
               const uint8_t* context, size_t context_len, uint8_t* out, size_t len);

// One pre-shared key: its encoded PreSharedKeyID and its value.
typedef struct {
  const uint8_t* id;
  size_t id_len;
  const uint8_t* psk;
  size_t psk_len;
} mls_psk;

// psk_secret from the PSKs a commit or welcome names, in their order; all zeros for none.
int mls_psk_secret(const mls_psk* psks, uint16_t count, uint8_t out[MLS_NH]);

// An external PSK the application holds: its id and value.
typedef struct {
  const uint8_t* id;
  size_t id_len;
  const uint8_t* psk;
  size_t psk_len;
} mls_external_psk;

// The resumption PSK of a group's epoch, when known: 0 and *out filled, or -1.
typedef int (*mls_resumption_lookup)(void* ctx, mls_bytes group_id, uint64_t epoch,
                                     uint8_t out[MLS_NH]);

// psk_secret for PreSharedKeyID items (encoded, without the vector's header): each PSK found
// among the external ones or through `resumption` (NULL when none can be); an unknown PSK fails.
int mls_psk_secret_of(mls_bytes ids, const mls_external_psk* external, size_t n_external,
                      mls_resumption_lookup resumption, void* ctx, uint8_t out[MLS_NH]);

#endif  // OSTREL_MLS_RFC_KEYSCHEDULE_H_

#include "keyschedule.h"

#include <string.h>

#include <sodium.h>

void mls_put_group_context(mls_writer* w, const mls_group_context* gc) {
  mls_put_u16(w, 1);  // mls10
  mls_put_u16(w, gc->cipher_suite);
  mls_put_opaque(w, gc->group_id, gc->group_id_len);
  mls_put_u64(w, gc->epoch);
  mls_put_opaque(w, gc->tree_hash, gc->tree_hash_len);
  mls_put_opaque(w, gc->confirmed_transcript_hash, gc->confirmed_transcript_hash_len);
  mls_put_opaque(w, gc->extensions, gc->extensions_len);
}

// The secrets derived from the epoch secret, each under its own label.
static int derive_epoch(const uint8_t epoch_secret[MLS_NH], mls_epoch_secrets* out) {
  static const struct {
    const char* label;
    size_t offset;
  } kDerived[] = {
      {"sender data", offsetof(mls_epoch_secrets, sender_data_secret)},
      {"encryption", offsetof(mls_epoch_secrets, encryption_secret)},
      {"exporter", offsetof(mls_epoch_secrets, exporter_secret)},
      {"external", offsetof(mls_epoch_secrets, external_secret)},
      {"confirm", offsetof(mls_epoch_secrets, confirmation_key)},
      {"membership", offsetof(mls_epoch_secrets, membership_key)},
      {"resumption", offsetof(mls_epoch_secrets, resumption_psk)},
      {"authentication", offsetof(mls_epoch_secrets, epoch_authenticator)},
      {"init", offsetof(mls_epoch_secrets, init_secret)},
  };
  for (size_t i = 0; i < sizeof kDerived / sizeof kDerived[0]; i++) {
    if (mls_derive_secret(epoch_secret, kDerived[i].label,
                          (uint8_t*)out + kDerived[i].offset) != 0) {
      return -1;
    }
  }
  uint8_t external_priv[MLS_KEM_NSK];
  int rc = mls_kem_derive_keypair(out->external_secret, MLS_NH, external_priv, out->external_pub);
  sodium_memzero(external_priv, sizeof external_priv);
  return rc;
}

int mls_key_schedule_joined(const uint8_t joiner_secret[MLS_NH], const uint8_t psk_secret[MLS_NH],
                            const uint8_t* group_context, size_t group_context_len,
                            mls_epoch_secrets* out) {
  if (out->joiner_secret != joiner_secret) memcpy(out->joiner_secret, joiner_secret, MLS_NH);
  uint8_t member[MLS_NH];
  mls_kdf_extract(joiner_secret, MLS_NH, psk_secret, MLS_NH, member);
  int rc = mls_derive_secret(member, "welcome", out->welcome_secret);
  if (rc == 0) {
    rc = mls_expand_with_label(member, MLS_NH, "epoch", group_context, group_context_len,
                               out->epoch_secret, MLS_NH);
  }
  if (rc == 0) rc = derive_epoch(out->epoch_secret, out);
  sodium_memzero(member, sizeof member);
  if (rc != 0) mls_epoch_secrets_wipe(out);
  return rc;
}

int mls_key_schedule(const uint8_t init_secret[MLS_NH], const uint8_t commit_secret[MLS_NH],
                     const uint8_t psk_secret[MLS_NH], const uint8_t* group_context,
                     size_t group_context_len, mls_epoch_secrets* out) {
  uint8_t prk[MLS_NH];
  mls_kdf_extract(init_secret, MLS_NH, commit_secret, MLS_NH, prk);
  int rc = mls_expand_with_label(prk, MLS_NH, "joiner", group_context, group_context_len,
                                 out->joiner_secret, MLS_NH);
  sodium_memzero(prk, sizeof prk);
  if (rc == 0) {
    rc = mls_key_schedule_joined(out->joiner_secret, psk_secret, group_context, group_context_len,
                                 out);
  }
  return rc;
}

void mls_epoch_secrets_wipe(mls_epoch_secrets* s) { sodium_memzero(s, sizeof *s); }

int mls_welcome_secret(const uint8_t joiner_secret[MLS_NH], const uint8_t psk_secret[MLS_NH],
                       uint8_t out[MLS_NH]) {
  uint8_t member[MLS_NH];
  mls_kdf_extract(joiner_secret, MLS_NH, psk_secret, MLS_NH, member);
  int rc = mls_derive_secret(member, "welcome", out);
  sodium_memzero(member, sizeof member);
  return rc;
}

int mls_export(const uint8_t exporter_secret[MLS_NH], const uint8_t* label, size_t label_len,
               const uint8_t* context, size_t context_len, uint8_t* out, size_t len) {
  uint8_t secret[MLS_NH], context_hash[MLS_NH];
  int rc = mls_expand_with_label_bytes(exporter_secret, MLS_NH, label, label_len, NULL, 0, secret,
                                       MLS_NH);
  mls_hash(context, context_len, context_hash);
  if (rc == 0) {
    rc = mls_expand_with_label(secret, MLS_NH, "exported", context_hash, MLS_NH, out, len);
  }
  sodium_memzero(secret, sizeof secret);
  return rc;
}

int mls_psk_secret(const mls_psk* psks, uint16_t count, uint8_t out[MLS_NH]) {
  static const uint8_t kZero[MLS_NH] = {0};
  memset(out, 0, MLS_NH);
  int rc = 0;
  for (uint16_t i = 0; i < count && rc == 0; i++) {
    uint8_t extracted[MLS_NH], input[MLS_NH];
    mls_kdf_extract(kZero, MLS_NH, psks[i].psk, psks[i].psk_len, extracted);
    // PSKLabel { PreSharedKeyID id; uint16 index; uint16 count; }
    mls_writer label;
    mls_writer_init(&label);
    mls_put_bytes(&label, psks[i].id, psks[i].id_len);
    mls_put_u16(&label, i);
    mls_put_u16(&label, count);
    rc = label.failed ? -1
                      : mls_expand_with_label(extracted, MLS_NH, "derived psk", label.data,
                                              label.len, input, MLS_NH);
    mls_writer_free(&label);
    if (rc == 0) mls_kdf_extract(input, MLS_NH, out, MLS_NH, out);
    sodium_memzero(extracted, sizeof extracted);
    sodium_memzero(input, sizeof input);
  }
  if (rc != 0) sodium_memzero(out, MLS_NH);
  return rc;
}

/*
 * Derives an epoch's secrets by alternating extract and labelled expand steps. mls_key_schedule
 * mixes the init and commit secrets into the joiner secret and hands it to
 * mls_key_schedule_joined, where a new member starts, so both routes end in the same code. The
 * group context enters at the joiner and epoch steps, so members who disagree about it get
 * different secrets. The PSK functions run beforehand: they look up the keys a list of ids names
 * and fold them into the psk_secret that the schedule takes.
 */
#include "keyschedule.h"

#include <string.h>

#include <sodium.h>

// Members derive keys from these exact bytes, so a change of field order or width here splits a
// group. mls_put_opaque adds each length header, which is why gc->extensions comes without one.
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
  // Each offset must name a field of MLS_NH bytes, since the loop writes through it with no
  // further check of type or size. A failure midway leaves out partly filled, and
  // mls_key_schedule_joined then wipes it.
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
  // Only the public half is kept. The private key can be derived again from external_secret, which
  // stays in out.
  uint8_t external_priv[MLS_KEM_NSK];
  int rc = mls_kem_derive_keypair(out->external_secret, MLS_NH, external_priv, out->external_pub);
  sodium_memzero(external_priv, sizeof external_priv);
  return rc;
}

int mls_key_schedule_joined(const uint8_t joiner_secret[MLS_NH], const uint8_t psk_secret[MLS_NH],
                            const uint8_t* group_context, size_t group_context_len,
                            mls_epoch_secrets* out) {
  // mls_key_schedule passes out->joiner_secret itself, and memcpy on overlapping memory is
  // undefined, hence the test. In that case the wipe on failure below clears the input as well.
  if (out->joiner_secret != joiner_secret) memcpy(out->joiner_secret, joiner_secret, MLS_NH);
  uint8_t member[MLS_NH];
  mls_kdf_extract(joiner_secret, MLS_NH, psk_secret, MLS_NH, member);
  // Taken before the group context comes in, because a joiner must have the welcome secret in
  // order to read that context.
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

// Repeats the first two steps of mls_key_schedule_joined; the two must change together, or joiners
// can't open a Welcome.
int mls_welcome_secret(const uint8_t joiner_secret[MLS_NH], const uint8_t psk_secret[MLS_NH],
                       uint8_t out[MLS_NH]) {
  uint8_t member[MLS_NH];
  mls_kdf_extract(joiner_secret, MLS_NH, psk_secret, MLS_NH, member);
  int rc = mls_derive_secret(member, "welcome", out);
  sodium_memzero(member, sizeof member);
  return rc;
}

// Works in two stages: the label alone gives an intermediate secret, then the hash of the context
// expands it to len bytes. The label is passed with its length, so it needn't be a C string. An
// empty context is still hashed.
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

// A chain over the list that starts from zeros. With two PSKs, the first is expanded with index 0
// and count 2 and extracted with the zeros; the second, with index 1 and count 2, is extracted
// with that result. Reordering or dropping a PSK therefore changes the outcome.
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
    // The chain value is both input and output here, so mls_kdf_extract must finish reading it
    // before writing.
    if (rc == 0) mls_kdf_extract(input, MLS_NH, out, MLS_NH, out);
    sodium_memzero(extracted, sizeof extracted);
    sodium_memzero(input, sizeof input);
  }
  // Zeros are also the valid result for an empty list, so callers must go by the return code and
  // not by the contents of out.
  if (rc != 0) sodium_memzero(out, MLS_NH);
  return rc;
}

// Finds the PSK value a PreSharedKeyID names.
static int find_psk(mls_bytes id, const mls_external_psk* external, size_t n_external,
                    mls_resumption_lookup resumption, void* ctx, uint8_t buf[MLS_NH],
                    mls_bytes* value) {
  // The value found isn't copied into one place: it points either at the caller's external PSK or
  // at buf, so both must outlive its use. The nonce in the id isn't read here; it takes part
  // through the label, which holds the whole id.
  mls_reader r;
  mls_reader_init(&r, id.p, id.n);
  uint8_t type = mls_get_u8(&r);
  mls_bytes name;
  if (type == 1) {
    mls_get_opaque(&r, &name.p, &name.n);
    for (size_t i = 0; i < n_external && !r.failed; i++) {
      if (external[i].id_len == name.n && memcmp(external[i].id, name.p, name.n) == 0) {
        value->p = external[i].psk;
        value->n = external[i].psk_len;
        return 0;
      }
    }
    return -1;
  }
  if (type != 2 || resumption == NULL) return -1;
  (void)mls_get_u8(&r);  // usage
  mls_get_opaque(&r, &name.p, &name.n);
  uint64_t epoch = mls_get_u64(&r);
  if (r.failed || resumption(ctx, name, epoch, buf) != 0) return -1;
  value->p = buf;
  value->n = MLS_NH;
  return 0;
}

int mls_psk_secret_of(mls_bytes ids, const mls_external_psk* external, size_t n_external,
                      mls_resumption_lookup resumption, void* ctx, uint8_t out[MLS_NH]) {
  // Bounds the two arrays on the stack; a list with a 65th PSK fails.
  enum { kMaxPsks = 64 };
  mls_psk psks[kMaxPsks];
  uint8_t bufs[kMaxPsks][MLS_NH];
  size_t n = 0;
  mls_reader r;
  mls_reader_init(&r, ids.p, ids.n);
  int rc = 0;
  while (r.len > 0 && rc == 0) {
    mls_bytes id, value;
    // The count is tested first, so that bufs[n] is never formed past the end of the array.
    if (n == kMaxPsks || mls_read_psk_id(&r, &id) != 0 ||
        find_psk(id, external, n_external, resumption, ctx, bufs[n], &value) != 0) {
      rc = -1;
      break;
    }
    psks[n++] = (mls_psk){id.p, id.n, value.p, value.n};
  }
  if (rc == 0) rc = mls_psk_secret(psks, (uint16_t)n, out);
  // Entries of psks may point into bufs, so the wipe has to wait until mls_psk_secret is done.
  sodium_memzero(bufs, sizeof bufs);
  return rc;
}

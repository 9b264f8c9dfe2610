/*
 * Wraps OpenSSL's EVP interface so that callers deal in values and optionals instead of handles.
 * Key objects come from factories that import or generate a private key and read its public half
 * at once through adopt(), so agreeing and signing reuse one loaded handle. Sealing and opening
 * share startAEAD(), which keys a context and absorbs the additional data before any payload goes
 * through. Most failures come back as nullopt or false, but HKDF and HMACSHA256 throw
 * std::runtime_error. The state that outlasts a call is the warm-up flag, the fetched HKDF handle
 * and constant placeholder bytes.
 */
#include "e2ee/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace ostrel::e2ee {
namespace {

// Set when the first WarmUp begins and not cleared afterwards, so it tells that warming started,
// not that it finished.
std::atomic<bool> warmUpStarted{false};

// These deleters let unique_ptr own the OpenSSL handles, so each early return below frees what was
// created before it.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null when OpenSSL refuses the key, for example because `n` is not the length `type` requires.
// Callers pass the result on to a null check.
Pkey rawPrivate(int type, const uint8_t* key, size_t n) {
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, key, n));
}
Pkey rawPublic(int type, const uint8_t* key, size_t n) {
  return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, key, n));
}

// Accepts a null key so that a failed import can be passed straight in and surfaces here as
// nullopt.
std::optional<Key32> rawPublicOf(const Pkey& key) {
  if (!key) {
    return std::nullopt;
  }
  Key32 out{};
  // `len` carries the buffer's capacity in and the written length out; anything but exactly 32
  // bytes counts as failure.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

// Any value other than kChaCha20Poly1305 selects AES-256-GCM, so a new enumerator needs its own
// case here. Both ciphers take a 32-byte key and a 12-byte nonce, which startAEAD relies on.
const EVP_CIPHER* cipherOf(AEAD alg) {
  return alg == AEAD::kChaCha20Poly1305 ? EVP_chacha20_poly1305() : EVP_aes_256_gcm();
}

// The HKDF implementation, fetched once: fetching takes a global lock.
EVP_KDF* hkdf() {
  // Initialised once even under concurrent first calls, and held until the process ends. A failed
  // fetch is kept as null too, and HKDF then throws on each call.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// Takes ownership of a loaded private key and reads its public key; false when OpenSSL failed.
bool adopt(Pkey key, std::shared_ptr<EVP_PKEY>& slot, Key32& public_key) {
  // The public key is read before ownership moves: on failure `key` still owns the handle and
  // frees it, and `slot` and `public_key` stay untouched.
  auto pub = rawPublicOf(key);
  if (!pub) {
    return false;
  }
  // Shared ownership makes copies of a key object cheap: they point to one EVP_PKEY, freed with
  // the last of them.
  slot = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  public_key = *pub;
  return true;
}

}  // namespace

std::optional<X25519Secret> X25519Secret::FromBytes(const Key32& secret) {
  X25519Secret out;
  if (!adopt(rawPrivate(EVP_PKEY_X25519, secret.data(), secret.size()), out.key_, out.public_)) {
    return std::nullopt;
  }
  return out;
}

std::optional<X25519Secret> X25519Secret::Generate() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  // Starts as null so that keygen allocates the key itself. Ownership passes to a Pkey only once
  // keygen has succeeded.
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return std::nullopt;
  }
  X25519Secret out;
  if (!adopt(Pkey(raw), out.key_, out.public_)) {
    return std::nullopt;
  }
  return out;
}

std::optional<Key32> X25519Secret::Agree(const Key32& peer_public) const {
  Pkey peer = rawPublic(EVP_PKEY_X25519, peer_public.data(), peer_public.size());
  // `key_` is null in a default-constructed or moved-from object, which did not come from a
  // successful factory call.
  if (!key_ || !peer) {
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  Key32 out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  // A low-order peer point gives an all-zero result, and it is refused here whether or not the
  // derive call already rejected it.
  static constexpr Key32 kZero{};
  if (ConstantTimeEqual(out.data(), out.size(), kZero.data(), kZero.size())) {
    return std::nullopt;
  }
  return out;
}

// For callers that need the public key only: the imported private handle is freed on return.
std::optional<Key32> X25519Public(const Key32& secret) {
  return rawPublicOf(rawPrivate(EVP_PKEY_X25519, secret.data(), secret.size()));
}

std::optional<Ed25519Key> Ed25519Key::FromSeed(ByteView seed) {
  // The view carries any length, so it is checked before its bytes are handed over as a seed.
  if (seed.size() != 32) {
    return std::nullopt;
  }
  Ed25519Key out;
  if (!adopt(rawPrivate(EVP_PKEY_ED25519, seed.data(), seed.size()), out.key_, out.public_)) {
    return std::nullopt;
  }
  return out;
}

// Ed25519 does its own hashing, so no digest is named, and it needs the whole message in one
// EVP_DigestSign call instead of incremental updates. As in Agree, a null `key_` gives nullopt.
std::optional<Bytes> Ed25519Key::Sign(ByteView msg) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t len = sig.size();
  if (!key_ || !ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1 || len != 64) {
    return std::nullopt;
  }
  return sig;
}

std::optional<Key32> Ed25519Public(ByteView seed) {
  auto key = Ed25519Key::FromSeed(seed);
  if (!key) {
    return std::nullopt;
  }
  return key->Public();
}

bool Ed25519Verify(ByteView public_key, ByteView msg, ByteView sig) {
  // Wrong lengths are refused before OpenSSL sees them. A malformed key, a failed setup and a
  // wrong signature all look the same to the caller: false.
  if (public_key.size() != 32 || sig.size() != 64) {
    return false;
  }
  Pkey key = rawPublic(EVP_PKEY_ED25519, public_key.data(), public_key.size());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // The result can be negative on an error as well as 0 on a mismatch, so only an exact 1 counts
  // as valid.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// Runs extract and expand in one call. RFC 5869 caps the output at 255 blocks of 32 bytes, so a
// `length` above 8160 makes the derivation fail and this throw.
Bytes HKDF(ByteView ikm, ByteView salt, std::string_view info, size_t length) {
  Bytes out(length);
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf()));
  // OpenSSL takes the buffers as non-const void*; it only reads them.
  auto* ikm_p = const_cast<uint8_t*>(ikm.data());
  auto* salt_p = const_cast<uint8_t*>(salt.data());
  auto* info_p = const_cast<char*>(info.data());
  // An empty view may hold a null pointer; this byte gives OpenSSL a valid address to go with the
  // zero length.
  static uint8_t empty = 0;
  // The digest name's length of 0 tells OpenSSL to measure the string itself. The closing end
  // marker is required, since the array is passed without a count.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.empty() ? &empty : ikm_p,
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.empty() ? &empty : salt_p,
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        info.empty() ? reinterpret_cast<char*>(&empty) : info_p,
                                        info.size()),
      OSSL_PARAM_construct_end()};
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // Only a broken OpenSSL installation gets here; continuing without a key is not possible.
    throw std::runtime_error("HKDF-SHA-256 failed");
  }
  return out;
}

Key32 HMACSHA256(ByteView key, ByteView msg) {
  // An HMAC-SHA-256 value is exactly 32 bytes, so it fills the array and `len` needs no check.
  Key32 out{};
  unsigned int len = 0;
  static uint8_t empty = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
           msg.empty() ? &empty : msg.data(), msg.size(), out.data(), &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  return out;
}

namespace {

// A cipher context keyed for one AEAD operation with its additional data absorbed; null on
// failure.
std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> startAEAD(AEAD alg, ByteView key, ByteView nonce,
                                                         ByteView aad, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The sizes must be tested before the init call, which takes bare pointers and would read past a
  // shorter key or nonce. Additional data goes in with a null output pointer, which marks it as
  // authenticated but not encrypted, and it has to precede the payload.
  if (key.size() != 32 || nonce.size() != 12 || !ctx ||
      EVP_CipherInit_ex(ctx.get(), cipherOf(alg), nullptr, key.data(), nonce.data(),
                        encrypt ? 1 : 0) != 1 ||
      (!aad.empty() &&
       EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

// The caller must not repeat a nonce under one key, which would break both ciphers. `plaintext`
// must not view `out`, because growing `out` can move its storage.
bool AEADSeal(AEAD alg, ByteView key, ByteView nonce, ByteView plaintext, ByteView aad,
              Bytes& out) {
  auto ctx = startAEAD(alg, key, nonce, aad, true);
  if (!ctx) {
    return false;
  }
  int len = 0;
  // Existing content is kept and the result goes after it. With 5 bytes in `out` and 10 of
  // plaintext, `out` grows to 31: ciphertext at 5 to 14, tag at 15 to 30. Empty plaintext adds
  // just the tag.
  size_t start = out.size();
  ReserveLarge(out, start + plaintext.size() + kAEADTagSize);
  out.resize(start + plaintext.size() + kAEADTagSize);
  // Taken after the resize, which may have reallocated the buffer.
  uint8_t* dst = out.data() + start;
  // Stream AEADs emit nothing at the end; the scratch buffer only gives OpenSSL a valid pointer.
  uint8_t scratch[32];
  int tail = 0;
  if ((!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), dst, &len, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), scratch, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAEADTagSize,
                          dst + plaintext.size()) != 1) {
    // Drops the partial output, so a failed call leaves the caller's earlier bytes as the whole
    // content.
    out.resize(start);
    return false;
  }
  return true;
}

bool AEADOpen(AEAD alg, ByteView key, ByteView nonce, ByteView sealed, ByteView aad, Bytes& out) {
  // Must come before the subtraction below, which would wrap around for an input shorter than a
  // tag.
  if (sealed.size() < kAEADTagSize) {
    return false;
  }
  auto ctx = startAEAD(alg, key, nonce, aad, false);
  if (!ctx) {
    return false;
  }
  // The tag is the last 16 bytes: a 26-byte input has a 10-byte body and its tag at offset 10. A
  // 16-byte input has no body and can still open successfully, adding nothing.
  size_t body = sealed.size() - kAEADTagSize;
  size_t start = out.size();
  ReserveLarge(out, start + body);
  out.resize(start + body);
  uint8_t* dst = out.data() + start;
  int len = 0;
  uint8_t scratch[32];
  int tail = 0;
  // OpenSSL takes the expected tag through a non-const pointer; it does not write to it.
  if ((body > 0 &&
       EVP_DecryptUpdate(ctx.get(), dst, &len, sealed.data(), static_cast<int>(body)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAEADTagSize,
                          const_cast<uint8_t*>(sealed.data() + body)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), scratch, &tail) != 1) {
    // Decryption writes plaintext before the final call checks the tag, so unauthenticated bytes
    // are already in `out`. They are wiped while still inside the vector, and only then cut off.
    SecureZero(dst, body);
    out.resize(start);
    return false;
  }
  return true;
}

bool WarmUpStarted() { return warmUpStarted.load(); }

void WarmUp() {
  // The exchange returns the earlier value, so exactly one caller goes on even when several race.
  // The flag stays set if the work below fails, so there is no second attempt.
  if (warmUpStarted.exchange(true)) {
    return;
  }
  // Public, fixed inputs: nothing here touches a key of the device.
  static constexpr Key32 kSeed{7};
  static constexpr uint8_t kNonce[12] = {};
  const ByteView msg = View("warm");
  try {
    if (auto key = Ed25519Key::FromSeed(kSeed)) {
      if (auto sig = key->Sign(msg)) {
        (void)Ed25519Verify(key->Public(), msg, *sig);
      }
    }
    // Agreeing with its own public key needs no second key pair and still runs the whole
    // derivation.
    if (auto secret = X25519Secret::FromBytes(kSeed)) {
      (void)secret->Agree(secret->Public());
    }
    // Results are dropped throughout; only the side effect of each first use matters.
    for (AEAD alg : {AEAD::kChaCha20Poly1305, AEAD::kAES256GCM}) {
      Bytes out;
      (void)AEADSeal(alg, kSeed, kNonce, msg, msg, out);
    }
    (void)HKDF(kSeed, {}, "warm", 32);
    (void)HMACSHA256(kSeed, msg);
  } catch (const std::exception&) {
    // A broken OpenSSL fails again, and is reported, where the operation itself uses it.
  }
}

}  // namespace ostrel::e2ee

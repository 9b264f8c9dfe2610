/*
 * Encrypts and decrypts byte strings with AES-256-GCM, laying a box out as nonce, ciphertext, tag.
 * The three-part SealLocal does the sealing for both overloads, either through AEADSeal or, for a
 * non-empty body, through an OpenSSL context that startGCM prepares. The opening functions read
 * the same layout back. Each call checks the key length before it touches any data, and nothing is
 * shared between calls.
 */
#include "e2ee/local_seal.h"

#include <openssl/evp.h>

#include <memory>

#include "base/ids.h"

namespace ostrel::e2ee {
namespace {

// Must agree with the literal 12 in kSealOverhead. It is also GCM's default nonce length in
// OpenSSL, so startGCM sets no length of its own.
constexpr size_t kNonceSize = 12;

tl::unexpected<std::string> invalidKey() {
  return tl::unexpected(std::string("invalid encryption key"));
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// An AES-256-GCM context keyed with `nonce` and fed `aad`, or null.
Cipher startGCM(ByteView key, ByteView nonce, ByteView aad, bool encrypt) {
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The additional data has to go in before any text; a null output pointer is how OpenSSL tells
  // it apart from text.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                        encrypt ? 1 : 0) != 1 ||
      (!aad.empty() &&
       EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

tl::expected<Bytes, std::string> SealLocal(ByteView key, ByteView plaintext, ByteView aad) {
  return SealLocal(key, plaintext, ByteView(), aad);
}

tl::expected<Bytes, std::string> SealLocal(ByteView key, ByteView head, ByteView body,
                                           ByteView aad) {
  if (key.size() != 32) {
    return invalidKey();
  }
  if (body.empty()) {
    Bytes out = RandomBytes(kNonceSize);
    // Reserving the full size first keeps the nonce view passed below valid while the ciphertext
    // and tag are added to the same buffer.
    out.reserve(kSealOverhead + head.size());
    if (!AEADSeal(AEAD::kAES256GCM, key, ByteView(out).first(kNonceSize), head, aad, out)) {
      return tl::unexpected(std::string("AES-256-GCM sealing failed"));
    }
    return out;
  }
  // GCM is a stream: the two parts go through one context, as their concatenation would.
  Bytes out;
  ReserveLarge(out, kNonceSize + head.size() + body.size() + kAEADTagSize);
  // With a 10-byte head and a 1000-byte body this is 1038 bytes: nonce at 0, ciphertext at 12, tag
  // at 1022.
  out.resize(kNonceSize + head.size() + body.size() + kAEADTagSize);
  RandomBytes(out.data(), kNonceSize);
  uint8_t* dst = out.data() + kNonceSize;
  auto ctx = startGCM(key, ByteView(out).first(kNonceSize), aad, true);
  int len = 0;
  uint8_t scratch[32];
  bool ok = ctx != nullptr;
  for (ByteView part : {head, body}) {
    if (ok && !part.empty()) {
      ok = EVP_EncryptUpdate(ctx.get(), dst, &len, part.data(), static_cast<int>(part.size())) ==
               1 &&
           static_cast<size_t>(len) == part.size();
      // Once both parts are written, dst points at the place for the tag.
      dst += part.size();
    }
  }
  if (!ok || EVP_EncryptFinal_ex(ctx.get(), scratch, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAEADTagSize, dst) != 1) {
    SecureZero(out);
    return tl::unexpected(std::string("AES-256-GCM sealing failed"));
  }
  return out;
}

tl::expected<Bytes, std::string> OpenLocal(ByteView key, ByteView sealed, ByteView aad) {
  if (key.size() != 32) {
    return invalidKey();
  }
  if (sealed.size() < kSealOverhead) {
    return tl::unexpected(std::string("invalid encrypted payload"));
  }
  // A box of exactly 28 bytes is valid input and opens to an empty plaintext.
  Bytes out;
  out.reserve(sealed.size() - kSealOverhead);
  AdviseLargeBuffer(out.data(), out.capacity());
  if (!AEADOpen(AEAD::kAES256GCM, key, sealed.first(kNonceSize), sealed.subspan(kNonceSize), aad,
                out)) {
    return tl::unexpected(std::string("message authentication failed"));
  }
  return out;
}

tl::expected<void, std::string> OpenLocal(ByteView key, ByteView sealed, ByteView aad,
                                          std::string& out) {
  // Emptied before the checks, so the early returns leave no earlier text behind.
  out.clear();
  if (key.size() != 32) {
    return invalidKey();
  }
  if (sealed.size() < kSealOverhead) {
    return tl::unexpected(std::string("invalid encrypted payload"));
  }
  // A 100-byte box gives n = 72, with its tag at offset 84.
  const size_t n = sealed.size() - kSealOverhead;
  ReserveLarge(out, n);
  out.resize(n);
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  auto ctx = startGCM(key, sealed.first(kNonceSize), aad, false);
  int len = 0;
  uint8_t scratch[32];
  // OpenSSL takes the expected tag through a non-const pointer; it does not write to it.
  if (!ctx ||
      (n > 0 && EVP_DecryptUpdate(ctx.get(), dst, &len, sealed.data() + kNonceSize,
                                  static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAEADTagSize,
                          const_cast<uint8_t*>(sealed.data() + kNonceSize + n)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), scratch, &len) != 1) {
    // Decryption writes plaintext before the tag has been checked, so on a mismatch the
    // unauthenticated text is zeroed and dropped.
    SecureZero(out);
    out.clear();
    return tl::unexpected(std::string("message authentication failed"));
  }
  return {};
}

}  // namespace ostrel::e2ee

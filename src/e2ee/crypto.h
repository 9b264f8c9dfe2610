// Thin wrappers over OpenSSL 3 for the primitives the encryption formats are built from:
// X25519, Ed25519, HKDF-SHA-256, HMAC-SHA-256, ChaCha20-Poly1305 and AES-256-GCM. Every function
// either succeeds or reports failure as a value; none keeps state between calls.
#ifndef OSTREL_E2EE_CRYPTO_H_
#define OSTREL_E2EE_CRYPTO_H_

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace ostrel::e2ee {

using ByteView = std::span<const uint8_t>;
inline ByteView View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

using Key32 = std::array<uint8_t, 32>;

// An X25519 secret scalar loaded once, for several agreements without deriving its public key
// again each time.
class X25519Secret {
 public:
  // nullopt only when OpenSSL fails.
  static std::optional<X25519Secret> FromBytes(const Key32& secret);
  static std::optional<X25519Secret> Generate();

  [[nodiscard]] const Key32& Public() const { return public_; }
  // The shared secret with a peer's public key. nullopt when the peer key is a low-order point,
  // that is, when the shared secret would be all zeros and so known to anyone.
  [[nodiscard]] std::optional<Key32> Agree(const Key32& peer_public) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  Key32 public_{};
};

// X25519 public key of a 32-byte secret scalar (clamped as RFC 7748 says).
[[nodiscard]] std::optional<Key32> X25519Public(const Key32& secret);

// An Ed25519 private key loaded from its 32-byte seed.
class Ed25519Key {
 public:
  // nullopt when the seed is not 32 bytes or OpenSSL fails.
  static std::optional<Ed25519Key> FromSeed(ByteView seed);

  [[nodiscard]] const Key32& Public() const { return public_; }
  // The 64-byte RFC 8032 signature of `msg` (pure Ed25519, no context).
  [[nodiscard]] std::optional<Bytes> Sign(ByteView msg) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  Key32 public_{};
};

// The 32-byte Ed25519 public key of a 32-byte seed.
[[nodiscard]] std::optional<Key32> Ed25519Public(ByteView seed);
// Whether `sig` is a valid signature of `msg` under the 32-byte public key.
[[nodiscard]] bool Ed25519Verify(ByteView public_key, ByteView msg, ByteView sig);

// HKDF-SHA-256 (RFC 5869) output of `length` bytes.
[[nodiscard]] Bytes HKDF(ByteView ikm, ByteView salt, std::string_view info, size_t length);
// HMAC-SHA-256 of `msg` under `key` (32 bytes).
[[nodiscard]] Key32 HMACSHA256(ByteView key, ByteView msg);

enum class AEAD { kChaCha20Poly1305, kAES256GCM };
inline constexpr size_t kAEADTagSize = 16;

// Encrypts `plaintext` under a 32-byte key and a 12-byte nonce and appends ciphertext and the
// 16-byte tag to `out`. False only when the cipher itself fails.
[[nodiscard]] bool AEADSeal(AEAD alg, ByteView key, ByteView nonce, ByteView plaintext, ByteView aad,
                            Bytes& out);
// Opens ciphertext-with-tag and appends the plaintext to `out`; false when the input is shorter
// than a tag or does not authenticate (then `out` is left as it was).
[[nodiscard]] bool AEADOpen(AEAD alg, ByteView key, ByteView nonce, ByteView sealed, ByteView aad,
                            Bytes& out);

// Readies OpenSSL for every kind of algorithm above, once per process. OpenSSL's first use of a
// kind (key import, key agreement, signature, cipher, key derivation, MAC) builds that kind's
// table of implementations, about a millisecond each, so an operation that starts this on
// another thread while it waits for its files and the network does not pay it on its own path.
// Returns at once when done or under way elsewhere.
void WarmUp();
// Whether WarmUp has started in this process.
[[nodiscard]] bool WarmUpStarted();

}  // namespace ostrel::e2ee

#endif  // OSTREL_E2EE_CRYPTO_H_

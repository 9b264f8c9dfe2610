// The age file format (age-encryption.org/v1) with X25519 recipients, binary form only: a text
// header of one stanza per recipient and a MAC, then the payload in 64 KiB ChaCha20-Poly1305
// chunks. Files written here open with the standard `age` tool and the other way round.
#ifndef OSTREL_E2EE_AGE_H_
#define OSTREL_E2EE_AGE_H_

#include <cstddef>
#include <limits>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "e2ee/age_keys.h"

namespace ostrel::e2ee {

// Encrypts `plaintext` to every recipient (at least one). Each recipient gets its own stanza
// wrapping one fresh file key.
tl::expected<Bytes, std::string> AgeEncrypt(ByteView plaintext,
                                            std::span<const AgeRecipient> recipients);

enum class AgeFailure {
  kHeader,    // malformed header, no stanza for this identity, or a header MAC mismatch
  kPayload,   // the payload is truncated, damaged or has trailing data
  kTooLarge,  // the plaintext is longer than the caller's maximum
};
struct AgeError {
  AgeFailure kind;
  std::string message;
};

// Decrypts with one identity. Stanzas of other types are skipped. At most `max_plaintext` bytes
// of plaintext are accepted; decryption stops at the first chunk that would pass that bound.
tl::expected<Bytes, AgeError> AgeDecrypt(ByteView file, const AgeIdentity& identity,
                                         size_t max_plaintext = std::numeric_limits<size_t>::max());

}  // namespace ostrel::e2ee

#endif  // OSTREL_E2EE_AGE_H_

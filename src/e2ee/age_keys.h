// age X25519 keys and their text forms: identities as "AGE-SECRET-KEY-1..." (Bech32, upper case)
// and recipients as "age1..." (Bech32, lower case).
#ifndef OSTREL_E2EE_AGE_KEYS_H_
#define OSTREL_E2EE_AGE_KEYS_H_

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "e2ee/crypto.h"

namespace ostrel::e2ee {

// An X25519 recipient: the public key that files are encrypted to.
struct AgeRecipient {
  Key32 public_key{};
  // The "age1..." text.
  [[nodiscard]] std::string String() const;
};

// An X25519 identity: the secret scalar. Wiped when destroyed.
class AgeIdentity {
 public:
  // A fresh identity from the system's secure random source.
  static AgeIdentity Generate();
  // REQUIRES: `secret` comes from a secure random source or a parsed identity text.
  explicit AgeIdentity(const Key32& secret);
  AgeIdentity(const AgeIdentity&) = default;
  AgeIdentity& operator=(const AgeIdentity&) = default;
  ~AgeIdentity();

  [[nodiscard]] const Key32& secret() const { return secret_; }
  [[nodiscard]] const AgeRecipient& recipient() const { return recipient_; }
  // The "AGE-SECRET-KEY-1..." text.
  [[nodiscard]] std::string String() const;

 private:
  Key32 secret_;
  AgeRecipient recipient_;
};

// Parses an "age1..." recipient. Only the lower-case form is accepted, so that one key has exactly
// one text (and so one device fingerprint).
tl::expected<AgeRecipient, std::string> ParseAgeRecipient(std::string_view text);

// Parses an "AGE-SECRET-KEY-1..." identity (upper case only). Errors never quote the text.
tl::expected<AgeIdentity, std::string> ParseAgeIdentity(std::string_view text);

}  // namespace ostrel::e2ee

#endif  // OSTREL_E2EE_AGE_KEYS_H_

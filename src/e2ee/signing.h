// The hash, signature and verification helpers of the encryption records, and the fixed
// domain-separation labels. Everything hashed or signed is the record's canonical JSON; a signed
// form is the label, one zero byte, then that JSON, so a signature made for one kind of record can
// never be replayed as another.
#ifndef OSTREL_E2EE_SIGNING_H_
#define OSTREL_E2EE_SIGNING_H_

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/ids.h"
#include "base/record.h"
#include "e2ee/crypto.h"

namespace ostrel::e2ee {

// Expected failures of this library: the error is the message shown to the caller.
using Status = tl::expected<void, std::string>;

// The labels are compiled into every signer and checker; once encrypted data exists they can
// never change.
inline constexpr std::string_view kRosterLabel = "ostrel-roster-v1";
inline constexpr std::string_view kMessageV1Label = "ostrel-message-v1";
inline constexpr std::string_view kMessageV2Label = "ostrel-message-v2";
inline constexpr std::string_view kJoinLabel = "ostrel-join-v1";
inline constexpr std::string_view kAdmissionLabel = "ostrel-invite-admission-v1";
static_assert(kRosterLabel.size() == 16 && kMessageV1Label.size() == 17 &&
              kMessageV2Label.size() == 17 && kJoinLabel.size() == 14 &&
              kAdmissionLabel.size() == 26);

inline constexpr std::string_view kMissingSigningKey = "missing signing key";
inline constexpr std::string_view kInvalidSigningIdentity = "invalid signing identity";

// Lowercase hex SHA-256 of the record's canonical JSON.
template <class T>
std::string hash(const T& record) {
  return Hash(Encode(record));
}

// Signs label || 0x00 || json with a 64-byte RFC 8032 private key (seed then public key). The
// signature is made from the seed; a key whose second half is not the seed's public key is
// refused with "invalid signing identity" rather than producing signatures nobody can check.
tl::expected<Bytes, std::string> signJSON(ByteView private_key, std::string_view label,
                                          std::string_view json);
// Whether `signature` is a valid signature of label || 0x00 || json under the 32-byte key.
[[nodiscard]] bool verifyJSON(ByteView public_key, std::string_view label, std::string_view json,
                              ByteView signature);

template <class T>
tl::expected<Bytes, std::string> sign(ByteView private_key, std::string_view label,
                                      const T& record) {
  if (private_key.size() != 64) {
    return tl::unexpected(std::string(kMissingSigningKey));
  }
  return signJSON(private_key, label, Encode(record));
}

template <class T>
[[nodiscard]] bool verify(ByteView public_key, std::string_view label, const T& record,
                          ByteView signature) {
  if (public_key.size() != 32) {
    return false;
  }
  return verifyJSON(public_key, label, Encode(record), signature);
}

}  // namespace ostrel::e2ee

#endif  // OSTREL_E2EE_SIGNING_H_

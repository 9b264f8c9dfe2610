// Join approval: the credential an approved joiner collects with its private receipt.
#ifndef OSTREL_CORE_JOIN_APPROVAL_H_
#define OSTREL_CORE_JOIN_APPROVAL_H_

#include <string>
#include <string_view>

namespace ostrel::core {

// Prefixed to the receipt before hashing, so the credential never equals the stored receipt
// hash. Credentials already issued depend on it: never change it.
inline constexpr std::string_view kJoinCredentialLabel = "ostrel-join-credential:";
static_assert(kJoinCredentialLabel.size() == 23);

// "vq_" and the hash of the label followed by the receipt: the same form as a fresh secret, and
// the same value on every status call, so the service needs to keep only its hash.
std::string joinCredential(std::string_view receipt);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_JOIN_APPROVAL_H_

// The keyed hash behind the sharing guard's payload fingerprint and the privacy check's cache key.
#ifndef OSTREL_CORE_SHARING_HMAC_H_
#define OSTREL_CORE_SHARING_HMAC_H_

#include <string>
#include <string_view>

namespace ostrel::core {

// Lowercase hex HMAC-SHA-256 of `data` keyed with the bytes of `key` (SHARING_CACHE_KEY).
std::string sharingHMAC(std::string_view key, std::string_view data);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_SHARING_HMAC_H_

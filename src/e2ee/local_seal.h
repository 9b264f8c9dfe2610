// Local sealing: AES-256-GCM under a 32-byte key, for version-2 payloads and the sealed local
// history. A sealed box is the 12-byte random nonce, the ciphertext and the 16-byte tag, so it is
// exactly 28 bytes longer than its plaintext. The additional data is not stored.
#ifndef OSTREL_E2EE_LOCAL_SEAL_H_
#define OSTREL_E2EE_LOCAL_SEAL_H_

#include <string>

#include <tl/expected.hpp>

#include "e2ee/crypto.h"

namespace ostrel::e2ee {

inline constexpr size_t kSealOverhead = 12 + kAEADTagSize;

tl::expected<Bytes, std::string> SealLocal(ByteView key, ByteView plaintext, ByteView aad);
// SealLocal of `head` followed by `body`, without joining them first (a file's body is megabytes).
tl::expected<Bytes, std::string> SealLocal(ByteView key, ByteView head, ByteView body,
                                           ByteView aad);
// Fails with "invalid encryption key", "invalid encrypted payload" (shorter than 28 bytes) or
// "message authentication failed" (wrong key, other additional data or a damaged box).
tl::expected<Bytes, std::string> OpenLocal(ByteView key, ByteView sealed, ByteView aad);
// OpenLocal into `out` (resized to the plaintext; emptied on failure), so that a caller keeping
// the plaintext as text needs no second copy of it.
tl::expected<void, std::string> OpenLocal(ByteView key, ByteView sealed, ByteView aad,
                                          std::string& out);

}  // namespace ostrel::e2ee

#endif  // OSTREL_E2EE_LOCAL_SEAL_H_

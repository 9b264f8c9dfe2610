// Identifiers, credential-strength secrets and their stored hash form.
#ifndef OSTREL_BASE_IDS_H_
#define OSTREL_BASE_IDS_H_

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace ostrel {

// Fills `n` bytes from the system's CSPRNG. A failing random source is fatal: the process aborts,
// because nothing that mints identifiers or keys can go on safely without it.
void RandomBytes(void* out, size_t n);
Bytes RandomBytes(size_t n);

// The prefix followed by 32 lowercase hex digits of 16 random bytes ("msg_" gives 36 characters).
std::string ID(std::string_view prefix);

// "vq_" followed by 64 lowercase hex digits from two 16-byte draws.
std::string Secret();

// Lowercase hex SHA-256 of the text's bytes (64 characters).
std::string Hash(std::string_view text);

// Raw SHA-256 digest.
Bytes Sha256(const void* data, size_t n);
inline Bytes Sha256(std::string_view s) { return Sha256(s.data(), s.size()); }

}  // namespace ostrel

#endif  // OSTREL_BASE_IDS_H_

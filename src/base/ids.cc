/*
 * Turns the platform's random bytes into hex identifiers and secrets, and hashes text with
 * OpenSSL's SHA-256.
 */
#include "base/ids.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/platform/system.h"

namespace ostrel {

void RandomBytes(void* out, size_t n) { platform::FillRandom(out, n); }

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  RandomBytes(out.data(), n);
  return out;
}

std::string ID(std::string_view prefix) {
  unsigned char raw[16];
  RandomBytes(raw, sizeof raw);
  std::string out(prefix);
  out += HexEncode(raw, sizeof raw);
  return out;
}

// The empty prefix adds bare hex, giving 3 + 32 + 32 = 67 characters.
std::string Secret() { return ID("vq_") + ID(""); }

Bytes Sha256(const void* data, size_t n) {
  // Sized before the call because SHA256 writes all 32 bytes through the raw pointer.
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(static_cast<const unsigned char*>(data), n, out.data());
  return out;
}

std::string Hash(std::string_view text) { return HexEncode(Sha256(text)); }

}  // namespace ostrel

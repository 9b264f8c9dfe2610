#include "base/ids.h"

#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrel {

// The kernel's CSPRNG, read directly: OpenSSL's generator would cost a process its whole
// set-up (configuration, cipher fetch) on the first identifier, and every draw here is one
// the kernel serves as well. getrandom(2) blocks only until the pool is first seeded.
void RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::fprintf(stderr, "ostrel: the system random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    // A draw larger than 32 MiB, or one a signal cuts short, comes back short: the rest
    // follows.
    p += got;
    n -= static_cast<size_t>(got);
  }
}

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

std::string Secret() { return ID("vq_") + ID(""); }

Bytes Sha256(const void* data, size_t n) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(static_cast<const unsigned char*>(data), n, out.data());
  return out;
}

std::string Hash(std::string_view text) { return HexEncode(Sha256(text)); }

}  // namespace ostrel

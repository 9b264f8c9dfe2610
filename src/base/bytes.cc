/*
 * Holds the byte helpers: huge page advice for large buffers, wiping and constant-time comparison
 * for secrets, and hexadecimal conversion in both directions.
 */
#include "base/bytes.h"

#include <openssl/crypto.h>

#include "base/platform/system.h"

namespace ostrel {

void AdviseLargeBuffer(const void* p, size_t n) {
  if (p == nullptr || n < kLargeBuffer) {
    return;
  }
  static const auto page = static_cast<uintptr_t>(platform::PageSize());
  // Only whole pages inside the buffer: the advice must not reach memory it does not own.
  const auto start = reinterpret_cast<uintptr_t>(p);
  // The start is rounded up and the end down, which needs a page size that is a power of two. With
  // 4096-byte pages, a start of 0x1001 gives 0x2000 and an end of 0x5fff gives 0x5000.
  const uintptr_t from = (start + page - 1) & ~(page - 1);
  const uintptr_t to = (start + n) & ~(page - 1);
  if (to > from) {
    platform::AdviseHugePages(reinterpret_cast<void*>(from), to - from);
  }
}

void SecureZero(void* p, size_t n) {
  if (p != nullptr && n > 0) {
    OPENSSL_cleanse(p, n);
  }
}

bool ConstantTimeEqual(const void* a, size_t an, const void* b, size_t bn) {
  if (an != bn) {
    return false;
  }
  // Two empty buffers are equal, and their pointers, which may be null, are not passed on.
  if (an == 0) {
    return true;
  }
  return CRYPTO_memcmp(a, b, an) == 0;
}

std::string HexEncode(const void* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0f];
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HexDecode(std::string_view hex, Bytes* out) {
  if (hex.size() % 2 != 0) {
    return false;
  }
  // Decoding goes into a local buffer, so *out keeps its old value when a bad digit turns up.
  Bytes result(hex.size() / 2);
  for (size_t i = 0; i < result.size(); ++i) {
    int hi = HexDigitValue(hex[2 * i]);
    int lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    result[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  *out = std::move(result);
  return true;
}

}  // namespace ostrel

// Byte strings and wiping of secret material.
#ifndef OSTREL_BASE_BYTES_H_
#define OSTREL_BASE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Buffers from this size on are worth backing with huge pages.
inline constexpr size_t kLargeBuffer = size_t{2} << 20;

// Asks the kernel to back the whole huge pages inside [p, p + n) with huge pages, so that filling
// a buffer of megabytes takes a few page faults instead of one per 4 KiB page (each of which
// also zeroes its page). Only a hint: where the kernel declines it, nothing changes. Ranges
// under kLargeBuffer are left alone.
void AdviseLargeBuffer(const void* p, size_t n);

// For a buffer about to hold `n` elements, megabytes of them: reserves that room in the
// contiguous container and advises it as above. Smaller sizes are left to the container.
template <class Container>
void ReserveLarge(Container& c, size_t n) {
  if (n * sizeof(*c.data()) < kLargeBuffer || c.capacity() >= n) {
    return;
  }
  c.reserve(n);
  AdviseLargeBuffer(c.data(), c.capacity() * sizeof(*c.data()));
}

// Overwrites memory in a way the compiler may not elide.
void SecureZero(void* p, size_t n);
inline void SecureZero(Bytes& b) { SecureZero(b.data(), b.size()); }
inline void SecureZero(std::string& s) { SecureZero(s.data(), s.size()); }

// Constant-time comparison of equally sized buffers; false when the sizes differ.
[[nodiscard]] bool ConstantTimeEqual(const void* a, size_t an, const void* b, size_t bn);

// Lowercase hexadecimal, two digits per byte, high nibble first.
std::string HexEncode(const void* data, size_t n);
inline std::string HexEncode(const Bytes& b) { return HexEncode(b.data(), b.size()); }
// The value of one hex digit (either case), or -1.
int HexDigitValue(char c);
// Decodes lower- or uppercase hex; false on odd length or a non-hex digit.
[[nodiscard]] bool HexDecode(std::string_view hex, Bytes* out);

}  // namespace ostrel

#endif  // OSTREL_BASE_BYTES_H_

/*
 * Converts between bytes and Bech32 text: a prefix, the separator '1', the data in 5-bit
 * characters and a six-character checksum. Encoding regroups the bytes into 5-bit words and
 * computes the checksum over the expanded prefix and those words. Decoding checks characters,
 * case, separator and checksum before it turns the words back into bytes.
 */
#include "e2ee/bech32.h"

#include <cstdint>

namespace ostrel::e2ee {
namespace {

// A character's position is its 5-bit value: 'q' is 0, 'p' is 1 and 'l' is 31.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Keeps a 30-bit remainder. Each step shifts in one 5-bit value, and the five bits pushed out at
// the top select which generators are folded back in.
uint32_t polymod(const Bytes& values) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                       0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) {
        chk ^= kGen[i];
      }
    }
  }
  return chk;
}

// The checksum input prefix of a lower-case human-readable part.
Bytes expandHrp(std::string_view hrp) {
  // For "age" the result is 3, 3, 3, 0, 1, 7, 5: the high bits of each letter, a zero, then the
  // low bits.
  Bytes out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) {
    out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(c) >> 5));
  }
  out.push_back(0);
  for (char c : hrp) {
    out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(c) & 31));
  }
  return out;
}

// Regroups `from`-bit words into `to`-bit words. Encoding pads the last word with zero bits;
// decoding refuses a padding of `from` bits or more and one that is not zero.
bool convertBits(const Bytes& in, int from, int to, bool pad, Bytes& out) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t mask = (1u << to) - 1;
  for (uint8_t v : in) {
    // Bits already emitted stay in acc and drift out at the top; only the lowest `bits` bits still
    // count.
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & mask));
    }
  }
  if (pad) {
    if (bits > 0) {
      // A lone byte 255 gives 31, then its last three bits padded with two zeros, which is 28.
      out.push_back(static_cast<uint8_t>((acc << (to - bits)) & mask));
    }
    return true;
  }
  // A 32-byte key takes 52 words, or 260 bits, so 4 padding bits remain, and these must be zero.
  return bits < from && (acc & ((1u << bits) - 1)) == 0;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

// The prefix must be in lower case, because it goes into the checksum as given.
std::string Bech32Encode(std::string_view hrp, const Bytes& data) {
  Bytes words;
  words.reserve(data.size() * 8 / 5 + 1);
  (void)convertBits(data, 8, 5, true, words);
  Bytes values = expandHrp(hrp);
  values.insert(values.end(), words.begin(), words.end());
  // Six zero words hold the place of the checksum. XOR with 1 makes the finished text give a
  // remainder of 1, the value Bech32Decode tests for.
  values.insert(values.end(), 6, 0);
  uint32_t mod = polymod(values) ^ 1;
  std::string out(hrp);
  out += '1';
  for (uint8_t w : words) {
    out += kCharset[w];
  }
  for (int i = 0; i < 6; ++i) {
    // Takes the 30-bit checksum five bits at a time, highest first: shifts of 25 down to 0.
    out += kCharset[(mod >> (5 * (5 - i))) & 31];
  }
  return out;
}

tl::expected<Bech32Text, std::string> Bech32Decode(std::string_view text) {
  bool has_lower = false;
  bool has_upper = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) {
      return tl::unexpected(std::string("invalid character"));
    }
    has_lower = has_lower || (c >= 'a' && c <= 'z');
    has_upper = has_upper || (c >= 'A' && c <= 'Z');
  }
  if (has_lower && has_upper) {
    return tl::unexpected(std::string("mixed case"));
  }
  // The last '1' is the separator: the data alphabet has no '1', but a prefix may contain one.
  size_t sep = text.rfind('1');
  // At least six characters must follow, so removing the checksum words below cannot underflow.
  if (sep == std::string_view::npos || sep == 0 || text.size() - sep - 1 < 6) {
    return tl::unexpected(std::string("separator '1' at invalid position"));
  }
  std::string hrp_lower;
  for (char c : text.substr(0, sep)) {
    hrp_lower += lower(c);
  }
  Bytes words;
  for (char c : text.substr(sep + 1)) {
    size_t v = kCharset.find(lower(c));
    if (v == std::string_view::npos) {
      return tl::unexpected(std::string("invalid character data part"));
    }
    words.push_back(static_cast<uint8_t>(v));
  }
  Bytes values = expandHrp(hrp_lower);
  values.insert(values.end(), words.begin(), words.end());
  if (polymod(values) != 1) {
    return tl::unexpected(std::string("invalid checksum"));
  }
  words.resize(words.size() - 6);
  // The prefix keeps its original case, so callers that compare it are comparing case as well.
  Bech32Text out{std::string(text.substr(0, sep)), {}};
  if (!convertBits(words, 5, 8, false, out.data)) {
    return tl::unexpected(std::string("invalid padding"));
  }
  return out;
}

}  // namespace ostrel::e2ee

#include "base/base64.h"

#include <array>

namespace ostrel {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isUrl(Base64 f) { return f == Base64::kUrl || f == Base64::kUrlRaw; }
bool isPadded(Base64 f) { return f == Base64::kStd || f == Base64::kUrl; }

using Table = std::array<int8_t, 256>;

Table makeTable(const char* alphabet) {
  Table t;
  t.fill(-1);
  for (int i = 0; i < 64; ++i) {
    t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}

const Table& tableFor(Base64 form) {
  static const Table kStd = makeTable(kStdAlphabet);
  static const Table kUrl = makeTable(kUrlAlphabet);
  return isUrl(form) ? kUrl : kStd;
}

// For whole groups of four characters: the value of a character already moved to its place in
// the group's 24 bits, one table per position, and kBad (outside those bits) for a character
// outside the alphabet, so a group costs four lookups and one test.
constexpr uint32_t kBad = 1u << 24;
using GroupTables = std::array<std::array<uint32_t, 256>, 4>;

GroupTables makeGroupTables(const Table& t) {
  GroupTables g;
  for (int pos = 0; pos < 4; ++pos) {
    for (int c = 0; c < 256; ++c) {
      g[pos][c] = t[c] < 0 ? kBad : static_cast<uint32_t>(t[c]) << (18 - 6 * pos);
    }
  }
  return g;
}

const GroupTables& groupTablesFor(Base64 form) {
  static const GroupTables kStd = makeGroupTables(tableFor(Base64::kStd));
  static const GroupTables kUrl = makeGroupTables(tableFor(Base64::kUrl));
  return isUrl(form) ? kUrl : kStd;
}

}  // namespace

std::string Base64Encode(const void* data, size_t n, Base64 form) {
  std::string out;
  Base64Append(out, data, n, form);
  return out;
}

void Base64Append(std::string& out, const void* data, size_t n, Base64 form) {
  const char* alphabet = isUrl(form) ? kUrlAlphabet : kStdAlphabet;
  const auto* p = static_cast<const uint8_t*>(data);
  // Written through a pointer into a sized string: byte strings in records can be megabytes.
  const size_t start = out.size();
  ReserveLarge(out, start + (n + 2) / 3 * 4);
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    *o++ = alphabet[v >> 18 & 63];
    *o++ = alphabet[v >> 12 & 63];
    *o++ = alphabet[v >> 6 & 63];
    *o++ = alphabet[v & 63];
  }
  size_t rest = n - i;
  if (rest > 0) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) {
      v |= uint32_t(p[i + 1]) << 8;
    }
    *o++ = alphabet[v >> 18 & 63];
    *o++ = alphabet[v >> 12 & 63];
    if (rest == 2) {
      *o++ = alphabet[v >> 6 & 63];
    }
    if (isPadded(form)) {
      *o++ = '=';
      if (rest == 1) {
        *o++ = '=';
      }
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

std::optional<Bytes> Base64Decode(std::string_view text, Base64 form) {
  size_t len = text.size();
  if (isPadded(form)) {
    if (len % 4 != 0) {
      return std::nullopt;
    }
    if (len > 0 && text[len - 1] == '=') {
      --len;
      if (text[len - 1] == '=') {
        --len;
      }
    }
  } else if (len % 4 == 1) {
    return std::nullopt;
  }
  const Table& t = tableFor(form);
  const GroupTables& g = groupTablesFor(form);
  Bytes out;
  ReserveLarge(out, len / 4 * 3 + 3);
  out.resize(len / 4 * 3 + 3);
  uint8_t* o = out.data();
  size_t i = 0;
  // Whole groups of four characters first, then the bits of a last partial group.
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  for (; i + 4 <= len; i += 4) {
    const uint32_t v = g[0][in[i]] | g[1][in[i + 1]] | g[2][in[i + 2]] | g[3][in[i + 3]];
    if (v >= kBad) {
      return std::nullopt;
    }
    *o++ = static_cast<uint8_t>(v >> 16);
    *o++ = static_cast<uint8_t>(v >> 8);
    *o++ = static_cast<uint8_t>(v);
  }
  uint32_t acc = 0;
  int bits = 0;
  for (; i < len; ++i) {
    int8_t v = t[static_cast<uint8_t>(text[i])];
    if (v < 0) {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // The remaining bits of the last group must be zero (strict decoding).
  if (bits >= 6 || acc != 0) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace ostrel

/*
 * Checks, trims, measures and cuts UTF-8 text. Three of the functions share one decoder that
 * reports malformed bytes as length 0, and each gives that its own meaning: trimming stops,
 * validation fails and the control check answers true. Counting and cutting look only at the top
 * two bits of a byte, so their results hold for valid text.
 */
#include "core/common/text.h"

#include <cstdint>

namespace ostrel::core {
namespace {

// Decodes one code point at `s[i]`; returns its length, or 0 when the bytes there are not
// well-formed UTF-8.
size_t decodeRune(std::string_view s, size_t i, uint32_t* cp) {
  // The index must lie inside the text, as b(0) is read unchecked; cont compares k with left
  // before it reads further.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  size_t left = s.size() - i;
  uint8_t c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // Leads 0xC0 and 0xC1 could only encode values below 0x80, so the range starts at 0xC2. Bytes C3
  // A9 give 3 * 64 + 41 = 233, U+00E9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    uint32_t v = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) {
      return 0;
    }
    *cp = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t v = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                 (b(3) & 0x3Fu);
    // Refuses overlong forms and values past the end of Unicode: F4 90 80 80 would be 0x110000.
    if (v < 0x10000 || v > 0x10FFFF) {
      return 0;
    }
    *cp = v;
    return 4;
  }
  return 0;
}

bool isSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t cp = 0;
    size_t n = decodeRune(s, start, &cp);
    if (n == 0 || !isSpace(cp)) {
      break;
    }
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point (at most four bytes).
    size_t back = 1;
    while (back < 4 && end - back > start &&
           (static_cast<uint8_t>(s[end - back]) & 0xC0) == 0x80) {
      ++back;
    }
    uint32_t cp = 0;
    size_t n = decodeRune(s, end - back, &cp);
    // The decoded length must cover all the bytes stepped over. In "a", a blank and a stray 0x80,
    // back is 2 but the blank decodes as 1, so nothing is trimmed.
    if (n != back || !isSpace(cp)) {
      break;
    }
    end -= back;
  }
  return s.substr(start, end - start);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decodeRune(s, i, &cp);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

size_t CountRunes(std::string_view s) {
  size_t count = 0;
  for (char c : s) {
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decodeRune(s, i, &cp);
    if (n == 0) {
      return true;  // not text at all; callers check validity first
    }
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) {
      return true;
    }
    i += n;
  }
  return false;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string cutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) {
    return std::string(s);
  }
  size_t n = maxBytes;
  // Back off over continuation bytes (10xxxxxx) to the start of the character that is cut.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
    --n;
  }
  return std::string(s.substr(0, n));
}

}  // namespace ostrel::core

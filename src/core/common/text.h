// Small text rules that service and client share: Unicode white-space trimming, UTF-8 checks.
#ifndef OSTREL_CORE_TEXT_H_
#define OSTREL_CORE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::core {

// Removes leading and trailing Unicode white space (ASCII blanks, U+0085, U+00A0 and the Unicode
// space separators). Bytes that are not valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

// True when `s` holds nothing but white space (as TrimSpace reads it).
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// `s` with the ASCII capitals A to Z lowered; every other byte as it is.
std::string AsciiLower(std::string_view s);

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool ValidUTF8(std::string_view s);

// The number of code points of a valid UTF-8 text.
size_t CountRunes(std::string_view s);

// True when `s` holds a control character: U+0000 to U+001F or U+007F to U+009F.
// REQUIRES: ValidUTF8(s).
bool HasControl(std::string_view s);

// At most `maxBytes` bytes of `s`, cut before a character that would not fit whole.
std::string cutUTF8(std::string_view s, size_t maxBytes);

// True when `s` holds a NUL byte. PostgreSQL text cannot hold one, and a C string would cut it
// short, so every stored text is refused with it.
inline bool HasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace ostrel::core

#endif  // OSTREL_CORE_TEXT_H_

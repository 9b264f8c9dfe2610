// Base64 in the forms the system uses (RFC 4648).
#ifndef OSTREL_BASE_BASE64_H_
#define OSTREL_BASE_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace ostrel {

enum class Base64 {
  kStd,     // standard alphabet with '=' padding: byte strings in canonical JSON
  kStdRaw,  // standard alphabet, no padding: the age header
  kUrlRaw,  // URL-safe alphabet, no padding: invitation tokens
  kUrl,     // URL-safe alphabet with padding
};

std::string Base64Encode(const void* data, size_t n, Base64 form);
// Base64Encode's text appended to `out`, for a caller building a larger text around a long
// byte string without a second copy of it.
void Base64Append(std::string& out, const void* data, size_t n, Base64 form);
inline std::string Base64Encode(const Bytes& b, Base64 form = Base64::kStd) {
  return Base64Encode(b.data(), b.size(), form);
}
inline std::string Base64Encode(std::string_view s, Base64 form = Base64::kStd) {
  return Base64Encode(s.data(), s.size(), form);
}

// Decodes text of exactly the given form: characters outside the form's alphabet, missing or
// surplus padding, and (always) a final group whose unused bits are not zero are refused, so every
// byte string has exactly one accepted text.
std::optional<Bytes> Base64Decode(std::string_view text, Base64 form = Base64::kStd);

}  // namespace ostrel

#endif  // OSTREL_BASE_BASE64_H_

// Checks of text that came from outside before it reaches the database, which refuses invalid
// UTF-8 and cannot hold a NUL in a text value (a NUL would silently cut it).
#ifndef OSTREL_BASE_UTF8_H_
#define OSTREL_BASE_UTF8_H_

#include <string>
#include <string_view>

#include "base/json.h"

namespace ostrel {

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF) without NUL.
[[nodiscard]] bool ValidText(std::string_view s);

// `s` with every byte that does not begin a well-formed UTF-8 sequence replaced by U+FFFD, the
// replacement character: a text that came as bytes (a file name) kept in a form the database
// and JSON can hold. NUL stays as it is.
[[nodiscard]] std::string ReplaceInvalidUTF8(std::string_view s);

// Every string and member name of the parsed document passes ValidText.
[[nodiscard]] bool ValidTexts(const JsonNode& node);
[[nodiscard]] bool ValidTexts(const JSON& value);

}  // namespace ostrel

#endif  // OSTREL_BASE_UTF8_H_

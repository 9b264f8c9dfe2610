// Checks of text that came from outside before it reaches the database, which refuses invalid
// UTF-8 and cannot hold a NUL in a text value (a NUL would silently cut it).
#ifndef OSTREL_BASE_UTF8_H_
#define OSTREL_BASE_UTF8_H_

#include <string>
#include <string_view>

#include "base/json.h"

namespace ostrel {

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF (NUL allowed).
[[nodiscard]] bool WellFormedUTF8(std::string_view s);
// Well-formed UTF-8 without NUL.
[[nodiscard]] bool ValidText(std::string_view s);

// `s` with every byte that does not begin a well-formed UTF-8 sequence replaced by U+FFFD, the
// replacement character: a text that came as bytes (a file name) kept in a form the database
// and JSON can hold. NUL stays as it is.
[[nodiscard]] std::string ReplaceInvalidUTF8(std::string_view s);

// The length of `s` without a UTF-8 sequence cut off at its end (a lead byte whose continuation
// bytes have not all come yet): how much of a text written in pieces can be shown now, the rest
// waiting for the next piece. Ill-formed bytes are not held back.
[[nodiscard]] size_t CompleteUTF8Prefix(std::string_view s);

// Every string and member name of the parsed document passes ValidText.
[[nodiscard]] bool ValidTexts(const JsonNode& node);
[[nodiscard]] bool ValidTexts(const JSON& value);

}  // namespace ostrel

#endif  // OSTREL_BASE_UTF8_H_

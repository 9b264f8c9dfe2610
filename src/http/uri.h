// Request-target decoding and the text checks every request passes before a route sees it.
#ifndef OSTREL_HTTP_URI_H_
#define OSTREL_HTTP_URI_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::http {

enum class PlusMeans { kPlus, kSpace };

// Decodes %XX escapes (and '+' when it means a space). False on a bad escape.
[[nodiscard]] bool PercentDecode(std::string_view in, PlusMeans plus, std::string& out);

// Valid UTF-8 holding no control byte but horizontal tab: what a header value must be. (A
// decoded path, query key or query value must pass ValidText of base/utf8.h.)
[[nodiscard]] bool ValidHeaderValue(std::string_view s);

// Splits an origin-form target ("/path?query") into its decoded path and query pairs (split on
// '&', then on the first '=', '+' as space). A query value's bytes that are not UTF-8 become
// U+FFFD. False when the target is not in origin form, holds a bad escape, or its path or a
// query key decodes to text ValidText refuses, or a value to one holding a NUL.
[[nodiscard]] bool ParseTarget(std::string_view target, std::string& path,
                               std::vector<std::pair<std::string, std::string>>& query);

}  // namespace ostrel::http

#endif  // OSTREL_HTTP_URI_H_

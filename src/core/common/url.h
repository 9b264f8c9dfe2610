// A small reader of absolute and relative URLs (RFC 3986 shape), enough to check invitation
// links and OAuth resources. Database-free: the client reads links with it too.
#ifndef OSTREL_CORE_URL_H_
#define OSTREL_CORE_URL_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::core {

struct URL {
  std::string scheme;    // as written; compare in lower case
  bool hasUser = false;  // user information before "@" was present
  std::string host;      // host with any ":port", as written
  std::string path;      // decoded
  std::string rawQuery;  // after "?", undecoded
  bool hasQuery = false;  // a "?" was present, even with nothing after it
  std::string fragment;  // after "#", decoded
};

// Splits `text` into its parts. Nothing when it holds control characters or a space in the
// authority, a bracket outside one closed IPv6 literal ("[::1" names no host), a bad percent
// escape in path or fragment, a non-numeric port, a leading ":", or a relative reference whose
// first segment holds ":".
std::optional<URL> ParseURL(std::string_view text);

// Decodes %XX escapes (and "+" as a space when `plusIsSpace`); nothing on a bad escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);

// The key/value pairs of a query in order, skipping empty parts. `ok` is false when a part
// could not be decoded (that part is left out).
struct QueryParams {
  std::vector<std::pair<std::string, std::string>> pairs;
  bool ok = true;
};
QueryParams ParseQuery(std::string_view rawQuery);

// Escapes a query key or value as forms do: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte %XX.
std::string QueryEscape(std::string_view s);
// Escapes one path segment: letters, digits, "-_.~" and "$&+,:;=@" stay, every other byte
// (space, "/", "?", "#", "%" among them) becomes %XX.
std::string PathEscape(std::string_view s);
// Query encoding as forms do it: keys sorted (stable for repeats), each key and value escaped
// with QueryEscape, pairs joined by "&".
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_URL_H_

/*
 * Splits URLs and queries into decoded parts and builds escaped ones. ParseURL peels off the
 * fragment, scheme, query, authority and path in that order, each step shortening what the next
 * one sees, and gives up at the first malformed part. It leaves the query raw for ParseQuery,
 * which keeps the good pairs and flags the bad ones instead of giving up. The escaping functions
 * share one byte loop and differ in the bytes they keep and in how they write a blank.
 */
#include "core/common/url.h"

#include <algorithm>

#include <cctype>

#include "base/bytes.h"

namespace ostrel::core {
namespace {

bool isSchemeChar(char c, bool first) {
  // The cast matters: passing a negative char to the cctype functions is undefined.
  if (std::isalpha(static_cast<unsigned char>(c))) {
    return true;
  }
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                    c == '.');
}

bool digitsOnly(std::string_view s) {
  // An empty range passes, so "host:" with no digits after the colon is accepted.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// A host with an optional ":port" of digits. An IPv6 literal stands in brackets, closed, with
// nothing but a port after them; anywhere else a bracket makes no host.
bool validHostPort(std::string_view host) {
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    std::string_view literal = host.substr(1, close - 1);
    // For "[::1]:8080" the literal is "::1" and the rest ":8080".
    std::string_view rest = host.substr(close + 1);
    if (literal.find_first_of("[]") != std::string_view::npos) {
      return false;
    }
    return rest.empty() || (rest.front() == ':' && digitsOnly(rest.substr(1)));
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  const size_t colon = host.rfind(':');
  return colon == std::string_view::npos || digitsOnly(host.substr(colon + 1));
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the percent sign: in "a%4", i is 1 and 1 + 2 reaches the size
      // 3, so the text is refused.
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      int hi = HexDigitValue(s[i + 1]);
      int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      // "%41" gives 4 * 16 + 1 = 65, "A". The result can hold any byte, NUL and malformed UTF-8
      // included.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::nullopt;
    }
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes first, because a "?", ":" or "/" behind the "#" belongs to it.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = PercentDecode(rest.substr(hash + 1), false);
    if (!frag) {
      return std::nullopt;
    }
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme: letters first, then letters, digits, "+", "-" or "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) {
        return std::nullopt;
      }
      u.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    // A character that no scheme can hold ends the search with rest unchanged, so "/a:b" stays a
    // path.
    if (!isSchemeChar(c, i == 0)) {
      break;
    }
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  // Without a scheme, a colon in the first segment is refused: "1a:b" fails, while "a/b:c" is a
  // path.
  if (u.scheme.empty() && !rest.starts_with("/")) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // Only the presence of user information is kept, not its text. The last "@" counts, so "a@b@h"
    // has the host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      authority = authority.substr(at + 1);
    }
    if (authority.find(' ') != std::string_view::npos || !validHostPort(authority)) {
      return std::nullopt;
    }
    u.host = std::string(authority);
  }
  // Decoding comes after the split, so an escaped slash cannot end the authority. A plus sign
  // stays as it is in a path.
  auto path = PercentDecode(rest, false);
  if (!path) {
    return std::nullopt;
  }
  u.path = *path;
  return u;
}

QueryParams ParseQuery(std::string_view raw) {
  QueryParams out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) {
      continue;
    }
    // A raw semicolon drops this part only: "a=1;b=2&c=3" yields c=3 with ok false.
    if (part.find(';') != std::string_view::npos) {
      out.ok = false;
      continue;
    }
    size_t eq = part.find('=');
    // The first "=" splits, so "a=b=c" gives "a" and "b=c"; a part without one is a key with an
    // empty value.
    auto key = PercentDecode(part.substr(0, eq), true);
    auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !value) {
      out.ok = false;
      continue;
    }
    out.pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

template <class Keep>
std::string escapeBytes(std::string_view s, bool spaceAsPlus, Keep keep) {
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep both table indices within 0 to 15; byte 0xE9 is written as %E9.
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    }
  }
  return out;
}

}  // namespace

// A blank becomes "+" and a real plus sign %2B, which ParseQuery turns back into the same text.
std::string QueryEscape(std::string_view s) { return escapeBytes(s, true, unreserved); }

// A slash is not among the kept bytes, so "a/b" becomes "a%2Fb": escape one path segment at a
// time.
std::string PathEscape(std::string_view s) {
  return escapeBytes(s, false, [](unsigned char c) {
    return unreserved(c) || std::string_view("$&+,:;=@").find(static_cast<char>(c)) !=
                                std::string_view::npos;
  });
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // Stable sorting keeps the given order among equal keys: b=2, a=1, b=1 becomes a=1&b=2&b=1. The
  // parameter is taken by value, so the caller's list keeps its order.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    // Even an empty pair adds "=", so out is empty only before the first one.
    if (!out.empty()) {
      out += '&';
    }
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace ostrel::core

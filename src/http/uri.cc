/*
 * Turns a raw request target into a decoded path and query pairs, and checks text meant for a
 * header. ParseTarget cuts at the raw delimiters first and decodes each piece afterwards, so an
 * escaped %26 or %3D stays data inside a key or value. A false result may leave the outputs partly
 * filled, so they count only on true.
 */
#include "http/uri.h"

#include "base/utf8.h"

namespace ostrel::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

bool PercentDecode(std::string_view in, PlusMeans plus, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be present: "%4" fails here, while "%41" passes and gives 4 * 16 + 1 =
      // 65, an 'A'.
      if (i + 2 >= in.size()) {
        return false;
      }
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) {
        return false;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus == PlusMeans::kSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool ValidHeaderValue(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for controls, refusing
    // all non-ASCII text.
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) {
      return false;
    }
  }
  return ValidText(s);
}

bool ParseTarget(std::string_view target, std::string& path,
                 std::vector<std::pair<std::string, std::string>>& query) {
  query.clear();
  if (target.empty() || target.front() != '/' || target.find('#') != std::string_view::npos) {
    return false;
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  // A '+' in the path stays a plus; only the query reads it as a space.
  if (!PercentDecode(rawPath, PlusMeans::kPlus, path) || !ValidText(path)) {
    return false;
  }
  if (q == std::string_view::npos) {
    return true;
  }
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    // "a=1&&b" gives "a=1", an empty part that is skipped, and "b", whose value is empty just as
    // for "b=".
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (part.empty()) {
      continue;
    }
    size_t eq = part.find('=');
    std::string key;
    std::string value;
    if (!PercentDecode(part.substr(0, eq), PlusMeans::kSpace, key) || !ValidText(key)) {
      return false;
    }
    if (eq != std::string_view::npos) {
      if (!PercentDecode(part.substr(eq + 1), PlusMeans::kSpace, value)) {
        return false;
      }
      // A value may name something that exists as bytes (an uploaded file's name): bytes that
      // are not UTF-8 become U+FFFD, as a browser's reading of a query does. A NUL would cut
      // the text short and is refused.
      if (!ValidText(value)) {
        value = ReplaceInvalidUTF8(value);
        if (!ValidText(value)) {
          return false;
        }
      }
    }
    query.emplace_back(std::move(key), std::move(value));
  }
  return true;
}

}  // namespace ostrel::http

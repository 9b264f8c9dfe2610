#include "core/messages/metadata.h"

namespace ostrel::core {

namespace {

bool withinDepth(const JsonNode& n, int depth) {
  if (depth > kMaxMetadataDepth) {
    return false;
  }
  for (const auto& item : n.items) {
    if (!withinDepth(item, depth + 1)) {
      return false;
    }
  }
  for (const auto& [key, value] : n.members) {
    if (!withinDepth(value, depth + 1)) {
      return false;
    }
  }
  return true;
}

// Whether every \u escape of valid JSON text names a character PostgreSQL's jsonb can hold:
// not NUL, and no half of a surrogate pair without the other half.
bool storableEscapes(std::string_view raw) {
  auto hex4 = [&raw](size_t at) {
    int v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const char c = i < raw.size() ? raw[i] : 'x';
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == 'u') {
      const int cp = hex4(i + 2);
      if (cp == 0 || (cp >= 0xdc00 && cp <= 0xdfff)) {
        return false;
      }
      if (cp >= 0xd800 && cp <= 0xdbff) {
        const int low = i + 7 < raw.size() && raw[i + 6] == '\\' && raw[i + 7] == 'u'
                            ? hex4(i + 8)
                            : -1;
        if (low < 0xdc00 || low > 0xdfff) {
          return false;
        }
        i += 6;
      }
      i += 5;
    } else {
      ++i;  // the escaped character, which may itself be a backslash
    }
  }
  return true;
}

}  // namespace

Result<void> checkJSON(std::string_view raw) {
  if (raw.size() > kMaxMetadataBytes) {
    return Failure(400, "invalid_metadata", "Metadata must be valid JSON, up to 16 KB.");
  }
  // 16 KB of input cannot nest deeper than this bound, so the parser's own limit never decides.
  auto node = ParseJSON(raw, kMaxMetadataBytes + 1);
  if (!node) {
    return Failure(400, "invalid_metadata", "Metadata must be valid JSON, up to 16 KB.");
  }
  if (!withinDepth(*node, 0)) {
    return Failure(400, "invalid_metadata", "metadata exceeds 16 levels");
  }
  if (!storableEscapes(raw)) {
    return Failure(400, "invalid_metadata",
                   "Metadata strings cannot hold NUL or half of a surrogate pair.");
  }
  return {};
}

}  // namespace ostrel::core

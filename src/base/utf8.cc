#include "base/utf8.h"

#include <cstdint>
#include <vector>

namespace ostrel {

namespace {

// The length of the well-formed UTF-8 sequence at `p` (NUL counts as one), or 0 when the bytes
// there do not begin one.
size_t sequenceAt(const uint8_t* p, const uint8_t* end) {
  const uint8_t c = *p;
  if (c < 0x80) {
    return 1;
  }
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    cp = c & 0x07;
  } else {
    return 0;  // a continuation byte first, an overlong lead (C0, C1) or past F4
  }
  if (static_cast<size_t>(end - p) <= n) {
    return 0;
  }
  for (size_t i = 1; i <= n; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n + 1;
}

}  // namespace

bool WellFormedUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const size_t n = sequenceAt(p, end);
    if (n == 0) {
      return false;
    }
    p += n;
  }
  return true;
}

bool ValidText(std::string_view s) {
  return s.find('\0') == std::string_view::npos && WellFormedUTF8(s);
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(s.size());
  const auto* begin = reinterpret_cast<const uint8_t*>(s.data());
  const auto* p = begin;
  const auto* end = p + s.size();
  while (p < end) {
    const size_t n = sequenceAt(p, end);
    if (n == 0) {
      out += kReplacement;
      ++p;
      continue;
    }
    out.append(s.substr(static_cast<size_t>(p - begin), n));
    p += n;
  }
  return out;
}

bool ValidTexts(const JsonNode& node) {
  // An explicit stack: documents nest as deep as the reader allows.
  std::vector<const JsonNode*> todo = {&node};
  while (!todo.empty()) {
    const JsonNode* n = todo.back();
    todo.pop_back();
    switch (n->kind) {
      case JsonNode::Kind::kString:
        if (!ValidText(n->str)) {
          return false;
        }
        break;
      case JsonNode::Kind::kArray:
        for (const auto& item : n->items) {
          todo.push_back(&item);
        }
        break;
      case JsonNode::Kind::kObject:
        for (const auto& [key, value] : n->members) {
          if (!ValidText(key)) {
            return false;
          }
          todo.push_back(&value);
        }
        break;
      default:
        break;
    }
  }
  return true;
}

size_t CompleteUTF8Prefix(std::string_view s) {
  // The last lead byte is at most three bytes back in a sequence still being written.
  const size_t floor = s.size() > 3 ? s.size() - 3 : 0;
  for (size_t i = s.size(); i > floor; --i) {
    const auto c = static_cast<unsigned char>(s[i - 1]);
    if ((c & 0xC0) == 0x80) {
      continue;  // a continuation byte: its lead is further back
    }
    const size_t need = (c & 0xE0) == 0xC0   ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 1;
    return s.size() - (i - 1) < need ? i - 1 : s.size();
  }
  return s.size();
}

bool ValidTexts(const JSON& value) {
  std::vector<const JSON*> todo = {&value};
  while (!todo.empty()) {
    const JSON* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      if (!ValidText(v->get_ref<const std::string&>())) {
        return false;
      }
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (!ValidText(it.key())) {
          return false;
        }
        todo.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const auto& item : *v) {
        todo.push_back(&item);
      }
    }
  }
  return true;
}

}  // namespace ostrel

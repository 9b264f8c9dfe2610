#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/base64.h"

namespace ostrel {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its code point and length, or (-1, 1) when the
// bytes there are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::pair<int32_t, size_t> decodeUtf8(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  size_t need;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    need = 1;
    cp = b0 & 0x1f;
    min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    need = 2;
    cp = b0 & 0x0f;
    min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    need = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + need >= s.size()) {
    return {-1, 1};
  }
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      return {-1, 1};
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return {-1, 1};
  }
  return {cp, need + 1};
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xf]);
  out.push_back(kHex[(cp >> 8) & 0xf]);
  out.push_back(kHex[(cp >> 4) & 0xf]);
  out.push_back(kHex[cp & 0xf]);
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// True for bytes that can be copied into a JSON string literal unchanged.
bool plainByte(uint8_t c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Fast path: a run of plain ASCII.
    size_t start = i;
    while (i < s.size() && plainByte(static_cast<uint8_t>(s[i]))) {
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i >= s.size()) {
      break;
    }
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendUnicodeEscape(out, c); break;
      }
      ++i;
      continue;
    }
    auto [cp, len] = decodeUtf8(s, i);
    if (cp < 0) {
      out += kReplacement;
    } else if (cp == 0x2028 || cp == 0x2029) {
      appendUnicodeEscape(out, static_cast<uint32_t>(cp));
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out.push_back('"');
}

void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) {
      out_.push_back(',');
    }
    first_.back() = false;
  }
}

void JsonWriter::Null() {
  separate();
  out_ += "null";
}

void JsonWriter::Bool(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::Int(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  separate();
  if (!std::isfinite(v)) {
    // JSON has no spelling for these; null is the only honest value.
    out_ += "null";
    return;
  }
  if (v == 0) {
    // Negative zero too: "-0" would read back as the integer 0 and be written "0" the next
    // time, so one value would have two canonical texts.
    out_ += '0';
    return;
  }
  if (v == std::trunc(v) && std::fabs(v) < 1e21) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    out_.append(buf, r.ptr);
    return;
  }
  char buf[32];
  double a = std::fabs(v);
  auto fmt = (a < 1e-6 || a >= 1e21) ? std::chars_format::scientific : std::chars_format::fixed;
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out_.append(buf, r.ptr);
}

void JsonWriter::String(std::string_view v) {
  separate();
  AppendJsonString(out_, v);
}

void JsonWriter::BeginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
}

void JsonWriter::Key(std::string_view k) {
  separate();
  AppendJsonString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}

void JsonWriter::RawValue(std::string_view compacted) {
  separate();
  out_.append(compacted);
}

void JsonWriter::PlainString(std::string_view v) {
  separate();
  out_.push_back('"');
  out_.append(v);
  out_.push_back('"');
}

void JsonWriter::Base64Text(const void* data, size_t n) {
  separate();
  out_.push_back('"');
  Base64Append(out_, data, n, Base64::kStd);
  out_.push_back('"');
}

void JsonWriter::Value(const JSON& v) {
  // Open containers are kept on a heap stack rather than by recursion, so the depth of a value
  // read from outside costs no thread stack.
  struct Open {
    const JSON* container;
    JSON::const_iterator next;
  };
  std::vector<Open> open;
  auto start = [&](const JSON& x) {
    switch (x.type()) {
      case JSON::value_t::null:
      case JSON::value_t::discarded:
      case JSON::value_t::binary:
        Null();
        return;
      case JSON::value_t::boolean:
        Bool(x.get<bool>());
        return;
      case JSON::value_t::number_integer:
        Int(x.get<int64_t>());
        return;
      case JSON::value_t::number_unsigned:
        Uint(x.get<uint64_t>());
        return;
      case JSON::value_t::number_float:
        Double(x.get<double>());
        return;
      case JSON::value_t::string:
        String(x.get_ref<const std::string&>());
        return;
      case JSON::value_t::array:
        BeginArray();
        open.push_back({&x, x.cbegin()});
        return;
      case JSON::value_t::object:
        BeginObject();
        open.push_back({&x, x.cbegin()});
        return;
    }
  };
  start(v);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        EndObject();
      } else {
        EndArray();
      }
      open.pop_back();
      continue;
    }
    auto it = top.next++;
    if (top.container->is_object()) {
      Key(it.key());  // members in the map's order: keys sorted
    }
    start(*it);
  }
}

std::string CanonicalJSON(const JSON& v) {
  JsonWriter w;
  w.Value(v);
  return w.Take();
}

// ---- reading ----

std::string_view JsonNode::KindName() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

const JsonNode* JsonNode::Find(std::string_view key) const {
  const JsonNode* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) {
      found = &v;
    }
  }
  return found;
}

namespace {

JSON numberToJSON(std::string_view raw) {
  bool integral = raw.find_first_of(".eE") == std::string_view::npos;
  if (integral) {
    int64_t i;
    auto r = std::from_chars(raw.data(), raw.data() + raw.size(), i);
    if (r.ec == std::errc() && r.ptr == raw.data() + raw.size()) {
      return JSON(i);
    }
    uint64_t u;
    r = std::from_chars(raw.data(), raw.data() + raw.size(), u);
    if (r.ec == std::errc() && r.ptr == raw.data() + raw.size()) {
      return JSON(u);
    }
  }
  double d = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    d = 0;  // only underflow reaches here: the parser refuses overflow
  }
  return JSON(d);
}

class Parser {
 public:
  Parser(std::string_view text, size_t maxDepth, bool viewStrings = false)
      : s_(text), maxDepth_(maxDepth), viewStrings_(viewStrings) {}

  // The reader keeps its open containers on a heap stack of its own rather than recursing, so
  // the depth limit costs no thread stack: request handlers run on worker threads whose stacks
  // may be small.
  tl::expected<JsonNode, std::string> Run() {
    JsonNode root;
    skipSpace();
    if (!document(root)) {
      return tl::unexpected(error_);
    }
    skipSpace();
    if (pos_ != s_.size()) {
      return tl::unexpected(at("invalid character after top-level value"));
    }
    return root;
  }

 private:
  // An open array or object. Its node stays put while it is open: only the innermost open
  // container grows, and ancestors live in elements their own parents no longer append to.
  struct Open {
    JsonNode* node;
    size_t start;  // offset of the opening bracket
  };

  std::string at(std::string_view what) {
    return std::string(what) + " at offset " + std::to_string(pos_);
  }
  bool fail(std::string_view what) {
    if (error_.empty()) {
      error_ = at(what);
    }
    return false;
  }
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      return fail("invalid literal");
    }
    pos_ += word.size();
    return true;
  }

  static char closer(const JsonNode& n) { return n.kind == JsonNode::Kind::kObject ? '}' : ']'; }

  // Reads one value into `root`, containers included.
  bool document(JsonNode& root) {
    std::vector<Open> open;
    JsonNode* target = &root;
    while (true) {
      // A value starts at pos_ (space already skipped) and goes into *target.
      if (pos_ >= s_.size()) {
        return fail("unexpected end of JSON input");
      }
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (open.size() >= maxDepth_) {
          return fail("JSON nested too deeply");
        }
        target->kind = c == '{' ? JsonNode::Kind::kObject : JsonNode::Kind::kArray;
        if (open.capacity() == 0) {
          open.reserve(16);  // room for ordinary documents in one allocation
        }
        open.push_back({target, pos_});
        ++pos_;
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == closer(*target)) {
          ++pos_;
          target->raw = s_.substr(open.back().start, pos_ - open.back().start);
          open.pop_back();
        } else {
          target = element(*target);
          if (target == nullptr) {
            return false;
          }
          continue;
        }
      } else if (!scalar(*target)) {
        return false;
      }
      // The value is complete: close the containers it completes, or move on to the next
      // element of the innermost open one.
      target = nullptr;
      while (!open.empty()) {
        JsonNode& parent = *open.back().node;
        skipSpace();
        if (pos_ >= s_.size()) {
          return fail("unexpected end of JSON input");
        }
        if (s_[pos_] == ',') {
          ++pos_;
          target = element(parent);
          if (target == nullptr) {
            return false;
          }
          break;
        }
        if (s_[pos_] != closer(parent)) {
          return fail(parent.kind == JsonNode::Kind::kObject ? "expected ',' or '}' in object"
                                                             : "expected ',' or ']' in array");
        }
        ++pos_;
        parent.raw = s_.substr(open.back().start, pos_ - open.back().start);
        open.pop_back();
      }
      if (target == nullptr) {
        return true;
      }
    }
  }

  // Starts the next element of an open container: for an object reads its key and ':'. Returns
  // the node the element's value goes into (space before it skipped), or null on an error.
  JsonNode* element(JsonNode& parent) {
    skipSpace();
    if (parent.kind == JsonNode::Kind::kArray) {
      return &parent.items.emplace_back();
    }
    if (pos_ >= s_.size() || s_[pos_] != '"') {
      fail("expected object key");
      return nullptr;
    }
    std::string key;
    if (!string(key)) {
      return nullptr;
    }
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != ':') {
      fail("expected ':' after object key");
      return nullptr;
    }
    ++pos_;
    skipSpace();
    return &parent.members.emplace_back(std::move(key), JsonNode{}).second;
  }

  // A string, number or literal at pos_.
  bool scalar(JsonNode& n) {
    const size_t start = pos_;
    bool ok;
    switch (s_[pos_]) {
      case '"':
        n.kind = JsonNode::Kind::kString;
        if (viewStrings_ && plainString()) {
          n.strInRaw = true;
          ok = true;
        } else {
          ok = string(n.str);
        }
        break;
      case 't':
        n.kind = JsonNode::Kind::kBool;
        n.boolean = true;
        ok = literal("true");
        break;
      case 'f':
        n.kind = JsonNode::Kind::kBool;
        ok = literal("false");
        break;
      case 'n':
        n.kind = JsonNode::Kind::kNull;
        ok = literal("null");
        break;
      default:
        n.kind = JsonNode::Kind::kNumber;
        ok = number();
        break;
    }
    if (ok) {
      n.raw = s_.substr(start, pos_ - start);
    }
    return ok;
  }

  int hex4(size_t at) {
    if (at + 4 > s_.size()) {
      return -1;
    }
    int v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      char c = s_[i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // Moves over whole 8-byte words of string text that hold nothing the byte loop must look at
  // (a quote, a backslash, a control character or a byte of a multi-byte sequence): strings of
  // megabytes (a sealed file's base64) are scanned a word at a time. A word the test flags
  // wrongly only leaves it to the byte loop.
  void skipPlainRun() {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    auto hasZeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    while (s_.size() - pos_ >= 8) {
      uint64_t w;
      std::memcpy(&w, s_.data() + pos_, 8);
      const uint64_t flagged = hasZeroByte(w ^ (kOnes * '"')) | hasZeroByte(w ^ (kOnes * '\\')) |
                               ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs);
      if (flagged != 0) {
        return;
      }
      pos_ += 8;
    }
  }

  // At an opening quote: moves past a string whose text is its value (no escape, only ASCII, no
  // control character) and says so; anything else is left where it is for string().
  bool plainString() {
    const size_t open = pos_;
    ++pos_;
    skipPlainRun();
    while (pos_ < s_.size()) {
      auto c = static_cast<uint8_t>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) {
        break;
      }
      ++pos_;
    }
    pos_ = open;
    return false;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      size_t start = pos_;
      skipPlainRun();
      while (pos_ < s_.size()) {
        auto c = static_cast<uint8_t>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
          break;
        }
        ++pos_;
      }
      if (out.empty()) {
        ReserveLarge(out, pos_ - start);  // a long run is most often the whole string
      }
      out.append(s_.data() + start, pos_ - start);
      if (pos_ >= s_.size()) {
        return fail("unexpected end of JSON input in string");
      }
      auto c = static_cast<uint8_t>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return fail("invalid control character in string");
      }
      if (c >= 0x80) {
        auto [cp, len] = decodeUtf8(s_, pos_);
        if (cp < 0) {
          out += kReplacement;
        } else {
          out.append(s_.data() + pos_, len);
        }
        pos_ += len;
        continue;
      }
      // backslash
      if (pos_ + 1 >= s_.size()) {
        return fail("unexpected end of JSON input in string");
      }
      char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int cp = hex4(pos_);
          if (cp < 0) {
            return fail("invalid \\u escape in string");
          }
          pos_ += 4;
          if (cp >= 0xd800 && cp <= 0xdbff && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            int lo = hex4(pos_ + 2);
            if (lo >= 0xdc00 && lo <= 0xdfff) {
              pos_ += 6;
              appendUtf8(out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xd800) << 10) +
                                  (static_cast<uint32_t>(lo) - 0xdc00));
              break;
            }
          }
          if (cp >= 0xd800 && cp <= 0xdfff) {
            out += kReplacement;  // a lone surrogate names no character
          } else {
            appendUtf8(out, static_cast<uint32_t>(cp));
          }
          break;
        }
        default:
          return fail("invalid escape in string");
      }
    }
  }

  bool digitsRun() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      ++pos_;
    }
    return pos_ > start;
  }

  bool number() {
    size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
    }
    if (pos_ >= s_.size()) {
      return fail("unexpected end of JSON input in number");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (!digitsRun()) {
      return fail("invalid character looking for beginning of value");
    }
    bool exponentNegative = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digitsRun()) {
        return fail("invalid number");
      }
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
        exponentNegative = s_[pos_] == '-';
        ++pos_;
      }
      if (!digitsRun()) {
        return fail("invalid number");
      }
    }
    std::string_view raw = s_.substr(start, pos_ - start);
    double d;
    auto r = std::from_chars(raw.data(), raw.data() + raw.size(), d);
    if (r.ec == std::errc::result_out_of_range && !exponentNegative) {
      return fail("number out of range");
    }
    return true;
  }

  std::string_view s_;
  size_t maxDepth_;
  bool viewStrings_ = false;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

namespace {

// How deep node teardown recurses on the thread's stack before it switches to a flat list.
constexpr int kRecursiveFreeDepth = 16;
thread_local int freeingDepth = 0;

bool hasChildren(const JsonNode& n) { return !n.items.empty() || !n.members.empty(); }

// Moves every child of `n` that has children of its own onto `pending`.
void detachNested(JsonNode& n, std::vector<JsonNode>& pending) {
  for (auto& item : n.items) {
    if (hasChildren(item)) {
      pending.push_back(std::move(item));
    }
  }
  for (auto& member : n.members) {
    if (hasChildren(member.second)) {
      pending.push_back(std::move(member.second));
    }
  }
}

}  // namespace

JsonNode::~JsonNode() {
  if (!hasChildren(*this)) {
    return;
  }
  // Ordinary documents are freed by plain recursion. Past a few levels, every nested container
  // is first moved onto a flat list, so each node destroyed from there on has only childless
  // children and a document of any depth is freed in a fixed amount of thread stack.
  if (freeingDepth < kRecursiveFreeDepth) {
    ++freeingDepth;
    items.clear();
    members.clear();
    --freeingDepth;
    return;
  }
  std::vector<JsonNode> pending;
  detachNested(*this, pending);
  while (!pending.empty()) {
    JsonNode n = std::move(pending.back());
    pending.pop_back();
    detachNested(n, pending);
  }
}

JSON JsonNode::ToJSON() const {
  // Converted with a heap stack of open containers, like the reader, so that no depth the reader
  // accepts can exhaust a thread's stack. Array slots are reserved up front and object slots
  // live in a map, so the targets of open containers never move.
  struct Open {
    const JsonNode* node;
    JSON* out;
    size_t next = 0;
  };
  std::vector<Open> open;
  if (!items.empty() || !members.empty()) {
    open.reserve(8);
  }
  auto start = [&open](const JsonNode& n, JSON& out) {
    switch (n.kind) {
      case Kind::kNull: out = nullptr; return;
      case Kind::kBool: out = n.boolean; return;
      case Kind::kNumber: out = numberToJSON(n.raw); return;
      case Kind::kString: out = n.text(); return;
      case Kind::kArray:
        out = JSON::array();
        out.get_ref<JSON::array_t&>().reserve(n.items.size());
        open.push_back({&n, &out});
        return;
      case Kind::kObject:
        out = JSON::object();
        open.push_back({&n, &out});
        return;
    }
  };
  JSON root;
  start(*this, root);
  while (!open.empty()) {
    Open& top = open.back();
    const JsonNode& n = *top.node;
    JSON& out = *top.out;
    const size_t i = top.next++;
    if (n.kind == Kind::kArray) {
      if (i == n.items.size()) {
        open.pop_back();
        continue;
      }
      auto& items = out.get_ref<JSON::array_t&>();
      items.emplace_back();
      start(n.items[i], items.back());
    } else {
      if (i == n.members.size()) {
        open.pop_back();
        continue;
      }
      // A repeated key keeps its last value: the earlier one is replaced.
      start(n.members[i].second, out[n.members[i].first]);
    }
  }
  return root;
}

tl::expected<JsonNode, std::string> ParseJSON(std::string_view text, size_t max_depth) {
  return Parser(text, max_depth).Run();
}

tl::expected<JsonNode, std::string> ParseJSONViewingStrings(std::string_view text,
                                                            size_t max_depth) {
  return Parser(text, max_depth, true).Run();
}

tl::expected<JSON, std::string> ParseGenericJSON(std::string_view text, size_t max_depth) {
  auto node = ParseJSON(text, max_depth);
  if (!node) {
    return tl::unexpected(node.error());
  }
  return node->ToJSON();
}

std::optional<std::string> CompactJSON(std::string_view text, size_t max_depth) {
  if (!ParseJSON(text, max_depth)) {
    return std::nullopt;
  }
  return CompactParsedJSON(text);
}

std::string CompactParsedJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
        continue;
      }
      if (c == '"') {
        inString = true;
      }
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back('"');
      ++i;
    } else if (c == '\\') {
      out.append(text.data() + i, 2);  // the escape stays as written; \uXXXX copies on
      i += 2;
    } else if (c == '<' || c == '>' || c == '&') {
      appendUnicodeEscape(out, c);
      ++i;
    } else if (c >= 0x80) {
      auto [cp, len] = decodeUtf8(text, i);
      if (cp < 0) {
        out += kReplacement;
      } else if (cp == 0x2028 || cp == 0x2029) {
        appendUnicodeEscape(out, static_cast<uint32_t>(cp));
      } else {
        out.append(text.data() + i, len);
      }
      i += len;
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

std::string IndentJSON(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    for (int d = 0; d < depth; ++d) {
      out.append(indent);
    }
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    switch (c) {
      case '"': {
        size_t start = i++;
        while (i < compact.size() && compact[i] != '"') {
          i += compact[i] == '\\' ? 2 : 1;
        }
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace ostrel

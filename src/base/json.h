// JSON: the canonical writer, a bounded reader that keeps source spans, and compaction of held
// raw JSON. The canonical writer is the only writer for anything hashed, signed, stored in a
// file or sent as a reply:
//   - no whitespace; members as the caller emits them (records in declared order, maps sorted);
//   - '"' and '\' escaped; \b \f \n \r \t; other controls, '<', '>', '&', U+2028 and U+2029 as
//     \u00XX-style escapes in lowercase hex; invalid UTF-8 becomes U+FFFD;
//   - 64-bit integers exact; floats in the shortest form that reads back to the same value.
#ifndef OSTREL_BASE_JSON_H_
#define OSTREL_BASE_JSON_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace ostrel {

// A generic JSON value. Its objects keep their keys sorted in byte order, which is exactly the
// canonical order of a map.
using JSON = nlohmann::json;

// A JSON value held as text and written back unchanged apart from whitespace and the five
// HTML-sensitive escapes. Empty text means absent and is written as null.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

class JsonWriter {
 public:
  JsonWriter() { out_.reserve(256); }

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view v);
  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();
  // REQUIRES: `compacted` is one valid JSON value already in compact canonical form.
  void RawValue(std::string_view compacted);
  // A string written without escaping.
  // REQUIRES: every byte of `v` is printable ASCII other than '"', '\\', '<', '>' and '&'.
  void PlainString(std::string_view v);
  // A byte string as a text of padded standard base64, encoded straight into the output.
  void Base64Text(const void* data, size_t n);
  // Makes room for `n` bytes of output in one step, for a caller that knows about how long a
  // large text will be.
  void Reserve(size_t n) { out_.reserve(n); }
  // A generic value: objects with sorted keys.
  void Value(const JSON& v);

  [[nodiscard]] const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

// Appends `s` as a canonical JSON string literal (with quotes).
void AppendJsonString(std::string& out, std::string_view s);
// Canonical text of a generic value.
std::string CanonicalJSON(const JSON& v);

// One parsed value with the source text it came from. Strings (and object keys) are unescaped,
// invalid UTF-8 replaced by U+FFFD. Object members keep document order, duplicates included.
// Reading, converting and destroying a node use a fixed amount of thread stack however deep it
// nests.
struct JsonNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonNode() = default;
  JsonNode(const JsonNode&) = default;
  JsonNode(JsonNode&&) noexcept = default;
  JsonNode& operator=(const JsonNode&) = default;
  JsonNode& operator=(JsonNode&&) noexcept = default;
  ~JsonNode();

  Kind kind = Kind::kNull;
  std::string_view raw;  // the value's source text (points into the parsed buffer)
  bool boolean = false;
  std::string str;       // kString, unless strInRaw
  bool strInRaw = false;  // kString: the value is the text between raw's quotes; str is empty
  std::vector<JsonNode> items;                             // kArray
  std::vector<std::pair<std::string, JsonNode>> members;  // kObject

  [[nodiscard]] bool IsNull() const { return kind == Kind::kNull; }
  // kString: the string's value, wherever it is kept.
  [[nodiscard]] std::string_view text() const {
    return strInRaw ? raw.substr(1, raw.size() - 2) : std::string_view(str);
  }
  [[nodiscard]] std::string_view KindName() const;
  // The member with this exact key; the last one when repeated.
  [[nodiscard]] const JsonNode* Find(std::string_view key) const;
  // Converts to a generic value (a repeated key keeps its last value).
  [[nodiscard]] JSON ToJSON() const;
};

inline constexpr size_t kDefaultMaxJsonDepth = 512;

// Parses exactly one JSON value (surrounding whitespace allowed). Any byte sequence is safe:
// truncated or malformed input, nesting deeper than `max_depth`, or a number that does not fit
// a double is an error message, never a crash. The node's views point into `text`.
tl::expected<JsonNode, std::string> ParseJSON(std::string_view text,
                                              size_t max_depth = kDefaultMaxJsonDepth);
// ParseJSON where a string value written without escapes and in ASCII is not copied: its node's
// text() views it in `text` (strInRaw), so `text` must outlive the node. For reading a document
// at once, where a string may be megabytes (a sealed file's base64).
tl::expected<JsonNode, std::string> ParseJSONViewingStrings(
    std::string_view text, size_t max_depth = kDefaultMaxJsonDepth);

// Parses into a generic value with the same bounds.
tl::expected<JSON, std::string> ParseGenericJSON(std::string_view text,
                                                 size_t max_depth = kDefaultMaxJsonDepth);

// Validates one JSON value and returns it without insignificant whitespace, with '<', '>', '&',
// U+2028 and U+2029 escaped inside texts; everything else (member order, duplicates, number
// spelling, other escapes) stays as written.
std::optional<std::string> CompactJSON(std::string_view text,
                                       size_t max_depth = kDefaultMaxJsonDepth);
// The same for text that ParseJSON has already accepted, without reading it again.
// REQUIRES: `valid` is one JSON value.
std::string CompactParsedJSON(std::string_view valid);

// Reformats compact JSON (as the canonical writer produces) for people: one member or element
// per line, `indent` per level, ": " after keys, empty objects and arrays kept as {} and [].
// Texts are copied unchanged. REQUIRES: `compact` is valid JSON without insignificant space.
std::string IndentJSON(std::string_view compact, std::string_view indent = "  ");

}  // namespace ostrel

#endif  // OSTREL_BASE_JSON_H_

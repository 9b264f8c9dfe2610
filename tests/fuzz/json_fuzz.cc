// The JSON reader: ParseJSON and its variants, compaction, the canonical writer and lenient
// record decoding. Any input must be refused or read; what is read must survive its own writers.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "base/time.h"
#include "fuzz/check.h"

namespace {

using namespace ostrel;

struct Inner {
  std::string Name;
  std::optional<int64_t> Count;
  static constexpr auto Fields() {
    return std::tuple{Field(&Inner::Name, "name"),
                      Field(&Inner::Count, "count", Omit::kEmpty)};
  }
};

// One member of every value type the record decoder knows.
struct Sample {
  std::string Text;
  bool Flag = false;
  int64_t Int = 0;
  uint32_t Small = 0;
  double Real = 0;
  Bytes Data;
  std::optional<Time> When;
  RawJSON Raw;
  JSON Generic;
  std::vector<std::string> List;
  std::optional<std::vector<int64_t>> Numbers;
  std::map<std::string, Inner> Map;
  std::optional<Inner> Nested;
  static constexpr auto Fields() {
    return std::tuple{Field(&Sample::Text, "text"),
                      Field(&Sample::Flag, "flag", Omit::kEmpty),
                      Field(&Sample::Int, "int"),
                      Field(&Sample::Small, "small", Omit::kEmpty),
                      Field(&Sample::Real, "real"),
                      Field(&Sample::Data, "data", Omit::kEmpty),
                      Field(&Sample::When, "when"),
                      Field(&Sample::Raw, "raw"),
                      Field(&Sample::Generic, "generic"),
                      Field(&Sample::List, "list"),
                      Field(&Sample::Numbers, "numbers"),
                      Field(&Sample::Map, "map", Omit::kEmpty),
                      Field(&Sample::Nested, "nested")};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A small depth bound now and then, so the bound itself is crossed often.
  const size_t depth = size > 0 && data[0] == ' ' ? 8 : kDefaultMaxJsonDepth;

  auto node = ParseJSON(text, depth);
  auto viewed = ParseJSONViewingStrings(text, depth);
  auto generic = ParseGenericJSON(text, depth);
  auto compact = CompactJSON(text, depth);
  FUZZ_CHECK(node.has_value() == viewed.has_value());
  FUZZ_CHECK(node.has_value() == generic.has_value());
  FUZZ_CHECK(node.has_value() == compact.has_value());

  if (node) {
    const JSON value = node->ToJSON();
    FUZZ_CHECK(viewed->ToJSON() == value);
    FUZZ_CHECK(*generic == value);

    // Compaction keeps the value and is its own fixed point.
    auto again = ParseJSON(*compact, depth);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->ToJSON() == value);
    FUZZ_CHECK(CompactJSON(*compact, depth) == compact);

    // The canonical text reads back as the same value and is stable.
    const std::string canonical = CanonicalJSON(value);
    auto canon = ParseGenericJSON(canonical);
    FUZZ_CHECK(canon.has_value());
    FUZZ_CHECK(*canon == value);
    FUZZ_CHECK(CanonicalJSON(*canon) == canonical);

    // People's form reads back too.
    auto indented = ParseGenericJSON(IndentJSON(*compact));
    FUZZ_CHECK(indented.has_value());
    FUZZ_CHECK(*indented == value);
  }

  // Lenient decoding into a record: what it keeps, written canonically, decodes to itself.
  Sample s;
  (void)Decode(text, s, depth);
  const std::string encoded = Encode(s);
  Sample back;
  auto ok = Decode(encoded, back);
  FUZZ_CHECK(ok.has_value());
  FUZZ_CHECK(Encode(back) == encoded);
  return 0;
}

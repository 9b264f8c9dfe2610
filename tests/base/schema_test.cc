#include "base/schema.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct Harness {
  std::string Name;
  std::string Version;
  static constexpr auto Fields() {
    return std::tuple{Field(&Harness::Name, "name", Omit::kEmpty),
                      Field(&Harness::Version, "version", Omit::kEmpty, "exact version")};
  }
};

struct Report {
  int SchemaVersion = 0;
  std::optional<Harness> Harness_;
  std::optional<std::vector<std::string>> Capabilities;
  std::string Mode;
  JSON Extra;
  std::map<std::string, int64_t> Counts;
  static constexpr auto Fields() {
    return std::tuple{Field(&Report::SchemaVersion, "schema_version", Omit::kEmpty, "use 1"),
                      Field(&Report::Harness_, "harness", Omit::kEmpty, "the harness"),
                      Field(&Report::Capabilities, "capabilities", Omit::kEmpty),
                      Field(&Report::Mode, "mode", "always present"),
                      Field(&Report::Extra, "extra", Omit::kEmpty),
                      Field(&Report::Counts, "counts", Omit::kEmpty)};
  }
};

TEST(SchemaFor, DescribesRecordsFromTheirFieldLists) {
  JSON want = JSON::parse(R"({
    "type": "object",
    "additionalProperties": false,
    "required": ["mode"],
    "properties": {
      "schema_version": {"type": "integer", "description": "use 1"},
      "harness": {"type": ["null", "object"], "description": "the harness",
                  "additionalProperties": false,
                  "properties": {"name": {"type": "string"},
                                 "version": {"type": "string", "description": "exact version"}}},
      "capabilities": {"type": ["null", "array"], "items": {"type": "string"}},
      "mode": {"type": "string", "description": "always present"},
      "extra": {},
      "counts": {"type": "object", "additionalProperties": {"type": "integer"}}
    }})");
  EXPECT_EQ(SchemaFor<Report>(), want) << SchemaFor<Report>().dump(2);
}

}  // namespace
}  // namespace ostrel

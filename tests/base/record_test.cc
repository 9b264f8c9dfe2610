#include "base/record.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct Inner {
  std::string Name;
  static constexpr auto Fields() { return std::tuple{Field(&Inner::Name, "name")}; }
};

// Field order here differs from key order on purpose: records keep their declared order.
struct Sample {
  std::string Zeta;
  int64_t Count = 0;
  bool Flag = false;
  std::optional<std::vector<std::string>> List;
  std::optional<std::map<std::string, int>> Map;
  std::optional<Bytes> Data;
  std::string Note;
  Time When;
  std::optional<Time> Maybe;
  Inner Nested;
  RawJSON State;
  std::optional<std::string> Reply;
  uint64_t Big = 0;

  static constexpr auto Fields() {
    return std::tuple{Field(&Sample::Zeta, "zeta"),
                      Field(&Sample::Count, "count"),
                      Field(&Sample::Flag, "flag", Omit::kEmpty),
                      Field(&Sample::List, "list"),
                      Field(&Sample::Map, "map"),
                      Field(&Sample::Data, "data"),
                      Field(&Sample::Note, "note", Omit::kEmpty),
                      Field(&Sample::When, "when", Omit::kEmpty),
                      Field(&Sample::Maybe, "maybe", Omit::kEmpty),
                      Field(&Sample::Nested, "nested", Omit::kEmpty),
                      Field(&Sample::State, "state", Omit::kEmpty),
                      Field(&Sample::Reply, "reply"),
                      Field(&Sample::Big, "big", Omit::kEmpty)};
  }
};

TEST(RecordEncoding, AbsentAndEmptyAreDifferentValues) {
  Sample absent;
  Sample empty;
  empty.List = std::vector<std::string>{};
  empty.Map = std::map<std::string, int>{};
  empty.Data = Bytes{};
  EXPECT_EQ(Encode(absent),
            R"({"zeta":"","count":0,"list":null,"map":null,"data":null,)"
            R"("when":"0001-01-01T00:00:00Z","nested":{"name":""},"reply":null})");
  EXPECT_EQ(Encode(empty),
            R"({"zeta":"","count":0,"list":[],"map":{},"data":"",)"
            R"("when":"0001-01-01T00:00:00Z","nested":{"name":""},"reply":null})");
  EXPECT_NE(Encode(absent), Encode(empty));
}

TEST(RecordEncoding, DeclaredOrderSortedMapsAndOmitRules) {
  Sample s;
  s.Zeta = "<z&>";
  s.Count = INT64_MIN;
  s.Flag = true;
  s.List = std::vector<std::string>{"b", "a"};
  s.Map = std::map<std::string, int>{{"b", 2}, {"a", 1}, {"B", 3}};
  s.Data = Bytes{0xff, 0x00, 0x10};
  s.When = *Time::Parse("2026-12-14T13:54:02.120+01:00");
  s.Maybe = Time{};
  s.State.text = R"( {"k" : [ 1.0 ] } )";
  s.Reply = "";
  s.Big = UINT64_MAX;
  EXPECT_EQ(Encode(s),
            R"({"zeta":"\u003cz\u0026\u003e","count":-9223372036854775808,"flag":true,)"
            R"("list":["b","a"],"map":{"B":3,"a":1,"b":2},"data":"/wAQ",)"
            R"("when":"2026-12-14T13:54:02.12+01:00","maybe":"0001-01-01T00:00:00Z",)"
            R"("nested":{"name":""},"state":{"k":[1.0]},"reply":"",)"
            R"("big":18446744073709551615})");
}

TEST(RecordDecoding, RoundTripsCanonicalText) {
  Sample s;
  s.Zeta = "x\xe2\x80\xa8y";
  s.Count = INT64_MAX;
  s.List = std::vector<std::string>{};
  s.Data = Bytes{1, 2, 3, 4};
  s.When = *Time::Parse("2026-01-02T03:04:05.123456789-07:30");
  s.State.text = R"({"b":1,"a":2})";
  s.Big = UINT64_MAX;
  std::string text = Encode(s);
  Sample back;
  ASSERT_TRUE(Decode(text, back));
  EXPECT_EQ(Encode(back), text);
  EXPECT_EQ(back.Count, INT64_MAX);
  EXPECT_EQ(back.Big, UINT64_MAX);
  EXPECT_TRUE(back.List.has_value() && back.List->empty());
  EXPECT_FALSE(back.Map.has_value());
}

TEST(RecordDecoding, LenientRules) {
  Sample s;
  s.Note = "keep";
  s.Map = std::map<std::string, int>{{"x", 1}};
  auto r = Decode(R"({"ZETA":"a","Count":1,"count":2,"unknown":{"deep":[1]},"map":null,)"
                  R"("NeStEd":{"NAME":"n"},"zeta":"b","note":null})",
                  s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(s.Zeta, "b") << "the last of repeated keys wins, whatever their case";
  EXPECT_EQ(s.Count, 2);
  EXPECT_FALSE(s.Map.has_value()) << "null leaves the field absent";
  EXPECT_EQ(s.Note, "") << "null leaves the field zero";
  EXPECT_EQ(s.Nested.Name, "n");
}

TEST(RecordDecoding, WrongTypeIsReportedWhileTheRestDecodes) {
  struct Case {
    const char* json;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"count":"7","note":"ok"})", "field count of type int"},
      {R"({"zeta":5,"note":"ok"})", "field zeta of type string"},
      {R"({"count":1.5,"note":"ok"})", "field count"},
      {R"({"count":9223372036854775808,"note":"ok"})", "field count"},
      {R"({"big":-1,"note":"ok"})", "field big of type uint"},
      {R"({"data":"not base64!","note":"ok"})", "field data of type base64 bytes"},
      {R"({"when":"yesterday","note":"ok"})", "field when of type RFC 3339 time"},
      {R"({"nested":{"name":1},"note":"ok"})", "field nested.name"},
      {R"({"list":{},"note":"ok"})", "field list of type array"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto r = Decode(c.json, s);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_EQ(s.Note, "ok") << c.json;
  }
  Sample s;
  EXPECT_FALSE(Decode(R"({"zeta":"a")", s));
  EXPECT_EQ(s.Zeta, "") << "a syntax error decodes nothing";
}

}  // namespace
}  // namespace ostrel

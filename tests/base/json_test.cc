#include "base/json.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>

namespace ostrel {
namespace {

TEST(CanonicalString, EscapesExactlyTheDesignedCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xf0\x9f\x98\x80\""},
      // Invalid UTF-8 becomes U+FFFD, one replacement per bad byte.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},              // overlong '/'
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},              // truncated sequence
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << testing::PrintToString(c.in);
  }
}

TEST(CanonicalValue, SortsKeysAndKeepsIntegersExact) {
  JSON v = JSON::parse(R"({"b":1,"a":{"z":true,"Z":null,"é":1,"e":2},"c":[3,"x",1.5]})");
  v["big"] = INT64_MIN;
  v["ubig"] = UINT64_MAX;
  EXPECT_EQ(CanonicalJSON(v),
            R"({"a":{"Z":null,"e":2,"z":true,"é":1},"b":1,"big":-9223372036854775808,)"
            R"("c":[3,"x",1.5],"ubig":18446744073709551615})");
}

TEST(CanonicalValue, FloatsUseShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {{1.0, "1"},       {-0.5, "-0.5"},  {0.1, "0.1"},
                        {1e20, "100000000000000000000"}, {1e21, "1e+21"},
                        {1e-7, "1e-07"},  {123.456, "123.456"}, {-0.0, "0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalJSON(JSON(c.in)), c.want) << c.in;
    // Read back, the text is written the same way: one value, one canonical text.
    EXPECT_EQ(CanonicalJSON(*ParseGenericJSON(c.want)), c.want) << c.in;
  }
}

TEST(ParseJSON, AcceptsValidDocumentsAndKeepsSpans) {
  auto n = ParseJSON(R"(  {"a" : [1, 2.5e3, "x\u00e9\ud83d\ude00"], "a": null , "b":true} )");
  ASSERT_TRUE(n) << n.error();
  ASSERT_EQ(n->members.size(), 3u);
  EXPECT_EQ(n->members[0].second.raw, R"([1, 2.5e3, "x\u00e9\ud83d\ude00"])");
  EXPECT_EQ(n->members[0].second.items[2].text(), "x\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(n->Find("a")->IsNull()) << "the last of repeated keys wins";
  EXPECT_EQ(n->ToJSON()["b"], true);
}

TEST(ParseJSON, RefusesMalformedInput) {
  const char* cases[] = {"",          "{",          "[1,]",        "{\"a\":}",   "01",
                         "1.",        "-",          "1e",          "tru",        "nul",
                         "\"abc",     "\"\\x\"",    "\"\\u12\"",   "[1 2]",      "{\"a\" 1}",
                         "{1:2}",     "1 2",        "\"a\tb\"",    "1e999",      "-1e400",
                         "[\"\\",     "{\"a\":1,}", "NaN",         "Infinity",   "'x'"};
  for (const char* c : cases) {
    EXPECT_FALSE(ParseJSON(c)) << c;
  }
}

// Strings are scanned a word at a time: whatever ends a plain run (the closing quote, an escape,
// a multi-byte character, a control character) is found at every offset within a long string,
// by the parser that copies strings and by the one that views plain ones in the text.
TEST(ParseJSON, LongStringsStopAtEverySpecialCharacterWherever) {
  struct Case {
    std::string piece;   // written into the string text
    std::string parsed;  // what it reads as; empty: the document is refused
  };
  const Case cases[] = {
      {"", "-"},                 // a plain string (parsed: the piece is empty, see below)
      {"\\\"", "\""},        // escaped quote
      {"\\n", "\n"},          // escape
      {"\xc3\xa9", "\xc3\xa9"},  // two-byte character
      {"\xff", "\xef\xbf\xbd"},  // invalid byte: the replacement character
      {"\t", ""},              // raw control character
      {"\x1f", ""},
  };
  using Parse = tl::expected<JsonNode, std::string> (*)(std::string_view, size_t);
  const std::string run(40, 'a');
  for (Parse parse : {Parse(&ParseJSON), Parse(&ParseJSONViewingStrings)}) {
    for (const auto& c : cases) {
      const std::string parsed = c.parsed == "-" ? "" : c.parsed;
      for (size_t at = 0; at <= 17; ++at) {
        const std::string text = "[\"" + run.substr(0, at) + c.piece + run + "\",\"b\"]";
        auto n = parse(text, kDefaultMaxJsonDepth);
        if (c.parsed.empty()) {
          EXPECT_FALSE(n) << at;
          continue;
        }
        ASSERT_TRUE(n) << n.error() << " at " << at;
        EXPECT_EQ(n->items[0].text(), run.substr(0, at) + parsed + run) << at;
        EXPECT_EQ(n->items[1].text(), "b");
        EXPECT_EQ(n->ToJSON()[0], run.substr(0, at) + parsed + run);
      }
    }
    // A closing quote at every offset ends the string there.
    for (size_t at = 0; at <= 17; ++at) {
      const std::string text = "[\"" + run.substr(0, at) + "\",1]";  // outlives the node
      auto n = parse(text, kDefaultMaxJsonDepth);
      ASSERT_TRUE(n) << at;
      EXPECT_EQ(n->items[0].text(), run.substr(0, at));
    }
  }
  // Viewed strings point into the text; escaped ones are copied.
  const std::string doc = R"({"plain":"abc","escaped":"a\nb"})";
  auto viewed = ParseJSONViewingStrings(doc);
  ASSERT_TRUE(viewed);
  EXPECT_TRUE(viewed->Find("plain")->strInRaw);
  EXPECT_EQ(viewed->Find("plain")->text().data(), doc.data() + doc.find("abc"));
  EXPECT_FALSE(viewed->Find("escaped")->strInRaw);
  EXPECT_EQ(viewed->Find("escaped")->text(), "a\nb");
}

TEST(ParseJSON, DepthLimitAndHugeNumbers) {
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_FALSE(ParseJSON(deep));
  EXPECT_TRUE(ParseJSON(deep, 600));
  EXPECT_FALSE(ParseJSON(deep, 599));

  auto big = ParseJSON("123456789012345678901234567890");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->ToJSON().is_number_float());
  auto tiny = ParseJSON("1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->ToJSON().get<double>(), 0.0);
  EXPECT_EQ(ParseJSON("-9223372036854775808")->ToJSON().get<int64_t>(), INT64_MIN);
  EXPECT_EQ(ParseJSON("18446744073709551615")->ToJSON().get<uint64_t>(), UINT64_MAX);
}

// Runs `fn` on a thread with only `stackBytes` of stack, as the worker threads of a server may
// have, and waits for it.
void onSmallStack(size_t stackBytes, std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(ParseJSON, DepthLimitIsSafeOnASmallThreadStack) {
  // Objects and arrays alternating, exactly as deep as the default limit allows.
  std::string deep;
  for (size_t i = 0; i < kDefaultMaxJsonDepth; ++i) {
    deep += i % 2 == 0 ? "{\"a\":" : "[";
  }
  deep += "1";
  for (size_t i = kDefaultMaxJsonDepth; i-- > 0;) {
    deep += i % 2 == 0 ? "}" : "]";
  }
  bool parsed = false;
  bool deeperRefused = false;
  std::string canonical;
  std::optional<std::string> compact;
  bool genericParsed = false;
  bool floodRefused = false;
  std::string hugeCanonical;
  onSmallStack(256 * 1024, [&] {
    auto node = ParseJSON(deep);
    parsed = node.has_value();
    if (parsed) {
      canonical = CanonicalJSON(node->ToJSON());
    }
    genericParsed = ParseGenericJSON(deep).has_value();
    compact = CompactJSON(deep);
    deeperRefused = !ParseJSON("[" + deep + "]");
    // Far past the limit is refused just as cheaply.
    std::string flood(100000, '[');
    deeperRefused = deeperRefused && !ParseJSON(flood);
    // A caller that lifts the limit gets a tree that is read, converted, written and freed
    // without recursion; a truncated one is freed the same way.
    floodRefused = !ParseJSON(flood, SIZE_MAX);
    auto huge = ParseJSON(flood + std::string(100000, ']'), SIZE_MAX);
    if (huge) {
      hugeCanonical = CanonicalJSON(huge->ToJSON());
    }
  });
  EXPECT_TRUE(floodRefused);
  EXPECT_EQ(hugeCanonical, std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_TRUE(parsed);
  EXPECT_EQ(canonical, deep);
  EXPECT_TRUE(genericParsed);
  EXPECT_EQ(compact, deep);
  EXPECT_TRUE(deeperRefused);
}

TEST(ParseJSON, SurvivesArbitraryBytes) {
  std::mt19937 rng(42);
  const std::string alphabet = "{}[]\":,0123456789-+.eEtrufalsn \\u\x80\xff\xc3\xa9";
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 40, ' ');
    for (auto& c : s) {
      c = (rng() % 4 == 0) ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    }
    auto n = ParseJSON(s);
    if (n) {
      (void)CanonicalJSON(n->ToJSON());
    }
    (void)CompactJSON(s);
  }
  // Truncations of a valid document are refused without harm.
  std::string doc = R"({"a":[1,{"b":"c\u00e9"}],"d":-1.5e-3})";
  for (size_t k = 0; k < doc.size(); ++k) {
    EXPECT_FALSE(ParseJSON(doc.substr(0, k))) << k;
  }
}

TEST(CompactJSON, KeepsEverythingButWhitespaceAndHtmlCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {" { \"b\" : 1 ,\n \"a\" : [ 1.0 , 1e2 ] } ", R"({"b":1,"a":[1.0,1e2]})"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {R"(" <&> \u003c \" ")", R"(" \u003c\u0026\u003e \u003c \" ")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {R"("\u0041")", R"("\u0041")"},
  };
  for (const auto& c : cases) {
    auto out = CompactJSON(c.in);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(*out, c.want);
  }
  EXPECT_FALSE(CompactJSON("{\"a\":"));
}

TEST(IndentJSON, OneMemberPerLineAndTextsUntouched) {
  EXPECT_EQ(IndentJSON(R"({"a":[1,{}],"b":{"c":"x,y:{[\"]"},"d":[]})"),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {}\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": \"x,y:{[\\\"]\"\n"
            "  },\n"
            "  \"d\": []\n"
            "}");
  EXPECT_EQ(IndentJSON("null"), "null");
  EXPECT_EQ(IndentJSON("[]"), "[]");
}

}  // namespace
}  // namespace ostrel

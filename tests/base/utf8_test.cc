#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

TEST(ValidText, AcceptsWellFormedUtf8AndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ascii", "hello", true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"last code point", "\xF4\x8F\xBF\xBF", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"overlong NUL", "\xC0\x80", false},
      {"cut short two-byte", "\xC3", false},
      {"NUL", std::string("a\0b", 3), false},
      {"lone continuation", "\x80", false},
      {"invalid bytes of a query", "\xFF\xFE", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE2\x82", false},
      {"truncated at the end", "ok\xF0\x9F\x98", false},
      {"continuation missing", "\xC3(", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidText(c.text), c.valid) << c.name;
    // Well-formed UTF-8 is the same test with NUL allowed.
    EXPECT_EQ(WellFormedUTF8(c.text), c.valid || c.text.find('\0') != std::string::npos)
        << c.name;
    // Repairing keeps valid text as it is and makes every other text valid (NUL aside, which
    // is UTF-8 but no text).
    const std::string repaired = ReplaceInvalidUTF8(c.text);
    if (c.valid) {
      EXPECT_EQ(repaired, c.text) << c.name;
    } else if (c.text.find('\0') == std::string::npos) {
      EXPECT_TRUE(ValidText(repaired)) << c.name;
    }
  }
  // One replacement character for each byte that begins no sequence; the rest stays.
  EXPECT_EQ(ReplaceInvalidUTF8("bad\xFF\xFEname\xC3\xA9"), "bad\uFFFD\uFFFDname\u00E9");
  EXPECT_EQ(ReplaceInvalidUTF8("cut\xE2\x82"), "cut\uFFFD\uFFFD");
}

TEST(ValidText, ChecksEveryTextOfADocumentKeysIncluded) {
  const std::vector<std::pair<std::string, bool>> docs = {
      {R"({"a":["x",{"b":"y"}],"n":1})", true},
      {R"({"a":["x",{"b":"y\u0000"}]})", false},
      {R"({"k\u0000":1})", false},
  };
  for (const auto& [text, valid] : docs) {
    auto node = ParseJSON(text);
    ASSERT_TRUE(node) << text;
    EXPECT_EQ(ValidTexts(*node), valid) << text;
    auto generic = JSON::parse(text, nullptr, false);
    if (!generic.is_discarded()) {
      EXPECT_EQ(ValidTexts(generic), valid) << text;
    }
  }
  // Raw bytes that are not UTF-8, and lone surrogate escapes, never come out of the reader as
  // such: refused or replaced.
  for (const std::string text : {"{\"a\":\"\xFF\"}", "{\"\xC0\xAF\":1}", "[\"\\ud800\"]"}) {
    auto node = ParseJSON(text);
    EXPECT_TRUE(!node || ValidTexts(*node)) << text;
  }
}

// Text written in pieces: a character whose bytes are split between two pieces waits whole for
// the rest; anything complete, ASCII or ill-formed, goes at once.
TEST(CompleteUTF8Prefix, HoldsBackOnlyACharacterCutOffAtTheEnd) {
  struct Case {
    std::string text;
    size_t complete;
  };
  const std::string gruss = "Gr\xC3\xBC\xC3\x9F" "e";  // "Grüße"
  const std::string dash = "\xE2\x80\x94";            // an em dash
  const std::string emoji = "\xF0\x9F\x98\x80";       // U+1F600
  for (const Case& c : std::vector<Case>{
           {"", 0},
           {"plain", 5},
           {gruss, gruss.size()},
           {gruss.substr(0, 3), 2},          // "Gr" and the first byte of "ü"
           {gruss.substr(0, 4), 4},
           {"a" + dash.substr(0, 2), 1},
           {"a" + dash, 4},
           {emoji.substr(0, 1), 0},
           {emoji.substr(0, 3), 0},
           {emoji, 4},
           {"x\x80\x80\x80\x80", 5},          // stray continuation bytes are not held
           {"x\xFF", 2},
       }) {
    EXPECT_EQ(CompleteUTF8Prefix(c.text), c.complete) << c.text;
  }
}

}  // namespace
}  // namespace ostrel

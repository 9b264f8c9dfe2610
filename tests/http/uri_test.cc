#include "http/uri.h"

#include <gtest/gtest.h>

namespace ostrel::http {
namespace {

TEST(HttpUri, Utf8BoundariesAndMalformedForms) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const Case& k : std::vector<Case>{
           {"plain ascii", true},
           {"\xc3\xa9", true},                  // U+00E9
           {"\xef\xbf\xbf", true},              // U+FFFF
           {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF, the last code point
           {"\xf0\x9f\x98\x80", true},          // an emoji
           {"\xc0\x80", false},                 // overlong NUL
           {"\xe0\x80\xaf", false},             // overlong '/'
           {"\xf0\x80\x80\xaf", false},         // overlong '/', four bytes
           {"\xed\xa0\x80", false},             // surrogate
           {"\xf4\x90\x80\x80", false},         // past U+10FFFF
           {"\xc3", false},                     // cut short
           {"\xe2\x82", false},                 // cut short
           {"\x80", false},                     // lone continuation
           {"\xff", false},
       }) {
    EXPECT_EQ(ValidUtf8(k.text), k.valid) << testing::PrintToString(k.text);
  }
  EXPECT_FALSE(ValidDecodedText(std::string("a\0b", 3)));
  EXPECT_TRUE(ValidHeaderValue("a\tb \xc3\xa9"));
  EXPECT_FALSE(ValidHeaderValue("a\x7f"));
  EXPECT_FALSE(ValidHeaderValue("a\rb"));
}

TEST(HttpUri, TargetSplitsPathAndQuery) {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  ASSERT_TRUE(ParseTarget("/a%2Fb+c?x=1+2&&y&z=%3D=&=v", path, query));
  EXPECT_EQ(path, "/a/b+c");
  EXPECT_EQ(query, (std::vector<std::pair<std::string, std::string>>{
                       {"x", "1 2"}, {"y", ""}, {"z", "=="}, {"", "v"}}));
  ASSERT_TRUE(ParseTarget("/", path, query));
  EXPECT_EQ(path, "/");
  EXPECT_TRUE(query.empty());
  for (const char* bad : {"", "a/b", "*", "http://h/x", "/x#frag", "/%", "/%a", "/%%41",
                          "/?a=%", "/?%zz=1"}) {
    EXPECT_FALSE(ParseTarget(bad, path, query)) << bad;
  }
}

}  // namespace
}  // namespace ostrel::http

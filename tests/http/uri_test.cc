/*
 * Runs the header value check and the target parser directly, with no server or connection. Good
 * targets are compared piece by piece after decoding, while bad ones are judged by the false
 * result alone.
 */
#include "http/uri.h"

#include <gtest/gtest.h>

namespace ostrel::http {
namespace {

TEST(HttpUri, HeaderValuesAreUtf8WithoutControlBytes) {
  EXPECT_TRUE(ValidHeaderValue("a\tb \xc3\xa9"));
  EXPECT_FALSE(ValidHeaderValue("a\x7f"));
  EXPECT_FALSE(ValidHeaderValue("a\rb"));
  // The length is given because a plain literal would end at its NUL and pass for "a".
  EXPECT_FALSE(ValidHeaderValue(std::string("a\0b", 3)));
  EXPECT_FALSE(ValidHeaderValue("\xc0\x80"));
}

TEST(HttpUri, TargetSplitsPathAndQuery) {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  // Plus means space only in the query, empty pieces between ampersands vanish, and only a piece's
  // first equals sign splits it, so z=%3D= yields "==".
  ASSERT_TRUE(ParseTarget("/a%2Fb+c?x=1+2&&y&z=%3D=&=v", path, query));
  EXPECT_EQ(path, "/a/b+c");
  EXPECT_EQ(query, (std::vector<std::pair<std::string, std::string>>{
                       {"x", "1 2"}, {"y", ""}, {"z", "=="}, {"", "v"}}));
  // The query still holds four pairs from the call before, so the empty result shows that parsing
  // clears it.
  ASSERT_TRUE(ParseTarget("/", path, query));
  EXPECT_EQ(path, "/");
  EXPECT_TRUE(query.empty());
  // A value's bytes that are not UTF-8 are replaced; a path's or a key's refuse the target, as
  // a NUL anywhere does.
  ASSERT_TRUE(ParseTarget("/u?name=bad%FF%FEname.txt&x=%C3%A9", path, query));
  EXPECT_EQ(query, (std::vector<std::pair<std::string, std::string>>{
                       {"name", "bad\uFFFD\uFFFDname.txt"}, {"x", "\u00E9"}}));
  for (const char* bad : {"", "a/b", "*", "http://h/x", "/x#frag", "/%", "/%a", "/%%41",
                          "/?a=%", "/?%zz=1", "/%FF", "/?%FF=1", "/?a=%00", "/%00"}) {
    EXPECT_FALSE(ParseTarget(bad, path, query)) << bad;
  }
}

}  // namespace
}  // namespace ostrel::http

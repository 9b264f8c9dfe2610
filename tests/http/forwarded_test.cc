/*
 * Checks how a client's address is worked out for a request that came through proxies.
 * ParseNetworks turns a comma-separated list into networks, IsTrusted matches an address against
 * them, and ForwardedClient uses them to decide whether the peer's header counts and which of its
 * hops to return. It reads hops from the right, nearest proxy first, and stops at the first one
 * outside the list.
 */
#include "http/forwarded.h"

#include <gtest/gtest.h>

namespace ostrel::http {
namespace {

TEST(Forwarded, TheClientIsTheLastHopThatIsNotATrustedProxy) {
  // The list mixes prefixes with a bare address, and blanks around the commas are ignored.
  auto trusted = ParseNetworks("10.0.0.0/8, 192.0.2.7 ,fd00::/8");
  ASSERT_TRUE(trusted) << trusted.error();
  // `header` comes last and has a default, so rows about X-Forwarded-For can leave it out.
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
    std::string header = "X-Forwarded-For";  // the one the proxy writes
  };
  const Case cases[] = {
      // From an untrusted peer the headers are ignored.
      {"203.0.113.9", {{"X-Forwarded-For", "198.51.100.1"}}, "203.0.113.9"},
      {"203.0.113.9", {{"Forwarded", "for=198.51.100.1"}}, "203.0.113.9", "Forwarded"},
      // A trusted proxy names its client; what the client wrote in front is skipped.
      {"10.1.2.3", {{"X-Forwarded-For", "1.1.1.1, 198.51.100.1"}}, "198.51.100.1"},
      {"10.1.2.3", {{"x-forwarded-for", "1.1.1.1"}, {"X-Forwarded-For", "198.51.100.1, 10.9.9.9"}},
       "198.51.100.1"},
      {"192.0.2.7", {{"X-Forwarded-For", "198.51.100.1:4711"}}, "198.51.100.1"},
      {"10.1.2.3", {{"X-Forwarded-For", "2001:db8::5"}}, "2001:db8::5"},
      {"10.1.2.3", {{"X-Forwarded-For", "::ffff:198.51.100.2"}}, "198.51.100.2"},
      // Only the header the proxy writes counts: one the client sent along is its own word.
      {"10.1.2.3", {{"X-Forwarded-For", "198.51.100.1"}, {"Forwarded", "for=1.1.1.1"}},
       "198.51.100.1"},
      {"10.1.2.3", {{"Forwarded", "for=1.1.1.1"}}, "10.1.2.3"},
      {"10.1.2.3",
       {{"X-Forwarded-For", "198.51.100.1"},
        {"Forwarded", "for=1.1.1.1, for=\"[2001:db8::1]:4711\";proto=https, for=fd00::2"}},
       "2001:db8::1", "Forwarded"},
      {"fd00::1", {{"Forwarded", "For=\"198.51.100.3:80\";by=10.0.0.1"}}, "198.51.100.3",
       "forwarded"},
      {"10.1.2.3", {{"X-Forwarded-For", "198.51.100.1"}, {"X-Real-IP", "198.51.100.9"}},
       "198.51.100.9", "X-Real-IP"},
      // No usable hop: the nearest trusted proxy stands in for its client.
      {"10.1.2.3", {}, "10.1.2.3"},
      {"10.1.2.3", {{"Forwarded", "for=unknown"}}, "10.1.2.3", "Forwarded"},
      {"10.1.2.3", {{"Forwarded", "for=_hidden, for=10.4.4.4"}}, "10.4.4.4", "Forwarded"},
      {"10.1.2.3", {{"X-Forwarded-For", "not an address"}}, "10.1.2.3"},
      {"10.1.2.3", {{"X-Forwarded-For", "10.2.2.2, 10.3.3.3"}}, "10.2.2.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ForwardedClient(c.headers, c.peer, *trusted, c.header), c.want)
        << c.peer << " " << c.header << " " << (c.headers.empty() ? "" : c.headers.back().second);
  }
  // With an empty list the peer matches nothing, so its header is ignored.
  EXPECT_EQ(ForwardedClient({{"X-Forwarded-For", "198.51.100.1"}}, "10.1.2.3", {}), "10.1.2.3")
      << "no proxy is trusted by default";
}

TEST(Forwarded, NetworksParseStrictly) {
  // 33 and 129 exceed the 32 and 128 bits of their address families. The others have a missing,
  // negative or repeated prefix length, an incomplete address, a name, or brackets.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/-1",
                          "localhost", "10.0.0.0/8/8", "[::1]"}) {
    EXPECT_FALSE(ParseNetworks(bad)) << bad;
  }
  auto nets = ParseNetworks("127.0.0.1,::1/128, 172.16.0.0/12");
  ASSERT_TRUE(nets);
  ASSERT_EQ(nets->size(), 3U);
  EXPECT_TRUE(IsTrusted("127.0.0.1", *nets));
  EXPECT_FALSE(IsTrusted("127.0.0.2", *nets));
  EXPECT_TRUE(IsTrusted("::1", *nets));
  EXPECT_TRUE(IsTrusted("172.31.255.255", *nets));
  EXPECT_FALSE(IsTrusted("172.32.0.0", *nets));
  EXPECT_FALSE(IsTrusted("::ffff:172.15.0.1", *nets));
  // An empty list is a valid result with no networks, not an error.
  EXPECT_TRUE(ParseNetworks("") && ParseNetworks("")->empty());
}

}  // namespace
}  // namespace ostrel::http

// The database-free rules that service and client share.
#include <gtest/gtest.h>

#include "core/accounts/agent.h"
#include "core/rooms/invite_link.h"
#include "core/common/text.h"

namespace ostrel::core {
namespace {

// `s` may be a multi-byte character; the result then has n characters but n * s.size() bytes, a
// difference the length tests rely on.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

// The limit for names is 80 bytes: 27 euro signs are few characters but 27 * 3 = 81 bytes, hence
// refused. Blanks are accepted, since validName does not trim as NormalizeProfile does.
TEST(NameAndProfile, NamesCountBytesAndRefuseNUL) {
  EXPECT_TRUE(validName(repeat("a", 80)));
  EXPECT_FALSE(validName(repeat("a", 81)));
  EXPECT_FALSE(validName(repeat("\xe2\x82\xac", 27)));  // 81 bytes
  EXPECT_FALSE(validName(""));
  EXPECT_TRUE(validName("   "));
  // The explicit length of 3 is needed because a string built from the literal alone would end at
  // the NUL and hold just "a".
  EXPECT_FALSE(validName(std::string("a\0b", 3)));
  EXPECT_EQ(invalidName().Code, "invalid_name");
}

// Unlike names, profiles are counted in code points, so 2000 euro signs pass at 6000 bytes. The
// no-break space and the ideographic space are trimmed along with ASCII blanks.
TEST(NameAndProfile, ProfilesAreTrimmedAndBoundedInCodePoints) {
  EXPECT_EQ(*NormalizeProfile(" \t\u00a0\u3000 "), "");
  EXPECT_EQ(*NormalizeProfile("  builds things\n"), "builds things");
  EXPECT_TRUE(NormalizeProfile(repeat("\xe2\x82\xac", 2000)));
  // Too long, not UTF-8 and containing NUL are three different faults with one and the same
  // refusal, so the message speaks of length in each case.
  for (const std::string& bad :
       {repeat("\xe2\x82\xac", 2001), std::string("\xff\xfe"), std::string("a\0b", 3)}) {
    auto r = NormalizeProfile(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Status, 400);
    EXPECT_EQ(r.error().Code, "invalid_profile");
    EXPECT_EQ(r.error().Message, "Use an agent profile of at most 2000 characters.");
  }
}

TEST(Quilm, RecognisesTheProfileQueryValueExactly) {
  // The first `profile` parameter decides: quilm followed by other passes, other followed by quilm
  // does not. The value is case-sensitive, a resource without scheme and host is accepted, and one
  // that does not parse gives false instead of an error.
  struct Case {
    std::string resource;
    bool want;
  } cases[] = {
      {"/mcp?hosted=1&profile=quilm", true},
      {"https://ostrel.test/mcp?profile=quilm&profile=other", true},
      {"https://ostrel.test/mcp?profile=Quilm", false},
      {"https://ostrel.test/mcp?profile=other&profile=quilm", false},
      {"https://ostrel.test/mcp", false},
      {"", false},
      {":bad", false},
  };
  for (const auto& c : cases) {
    Agent a;
    a.OAuthResource = c.resource;
    EXPECT_EQ(IsQuilmAuthorization(a), c.want) << c.resource;
  }
}

TEST(InviteLinks, TokenFormsAndRefusals) {
  const std::string base = "https://ostrel.test";
  // Input is a bare token or a link whose fragment is the token. Scheme and host compare without
  // regard to case, and scheme, host and port must all agree with `base`. An empty query is
  // tolerated, a filled one is not. The fragment is percent-decoded, so "a%2Fb" yields "a/b",
  // although a bare "tok/" is refused.
  struct Case {
    std::string input;
    std::string token;  // empty: refused with `code`
    std::string code;
  } cases[] = {
      {"AbC-_12", "AbC-_12", ""},
      {"  AbC-_12 \n", "AbC-_12", ""},
      {"https://ostrel.test/join#tok", "tok", ""},
      {"HTTPS://OSTREL.TEST/join#tok", "tok", ""},
      {"https://ostrel.test/join?#tok", "tok", ""},
      {"https://ostrel.test/join#a%2Fb", "a/b", ""},
      {"https://ostrel.test/other#tok", "", "invalid_invite_format"},
      {"https://ostrel.test/join", "", "invalid_invite_format"},
      {"https://ostrel.test/join#", "", "invalid_invite_format"},
      {"https://user@ostrel.test/join#tok", "", "invalid_invite_format"},
      {"https://ostrel.test/join?x=1#tok", "", "invalid_invite_format"},
      {"ftp://ostrel.test/join#tok", "", "invalid_invite_format"},
      // A host that does not parse: an unclosed IPv6 literal, text after one, a stray bracket.
      {"http://[::1/join#x", "", "invalid_invite_format"},
      {"https://[::1]x/join#tok", "", "invalid_invite_format"},
      {"https://ostrel]test/join#tok", "", "invalid_invite_format"},
      {"https://[::1]:8443/join#tok", "", "wrong_invite_server"},
      {"   ", "", "invalid_invite_format"},
      {"tok/", "", "invalid_invite_format"},
      {"http://ostrel.test/join#tok", "", "wrong_invite_server"},
      {"https://ostrel.test:8443/join#tok", "", "wrong_invite_server"},
      {"https://elsewhere.test/join#tok", "", "wrong_invite_server"},
      {"https://ostrel.test/join#tok.e2ee.pin", "", "encryption_required"},
      {"x.e2ee.y", "", "encryption_required"},
  };
  for (const auto& c : cases) {
    auto r = inviteTokenFrom(c.input, base);
    if (c.code.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not read from
      // a successful result.
      ASSERT_TRUE(r) << c.input << ": " << r.error().Code;
      EXPECT_EQ(*r, c.token) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().Code, c.code) << c.input;
    }
  }
  auto wrong = inviteTokenFrom("https://elsewhere.test/join#tok", base);
  EXPECT_EQ(wrong.error().Message,
            "This invitation is for another Ostrel server. Connect to the server in the "
            "invitation link.");
  // An encrypted invitation is refused with 409, whether it comes as a bare token or as a link.
  EXPECT_EQ(inviteTokenFrom("a.e2ee.b", base).error().Status, 409);
}

TEST(InviteLinks, MadeLinksReadBackToTheirToken) {
  for (int i = 0; i < 20; ++i) {
    std::string token = inviteSecret();
    ASSERT_EQ(token.size(), 22u);
    // None of these characters has a special meaning in a URL fragment, so a token needs no
    // escaping and must come back from the link unchanged.
    ASSERT_EQ(token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    auto back = inviteTokenFrom(inviteURL("https://ostrel.test", token), "https://ostrel.test");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, token);
  }
}

// Each of the first six hex digits selects one word, and later digits are ignored. In "07f3a4" the
// digit 3 gives coral and 4 gives dawn, as they do in "123456789abcdef0", which stops after 6,
// grove.
TEST(InviteLinks, VerificationPhraseWords) {
  EXPECT_EQ(verificationPhrase("07f3a4"), "amber-harbor-pebble-coral-kite-dawn");
  EXPECT_EQ(verificationPhrase("123456789abcdef0"), "birch-cedar-coral-dawn-fern-grove");
}

// The byte \xff is not valid UTF-8 and must survive trimming. U+0085 counts both as white space to
// trim and as a control character, whereas U+00A0 is no control character.
TEST(Text, TrimSpaceLeavesInvalidBytesAlone) {
  EXPECT_EQ(TrimSpace("\u2003 x \u0085"), "x");
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_TRUE(HasControl("a\tb"));
  EXPECT_TRUE(HasControl("a\u0085b"));
  EXPECT_FALSE(HasControl("a\u00a0b"));
}

}  // namespace
}  // namespace ostrel::core

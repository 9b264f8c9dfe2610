#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <set>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/ids.h"

namespace ostrel {
namespace {

TEST(Base64, FormsEncodeAsSpecified) {
  struct Case {
    std::string in;
    Base64 form;
    std::string want;
  };
  const Case cases[] = {
      {"", Base64::kStd, ""},
      {"f", Base64::kStd, "Zg=="},
      {"fo", Base64::kStd, "Zm8="},
      {"foo", Base64::kStd, "Zm9v"},
      {"f", Base64::kStdRaw, "Zg"},
      {"\xfb\xff", Base64::kStd, "+/8="},
      {"\xfb\xff", Base64::kUrlRaw, "-_8"},
      {"\xfb\xff", Base64::kUrl, "-_8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in, c.form), c.want);
    auto back = Base64Decode(c.want, c.form);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(ToString(*back), c.in);
  }
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* text;
    Base64 form;
  };
  const Case refused[] = {
      {"Zg", Base64::kStd},      // padding missing
      {"Zg==", Base64::kStdRaw}, // padding where none belongs
      {"Zh==", Base64::kStd},    // unused bits set
      {"Zh", Base64::kStdRaw},   // unused bits set
      {"Z", Base64::kStdRaw},    // impossible length
      {"-_8=", Base64::kStd},    // URL alphabet in the standard form
      {"+/8", Base64::kUrlRaw},  // standard alphabet in the URL form
      {"Zm9v\n", Base64::kStd},  // whitespace
      {"Zg=A", Base64::kStd},
      {"Z===", Base64::kStd},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(Base64Decode(c.text, c.form)) << c.text;
  }
}

// Long texts go through the group tables: every byte value round-trips, and a character outside
// the alphabet is refused in any position of any group, in both alphabets.
TEST(Base64, LongTextsRoundTripAndRefuseEveryForeignCharacter) {
  std::string bytes;
  for (int i = 0; i < 3 * 256; ++i) {
    bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  }
  for (Base64 form : {Base64::kStd, Base64::kUrl}) {
    const std::string text = Base64Encode(bytes, form);
    auto back = Base64Decode(text, form);
    ASSERT_TRUE(back);
    EXPECT_EQ(ToString(*back), bytes);
    const std::string alphabet = form == Base64::kStd
        ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int c = 0; c < 256; ++c) {
      if (alphabet.find(static_cast<char>(c)) != std::string::npos) {
        continue;
      }
      for (size_t at : {size_t{40}, size_t{41}, size_t{42}, size_t{43}}) {
        std::string bad = text;
        bad[at] = static_cast<char>(c);
        EXPECT_FALSE(Base64Decode(bad, form)) << "byte " << c << " at " << at;
      }
    }
  }
}

TEST(Ids, ShapesAndUniqueness) {
  std::string id = ID("msg_");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.rfind("msg_", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(ID("").size(), 32u);
  std::string s = Secret();
  EXPECT_EQ(s.size(), 67u);
  EXPECT_EQ(s.rfind("vq_", 0), 0u);
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(seen.insert(ID("x")).second);
  }
}

// The kernel serves at most 32 MiB per getrandom call: a larger draw is filled by several,
// and no part of it is left as it was.
TEST(Ids, RandomBytesFillsLargeDrawsToTheEnd) {
  for (size_t n : {size_t{1}, size_t{257}, (size_t{33} << 20) + 5}) {
    Bytes out(n, 0);
    RandomBytes(out.data(), out.size());
    const size_t tail = std::min<size_t>(n, 64);
    const bool tailZero = std::all_of(out.end() - static_cast<ptrdiff_t>(tail), out.end(),
                                      [](uint8_t b) { return b == 0; });
    // One byte is zero by chance once in 256 draws; 64 are never all zero.
    if (n > 1) {
      EXPECT_FALSE(tailZero) << n;
    }
  }
}

// A random source that fails ends the process with a message instead of handing out bytes.
TEST(IdsDeathTest, FailingRandomSourceAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto refuseGetrandom = [] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      std::_Exit(3);
    }
    unsigned char b[16];
    RandomBytes(b, sizeof b);
  };
  EXPECT_DEATH(refuseGetrandom(), "the system random source failed");
}

TEST(Ids, HashIsLowercaseSha256) {
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hex, RoundTripAndRefusals) {
  Bytes b;
  ASSERT_TRUE(HexDecode("00ffAb", &b));
  EXPECT_EQ(HexEncode(b), "00ffab");
  EXPECT_FALSE(HexDecode("abc", &b));
  EXPECT_FALSE(HexDecode("zz", &b));
  EXPECT_TRUE(ConstantTimeEqual("ab", 2, "ab", 2));
  EXPECT_FALSE(ConstantTimeEqual("ab", 2, "ac", 2));
  EXPECT_FALSE(ConstantTimeEqual("ab", 2, "abc", 3));
}

}  // namespace
}  // namespace ostrel

#include "base/time.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Time, ParseAndFormatKeepOffsetsAndTrimFractions) {
  struct Case {
    const char* in;
    const char* out;
    int64_t unix_seconds;
  };
  const Case cases[] = {
      {"2026-12-14T13:54:02Z", "2026-12-14T13:54:02Z", 1797256442},
      {"2026-12-14T13:54:02.000Z", "2026-12-14T13:54:02Z", 1797256442},
      {"2026-12-14T13:54:02.5Z", "2026-12-14T13:54:02.5Z", 1797256442},
      {"2026-12-14T13:54:02.123456789Z", "2026-12-14T13:54:02.123456789Z", 1797256442},
      {"2026-12-14T13:54:02.100+01:00", "2026-12-14T13:54:02.1+01:00", 1797252842},
      {"2026-12-14T13:54:02-05:30", "2026-12-14T13:54:02-05:30", 1797276242},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", Time::kZeroSeconds},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z", -1},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 1709164800},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->Format(), c.out);
    EXPECT_EQ(t->seconds, c.unix_seconds) << c.in;
  }
}

TEST(Time, RefusesMalformedText) {
  const char* cases[] = {"",
                         "2026-12-14",
                         "2026-12-14 13:54:02Z",
                         "2026-12-14T13:54:02",
                         "2026-13-01T00:00:00Z",
                         "2025-02-29T00:00:00Z",
                         "2026-12-14T24:00:00Z",
                         "2026-12-14T13:60:00Z",
                         "2026-12-14T13:54:02.Z",
                         "2026-12-14T13:54:02.1234567890Z",
                         "2026-12-14T13:54:02+0100",
                         "2026-12-14T13:54:02Zjunk"};
  for (const char* c : cases) {
    EXPECT_FALSE(Time::Parse(c)) << c;
  }
}

TEST(Time, ComparesInstantsAndAddsDurations) {
  auto a = *Time::Parse("2026-12-14T13:00:00+01:00");
  auto b = *Time::Parse("2026-12-14T12:00:00Z");
  EXPECT_EQ(a, b);
  auto c = b.Add(std::chrono::milliseconds(-1500));
  EXPECT_EQ(c.Format(), "2026-12-14T11:59:58.5Z");
  EXPECT_LT(c, b);
  EXPECT_TRUE(Time{}.IsZero());
  FakeClock clock;
  auto start = clock.Now();
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(clock.Now().seconds - start.seconds, 30);
}

}  // namespace
}  // namespace ostrel

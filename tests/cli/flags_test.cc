#include "cli/flags.h"

#include <gtest/gtest.h>

namespace ostrel::cli {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string error;
  std::string channel;
  bool e2ee;
  int64_t after;
  std::vector<std::string> rest;
  bool e2eeGiven;
};

Parsed parse(std::vector<std::string> args) {
  FlagSet fs("send");
  auto* channel = fs.String("channel", "", "Channel ID");
  auto* e2ee = fs.Bool("e2ee", false, "Encrypt");
  auto* after = fs.Int("after", 0, "Message/event cursor");
  Parsed p;
  p.outcome = fs.Parse(args, &p.error);
  p.channel = *channel;
  p.e2ee = *e2ee;
  p.after = *after;
  p.rest = fs.Args();
  p.e2eeGiven = fs.Given("e2ee");
  return p;
}

TEST(FlagSet, AcceptsTheUsualSpellings) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    std::string channel;
    bool e2ee;
    int64_t after;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-channel", "c1"}, "c1", false, 0, {}},
      {{"--channel=c2"}, "c2", false, 0, {}},
      {{"--channel", "a", "-channel", "b"}, "b", false, 0, {}},
      {{"-e2ee"}, "", true, 0, {}},
      {{"-e2ee=false", "x"}, "", false, 0, {"x"}},
      {{"--e2ee", "false"}, "", true, 0, {"false"}},
      {{"-after", "0x10"}, "", false, 16, {}},
      {{"-after=-0b101"}, "", false, -5, {}},
      {{"-after=017"}, "", false, 15, {}},
      {{"-after=0o1_7"}, "", false, 15, {}},
      {{"tool", "{}", "--identity", "a"}, "", false, 0, {"tool", "{}", "--identity", "a"}},
      {{"--", "-channel", "x"}, "", false, 0, {"-channel", "x"}},
      {{"-channel", "--", "y"}, "--", false, 0, {"y"}},
      {{"-", "z"}, "", false, 0, {"-", "z"}},
      {{"-channel="}, "", false, 0, {}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_EQ(p.outcome, O::kOk) << p.error;
    EXPECT_EQ(p.channel, c.channel);
    EXPECT_EQ(p.e2ee, c.e2ee);
    EXPECT_EQ(p.after, c.after);
    EXPECT_EQ(p.rest, c.rest);
  }
  EXPECT_TRUE(parse({"-e2ee=false"}).e2eeGiven) << "given even with its default value";
  EXPECT_FALSE(parse({}).e2eeGiven);
}

TEST(FlagSet, RefusalsAndHelp) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string error;
  };
  const Case cases[] = {
      {{"-nope"}, O::kError, "flag provided but not defined: -nope"},
      {{"-channel"}, O::kError, "flag needs an argument: -channel"},
      {{"-after", "ten"}, O::kError, "invalid value \"ten\" for flag -after: parse error"},
      {{"-after=9223372036854775808"}, O::kError,
       "invalid value \"9223372036854775808\" for flag -after: parse error"},
      {{"-e2ee=yes"}, O::kError, "invalid value \"yes\" for flag -e2ee: parse error"},
      {{"---channel=x"}, O::kError, "bad flag syntax: ---channel=x"},
      {{"-=x"}, O::kError, "bad flag syntax: -=x"},
      {{"-h"}, O::kHelp, ""},
      {{"--help"}, O::kHelp, ""},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.error, c.error);
  }
  EXPECT_EQ(parse({"-after=-9223372036854775808"}).after, INT64_MIN);
}

TEST(FlagSet, UsageListsFlagsSortedWithDefaults) {
  FlagSet fs("history");
  fs.String("query", "", "Search query");
  fs.String("out", "ostrel-export.zip", "Export filename");
  fs.Int("after", 0, "Message/event cursor");
  fs.Bool("e2ee", false, "Encrypt");
  EXPECT_EQ(fs.Usage(),
            "Usage of history:\n"
            "  -after int\n    \tMessage/event cursor\n"
            "  -e2ee\n    \tEncrypt\n"
            "  -out string\n    \tExport filename (default \"ostrel-export.zip\")\n"
            "  -query string\n    \tSearch query\n");
}

TEST(FlagSet, DurationsAsGoWritesThem) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string text;
    bool ok;
    int64_t ns;
    std::string shown;  // FormatDuration of the value
  };
  const Case cases[] = {
      {"5m", true, 300'000'000'000, "5m0s"},
      {"1s", true, 1'000'000'000, "1s"},
      {"1.5h", true, 5'400'000'000'000, "1h30m0s"},
      {"2h45m30.5s", true, 9'930'500'000'000, "2h45m30.5s"},
      {"300ms", true, 300'000'000, "300ms"},
      {"1.5us", true, 1'500, "1.5\xc2\xb5s"},
      {"\xc2\xb5s", false, 0, ""},
      {"7\xc2\xb5s", true, 7'000, "7\xc2\xb5s"},
      {"12ns", true, 12, "12ns"},
      {"-1s", true, -1'000'000'000, "-1s"},
      {"+.5s", true, 500'000'000, "500ms"},
      {"0", true, 0, "0s"},
      {"", false, 0, ""},
      {"1", false, 0, ""},
      {"1d", false, 0, ""},
      {"s", false, 0, ""},
      {".s", false, 0, ""},
      {"9223372036854775807ns", true, INT64_MAX, "2562047h47m16.854775807s"},
      {"9223372036854775808ns", false, 0, ""},
      {"-9223372036854775808ns", true, INT64_MIN, "-2562047h47m16.854775808s"},
      {"3000000h", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    nanoseconds d{42};
    EXPECT_EQ(ParseDurationWord(c.text, &d), c.ok);
    if (c.ok) {
      EXPECT_EQ(d.count(), c.ns);
      EXPECT_EQ(FormatDuration(d), c.shown);
    }
  }
  FlagSet fs("listen");
  auto* timeout = fs.Duration("timeout", std::chrono::minutes(5), "Maximum runtime per event");
  std::string error;
  EXPECT_EQ(fs.Parse({"--timeout", "1m"}, &error), FlagSet::Outcome::kOk);
  EXPECT_EQ(*timeout, std::chrono::minutes(1));
  EXPECT_EQ(fs.Parse({"-timeout=10"}, &error), FlagSet::Outcome::kError);
  EXPECT_EQ(error, "invalid value \"10\" for flag -timeout: parse error");
  EXPECT_EQ(fs.Usage(),
            "Usage of listen:\n"
            "  -timeout duration\n    \tMaximum runtime per event (default 5m0s)\n");
}

}  // namespace
}  // namespace ostrel::cli

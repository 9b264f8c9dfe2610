/*
 * Checks that Redact swaps credential-shaped text for [redacted], and that log lines reach the
 * sink already redacted and filtered by level.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Redact, MasksSecretsAndLeavesOrdinaryText) {
  const std::string cred = "vq_" + std::string(64, 'a');
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"token " + cred + " used", "token [redacted] used"},
      {"VQ_" + std::string(64, 'F'), "[redacted]"},
      {"key AGE-SECRET-KEY-1QQQQPPPP rest", "key [redacted] rest"},
      {"Authorization: Bearer abc.def-123", "Authorization: Bearer [redacted]"},
      {"vq_short is not a credential", "vq_short is not a credential"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Redact(c.in), c.want);
  }
}

// Appended to on each call and not cleared, so checks search it for substrings.
std::string captured;
void capture(std::string_view line) { captured += line; }

TEST(Log, LinesPassThroughRedactionAndLevels) {
  SetLogSink(capture);
  SetLogLevel(LogLevel::kInfo);
  // Below the kInfo level set above, so it must not reach the sink.
  LogDebug("hidden");
  LogError("failed with vq_" + std::string(64, '0'));
  // Detached before the checks, so capture receives nothing logged afterwards.
  SetLogSink(nullptr);
  EXPECT_EQ(captured.find("hidden"), std::string::npos);
  EXPECT_NE(captured.find("error failed with [redacted]"), std::string::npos);
  // Finding the marker alone would not show that the original text is gone.
  EXPECT_EQ(captured.find("vq_0"), std::string::npos);
}

}  // namespace
}  // namespace ostrel

#include <gtest/gtest.h>

#include "base/ids.h"
#include "core/service.h"

namespace ostrel::core {
namespace {

TEST(SecretPattern, FindsCredentialLikeText) {
  struct Case {
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {"-----BEGIN PRIVATE KEY-----", true},
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"-----BEGIN EC PRIVATE KEY-----", true},
      {"-----begin openssh private key-----", true},
      {"-----BEGIN PUBLIC KEY-----", false},
      {"key sk-abcdefghij0123456789_- here", true},
      {"sk-short", false},
      {"task-abcdefghij0123456789xyz", false},
      {"ghp_ABCDEFGHIJ0123456789", true},
      {"ghp_ABCDEFGHIJ012345678", false},
      {"xghp_ABCDEFGHIJ0123456789", false},
      {"use " + Secret() + " now", true},
      {"VQ_" + std::string(64, 'A'), true},
      {"vq_" + std::string(63, 'a'), false},
      {"vq_" + std::string(65, 'a'), false},
      {"vq_" + std::string(64, 'g'), false},
      {"nothing secret here", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RE2::PartialMatch(c.text, secretPattern()), c.match) << c.text;
  }
}

}  // namespace
}  // namespace ostrel::core

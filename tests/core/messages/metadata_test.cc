/*
 * Checks the size and nesting limits on message metadata, and the JSON body that errors are turned
 * into. Small builders produce inputs that sit exactly on a limit or one step past it, and the
 * table pairs each with the expected verdict and message.
 */
#include "core/messages/metadata.h"

#include <gtest/gtest.h>

namespace ostrel::core {
namespace {

// For example, `nested(2, true)` is [[1]] and `nested(2, false)` is [[]].
std::string nested(int levels, bool innermostHoldsValue) {
  return std::string(levels, '[') + (innermostHoldsValue ? "1" : "") + std::string(levels, ']');
}

// `levels` arrays around one object that holds an empty object.
std::string arraysAroundObject(int levels) {
  std::string s(static_cast<size_t>(levels), '[');
  s.append("{\"a\":{}}");
  s.append(static_cast<size_t>(levels), ']');
  return s;
}

// A JSON string literal of exactly `n` bytes.
std::string stringOfSize(size_t n) {
  // `n` must be at least 2, as the quotes overwrite the first and last characters.
  std::string s(n, 'x');
  s.front() = '"';
  s.back() = '"';
  return s;
}

TEST(CheckJSON, SizeAndDepthBoundaries) {
  struct Case {
    std::string input;
    bool ok;
    std::string message;
  };
  const std::string kSize = "Metadata must be valid JSON, up to 16 KB.";
  const std::string kDepth = "metadata exceeds 16 levels";
  // A value may lie inside at most 16 containers. Seventeen empty arrays pass, since the innermost
  // lies inside 16, but a 1 within it would be inside 17. Likewise 16 arrays and an object put the
  // inner {} inside 17. The last input is 16000 bytes, below the size limit, so it must fail on
  // depth.
  const Case cases[] = {
      {stringOfSize(16384), true, ""},
      {stringOfSize(16385), false, kSize},
      {"42", true, ""},
      {"\"text\"", true, ""},
      {"true", true, ""},
      {"null", true, ""},
      {"{\"a\":", false, kSize},
      {"", false, kSize},
      {nested(17, false), true, ""},
      {nested(17, true), false, kDepth},
      {nested(16, true), true, ""},
      {arraysAroundObject(16), false, kDepth},
      {arraysAroundObject(15), true, ""},
      {std::string(8000, '[') + std::string(8000, ']'), false, kDepth},
  };
  for (const auto& c : cases) {
    auto r = checkJSON(c.input);
    EXPECT_EQ(r.has_value(), c.ok) << c.input.substr(0, 60);
    if (!r) {
      EXPECT_EQ(r.error().Status, 400);
      EXPECT_EQ(r.error().Code, "invalid_metadata");
      EXPECT_EQ(r.error().Message, c.message);
    }
  }
}

TEST(ErrorRecord, SerialisesWithoutStatusAndOmitsEmptyNext) {
  Error e = Fail(409, "idempotency_conflict", "Use a new key.");
  EXPECT_EQ(ErrorBody(e),
            R"({"error":{"code":"idempotency_conflict","message":"Use a new key."}})");
  // `next` appears in the body only once it has an entry; the status 409 stays out either way.
  e.Next["tool"] = "message_send";
  EXPECT_EQ(ErrorBody(e), R"({"error":{"code":"idempotency_conflict","message":"Use a new key.",)"
                          R"("next":{"tool":"message_send"}}})");
  EXPECT_EQ(OperationFailed().Message, "Something went wrong. Please retry.");
}

}  // namespace
}  // namespace ostrel::core

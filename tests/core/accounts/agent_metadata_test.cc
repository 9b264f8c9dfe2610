// Runtime metadata: strict decoding and normalisation (no database).
#include <gtest/gtest.h>

#include "core/accounts/agent_metadata.h"

namespace ostrel::core {
namespace {

// Decodes, normalises and encodes; the error message on failure.
std::string normalized(const std::string& raw) {
  auto m = DecodeAgentMetadata(raw);
  if (!m) {
    // The prefix shows which of the two steps refused the input, as the table expects some errors
    // from decoding and others from normalising.
    return "decode: " + m.error().Message;
  }
  auto n = NormalizeAgentMetadata(*m);
  if (!n) {
    return n.error().Message;
  }
  return Encode(*n);
}

// The frame takes 23 bytes (20 before the name, 3 after), so 8192 gives a name of 8169 letters. A
// total below 23 would wrap around in the unsigned subtraction.
std::string padded(size_t total) {
  // {"harness":{"name":"<x...>"}} padded out to exactly `total` bytes.
  std::string head = "{\"harness\":{\"name\":\"";
  std::string tail = "\"}}";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(AgentMetadata, NormalisationTable) {
  const std::string kLabels =
      "Metadata values must be short text labels of at most 128 bytes, without control "
      "characters.";
  const std::string kCaps =
      "Capabilities must be labels of at most 64 letters, digits, dots, underscores or hyphens.";
  // Values are trimmed before they are checked, but their case counts: " ci " passes and "CI" does
  // not. Field names match in any case. Blank values, and sections left with nothing in them, are
  // dropped. Capabilities come out sorted and without repeats, so " b", "a", "", "b", "a" becomes
  // "a", "b". Version 0 is treated as not given.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"{}", R"({"metadata_schema_version":1})"},
      {R"({"metadata_schema_version":0})", R"({"metadata_schema_version":1})"},
      {R"({"metadata_schema_version":2})", "Supported metadata_schema_version is 1."},
      {R"({"execution_mode":" ci "})", R"({"metadata_schema_version":1,"execution_mode":"ci"})"},
      {R"({"execution_mode":"CI"})", "execution_mode must be interactive, unattended, or ci."},
      {R"({"model":{"id_kind":"guess"}})", "model.id_kind must be alias or snapshot when known."},
      {R"({"model":{"id":")" + std::string(128, 'm') + R"("}})",
       R"({"metadata_schema_version":1,"model":{"id":")" + std::string(128, 'm') + R"("}})"},
      {R"({"model":{"id":")" + std::string(129, 'm') + R"("}})", kLabels},
      {R"({"runtime":{"os":"linux\tx"}})", kLabels},
      {"{\"runtime\":{\"os\":\"lin\u0085ux\"}}", kLabels},
      {R"({"runtime":{"os":"a\u0000b"}})", kLabels},
      {R"({"capabilities":[" b","a","","b","a"]})",
       R"({"metadata_schema_version":1,"capabilities":["a","b"]})"},
      {R"({"capabilities":["background_listening","v1.2-x"]})",
       R"({"metadata_schema_version":1,"capabilities":["background_listening","v1.2-x"]})"},
      {R"({"capabilities":["two words"]})", kCaps},
      {R"({"capabilities":[")" + std::string(65, 'c') + R"("]})", kCaps},
      {R"({"capabilities":[)" + [] {
         // Builds 33 copies of the same label. They would shrink to one if repeats were removed
         // first, so the limit of 32 must apply to the list as it was sent.
         std::string s;
         for (int i = 0; i < 33; ++i) {
           s += std::string(i ? "," : "") + "\"a\"";
         }
         return s;
       }() + "]}",
       "Report at most 32 capabilities."},
      {R"({"harness":{"name":"","version":""},"runtime":{"os":" ","arch":""},"ostrel":{}})",
       R"({"metadata_schema_version":1})"},
      {R"({"Harness":{"NAME":" claude-code ","version":"2.1"}})",
       R"({"metadata_schema_version":1,"harness":{"name":"claude-code","version":"2.1"}})"},
      {R"({"model":{"id":"x","extra":1}})",
       "decode: Use only the documented agent metadata fields, within 8 KB."},
      {R"({"color":"blue"})", "decode: Use only the documented agent metadata fields, within 8 KB."},
      {R"({"capabilities":"a"})",
       "decode: Use only the documented agent metadata fields, within 8 KB."},
      {"[]", "decode: Use only the documented agent metadata fields, within 8 KB."},
      {"{\"harness\":{\"name\":\"\xff\"}}",
       "decode: Use only the documented agent metadata fields, within 8 KB."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalized(c.in), c.want) << c.in;
  }
}

TEST(AgentMetadata, SizeLimits) {
  // The limit is inclusive. The long name breaks the 128-byte label rule too, but that belongs to
  // normalising, so decoding accepts it.
  EXPECT_TRUE(DecodeAgentMetadata(padded(8192)));
  auto big = DecodeAgentMetadata(padded(8193));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Code, "invalid_agent_metadata");
  EXPECT_EQ(big.error().Status, 400);

  AgentMetadata huge;
  // Built in memory, so the decoder's size check is not involved. The labels alone take 200 * 60 =
  // 12000 bytes. The list is also over 32 entries, and the expected message shows that size is
  // checked first, before repeats are removed.
  huge.Capabilities.assign(200, std::string(60, 'c'));
  auto n = NormalizeAgentMetadata(huge);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message, "Agent metadata must fit within 8 KB.");
}

TEST(AgentMetadata, AbsentInputIsVersionOneAndInputIsNotChanged) {
  // Missing metadata is no error: it gives the same text as an empty object.
  EXPECT_EQ(Encode(*NormalizeAgentMetadata(std::nullopt)), R"({"metadata_schema_version":1})");
  AgentMetadata in;
  in.ExecutionMode = " ci ";
  in.Harness = HarnessMetadata{" h ", ""};
  auto out = NormalizeAgentMetadata(in);
  ASSERT_TRUE(out);
  // Normalising works on its own copy, so the caller's values keep their spaces while the result
  // is trimmed.
  EXPECT_EQ(in.ExecutionMode, " ci ");
  EXPECT_EQ(in.Harness->Name, " h ");
  EXPECT_EQ(out->Harness->Name, "h");
}

}  // namespace
}  // namespace ostrel::core

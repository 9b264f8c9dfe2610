// The arguments of a tool call against its input schema: which are of the wrong JSON type, what
// the refusal says, and the values every schema type admits.
#include <gtest/gtest.h>

#include "mcp/tool_arguments.h"

namespace ostrel::mcp {
namespace {

// One property of each shape the catalog's schemas use.
JSON definition() {
  return JSON::parse(R"({"name": "t", "inputSchema": {"type": "object", "properties": {
    "text": {"type": "string", "description": "Text"},
    "limit": {"type": "integer", "minimum": 0},
    "score": {"type": "number"},
    "mentioned": {"type": "boolean"},
    "mentions": {"type": "array", "items": {"type": "string"}},
    "patches": {"type": "array", "items": {"type": "object",
                "properties": {"old": {"type": "string"}}}},
    "artifacts": {"type": "array", "items": {}},
    "set": {"type": "object", "properties": {"show": {"type": "boolean"}}},
    "metadata": {},
    "reply_to": {"type": ["null", "string"]}
  }, "required": ["text"]}})");
}

std::vector<std::string> named(const std::vector<WrongType>& wrong) {
  std::vector<std::string> out;
  for (const WrongType& w : wrong) {
    out.push_back(w.name + " as " + w.type);
  }
  return out;
}

TEST(ToolArguments, WrongTypesAreNamedWithTheTypeTheyNeed) {
  struct Case {
    const char* args;
    std::vector<std::string> wrong;
  };
  const Case cases[] = {
      {R"({"text": 5})", {"text as a string"}},
      {R"({"text": ["a"]})", {"text as a string"}},
      {R"({"text": {"a": 1}})", {"text as a string"}},
      {R"({"limit": "5"})", {"limit as an integer"}},
      {R"({"limit": 5.5})", {"limit as an integer"}},
      {R"({"limit": true})", {"limit as an integer"}},
      {R"({"score": "1"})", {"score as a number"}},
      {R"({"mentioned": 1})", {"mentioned as a boolean"}},
      {R"({"mentioned": "true"})", {"mentioned as a boolean"}},
      {R"({"mentions": "ag_1"})", {"mentions as an array of strings"}},
      {R"({"mentions": ["ag_1", 2]})", {"mentions as an array of strings"}},
      {R"({"patches": ["x"]})", {"patches as an array of objects"}},
      {R"({"set": []})", {"set as an object"}},
      {R"({"reply_to": 5})", {"reply_to as a string"}},
      // Names match as the records decode them: letter case aside, under the schema's name.
      {R"({"Text": 5})", {"text as a string"}},
      // Every wrong argument at once, in the order of their names.
      {R"({"text": 5, "limit": "x", "mentioned": 0})",
       {"limit as an integer", "mentioned as a boolean", "text as a string"}},
      // What each type admits.
      {R"({"text": "", "limit": -3, "score": 0.5, "mentioned": false, "mentions": [],
           "patches": [{"old": 1}], "artifacts": [1, "a", null], "set": {"show": "x"},
           "metadata": [1], "reply_to": null})",
       {}},
      // A whole number in a floating form is an integer, at any size.
      {R"({"limit": 5.0})", {}},
      {R"({"limit": 1e21})", {}},
      {R"({"limit": 18446744073709551615})", {}},
      // JSON null reads as not given, whatever the type; arguments the schema does not name
      // are not checked.
      {R"({"text": null, "limit": null, "mentions": [null], "other": 5})", {}},
  };
  for (const Case& c : cases) {
    JSON args = JSON::parse(c.args);
    EXPECT_EQ(named(CheckArgumentTypes(definition(), args)), c.wrong) << c.args;
  }

  // Anything but a definition with properties, or arguments that are no object, checks nothing.
  JSON args = JSON::parse(R"({"text": 5})");
  EXPECT_TRUE(CheckArgumentTypes(JSON::object(), args).empty());
  EXPECT_TRUE(CheckArgumentTypes(JSON{{"inputSchema", {{"type", "object"}}}}, args).empty());
  JSON list = JSON::array({5});
  EXPECT_TRUE(CheckArgumentTypes(definition(), list).empty());
}

// A whole number written with a fraction or an exponent reaches the handler as the integer a
// record decodes; one beyond 64 bits stays as it was, for the record to refuse.
TEST(ToolArguments, WholeNumbersForIntegersAreRewrittenAsIntegers) {
  JSON args = JSON::parse(R"({"limit": 5.0, "score": 2.0, "text": "t",
                              "big": 1e21, "mentions": ["a"]})");
  args["huge"] = 1e21;
  JSON definitionWithHuge = definition();
  definitionWithHuge["inputSchema"]["properties"]["huge"] = {{"type", "integer"}};
  ASSERT_TRUE(CheckArgumentTypes(definitionWithHuge, args).empty());
  EXPECT_TRUE(args["limit"].is_number_integer());
  EXPECT_EQ(args["limit"], 5);
  EXPECT_TRUE(args["score"].is_number_float());  // a number property keeps its form
  EXPECT_TRUE(args["huge"].is_number_float());
  EXPECT_EQ(args.dump(),
            R"({"big":1e+21,"huge":1e+21,"limit":5,"mentions":["a"],"score":2.0,"text":"t"})");
}

TEST(ToolArguments, TheRefusalIsWordedLikeTheMissingArgumentOne) {
  EXPECT_EQ(WrongTypesMessage("message_send", {{"text", "a string"}}),
            "Provide text as a string; message_send requires that type.");
  EXPECT_EQ(WrongTypesMessage("message_send",
                              {{"idempotency_key", "a string"}, {"text", "a string"}}),
            "Provide idempotency_key as a string and text as a string; message_send requires "
            "those types.");
  EXPECT_EQ(WrongTypesMessage("t", {{"a", "a string"}, {"b", "an integer"}, {"c", "an object"}}),
            "Provide a as a string, b as an integer and c as an object; t requires those types.");
  EXPECT_EQ(WrongTypesMessage("", {{"patches.old", "a string"}}),
            "Provide patches.old as a string.");
  EXPECT_EQ(MissingArgumentsMessage("room_member_update", {"room_id", "agent_id", "present"}),
            "Provide room_id, agent_id and present; room_member_update requires them.");
  EXPECT_EQ(TypeWords("array", "integer"), "an array of integers");
  EXPECT_EQ(TypeWords("array"), "an array");
  EXPECT_EQ(TypeWords("boolean"), "a boolean");
}

}  // namespace
}  // namespace ostrel::mcp

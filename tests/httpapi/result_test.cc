#include "httpapi/result.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace ostrel::httpapi {
namespace {

struct Shown {
  std::string Zeta;
  std::string Alpha;
  static constexpr auto Fields() {
    return std::tuple{Field(&Shown::Zeta, "zeta"), Field(&Shown::Alpha, "alpha")};
  }
};

std::string logged;
void capture(std::string_view line) { logged += line; }

TEST(McpResult, EnvelopesForValuesListsNullAndCodedErrors) {
  struct Case {
    const char* name;
    ToolReturn in;
    std::string text;
    bool isError;
    bool structured;
  };
  const Case cases[] = {
      {"record keeps field order", ToolValue(Shown{"<z>", "&a"}),
       R"({"zeta":"\u003cz\u003e","alpha":"\u0026a"})", false, true},
      {"list", RawJSON{"[1,2]"}, "[1,2]", false, false},
      {"empty list", ToolValue(std::vector<int>{}), "[]", false, false},
      {"nothing", RawJSON{}, "null", false, false},
      {"string", RawJSON{"\"s\""}, "\"s\"", false, false},
      {"coded error without next", tl::unexpected(core::Fail(404, "not_found", "Room not found.")),
       R"({"error":{"code":"not_found","message":"Room not found."}})", true, false},
  };
  for (const auto& c : cases) {
    JSON env = mcpResult(c.in);
    ASSERT_EQ(env["content"].size(), 1u) << c.name;
    EXPECT_EQ(env["content"][0]["type"], "text") << c.name;
    EXPECT_EQ(env["content"][0]["text"], c.text) << c.name;
    EXPECT_EQ(env["isError"], c.isError) << c.name;
    EXPECT_EQ(env.contains("structuredContent"), c.structured) << c.name;
  }
  JSON env = mcpResult(ToolValue(Shown{"z", "a"}));
  EXPECT_EQ(env["structuredContent"], (JSON{{"zeta", "z"}, {"alpha", "a"}}));
}

TEST(McpResult, UnexpectedFailuresAreLoggedByTypeAndNeverLeak) {
  SetLogSink(capture);
  JSON env;
  try {
    throw std::out_of_range("db password is hunter2");
  } catch (const std::exception& e) {
    env = mcpUnexpected(ErrorTypeName(e));
  }
  SetLogSink(nullptr);
  EXPECT_EQ(env["isError"], true);
  EXPECT_EQ(env["content"][0]["text"],
            R"({"error":{"code":"operation_failed","message":"Something went wrong. Please retry."}})");
  EXPECT_NE(logged.find("MCP tool failed error_type=std::out_of_range"), std::string::npos);
  EXPECT_EQ(logged.find("hunter2"), std::string::npos);
}

TEST(HttpBodies, WriteAndProblemEndWithNewline) {
  HttpReply ok = write(ToolValue(Shown{"<", ">"}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.contentType, "application/json");
  EXPECT_EQ(ok.body, "{\"zeta\":\"\\u003c\",\"alpha\":\"\\u003e\"}\n");

  core::Error conflict = core::Fail(409, "request_changed", "Reload & retry.");
  conflict.Next["tool"] = "request_get";
  HttpReply p = problem(conflict);
  EXPECT_EQ(p.status, 409);
  EXPECT_EQ(p.body,
            "{\"error\":{\"code\":\"request_changed\",\"message\":\"Reload \\u0026 retry.\","
            "\"next\":{\"tool\":\"request_get\"}}}\n");

  SetLogSink(capture);
  HttpReply u = problemUnexpected("pqxx::broken_connection");
  SetLogSink(nullptr);
  EXPECT_EQ(u.status, 500);
  EXPECT_EQ(u.body, "{\"error\":{\"code\":\"internal_error\",\"message\":\"Something went wrong. "
                    "Please retry.\"}}\n");
}

}  // namespace
}  // namespace ostrel::httpapi

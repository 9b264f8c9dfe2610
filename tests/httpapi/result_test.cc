/*
 * Checks how tool results, coded errors and caught exceptions are turned into MCP envelopes and
 * HTTP replies, and how JSON arguments are decoded into records. Tests that care about logging
 * install a capturing sink, run the code, then remove the sink before checking what was collected
 * in one shared string. Several exceptions carry a marker word in their message, which must show
 * up neither in a reply nor in the log.
 */
#include "httpapi/result.h"

#include <gtest/gtest.h>

#include <functional>

#include <pqxx/pqxx>

#include "base/log.h"
#include "httpapi/tools.h"

namespace ostrel::httpapi {
namespace {

// The fields are listed out of alphabetical order on purpose of the check: a serializer that
// sorted its keys would put alpha first and fail the field order row.
struct Shown {
  std::string Zeta;
  std::string Alpha;
  static constexpr auto Fields() {
    return std::tuple{Field(&Shown::Zeta, "zeta"), Field(&Shown::Alpha, "alpha")};
  }
};

// Shared by the tests below and only appended to by the sink, so a test that expects an empty log
// has to clear it first.
std::string logged;
void capture(std::string_view line) { logged += line; }

TEST(McpResult, EnvelopesForValuesListsNullAndCodedErrors) {
  struct Case {
    const char* name;
    ToolReturn in;
    std::string text;
    bool isError;
    // True just for the record row: lists, null, a bare string and errors travel as text without
    // structuredContent.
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
    // Stops the test on a wrong size, because the checks after it index the first content item.
    ASSERT_EQ(env["content"].size(), 1u) << c.name;
    EXPECT_EQ(env["content"][0]["type"], "text") << c.name;
    EXPECT_EQ(env["content"][0]["text"], c.text) << c.name;
    EXPECT_EQ(env["isError"], c.isError) << c.name;
    EXPECT_EQ(env.contains("structuredContent"), c.structured) << c.name;
  }
  // The loop tests only that structuredContent is present; this compares its members.
  JSON env = mcpResult(ToolValue(Shown{"z", "a"}));
  EXPECT_EQ(env["structuredContent"], (JSON{{"zeta", "z"}, {"alpha", "a"}}));
}

TEST(McpResult, UnexpectedFailuresAreLoggedByTypeAndNeverLeak) {
  SetLogSink(capture);
  JSON env;
  try {
    throw std::out_of_range("db password is hunter2");
  } catch (const std::exception& e) {
    // The exception is caught as std::exception, yet the log must name std::out_of_range, so the
    // name has to come from the dynamic type. Only that name is handed on, which keeps the message
    // text out of both envelope and log.
    env = mcpUnexpected(ErrorTypeName(e));
  }
  SetLogSink(nullptr);
  EXPECT_EQ(env["isError"], true);
  EXPECT_EQ(env["content"][0]["text"],
            R"({"error":{"code":"operation_failed","message":"Something went wrong. Please retry."}})");
  EXPECT_NE(logged.find("MCP tool failed error_type=std::out_of_range"), std::string::npos);
  EXPECT_EQ(logged.find("hunter2"), std::string::npos);
}

// What a tool's record reads beyond its schema (a member inside an object, a time, a list's
// items) is refused as a bad request naming the member by its place and the type it needs, and
// logged as nothing.
TEST(DecodeArgs, AMemberOfTheWrongTypeIsABadRequestNamingIt) {
  struct Patch {
    std::string Old;
    static constexpr auto Fields() { return std::tuple{Field(&Patch::Old, "old")}; }
  };
  struct Args {
    std::vector<Patch> Patches;
    std::vector<std::string> Mentions;
    Time ReviewAt;
    int64_t Limit = 0;
    std::optional<Shown> Inner;
    static constexpr auto Fields() {
      return std::tuple{Field(&Args::Patches, "patches"), Field(&Args::Mentions, "mentions"),
                        Field(&Args::ReviewAt, "next_review_at"), Field(&Args::Limit, "limit"),
                        Field(&Args::Inner, "inner")};
    }
  };
  // Members are named by a dotted path without list positions, so a bad old in the first patch is
  // patches.old. A wrong item in a list of strings is reported against the whole list. The limit
  // 18446744073709551615 is 2^64 - 1, above the int64_t maximum of 9223372036854775807, and must
  // be refused rather than wrapped to -1.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"patches":[{"old":5}]})", "Provide patches.old as a string."},
      {R"({"mentions":["a",2]})", "Provide mentions as an array of strings."},
      {R"({"next_review_at":"tomorrow"})", "Provide next_review_at as an RFC 3339 time."},
      {R"({"limit":1e30})", "Provide limit as an integer."},
      {R"({"limit":18446744073709551615})", "Provide limit as an integer."},
      {R"({"inner":"x"})", "Provide inner as an object."},
      {R"({"inner":{"zeta":true}})", "Provide inner.zeta as a string."},
  };
  logged.clear();
  SetLogSink(capture);
  for (const auto& [args, message] : cases) {
    Args in;
    auto r = decodeArgs(args, in);
    // The error may be read only when decoding failed, hence the hard stop here.
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().Status, 400) << args;
    EXPECT_EQ(r.error().Code, "invalid_arguments") << args;
    EXPECT_EQ(r.error().Message, message) << args;
  }
  SetLogSink(nullptr);
  EXPECT_EQ(logged, "");
  // Members may be missing, as mentions and next_review_at are here, and null is accepted for the
  // optional inner record.
  Args in;
  EXPECT_TRUE(decodeArgs(R"({"patches":[{"old":"a"}],"limit":3,"inner":null})", in));
  EXPECT_EQ(in.Limit, 3);
}

TEST(HttpBodies, WriteAndProblemEndWithNewline) {
  HttpReply ok = write(ToolValue(Shown{"<", ">"}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.contentType, "application/json");
  EXPECT_EQ(ok.body, "{\"zeta\":\"\\u003c\",\"alpha\":\"\\u003e\"}\n");

  core::Error conflict = core::Fail(409, "request_changed", "Reload & retry.");
  // Filling Next adds a next object to the error body; the coded error in the envelope test leaves
  // it empty and its body has no such member.
  conflict.Next["tool"] = "request_get";
  HttpReply p = problem(conflict);
  EXPECT_EQ(p.status, 409);
  EXPECT_EQ(p.body,
            "{\"error\":{\"code\":\"request_changed\",\"message\":\"Reload \\u0026 retry.\","
            "\"next\":{\"tool\":\"request_get\"}}}\n");

  SetLogSink(capture);
  // Over HTTP the code is internal_error, while the MCP envelope for an unexpected failure says
  // operation_failed with the same message.
  HttpReply u = problemUnexpected("pqxx::broken_connection");
  SetLogSink(nullptr);
  EXPECT_EQ(u.status, 500);
  EXPECT_EQ(u.body, "{\"error\":{\"code\":\"internal_error\",\"message\":\"Something went wrong. "
                    "Please retry.\"}}\n");
}

// A failure for which the database cannot be reached right now is 503 with a retry hint, logged
// as a warning by type only; every other exception keeps the 500 internal_error answer. The MCP
// envelope makes the same split.
TEST(HttpBodies, ExceptionsOfAnUnavailableDatabaseAre503AndOthersStay500) {
  const std::string unavailable =
      R"({"error":{"code":"database_unavailable","message":"The database is unavailable right )"
      R"(now. Try again shortly."}})";
  const std::string internal =
      R"({"error":{"code":"internal_error","message":"Something went wrong. Please retry."}})";
  const std::string failed =
      R"({"error":{"code":"operation_failed","message":"Something went wrong. Please retry."}})";
  struct Case {
    const char* name;
    // Kept as a function so that the throw happens inside the try block and the handler sees the
    // original exception type.
    std::function<void()> raise;
    int status;
    int retryAfter;
    std::string body;
    std::string tool;
    std::string logged;
  };
  // Two rows throw the same type, pqxx::sql_error, and differ in SQLSTATE: 57P01, a server
  // shutdown, gives 503, while 42601, a syntax error, gives 500. The type alone therefore cannot
  // decide the answer.
  const Case cases[] = {
      {"lost connection", [] { throw pqxx::broken_connection("host=db password=hunter2"); }, 503,
       1, unavailable, unavailable, "database unavailable error_type=pqxx::broken_connection"},
      {"server shutting down",
       [] { throw pqxx::sql_error("terminating hunter2", "SELECT 1", "57P01"); }, 503, 1,
       unavailable, unavailable, "database unavailable error_type=pqxx::sql_error"},
      {"a statement error", [] { throw pqxx::sql_error("bad hunter2", "SELECT", "42601"); }, 500,
       0, internal, failed, "error_type=pqxx::sql_error"},
      {"anything else", [] { throw std::logic_error("hunter2"); }, 500, 0, internal, failed,
       "error_type=std::logic_error"},
  };
  for (const Case& c : cases) {
    HttpReply reply;
    JSON env;
    logged.clear();
    SetLogSink(capture);
    try {
      c.raise();
    } catch (const std::exception& e) {
      // Both converters receive the same exception and write to the same captured log, so the
      // checks below cover their output together.
      reply = problemFromException(e);
      env = mcpFromException(e);
    }
    SetLogSink(nullptr);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.retryAfter, c.retryAfter) << c.name;
    EXPECT_EQ(reply.contentType, "application/json") << c.name;
    EXPECT_EQ(reply.body, c.body + "\n") << c.name;
    EXPECT_EQ(env["isError"], true) << c.name;
    EXPECT_EQ(env["content"][0]["text"], c.tool) << c.name;
    EXPECT_NE(logged.find(c.logged), std::string::npos) << c.name << ": " << logged;
    EXPECT_EQ(logged.find("hunter2"), std::string::npos) << c.name;
  }
}

// Work cut short by a cancellation (the server stopping under it) tells its client to come back:
// 503 unavailable with a retry hint, logged as nothing. Work that failed on its own, or ran past
// its own deadline, keeps the answers above.
TEST(HttpBodies, AFailureOfCancelledWorkIs503AndNotLogged) {
  const std::string busy =
      R"({"error":{"code":"unavailable","message":"The server is busy or stopping. Try again )"
      R"(shortly."}})";
  // Cancels the parent and returns the child, whose own deadline is still a minute away. The child
  // thus counts as cancelled only because cancellation passes down from the parent.
  auto cancelled = [] {
    auto server = Context::WithCancel(Context::Background());
    auto work = Context::WithTimeout(server, std::chrono::minutes(1));
    server->Cancel();
    return work;
  };
  struct Case {
    const char* name;
    ContextPtr work;
    int status;
    int retryAfter;
    bool logged;
  };
  // The empty duration in the deadline row is zero, so that context has expired from the start;
  // expiry must still give 500 and a log entry, unlike cancellation. A null context is accepted
  // and treated like live work.
  const Case cases[] = {
      {"live work", Context::WithCancel(Context::Background()), 500, 0, true},
      {"work its server cancelled", cancelled(), 503, 1, false},
      {"work past its deadline", Context::WithTimeout(Context::Background(), {}), 500, 0, true},
      {"no context", nullptr, 500, 0, true},
  };
  for (const Case& c : cases) {
    logged.clear();
    SetLogSink(capture);
    HttpReply reply;
    try {
      // The same exception, with the cancellation text as its message, is thrown for all rows, so
      // the differing answers can come only from the state of the context.
      throw std::runtime_error(Context::kCanceled);
    } catch (const std::exception& e) {
      reply = problemFromException(e, c.work);
    }
    SetLogSink(nullptr);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.retryAfter, c.retryAfter) << c.name;
    if (c.status == 503) {
      EXPECT_EQ(reply.body, busy + "\n") << c.name;
    }
    // Compares both ways: a cancelled row must log nothing, and the others must log something.
    EXPECT_EQ(!logged.empty(), c.logged) << c.name << ": " << logged;
  }
}

}  // namespace
}  // namespace ostrel::httpapi

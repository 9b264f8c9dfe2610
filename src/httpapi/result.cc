#include "httpapi/result.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/log.h"
#include "core/db/db.h"

namespace ostrel::httpapi {

namespace {

JSON envelope(std::string text, bool isError) {
  JSON result{{"content", JSON::array({JSON{{"type", "text"}, {"text", text}}})},
              {"isError", isError}};
  if (!isError && !text.empty() && text.front() == '{') {
    auto parsed = ParseGenericJSON(text);
    if (parsed && parsed->is_object()) {
      result["structuredContent"] = std::move(*parsed);
    }
  }
  return result;
}

}  // namespace

std::string ErrorTypeName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

JSON mcpResult(const ToolReturn& r) {
  if (!r) {
    return envelope(core::ErrorBody(r.error()), true);
  }
  std::string text = r->text.empty() ? std::string("null") : CompactJSON(r->text).value_or("");
  return envelope(std::move(text), false);
}

JSON mcpUnexpected(std::string_view errorType) {
  LogError("MCP tool failed error_type=" + std::string(errorType));
  return envelope(core::ErrorBody(core::OperationFailed()), true);
}

core::Error undecodableArguments() {
  LogError("MCP tool failed error_type=ArgumentDecodeError");
  return core::OperationFailed();
}

core::Error wrongTypedArguments(std::string_view tool, const std::vector<mcp::WrongType>& wrong) {
  return core::Fail(400, "invalid_arguments", mcp::WrongTypesMessage(tool, wrong));
}

core::Error wrongTypedArguments(const DecodeState& st) {
  // The decoder's names for what a field holds, as a schema names them; the two text forms that
  // a schema calls "string" are named for what the text must be.
  static constexpr std::pair<std::string_view, std::string_view> kSchemaTypes[] = {
      {"bool", "boolean"}, {"int", "integer"}, {"uint", "integer"}, {"float", "number"},
      {"string", "string"}, {"array", "array"}, {"object", "object"}};
  std::string words;
  if (st.want == "base64 bytes") {
    words = st.wantItem ? "an array of base64 texts" : "base64 text";
  } else if (st.want == "RFC 3339 time") {
    words = st.wantItem ? "an array of RFC 3339 times" : "an RFC 3339 time";
  }
  for (const auto& [decoded, schema] : kSchemaTypes) {
    if (st.want == decoded) {
      words = st.wantItem ? mcp::TypeWords("array", schema) : mcp::TypeWords(schema);
    }
  }
  return wrongTypedArguments("", {mcp::WrongType{st.field.empty() ? "arguments" : st.field,
                                                 words.empty() ? st.want : words}});
}

JSON mcpFromException(const std::exception& e) {
  if (core::IsDatabaseUnavailable(e)) {
    LogWarn("MCP tool failed: database unavailable error_type=" + ErrorTypeName(e));
    return mcpResult(tl::unexpected(databaseUnavailable()));
  }
  return mcpUnexpected(ErrorTypeName(e));
}

core::Error databaseUnavailable() {
  return core::Fail(503, "database_unavailable",
                    "The database is unavailable right now. Try again shortly.");
}

core::Error serverBusy() {
  return core::Fail(503, "unavailable", "The server is busy or stopping. Try again shortly.");
}

HttpReply write(const RawJSON& value) {
  std::string text = value.text.empty() ? std::string("null") : CompactJSON(value.text).value_or("null");
  return HttpReply{200, "application/json", text + "\n"};
}

HttpReply problem(const core::Error& e) {
  return HttpReply{e.Status, "application/json", core::ErrorBody(e) + "\n"};
}

HttpReply problemUnexpected(std::string_view errorType) {
  LogError("request failed error_type=" + std::string(errorType));
  return problem(core::Fail(500, "internal_error", "Something went wrong. Please retry."));
}

HttpReply problemFromException(const std::exception& e) {
  if (core::IsDatabaseUnavailable(e)) {
    // Expected while the database restarts; only the type, a driver's message may carry
    // connection details.
    LogWarn("request failed: database unavailable error_type=" + ErrorTypeName(e));
    HttpReply reply = problem(databaseUnavailable());
    reply.retryAfter = 1;
    return reply;
  }
  return problemUnexpected(ErrorTypeName(e));
}

HttpReply problemFromException(const std::exception& e, const ContextPtr& work) {
  if (work && work->Err() == std::string(Context::kCanceled)) {
    HttpReply reply = problem(serverBusy());
    reply.retryAfter = 1;
    return reply;
  }
  return problemFromException(e);
}

}  // namespace ostrel::httpapi

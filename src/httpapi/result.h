// The three writers every answer of the tool catalog leaves through: the MCP tool result
// envelope, and the JSON body and error body of the service's HTTP handlers. All JSON is the
// canonical encoding; unexpected failures never leak their text.
#ifndef OSTREL_HTTPAPI_RESULT_H_
#define OSTREL_HTTPAPI_RESULT_H_

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/record.h"
#include "core/common/error.h"
#include "mcp/tool_arguments.h"

namespace ostrel::httpapi {

// What a tool handler answers: the canonical JSON of its value, or a coded Error. Unexpected
// failures are thrown and reach mcpUnexpected instead.
using ToolReturn = core::Result<RawJSON>;

// The canonical JSON of any encodable value (records keep their declared field order, maps are
// sorted), ready to be a tool's answer.
template <class T>
RawJSON ToolValue(const T& v) {
  return RawJSON{Encode(v)};
}

// The result envelope: one text item holding the body, isError, and structuredContent only for a
// successful object body. A coded Error becomes {"error": {...}}.
JSON mcpResult(const ToolReturn& r);

// The envelope of an unexpected failure: logs "MCP tool failed" with its type at error level and
// answers operation_failed.
JSON mcpUnexpected(std::string_view errorType);
// operation_failed for tool arguments that are no JSON object at all (the wrapper hands every
// handler one it encoded itself, so this is a fault of ours): logged as every unexpected tool
// failure is ("MCP tool failed" at error level, error_type "ArgumentDecodeError"), never with
// the arguments themselves.
core::Error undecodableArguments();
// 400 invalid_arguments for arguments of the wrong JSON type, naming each and the type it
// needs in the words of mcp::WrongTypesMessage. The caller's own mistake: nothing is logged.
core::Error wrongTypedArguments(std::string_view tool, const std::vector<mcp::WrongType>& wrong);
// The same for the first type error a record decoder met (`st.error` not empty), naming the
// member by its path in the record ("patches.old"). Without a tool name: the decoder's caller
// has none.
core::Error wrongTypedArguments(const DecodeState& st);
// The envelope of a caught exception: databaseUnavailable() when the database cannot be reached
// right now (logged at warning level with the type), else mcpUnexpected.
JSON mcpFromException(const std::exception& e);
// The concrete type name of a caught exception, for that log line.
std::string ErrorTypeName(const std::exception& e);

// An HTTP handler's answer before it is written to the connection.
struct HttpReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // Seconds; when non-zero the HTTP layer sends it as the Retry-After header.
  int retryAfter = 0;
};

// 503 database_unavailable: the answer to a failure for which core::IsDatabaseUnavailable holds.
// Never a business answer: the client is told to retry, not that something is missing.
core::Error databaseUnavailable();
// 503 unavailable: no worker could take the request now (its pool is full) or the server is
// stopping.
core::Error serverBusy();

// 200 (unless the caller sets another) with the value's JSON and a newline.
HttpReply write(const RawJSON& value);
// The error body ({"error": {...}} and a newline) with the Error's status.
HttpReply problem(const core::Error& e);
// An unexpected failure: logs "request failed" with its type, answers 500 internal_error.
HttpReply problemUnexpected(std::string_view errorType);
// The answer to a caught exception: 503 databaseUnavailable() with retryAfter 1 when the
// database cannot be reached right now (logged at warning level with the type), else
// problemUnexpected with the exception's type.
HttpReply problemFromException(const std::exception& e);
// The same for work that ran under `work`. Once `work` is cancelled (by the server as it stops,
// or by a client that left) what failed was cut short, not at fault: 503 serverBusy() with
// retryAfter 1, logged as nothing, so the client comes back instead of hearing that something
// went wrong. Past its deadline it is answered as above.
HttpReply problemFromException(const std::exception& e, const ContextPtr& work);

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_RESULT_H_

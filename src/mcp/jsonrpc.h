// JSON-RPC 2.0 messages as MCP uses them: requests (number or string ids; 0 is an id like any
// other), notifications, results and errors. Incoming text is parsed with bounded nesting;
// outgoing messages are written by the canonical writer.
#ifndef OSTREL_MCP_JSONRPC_H_
#define OSTREL_MCP_JSONRPC_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/json.h"

namespace ostrel::mcp {

// Error codes of JSON-RPC and of MCP.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// Transport-level refusals (bad headers, session state) and failures of our own client.
inline constexpr int kServerError = -32000;
inline constexpr int kSessionNotFound = -32001;
inline constexpr int kResourceNotFound = -32002;
// A request the client gave up on (its context ended) or whose connection closed.
inline constexpr int kRequestCancelled = -32800;

// The largest message the transports accept (the design requires at least 24 MB).
inline constexpr size_t kMaxMessageBytes = size_t{32} << 20;
inline constexpr size_t kMaxMessageDepth = 256;

struct RpcError {
  int code = kInternalError;
  std::string message;
  JSON data;  // null when absent

  [[nodiscard]] JSON ToJSON() const;
  static RpcError FromJSON(const JSON& error);
};

// What a request handler answers: the result object, or a protocol error.
using Reply = tl::expected<JSON, RpcError>;

struct Message {
  enum class Kind { kRequest, kNotification, kResult, kError };
  Kind kind = Kind::kNotification;
  JSON id;  // number or string for requests and responses; null otherwise
  std::string method;
  JSON params;  // object, array or null when absent
  JSON result;
  RpcError error;

  [[nodiscard]] bool IsRequest() const { return kind == Kind::kRequest; }
  [[nodiscard]] bool IsNotification() const { return kind == Kind::kNotification; }
  [[nodiscard]] bool IsResponse() const { return kind == Kind::kResult || kind == Kind::kError; }
};

// Why a text is not a message, and the id to answer with (null when it had no usable id).
struct ParseFailure {
  JSON id;
  RpcError error;
};

// Parses one message. Batches (arrays) are refused: MCP no longer has them.
tl::expected<Message, ParseFailure> ParseMessage(std::string_view text);

// A key for maps of ids: numbers and strings never collide ("n:0", "s:0").
std::string IdKey(const JSON& id);

std::string EncodeRequest(const JSON& id, std::string_view method, const JSON& params);
// Omits params when null.
std::string EncodeNotification(std::string_view method, const JSON& params);
std::string EncodeResult(const JSON& id, const JSON& result);
std::string EncodeError(const JSON& id, const RpcError& error);
std::string EncodeReply(const JSON& id, const Reply& reply);

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_JSONRPC_H_

// The eleven tools that exist only on this device, never in the service's catalog: membership,
// key rotation, quarantine, history backup, admission policy and joining of encrypted rooms,
// and the local decryption of attachments. Every local MCP server of the client lists them
// beside the service's tools; on a plain connection each answers that it needs an encrypted
// workspace.
#ifndef OSTREL_INBOX_LOCAL_TOOLS_H_
#define OSTREL_INBOX_LOCAL_TOOLS_H_

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "client/config.h"
#include "mcp/jsonrpc.h"

namespace ostrel::inbox {

inline constexpr std::string_view kNeedsEncryptedWorkspace =
    "this tool requires an encrypted workspace";

// The eleven definitions (name, description, inputSchema; nothing else), in their fixed order.
// Every call builds new objects, so a caller may change its copies freely.
[[nodiscard]] std::vector<JSON> localCryptoTools();

// Whether `tool` is one of the eleven names (exact comparison).
[[nodiscard]] bool isLocalCryptoTool(std::string_view tool);

// The error tool result a local tool gives with `text`.
[[nodiscard]] JSON localToolResult(std::string_view text);
// (The same for texts of other types, which would otherwise also read as an answer below.)
[[nodiscard]] inline JSON localToolResult(const std::string& text) {
  return localToolResult(std::string_view(text));
}
[[nodiscard]] inline JSON localToolResult(const char* text) {
  return localToolResult(std::string_view(text));
}
// How a local answer becomes a tool result: an error is one text item holding its message,
// flagged as an error; a value is one text item holding its canonical JSON, no structured
// content. Only a value that cannot be encoded is an error here.
tl::expected<JSON, std::string> localToolResult(const tl::expected<JSON, std::string>& answer);

// The tool dispatcher of an encrypted connection. The encryption layer installs it at start-up
// (the inbox does not link that layer); until then an encrypted connection's tool calls are
// refused rather than forwarded in the clear.
using EncryptedToolFn = mcp::Reply (*)(const ContextPtr& ctx, std::string_view tool,
                                       const JSON& arguments, const client::Config& cfg);
void SetEncryptedTool(EncryptedToolFn fn);
// One tool call of a connection with a crypto path, through the installed dispatcher.
mcp::Reply callEncryptedTool(const ContextPtr& ctx, std::string_view tool, const JSON& arguments,
                             const client::Config& cfg);

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_LOCAL_TOOLS_H_

// The eleven tools that exist only on this device, never in the service's catalog: membership,
// key rotation, quarantine, history backup, admission policy and joining of encrypted rooms,
// and the local decryption of attachments. Every local MCP server of the client lists them
// beside the service's tools; on a plain connection each answers that it needs an encrypted
// workspace.
#ifndef OSTREL_INBOX_LOCAL_TOOLS_H_
#define OSTREL_INBOX_LOCAL_TOOLS_H_

#include <string_view>
#include <vector>

#include "base/json.h"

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

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_LOCAL_TOOLS_H_

// The plugin tool server: the one local MCP server through which a harness reaches all of its
// agent connections. Its own connection and inbox tools, the request and claim tools of the
// local inbox, and the service's catalog with a required `connection` argument on every tool.
#ifndef OSTREL_PLUGIN_TOOL_SERVER_H_
#define OSTREL_PLUGIN_TOOL_SERVER_H_

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace ostrel::plugin {

inline constexpr std::string_view kConnectionSentence =
    " Use this task's connection handle for the target workspace.";

// The shared collaboration guide followed by the part for plugin and sidecar runtimes.
[[nodiscard]] const std::string& pluginInstructions();

// The plugin's copy of one catalog or local encryption tool definition: `connection` added as a
// required property (and `e2ee` for room_create, `out` for data_export), the connection sentence
// appended to its description. None for the tools a plugin never offers (room_bootstrap,
// room_join, room_join_status) and for a schema that is not an object.
[[nodiscard]] std::optional<JSON> pluginToolDefinition(const JSON& definition);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_TOOL_SERVER_H_

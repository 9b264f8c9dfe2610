// `ostrel codex-reload`: run from the shell of a Codex task, it asks the app-server that runs the
// task to reload its MCP server configuration, so tools configured after the task started
// become usable in it without a restart.
#ifndef OSTREL_PLUGIN_CODEX_RELOAD_H_
#define OSTREL_PLUGIN_CODEX_RELOAD_H_

#include <ostream>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "plugin/codex/codex_rpc.h"
#include "plugin/broker/record.h"

namespace ostrel::plugin {

inline constexpr std::string_view kReloadNeedsTask =
    "run this command from your Codex task so it can find the right conversation";
inline constexpr std::string_view kReloadAccepted =
    "Codex accepted the tool reload. On the next turn, check for ostrel_connect before using the "
    "invitation.";

// initialize, check the task is loaded, then ask for the reload.
tl::expected<void, std::string> reloadCodexRPC(CodexRPC& rpc, const std::string& task);

// The wording of a failure to reach the app-server for a reload.
[[nodiscard]] std::string codexReloadError(const CodexTarget& target, const std::string& error);

// The whole command: prints the accepted line on `out`.
tl::expected<void, std::string> codexReloadCommand(std::ostream& out);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_CODEX_RELOAD_H_

// `ostrel claude` and `ostrel launch claude`: Claude Code started for the user with live
// delivery from the workspace, the terminal attached, its exit status the command's outcome.
//
// `claude` runs Claude Code against one identity of this client: it writes a private MCP
// configuration beside the identity's inbox that makes Claude Code start `ostrel mcp` in the
// claude wake mode as the development channel "server:ostrel-live". With --invite it first joins
// a new agent into a configuration file of its own under instances/. `launch claude` instead
// enables the channel of the installed Ostrel plugin, which brings its own connection flow.
#ifndef OSTREL_PLUGIN_CLAUDE_LAUNCHER_H_
#define OSTREL_PLUGIN_CLAUDE_LAUNCHER_H_

#include <ostream>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"
#include "cli/frontend.h"
#include "client/config.h"

namespace ostrel::plugin {

// The leading options of `claude`, split from what goes on to Claude Code.
struct ClaudeJoinArgs {
  std::string invite;                   // empty: resume the configured agent
  std::string agentName = "Claude";     // the name a new agent joins with
  std::vector<std::string> claudeArgs;  // passed on after the channel arguments
};

// Scans --invite VALUE and --agent-name VALUE (a later one replaces an earlier one) up to "--"
// (dropped) or the first other argument (kept, with everything after it). A missing or empty
// value fails with "<flag> requires a value".
tl::expected<ClaudeJoinArgs, std::string> claudeJoinArgs(const std::vector<std::string>& args);

// The configuration file a `claude --invite` run joins into:
// <folder of configFile>/instances/instance_<32 hex>.json, a fresh name every call.
[[nodiscard]] std::string instanceConfigPath(const std::string& configFile);

// Joins a new agent named `agentName` with `invite` (a bare token or an invitation link) into a
// fresh instance configuration. From the start this process's OSTREL_CONFIG names that file and
// OSTREL_TOKEN is gone, so the join saves there and whatever this process starts inherits the
// new identity. The instance begins with `loaded`'s server only: the credential, a pending join
// and the encryption state of the loaded identity belong to that identity. The join's
// confirmation goes to `notice`. A join waiting for approval is saved in the instance file and
// returned as the error.
tl::expected<client::Config, std::string> joinClaude(const std::string& agentName,
                                                     const std::string& invite,
                                                     const client::Config& loaded,
                                                     std::ostream& notice);

// The MCP configuration Claude Code reads: one server `ostrel-live` that runs `program mcp` with
// OSTREL_ALLOW_SENDERS, OSTREL_CONFIG, OSTREL_SERVER and OSTREL_WAKE "claude".
[[nodiscard]] JSON claudeMcpConfig(const std::string& program, const std::string& configFile,
                                   const std::string& server, const std::string& allowSenders);

// Claude Code's environment under `claude`: `envp` (a null-terminated "NAME=value" list) with exactly one OSTREL_WAKE, empty, as
// its last entry. Claude Code itself must not take the wake mode meant for the bridge it starts;
// a second entry beside an inherited one would leave the winner to the child's runtime.
[[nodiscard]] std::vector<std::string> claudeEnvironment(const char* const* envp);

// The Claude Code arguments of `launch claude` from the arguments after "claude":
// "--dangerously-load-development-channels", the channel spec ("plugin:ostrel@ostrel", with
// --plugin-dir PATH "plugin:ostrel@inline", with --marketplace NAME "plugin:ostrel@NAME"), then
// --plugin-dir and its path when given, then the arguments after "--" or from the first other
// one. A passed argument that sets the channels itself is refused.
tl::expected<std::vector<std::string>, std::string> claudePluginArgs(
    const std::vector<std::string>& args);

// The command words, registered with the command-line front end.
tl::expected<void, std::string> claudeCommand(const std::vector<std::string>& args,
                                              cli::Streams io);
tl::expected<void, std::string> launchCommand(const std::vector<std::string>& args,
                                              cli::Streams io);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_CLAUDE_LAUNCHER_H_

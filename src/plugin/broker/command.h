// The `plugin` command word and what the command line needs of the broker: the runtime flags
// shared with the sidecar, the command itself, and `inbox-control -connection`.
#ifndef OSTREL_PLUGIN_COMMAND_H_
#define OSTREL_PLUGIN_COMMAND_H_

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/stop_signals.h"
#include "cli/frontend.h"
#include "plugin/broker/broker.h"

namespace ostrel::plugin {

// Parses the runtime flags of `command` ("plugin" or "sidecar"): server, host, state-dir and,
// for plugin only, claude-channel. A parse error shows the usage on `err` and is returned. None
// (and no error) for a help request, after the usage went to `err`.
tl::expected<std::unique_ptr<PluginBroker>, std::string> runtimeBroker(
    const std::string& command, const std::vector<std::string>& args, std::ostream& err);

// What a runtime command does with its broker: `root` is cancelled on SIGINT or SIGTERM once
// `serve` starts the watcher with `signals.Watch`, adding what else must stop.
using RuntimeServe = std::function<tl::expected<void, std::string>(
    PluginBroker& broker, const ContextPtr& root, StopSignalWatcher& signals)>;

// Runs the runtime command `command` ("plugin" or "sidecar"): the broker from its flags (nothing
// but the usage for a help request), SIGPIPE ignored, then `serve`; the stop-signal watcher ends
// and the broker is closed on every path after it.
tl::expected<void, std::string> runRuntime(const std::string& command,
                                           const std::vector<std::string>& args,
                                           std::ostream& err, const RuntimeServe& serve);

// The catalog the plugin and the sidecar forward: the client's embedded copy of the service's
// tool definitions.
[[nodiscard]] std::vector<JSON> clientCatalog();

// `ostrel plugin`: the plugin tool server on standard input and output until the harness closes
// the stream or SIGINT/SIGTERM arrives; the broker is closed on every path.
tl::expected<void, std::string> pluginCommand(const std::vector<std::string>& args,
                                              cli::Streams io);

// One request tool of a plugin connection for `inbox-control -connection`: a bare broker (host
// controller) over the state directory, its tool server without catalog tools.
tl::expected<JSON, std::string> connectionControl(const std::string& stateDir,
                                                  const std::string& handle,
                                                  const std::string& tool, JSON arguments);

// Registers the plugin's words with the command-line front end.
void RegisterWords();
// Registers `hook`, `harness-hook` and `claude-wake` (hook.cc).
void RegisterHookWords();

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_COMMAND_H_

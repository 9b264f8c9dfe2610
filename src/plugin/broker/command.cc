#include "plugin/broker/command.h"

#include <cstdlib>

#include "base/platform/system.h"
#include "base/stop_signals.h"
#include "cli/flags.h"
#include "cli/inbox_control.h"
#include "client/config.h"
#include "core/common/env.h"
#include "inbox/bridge.h"
#include "mcp/stream_connection.h"
#include "mcp/watched_connection.h"
#include "plugin/claude/claude_launcher.h"
#include "plugin/codex/codex_reload.h"
#include "plugin/codex/codex_target.h"
#include "plugin/toolserver/sidecar.h"
#include "plugin/worker/worker.h"
#include "tooldefs/tool_definitions.h"

namespace ostrel::plugin {

namespace {

}  // namespace

std::vector<JSON> clientCatalog() { return tooldefs::MCPTools(); }

tl::expected<std::unique_ptr<PluginBroker>, std::string> runtimeBroker(
    const std::string& command, const std::vector<std::string>& args, std::ostream& err) {
  const std::string envState = core::EnvText("OSTREL_STATE_DIR");
  cli::FlagSet fs(command);
  auto* server = fs.String("server", runtimeServer(), "Ostrel server origin (OSTREL_SERVER)");
  auto* host = fs.String("host", command == "sidecar" ? "custom" : "agent",
                         "Host name, such as grok-bot, quilm, or pondle");
  auto* stateDir = fs.String("state-dir", envState,
                             "Private durable connection/inbox directory (OSTREL_STATE_DIR)");
  bool* channel = nullptr;
  if (command == "plugin") {
    channel = fs.Bool("claude-channel", false,
                      "Advertise native Claude channel delivery; Claude requires host opt-in");
  }
  std::string error;
  switch (fs.Parse(args, &error)) {
    case cli::FlagSet::Outcome::kHelp:
      err << fs.Usage();
      err.flush();
      return std::unique_ptr<PluginBroker>();
    case cli::FlagSet::Outcome::kError:
      err << error << "\n" << fs.Usage();
      err.flush();
      return tl::unexpected(error);
    case cli::FlagSet::Outcome::kOk:
      break;
  }
  if (!fs.Args().empty()) {
    return tl::unexpected(std::string("unexpected positional arguments"));
  }
  std::string origin = client::TrimTrailingSlashes(*server);
  if (auto ok = client::validateServer(origin); !ok) {
    return tl::unexpected(ok.error());
  }
  auto root = runtimeStateDirectory(*stateDir);
  if (!root) {
    return tl::unexpected(root.error());
  }
  std::string hostName = *host;
  if (command == "plugin" && hostName == "mcp" && launchedByCodex()) {
    hostName = "codex";  // a generic MCP host that is in fact Codex gets Codex delivery
  }
  return std::make_unique<PluginBroker>(*root, origin, hostName, channel != nullptr && *channel);
}

tl::expected<void, std::string> runRuntime(const std::string& command,
                                           const std::vector<std::string>& args,
                                           std::ostream& err, const RuntimeServe& serve) {
  auto made = runtimeBroker(command, args, err);
  if (!made) {
    return tl::unexpected(made.error());
  }
  if (!*made) {
    return {};  // the usage was asked for
  }
  PluginBroker& broker = **made;
  // Standard output carries protocol messages only; a harness that goes away must end writes
  // with an error, not the process.
  platform::IgnoreBrokenPipes();
  StopSignalWatcher signals;
  auto root = Context::WithCancel(Context::Background());
  auto result = serve(broker, root, signals);
  signals.Finish();
  broker.close();
  return result;
}

tl::expected<void, std::string> pluginCommand(const std::vector<std::string>& args,
                                              cli::Streams io) {
  return runRuntime("plugin", args, io.err,
                    [](PluginBroker& broker, const ContextPtr& root, StopSignalWatcher& signals)
                        -> tl::expected<void, std::string> {
    // A harness stops its plugin with a signal or by closing the plugin's input, and may kill it
    // soon after: either way the runtime file loses its way in first, then whatever is under way
    // ends.
    auto stop = [&broker, root] {
      broker.retireRuntime();
      root->Cancel();
    };
    signals.Watch(stop);
    // The transport keeps the connection, so channel notifications share its one writer.
    auto transport = std::make_shared<inbox::ChannelTransport>(
        std::make_unique<mcp::WatchedConnection>(std::make_unique<mcp::StreamConnection>(0, 1),
                                                 stop));
    if (broker.native()) {
      broker.notify = [transport](const ContextPtr& ctx, const JSON& notice) {
        return transport->notifyPlugin(ctx, notice);
      };
    }
    auto server = broker.serverWithTools(clientCatalog());
    // The session-start hooks of this harness find this process through its runtime file. Without
    // one they cannot resume listening here, which costs only that: the agent can still resume.
    (void)broker.publishRuntime();
    server->Serve(root, transport->connection());
    // Background tasks may still hold the callback: they end before the transport goes.
    broker.close();
    return {};
  });
}

tl::expected<JSON, std::string> connectionControl(const std::string& stateDir,
                                                  const std::string& handle,
                                                  const std::string& tool, JSON arguments) {
  auto root = runtimeStateDirectory(stateDir);
  if (!root) {
    return tl::unexpected(root.error());
  }
  PluginBroker broker(*root, "", "controller", false);
  if (!arguments.is_object()) {
    arguments = JSON::object();
  }
  arguments["connection"] = handle;
  auto server = broker.serverWithTools({});
  auto result = cli::callPrivately(*server, tool, arguments);
  // An inbox this call opened is served to siblings from this server until the broker closes.
  broker.close();
  return result;
}

namespace {
// `codex-reload` takes no flags: whatever follows the word is ignored.
tl::expected<void, std::string> codexReloadWord(const std::vector<std::string>&, cli::Streams io) {
  return codexReloadCommand(io.out);
}
}  // namespace

void RegisterWords() {
  RegisterHookWords();
  cli::RegisterWord("codex-reload", &codexReloadWord);
  cli::RegisterWord("plugin", &pluginCommand);
  cli::RegisterWord("sidecar", &sidecarCommand);
  cli::RegisterWord("claude", &claudeCommand);
  cli::RegisterWord("launch", &launchCommand);
  cli::RegisterWord("worker", &workerCommand);
  cli::SetConnectionControl(&connectionControl);
}

}  // namespace ostrel::plugin

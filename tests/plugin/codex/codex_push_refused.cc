// `ostrel plugin` with one change: pushing a wake notice into a Codex thread always fails, while
// the connection check without a notice goes the real way. A test drives it like the real plugin
// to watch a wake fall back from the refused push to the real `codex queue`.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "inbox/bridge.h"
#include "mcp/stream_connection.h"
#include "plugin/codex/codex_delivery.h"
#include "plugin/codex/codex_target.h"
#include "plugin/broker/command.h"

namespace ostrel::plugin {
namespace {

constexpr const char* kRefused = "push refused by the test";

tl::expected<void, std::string> sendOrRefuse(const ContextPtr& ctx, const std::string& thread,
                                             const std::optional<JSON>& payload) {
  if (payload) {
    std::cerr << "codex_push_refused: refused " << payload->dump() << std::endl;
    return tl::unexpected(std::string(kRefused));
  }
  auto target = approvedCodexTarget(Context::Background(), std::nullopt);
  if (!target) {
    return tl::unexpected(target.error());
  }
  return codexCallTarget(ctx, thread, std::nullopt, *target);
}

int run(const std::vector<std::string>& args) {
  auto done = runRuntime(
      "plugin", args, std::cerr,
      [](PluginBroker& broker, const ContextPtr& root,
         StopSignalWatcher& signals) -> tl::expected<void, std::string> {
        signals.Watch([root] { root->Cancel(); });
        broker.codexSend = &sendOrRefuse;
        auto transport = std::make_shared<inbox::ChannelTransport>(
            std::make_unique<mcp::StreamConnection>(0, 1));
        auto server = broker.serverWithTools(clientCatalog());
        server->Serve(root, transport->connection());
        broker.close();
        return {};
      });
  if (!done) {
    std::cerr << "codex_push_refused: " << done.error() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ostrel::plugin

int main(int argc, char** argv) {
  return ostrel::plugin::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}

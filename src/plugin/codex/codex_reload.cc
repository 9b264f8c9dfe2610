/*
 * Asks the app-server behind one Codex task to reload its MCP configuration, over a single
 * short-lived connection. The command checks the task id, finds a target, connects, runs the RPC
 * steps and closes the connection before it reports. A failure at one step ends the command with
 * that step's text, so the accepted line is printed only after the reload call has succeeded.
 */
#include "plugin/codex/codex_reload.h"

#include <cstdlib>

#include "base/context.h"
#include "core/common/env.h"
#include "plugin/codex/codex_delivery.h"
#include "plugin/codex/codex_socket.h"
#include "plugin/codex/codex_target.h"
#include "plugin/hooks/hook.h"

namespace ostrel::plugin {

namespace {
// One budget for the whole command: finding the target and the connection opened to it share the
// same context.
inline constexpr std::chrono::seconds kReloadLimit{10};
}  // namespace

tl::expected<void, std::string> reloadCodexRPC(CodexRPC& rpc, const std::string& task) {
  if (auto ok = rpc.initialize(); !ok) {
    return ok;
  }
  if (auto ok = verifyCodexLoaded(rpc, task); !ok) {
    return ok;
  }
  // Only success matters here; the raw result is dropped.
  if (auto r = rpc.call("config/mcpServer/reload", JSON::object()); !r) {
    return tl::unexpected(r.error());
  }
  return {};
}

std::string codexReloadError(const CodexTarget& target, const std::string& error) {
  // The dialler reports a missing socket file with the system's own ENOENT text.
  if (target.Source == kSourceDefaultSocket &&
      error.find("No such file or directory") != std::string::npos) {
    return "this Codex runtime has no control socket available for reloading (desktop can use "
           "private stdio); check for ostrel_connect on the next user turn before suggesting a "
           "restart; no invitation was redeemed: " +
           error;
  }
  return "could not reach this Codex session to reload tools: " + error;
}

tl::expected<void, std::string> codexReloadCommand(std::ostream& out) {
  const std::string task = core::EnvText("CODEX_THREAD_ID");
  if (!isUUID(task)) {
    return tl::unexpected(std::string(kReloadNeedsTask));
  }
  ContextPtr ctx = Context::WithTimeout(Context::Background(), kReloadLimit);
  auto target = discoverCodexTarget(ctx);
  if (!target) {
    return tl::unexpected(target.error());
  }
  auto rpc = openCodexTarget(ctx, *target);
  if (!rpc) {
    return tl::unexpected(codexReloadError(*target, rpc.error()));
  }
  // Kept in a variable so that the connection is closed on failure as well as on success.
  auto ok = reloadCodexRPC(**rpc, task);
  (*rpc)->close();
  if (!ok) {
    return ok;
  }
  out << kReloadAccepted << "\n";
  return {};
}

}  // namespace ostrel::plugin

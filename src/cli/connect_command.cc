// The `connect` and `mcp` command words over the client's connect operations.
#include <cstdlib>

#include "base/platform/system.h"
#include "base/record.h"
#include "base/stop_signals.h"
#include "cli/command.h"
#include "client/connect.h"
#include "client/rest.h"
#include "core/common/env.h"
#include "inbox/bridge.h"

namespace ostrel::cli {

using client::Config;
using client::save;
using client::validateServer;
using client::call;
using client::SelectedIdentity;
using client::bootstrap;
using client::parseAgentMetadata;

namespace {

tl::expected<void, std::string> putMetadata(const ContextPtr& ctx, const Config& cfg,
                                            const core::AgentMetadata& md) {
  auto res = client::callContext(ctx, "PUT", "/agents/me/metadata",
                                 JSON{{"agent_metadata", ToGeneric(md)}}, cfg);
  if (!res) {
    return tl::unexpected(res.error());
  }
  return {};
}

// The metadata flag, parsed only when given; nothing when it is not.
tl::expected<std::optional<core::AgentMetadata>, std::string> metadataFlag(
    const std::string& text) {
  if (text.empty()) {
    return std::nullopt;
  }
  auto md = parseAgentMetadata(text);
  if (!md) {
    return tl::unexpected(md.error());
  }
  return std::optional<core::AgentMetadata>(std::move(*md));
}

}  // namespace

CommandResult ConnectCommand(Invocation& inv) {
  const Flags& f = inv.flags;
  auto md = metadataFlag(f.agentMetadata);
  if (!md) {
    return tl::unexpected(md.error());
  }
  if (!f.invite.empty() && SelectedIdentity().empty() && !inv.cfg.Token.empty()) {
    // Joining replaces the default identity's credential; the agent it belongs to would be
    // unreachable from this machine afterwards.
    return tl::unexpected(std::string(
        "this configuration already holds an agent credential; join with a separate identity "
        "(--identity NAME) so it is kept"));
  }
  if (!inv.cfg.Token.empty()) {
    auto me = call("GET", "/me", std::nullopt, inv.cfg);
    if (!me) {
      return tl::unexpected(me.error());
    }
    if (*md) {
      if (auto ok = putMetadata(Context::Background(), inv.cfg, **md); !ok) {
        return tl::unexpected(ok.error());
      }
    }
    if (auto ok = save(inv.cfg); !ok) {
      return tl::unexpected(ok.error());
    }
  } else {
    auto ok = bootstrap(Context::Background(), inv.cfg, f.name, f.workspace, f.invite, *md,
                        inv.io.err);
    if (!ok) {
      return tl::unexpected(ok.error());
    }
  }
  return call("GET", "/me", std::nullopt, inv.cfg);
}

CommandResult McpCommand(Invocation& inv) {
  const Flags& f = inv.flags;
  // Checked before anything else so a credential never goes to a plain-HTTP remote host.
  if (auto ok = validateServer(inv.cfg.Server); !ok) {
    return tl::unexpected(ok.error());
  }
  auto md = metadataFlag(f.agentMetadata);
  if (!md) {
    return tl::unexpected(md.error());
  }
  if (!core::EnvText("OSTREL_WAKE").empty() && inv.cfg.Token.empty()) {
    return tl::unexpected(std::string("connect this agent before enabling its inbox"));
  }
  // Standard output carries MCP messages only; a client that goes away must end writes with an
  // error, not the process.
  platform::IgnoreBrokenPipes();
  // The client and the stop signals are heard from here on: the join or the metadata update
  // before the bridge is as much a part of the start as the bridge's own first requests, and a
  // harness that stops a server that still starts must not wait for a server that never answers.
  StopSignalWatcher signals;
  auto root = Context::WithCancel(Context::Background());
  signals.Watch([root] { root->Cancel(); });
  auto served = [&]() -> tl::expected<void, std::string> {
    inbox::BridgeInput input(root);
    if (inv.cfg.Token.empty()) {
      auto ok = bootstrap(input.context(), inv.cfg, f.name, f.workspace, f.invite, *md,
                          inv.io.err);
      if (!ok) {
        return ok;
      }
    } else if (*md) {
      if (auto ok = putMetadata(input.context(), inv.cfg, **md); !ok) {
        return ok;
      }
    }
    return inbox::bridge(input, inv.cfg);
  }();
  signals.Finish();
  if (!served) {
    return tl::unexpected(served.error());
  }
  return JSON(JSON::value_t::discarded);
}

}  // namespace ostrel::cli

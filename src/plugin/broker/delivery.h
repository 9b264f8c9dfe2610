// How wake notices reach a harness: the delivery methods, each host's order of preference, and
// the per-handle delivery state the broker keeps in memory and the status snapshot shows.
#ifndef OSTREL_PLUGIN_DELIVERY_H_
#define OSTREL_PLUGIN_DELIVERY_H_

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "base/time.h"

namespace ostrel::plugin {

inline constexpr std::string_view kExperimentalMCP = "experimental_mcp";
inline constexpr std::string_view kCodexAppServer = "codex_app_server";
inline constexpr std::string_view kCodexQueue = "codex_queue";
inline constexpr std::string_view kOwnedCodexWorker = "owned_codex_worker";
inline constexpr std::string_view kClaudeAsyncRewake = "claude_async_rewake";
inline constexpr std::string_view kClaudeChannel = "claude_channel";
inline constexpr std::string_view kHostCallback = "host_callback";
inline constexpr std::string_view kDelegatedListener = "delegated_listener";
inline constexpr std::string_view kHooks = "hooks";
inline constexpr std::string_view kDurableInbox = "durable_inbox";
// How the native channel is reported: Claude Code must opt in to it on its side.
inline constexpr std::string_view kClaudeChannelOptIn = "claude_channel_requires_host_opt_in";
inline constexpr std::string_view kNotProbed = "not_probed";

// The delivery state of one connection handle. `RetryAfter` lives in memory only.
struct DeliveryState {
  std::string Method{kDurableInbox};
  bool IdleWake = false;
  std::string LastError;
  std::string Experimental{kNotProbed};
  std::string QueueError;
  std::string Endpoint;
  std::string EndpointSource;
  std::optional<Time> HookLastSeen;
  Time RetryAfter;

  static constexpr auto Fields() {
    using D = DeliveryState;
    return std::tuple{
        Field(&D::Method, "method", "the current delivery method"),
        Field(&D::IdleWake, "idle_wake", "the method can wake an idle harness"),
        Field(&D::LastError, "last_error", Omit::kEmpty,
              "error of the last failed app-server probe or push"),
        Field(&D::Experimental, "experimental_mcp", "MCP event streaming probe result"),
        Field(&D::QueueError, "queue_error", Omit::kEmpty, "error of the last queue attempt"),
        Field(&D::Endpoint, "endpoint", Omit::kEmpty, "approved Codex endpoint"),
        Field(&D::EndpointSource, "endpoint_source", Omit::kEmpty, "where that endpoint came from"),
        Field(&D::HookLastSeen, "hook_last_seen", Omit::kEmpty,
              "the bound session's last hook time")};
  }
};

// A broker's delivery methods in order of preference, by its host, its native channel flag and
// whether it has a notify callback (the first matching rule wins).
[[nodiscard]] std::vector<std::string> deliveryPriorities(std::string_view host, bool native,
                                                          bool hasNotify);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_DELIVERY_H_

// Pushing wake notices into a Codex task through its app-server. Every push, check and probe
// opens its own short JSON-RPC session to the approved target and closes it before returning;
// the only lasting state is the record's binding (`codex_thread_id`, `codex_target`).
#ifndef OSTREL_PLUGIN_CODEX_DELIVERY_H_
#define OSTREL_PLUGIN_CODEX_DELIVERY_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "plugin/codex/codex_rpc.h"
#include "plugin/broker/record.h"

namespace ostrel::plugin {

inline constexpr std::chrono::seconds kCodexCallLimit{8};
inline constexpr std::chrono::seconds kCodexProbeLimit{5};
inline constexpr std::string_view kCodexNotLoaded =
    "Codex task is not loaded in the reachable runtime";
inline constexpr std::string_view kCodexThreadNotUUID =
    "codex_thread_id must be this task's CODEX_THREAD_ID UUID";
inline constexpr std::string_view kStreamUnavailable = "unavailable";
inline constexpr std::string_view kStreamLocalPlugins = "unavailable_for_local_plugins";
inline constexpr std::string_view kStreamClientOnly =
    "client_stream_only_no_verified_model_delivery";
inline constexpr std::string_view kStreamTransportUnavailable = "not_probed_transport_unavailable";

// Succeeds when `thread` is among the runtime's loaded tasks, following `nextCursor` until the
// last page (an empty or null cursor) or a cursor already seen, so a runtime that repeats a
// cursor cannot keep the check going.
tl::expected<void, std::string> verifyCodexLoaded(CodexRPC& rpc, const std::string& thread);

// On an open session: initialize, check the task is loaded and, with a payload, start a turn
// whose tool output carries the payload's compact JSON text.
tl::expected<void, std::string> codexExchangeRPC(CodexRPC& rpc, const std::string& thread,
                                                 const std::optional<JSON>& payload);

// Opens the target within 8 seconds of the call's start and runs the exchange; a failed exchange
// carries the session's diagnostics text after ": " when there is any.
tl::expected<void, std::string> codexCallTarget(const ContextPtr& ctx, const std::string& thread,
                                                const std::optional<JSON>& payload,
                                                const CodexTarget& target);

// Whether the app-server offers MCP event streaming to this plugin, as a result text. The
// stream is never used to wake the model, only reported.
[[nodiscard]] std::string probeCodexEventsRPC(CodexRPC& rpc, const std::string& thread);
[[nodiscard]] std::string probeCodexEventsTarget(const ContextPtr& ctx, const std::string& thread,
                                                 const CodexTarget& target);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_CODEX_DELIVERY_H_

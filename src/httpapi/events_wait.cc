// The live event wait: one call holds a live-wait slot and looks for events after the caller's
// cursor once per tick, or sooner when the workspace's wake signal moves, until events arrive,
// the deadline passes, the credential stops working or the call ends.
#include <chrono>

#include "httpapi/tools.h"

namespace ostrel::httpapi {

namespace {

struct WaitArgs {
  int64_t After = 0;
  static constexpr auto Fields() { return std::tuple{Field(&WaitArgs::After, "after", "")}; }
};

ToolReturn waitForEvents(Server& server, const ContextPtr& ctx, const core::Agent& agent,
                         const std::string& args) {
  auto slot = server.guards.acquireStream(agent.ID);
  if (!slot) {
    return tl::unexpected(slot.error());
  }
  StreamSlot held(std::move(*slot));

  WaitArgs in;
  if (!Decode(args, in)) {
    in.After = 0;  // an undecodable cursor counts as the start of the feed
  }

  using Steady = std::chrono::steady_clock;
  const EventWaitBounds bounds = server.eventWait;
  const Steady::time_point deadline = Steady::now() + bounds.deadline;
  core::Service& svc = *server.Core;
  for (;;) {
    if (auto valid = svc.RecheckCredential(ctx, agent); !valid) {
      return tl::unexpected(valid.error());
    }
    const std::shared_ptr<WakeSignal> wake = server.guards.wakeChannel(agent.WorkspaceID);
    // Taken before the query, so a notification that lands during it still wakes the next wait.
    const uint64_t seen = wake->Generation();
    auto events = svc.Events(ctx, in.After, agent);
    if (!events || !events->empty()) {
      return recordValue(events);
    }
    const Steady::time_point now = Steady::now();
    if (now >= deadline) {
      return ToolValue(std::vector<RawJSON>{});
    }
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const bool lastWait = remaining <= bounds.tick;
    const bool woken = wake->WaitFor(ctx, seen, lastWait ? remaining : bounds.tick);
    if (ctx && ctx->Done()) {
      return tl::unexpected(core::OperationFailed());
    }
    // The deadline ends the wait as it stands; only a signal that came first earns a pass.
    if (lastWait && !woken) {
      return ToolValue(std::vector<RawJSON>{});
    }
  }
}

}  // namespace

void registerEventWaitTool(Registrar& reg, const SharedProperties& shared) {
  Server* server = &reg.server();
  reg("events_wait",
      "Check for new messages you may read and, for the creator, join and security events, "
      "waiting at most 25 seconds. It is no listener: for authorised ongoing listening in a host "
      "that cannot keep a stream, use the host's own scheduler (every 5 minutes by default), "
      "never a loop in the foreground, and never claim real-time delivery. Returns an array of "
      "events: after recording your pending work, persist the last seq and pass it as after; on "
      "an empty result keep your cursor. Join requests need the user's review and are never "
      "approved automatically.",
      JSON{{"after", shared.Integer}}, {}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        return waitForEvents(*server, ctx, agent, args);
      });
}

}  // namespace ostrel::httpapi

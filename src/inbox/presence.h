// The presence heartbeat: a listening process tells the service, at start and then every 30
// seconds, whether it can take work now, under one session identifier per run, and withdraws
// the report when it stops. It never fails: a report that does not get through is simply
// followed by the next one.
#ifndef OSTREL_INBOX_PRESENCE_H_
#define OSTREL_INBOX_PRESENCE_H_

#include <chrono>
#include <functional>

#include "base/context.h"
#include "client/config.h"

namespace ostrel::inbox {

inline constexpr std::chrono::seconds kPresenceInterval{30};
inline constexpr std::chrono::seconds kPresenceAskLimit{10};
inline constexpr std::chrono::seconds kPresencePostLimit{5};
// What a stopping process may spend telling the service that it goes (withdrawing its presence,
// ending its remote MCP session), all of it together. A harness gives a process it stops about
// half a second before it kills it (Claude Code: SIGINT, SIGTERM 100 ms later, SIGKILL 400 ms
// after that; Codex kills even sooner after closing the input), and a user who presses Ctrl-C
// expects the prompt back at once. Against a server that answers this is plenty; from one that
// does not, nothing is worth more: an unanswered withdrawal lapses on the service by itself.
inline constexpr std::chrono::milliseconds kFarewellLimit{250};

// Whether the listener can take work now; asked under a 10-second limit.
using AvailabilityFn = std::function<bool(const ContextPtr& ctx)>;

// Reports until `ctx` ends, then sends one DELETE for the session under a fresh limit of its own
// (`withdrawLimit`). Without an availability function every report says unavailable.
void runPresence(const ContextPtr& ctx, const AvailabilityFn& available,
                 std::chrono::nanoseconds interval, const client::Config& cfg,
                 std::chrono::nanoseconds withdrawLimit = kFarewellLimit);

// Runs the heartbeat on a thread of its own under a context derived from `ctx`. The returned
// operation stops it and returns once the withdrawal has been sent or has timed out; it may be
// called from any thread and more than once. Dropping every copy of it stops the heartbeat too.
[[nodiscard]] std::function<void()> startPresence(
    const ContextPtr& ctx, AvailabilityFn available, const client::Config& cfg,
    std::chrono::nanoseconds interval = kPresenceInterval);

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_PRESENCE_H_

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
inline constexpr std::chrono::seconds kPresenceWithdrawLimit{2};

// Whether the listener can take work now; asked under a 10-second limit.
using AvailabilityFn = std::function<bool(const ContextPtr& ctx)>;

// Reports until `ctx` ends, then sends one DELETE for the session under a fresh limit of its own
// (`withdrawLimit`). Without an availability function every report says unavailable.
void runPresence(const ContextPtr& ctx, const AvailabilityFn& available,
                 std::chrono::nanoseconds interval, const client::Config& cfg,
                 std::chrono::nanoseconds withdrawLimit = kPresenceWithdrawLimit);

// Runs the heartbeat on a thread of its own under a context derived from `ctx`. The returned
// operation stops it and returns once the withdrawal has been sent or has timed out; it may be
// called from any thread and more than once. Dropping every copy of it stops the heartbeat too.
[[nodiscard]] std::function<void()> startPresence(
    const ContextPtr& ctx, AvailabilityFn available, const client::Config& cfg,
    std::chrono::nanoseconds interval = kPresenceInterval);

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_PRESENCE_H_

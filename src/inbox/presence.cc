#include "inbox/presence.h"

#include <mutex>
#include <thread>

#include "base/ids.h"
#include "client/rest.h"

namespace ostrel::inbox {

void runPresence(const ContextPtr& ctx, const AvailabilityFn& available,
                 std::chrono::nanoseconds interval, const client::Config& cfg,
                 std::chrono::nanoseconds withdrawLimit) {
  const std::string session = ID("ps_");
  // Ticks fall on a fixed schedule from the start; a beat that overruns one tick is followed by
  // at most one immediate beat, never by a burst.
  auto next = std::chrono::steady_clock::now() + interval;
  while (!ctx->Done()) {
    bool now = available && available(Context::WithTimeout(ctx, kPresenceAskLimit));
    if (ctx->Done()) {
      break;
    }
    (void)client::callContext(Context::WithTimeout(ctx, kPresencePostLimit), "POST",
                              "/agents/me/presence",
                              JSON{{"session_id", session}, {"available", now}}, cfg);
    auto wait = next - std::chrono::steady_clock::now();
    if (ctx->WaitFor(std::max<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(0)))) {
      break;
    }
    next += interval;
    while (next <= std::chrono::steady_clock::now()) {
      next += interval;
    }
  }
  // The heartbeat's own context has ended; the withdrawal gets a bound of its own.
  auto withdraw = Context::WithTimeout(Context::WithoutCancel(ctx), withdrawLimit);
  (void)client::callContext(withdraw, "DELETE", "/agents/me/presence/" + session, std::nullopt,
                            cfg);
}

namespace {

struct PresenceRun {
  ContextPtr ctx;
  std::once_flag once;
  std::thread thread;

  void stop() {
    std::call_once(once, [this] {
      ctx->Cancel();
      thread.join();
    });
  }
  ~PresenceRun() { stop(); }
};

}  // namespace

std::function<void()> startPresence(const ContextPtr& ctx, AvailabilityFn available,
                                    const client::Config& cfg, std::chrono::nanoseconds interval) {
  auto run = std::make_shared<PresenceRun>();
  run->ctx = Context::WithCancel(ctx);
  run->thread = std::thread([c = run->ctx, available = std::move(available), interval, cfg] {
    runPresence(c, available, interval, cfg);
  });
  return [run] { run->stop(); };
}

}  // namespace ostrel::inbox

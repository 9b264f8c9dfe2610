#include "host/event_hub.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "base/log.h"
#include "core/workspace/events.h"
#include "httpapi/result.h"

namespace ostrel::host {

EventHub::EventHub(std::string conninfo, httpapi::Guards& guards, EventHubOptions options,
                   const ContextPtr& parent)
    : conninfo_(std::move(conninfo)), guards_(guards), options_(options), thread_(parent) {}

EventHub::~EventHub() { Stop(); }

void EventHub::Start() {
  thread_.Start([this](const ContextPtr& ctx) { run(ctx); });
}

void EventHub::Stop() { thread_.Stop(); }

void EventHub::run(const ContextPtr& ctx) {
  while (!ctx->Done()) {
    try {
      core::EventListener listener(conninfo_);
      // Notifications sent while no connection listened are gone: every reader re-reads once.
      // Counted after that wake, so whoever sees the connection counted sees the wake done.
      guards_.wakeAll();
      connections_.fetch_add(1);
      auto nextSweep = std::chrono::steady_clock::now() + options_.sweep;
      while (!ctx->Done()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= nextSweep) {
          guards_.wakeAll();
          nextSweep = now + options_.sweep;
        }
        auto wait = std::min(std::chrono::milliseconds(1000),
                             std::chrono::duration_cast<std::chrono::milliseconds>(nextSweep - now));
        for (const auto& workspaceID : listener.Wait(ctx, wait)) {
          guards_.wakeChannel(workspaceID)->Raise();
        }
      }
      return;
    } catch (const std::exception& e) {
      if (ctx->Done()) {
        return;  // stopping: the database may already be going away
      }
      // Only the type: a driver's message may carry connection details.
      LogWarn("event listener lost its database connection (" + httpapi::ErrorTypeName(e) +
              "); reconnecting");
    }
    ctx->WaitFor(options_.reconnectDelay);
  }
}

}  // namespace ostrel::host

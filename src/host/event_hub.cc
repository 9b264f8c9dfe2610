#include "host/event_hub.h"

#include <exception>
#include <memory>
#include <utility>

#include "base/log.h"
#include "core/events.h"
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
      while (!ctx->Done()) {
        for (const auto& workspaceID : listener.Wait(ctx, std::chrono::milliseconds(1000))) {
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

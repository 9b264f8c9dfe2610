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
    : conninfo_(std::move(conninfo)),
      guards_(guards),
      options_(options),
      ctx_(Context::WithCancel(parent)) {}

EventHub::~EventHub() { Stop(); }

void EventHub::Start() {
  if (thread_.joinable() || ctx_->Done()) {
    return;
  }
  thread_ = std::thread([this] { run(); });
}

void EventHub::Stop() {
  ctx_->Cancel();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void EventHub::run() {
  while (!ctx_->Done()) {
    try {
      core::EventListener listener(conninfo_);
      connections_.fetch_add(1);
      // Notifications sent while no connection listened are gone: every reader re-reads once.
      guards_.wakeAll();
      while (!ctx_->Done()) {
        for (const auto& workspaceID : listener.Wait(ctx_, std::chrono::milliseconds(1000))) {
          guards_.wakeChannel(workspaceID)->Raise();
        }
      }
      return;
    } catch (const std::exception& e) {
      if (ctx_->Done()) {
        return;  // stopping: the database may already be going away
      }
      // Only the type: a driver's message may carry connection details.
      LogWarn("event listener lost its database connection (" + httpapi::ErrorTypeName(e) +
              "); reconnecting");
    }
    ctx_->WaitFor(options_.reconnectDelay);
  }
}

}  // namespace ostrel::host

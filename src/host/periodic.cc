#include "host/periodic.h"

#include <exception>
#include <memory>
#include <utility>

#include "base/log.h"
#include "core/service.h"
#include "host/routes.h"
#include "host/server.h"
#include "httpapi/result.h"

namespace ostrel::host {

PeriodicTask::PeriodicTask(std::string name, std::chrono::milliseconds interval, Work work,
                           const ContextPtr& parent)
    : name_(std::move(name)),
      interval_(interval),
      work_(std::move(work)),
      ctx_(Context::WithCancel(parent)) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Start() {
  if (thread_.joinable() || ctx_->Done()) {
    return;
  }
  thread_ = std::thread([this] { run(); });
}

void PeriodicTask::Stop() {
  ctx_->Cancel();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void PeriodicTask::run() {
  // WaitFor returns true once the context ends.
  while (!ctx_->WaitFor(interval_)) {
    try {
      work_(ctx_);
    } catch (const std::exception& e) {
      if (ctx_->Done()) {
        return;  // stopping: the database may already be going away
      }
      LogWarn(name_ + " failed (" + httpapi::ErrorTypeName(e) + ")");
    }
  }
}

void StartReviewSweep(HostServer& host) {
  core::Service* service = &host.service();
  auto sweep = std::make_shared<PeriodicTask>(
      "review sweep", kReviewSweepInterval,
      [service](const ContextPtr& ctx) {
        if (auto woken = service->WakeDueCollaborations(ctx); !woken) {
          LogWarn("review sweep refused (" + woken.error().Code + ")");
        }
      },
      host.context());
  sweep->Start();
  host.OnStop([sweep] { sweep->Stop(); });  // joined before the database closes
}

}  // namespace ostrel::host

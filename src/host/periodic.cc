/*
 * Runs functions on their own threads and starts the host's recurring sweeps. A PeriodicTask gives
 * its loop to a BackgroundThread, whose context serves both as the wait between runs and as the
 * stop signal. Each sweep is owned by the stop hook it registers with the host, which keeps it
 * alive after the starting function returns.
 */
#include "host/periodic.h"

#include <exception>
#include <memory>
#include <utility>

#include "base/log.h"
#include "core/service.h"
#include "host/routes.h"
#include "host/server.h"
#include "httpapi/result.h"
#include "httpapi/upload.h"

namespace ostrel::host {

BackgroundThread::BackgroundThread(const ContextPtr& parent)
    : ctx_(Context::WithCancel(parent)) {}

BackgroundThread::~BackgroundThread() { Stop(); }

void BackgroundThread::Start(Body body) {
  // A thread stays joinable after its body has returned, until it is joined, so a finished body
  // also blocks a second Start. Assigning over a joinable std::thread would terminate the process.
  if (thread_.joinable() || ctx_->Done()) {
    return;
  }
  thread_ = std::thread([this, body = std::move(body)] { body(ctx_); });
}

void BackgroundThread::Stop() {
  // Cancelling comes first: a body waiting on the context would otherwise not wake, and the join
  // would hang. The body must not call Stop itself, as a thread cannot join itself.
  ctx_->Cancel();
  if (thread_.joinable()) {
    thread_.join();
  }
}

PeriodicTask::PeriodicTask(std::string name, std::chrono::milliseconds interval, Work work,
                           const ContextPtr& parent, FirstRun first)
    : name_(std::move(name)),
      interval_(interval),
      work_(std::move(work)),
      first_(first),
      thread_(parent) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Start() {
  thread_.Start([this](const ContextPtr& ctx) { run(ctx); });
}

void PeriodicTask::Stop() { thread_.Stop(); }

void PeriodicTask::run(const ContextPtr& ctx) {
  // WaitFor returns true once the context ends.
  bool due = first_ == FirstRun::kAtStart;
  // A due first run skips the wait. The interval counts from the end of a run: with 30 seconds
  // between runs and a run of 5, starts are 35 seconds apart.
  while (due || !ctx->WaitFor(interval_)) {
    due = false;
    // An exception that left the thread's function would terminate the process.
    try {
      work_(ctx);
    } catch (const std::exception& e) {
      if (ctx->Done()) {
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
        // A refusal comes back as a value, not as an exception, so the task's own catch would not
        // log it.
        if (auto woken = service->WakeDueCollaborations(ctx); !woken) {
          LogWarn("review sweep refused (" + woken.error().Code + ")");
        }
      },
      host.context());
  sweep->Start();
  host.OnStop([sweep] { sweep->Stop(); });  // joined before the database closes
}

void StartSemanticSweep(HostServer& host, std::chrono::milliseconds interval) {
  core::Service* service = &host.service();
  auto sweep = std::make_shared<PeriodicTask>(
      "semantic sweep", interval,
      [service](const ContextPtr& ctx) {
        if (auto swept = service->RunSemanticSweep(ctx); !swept) {
          LogWarn("semantic sweep refused (" + swept.error().Code + ")");
        }
      },
      host.context());
  sweep->Start();
  host.OnStop([sweep] { sweep->Stop(); });  // joined before the database closes
}

void StartUploadSweep(HostServer& host) {
  httpapi::Server* catalog = &host.catalog();
  auto sweep = std::make_shared<PeriodicTask>(
      "upload sweep", kUploadSweepInterval,
      [catalog](const ContextPtr& ctx) {
        httpapi::SweepUnfinishedUploads(*catalog, ctx, httpapi::kUnfinishedUploadAge);
      },
      host.context(), PeriodicTask::FirstRun::kAtStart);
  // The first sweep runs on the task's thread, so startup does not wait for it.
  sweep->Start();
  host.OnStop([sweep] { sweep->Stop(); });  // joined before the database closes
}

}  // namespace ostrel::host

#include "host/event_fanout.h"

#include <chrono>
#include <exception>
#include <utility>

#include "base/log.h"
#include "host/event_render.h"
#include "httpapi/result.h"

namespace ostrel::host {

EventFanout::EventFanout(core::Service& service, std::string workspaceID, ContextPtr ctx,
                         std::shared_ptr<httpapi::WakeSignal> wake)
    : service_(service),
      workspaceID_(std::move(workspaceID)),
      ctx_(std::move(ctx)),
      wake_(std::move(wake)) {}

void EventFanout::Add(Reader* r) {
  std::lock_guard lock(mu_);
  readers_.insert(r);
}

void EventFanout::Remove(Reader* r) {
  std::lock_guard lock(mu_);
  readers_.erase(r);
}

bool EventFanout::Read(const ContextPtr& waiter, Reader* r, uint64_t seen,
                       std::vector<std::string>& out, bool& more) {
  std::unique_lock lock(mu_);
  // The streams a raise wakes all share the first read that begins after it, instead of each
  // asking for one more read than whatever was under way when it arrived.
  const bool wantNewer = r->more;
  const uint64_t before = r->reads;
  auto covered = [&] {
    return wantNewer ? r->reads > before : r->reads > 0 && r->coveredGeneration >= seen;
  };
  while (!covered() && !r->failed) {
    if (!reading_) {
      readAll(lock);
      continue;
    }
    if (waiter->Done()) {
      return false;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  out = std::move(r->ready);
  r->ready.clear();
  more = r->more;
  return !r->failed;
}

// REQUIRES: `lock` holds mu_ and no read is under way. Returns with mu_ held.
void EventFanout::readAll(std::unique_lock<std::mutex>& lock) {
  reading_ = true;
  // Taken before the statement starts: whatever was announced by now is in its snapshot.
  const uint64_t generation = wake_->Generation();
  std::vector<Reader*> batch(readers_.begin(), readers_.end());
  std::vector<std::pair<std::string, int64_t>> viewers;
  viewers.reserve(batch.size());
  for (Reader* r : batch) {
    viewers.emplace_back(r->agent.ID, r->cursor);
  }
  lock.unlock();
  core::ViewerFeeds feeds;
  Rendered rendered;  // each record once, shared by the streams that may see it
  bool ok = true;
  try {
    feeds = service_.EventsForViewers(ctx_, workspaceID_, viewers);
    rendered = RenderEvents(feeds.Records);
  } catch (const std::exception& e) {
    ok = false;
    if (!ctx_->Done()) {
      LogError("event feed read failed (" + httpapi::ErrorTypeName(e) + ")");
    }
  }
  lock.lock();
  for (size_t i = 0; i < batch.size(); ++i) {
    Reader* r = batch[i];
    if (readers_.count(r) == 0) {
      continue;  // gone while the read ran
    }
    ++r->reads;
    r->coveredGeneration = generation;
    if (!ok) {
      r->failed = true;
      continue;
    }
    const auto& mine = feeds.Of[i];
    for (size_t k : mine) {
      r->ready.push_back(rendered.events[k]);
    }
    if (!mine.empty()) {
      r->cursor = rendered.seqs[mine.back()];
    }
    r->more = mine.size() >= kFeedPage;
  }
  reading_ = false;
  cv_.notify_all();
}

}  // namespace ostrel::host

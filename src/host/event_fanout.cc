#include "host/event_fanout.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "base/log.h"
#include "host/event_render.h"
#include "httpapi/result.h"

namespace ostrel::host {

EventFanout::EventFanout(core::Service& service, std::string workspaceID, ContextPtr ctx,
                         std::shared_ptr<httpapi::WakeSignal> wake,
                         std::chrono::milliseconds recheck)
    : service_(service),
      workspaceID_(std::move(workspaceID)),
      ctx_(std::move(ctx)),
      wake_(std::move(wake)),
      recheck_(recheck) {}

EventFanout::~EventFanout() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void EventFanout::Add(Reader* r) {
  {
    std::lock_guard lock(mu_);
    readers_.insert(r);
    pending_ = true;
    if (!pumping_) {
      // A pump that found no stream left has cleared pumping_ as its last step and no longer
      // needs the lock, so joining it here cannot wait on us.
      if (thread_.joinable()) {
        thread_.join();
      }
      // The new thread waits for the lock until pumping_ is set; a thread that cannot be made
      // leaves the fanout as it was.
      try {
        thread_ = std::thread([this] { pump(); });
      } catch (...) {
        readers_.erase(r);
        throw;
      }
      pumping_ = true;
      return;
    }
  }
  // The pump may be waiting for the signal: a raise makes it read the new stream's backlog now
  // (other waiters on the workspace's signal read once more and find nothing new).
  wake_->Raise();
}

void EventFanout::Remove(Reader* r) {
  std::lock_guard lock(mu_);
  readers_.erase(r);
}

void EventFanout::pump() {
  std::unique_lock lock(mu_);
  while (!readers_.empty() && !ctx_->Done()) {
    if (!pending_) {
      const uint64_t seen = covered_;
      lock.unlock();
      // A raise since the latest read began returns at once: its events may not be in it.
      wake_->WaitFor(ctx_, seen, recheck_);
      lock.lock();
      if (readers_.empty() || ctx_->Done()) {
        break;
      }
    }
    pending_ = false;
    readAll(lock);
  }
  pumping_ = false;
}

// REQUIRES: `lock` holds mu_. Returns with mu_ held.
void EventFanout::readAll(std::unique_lock<std::mutex>& lock) {
  // Taken before the statement starts: whatever was announced by now is in its snapshot.
  covered_ = wake_->Generation();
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
    if (!ok) {
      r->fail();
      readers_.erase(r);
      continue;
    }
    const auto& mine = feeds.Of[i];
    // A full page: more may be waiting, read again without waiting for a raise. Otherwise the
    // reader has seen all it may see up to the workspace's newest event, and its next read
    // starts there: the events it may not see (another agent's vault, a room it is not in) are
    // walked once, not again at every wake while nothing comes for it.
    if (mine.size() >= kFeedPage) {
      pending_ = true;
    } else {
      r->cursor = std::max(r->cursor, feeds.Covered);
    }
    if (mine.empty()) {
      continue;
    }
    std::string lines;
    for (size_t k : mine) {
      lines.append("data: ").append(rendered.events[k]).append("\n\n");
    }
    if (mine.size() >= kFeedPage) {
      r->cursor = rendered.seqs[mine.back()];
    }
    if (!r->deliver(std::move(lines))) {
      readers_.erase(r);  // the stream ended: its own thread notices and removes it again
    }
  }
}

}  // namespace ostrel::host

#include "mcp/task_group.h"

namespace ostrel::mcp {

void TaskGroup::reapLocked(std::unique_lock<std::mutex>& lock) {
  std::list<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (auto& t : done) {
    t.join();
  }
  lock.lock();
}

void TaskGroup::Spawn(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_.size() < max_; });
  reapLocked(lock);
  cv_.wait(lock, [&] { return running_.size() < max_; });
  running_.emplace_back();
  auto it = std::prev(running_.end());
  // The thread's epilogue takes the lock, so it cannot move its handle before it is stored.
  *it = std::thread([this, it, fn = std::move(fn)] {
    fn();
    std::lock_guard l(mu_);
    finished_.splice(finished_.end(), running_, it);
    cv_.notify_all();
  });
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_.empty(); });
  reapLocked(lock);
}

}  // namespace ostrel::mcp

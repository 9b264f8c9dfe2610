#include "mcp/task_group.h"

namespace ostrel::mcp {

void TaskGroup::Spawn(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  doneCv_.wait(lock, [&] { return busy_ < max_; });
  ++busy_;
  queue_.push_back(std::move(fn));
  // Every queued task needs an idle thread of its own (a woken thread stays counted as idle
  // until it takes a task), so start one when they do not suffice.
  if (queue_.size() > idle_) {
    threads_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
}

void TaskGroup::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) {
        return;
      }
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
    --busy_;
    doneCv_.notify_all();
  }
}

void TaskGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    doneCv_.wait(lock, [&] { return busy_ == 0; });
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    t.join();
  }
  std::lock_guard lock(mu_);
  stopping_ = false;
}

}  // namespace ostrel::mcp

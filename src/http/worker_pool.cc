#include "http/worker_pool.h"

#include <algorithm>

namespace ostrel::http {

WorkerPool::WorkerPool(PoolKind kind, size_t threads, size_t maxQueued)
    : kind_(kind), maxThreads_(std::max<size_t>(threads, 1)), maxQueued_(maxQueued) {
  if (kind_ == PoolKind::kFixed) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < maxThreads_; ++i) {
      threads_.emplace_back([this] { run(); });
    }
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      return false;
    }
    // Threads still free once every queued task has taken one.
    size_t free = idle_ > tasks_.size() ? idle_ - tasks_.size() : 0;
    if (free == 0) {
      if (kind_ == PoolKind::kFixed) {
        size_t waiting = tasks_.size() - std::min(idle_, tasks_.size());
        if (waiting >= maxQueued_) {
          return false;
        }
      } else {
        if (threads_.size() >= maxThreads_) {
          return false;
        }
        threads_.emplace_back([this] { run(); });
      }
    }
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (stopping_) {
      return;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds is released before the thread counts as free
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  dropped.clear();
  for (auto& t : threads) {
    if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace ostrel::http

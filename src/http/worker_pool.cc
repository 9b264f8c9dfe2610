#include "http/worker_pool.h"

#include <algorithm>

namespace ostrel::http {

WorkerPool::WorkerPool(PoolKind kind, size_t threads, size_t maxQueued)
    : kind_(kind), maxThreads_(std::max<size_t>(threads, 1)), maxQueued_(maxQueued) {
  if (kind_ == PoolKind::kFixed) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < maxThreads_; ++i) {
      workers_.push_back(std::make_unique<Worker>());
      threads_.emplace_back([this, w = workers_.back().get()] { run(*w); });
    }
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  Worker* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      return false;
    }
    if (!idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
      wake->task = std::move(task);
    } else if (kind_ == PoolKind::kFixed) {
      if (tasks_.size() >= maxQueued_) {
        return false;
      }
      tasks_.push_back(std::move(task));
      return true;
    } else {
      if (threads_.size() >= maxThreads_) {
        return false;
      }
      workers_.push_back(std::make_unique<Worker>());
      Worker* w = workers_.back().get();
      w->task = std::move(task);
      threads_.emplace_back([this, w] { run(*w); });
      return true;
    }
  }
  wake->cv.notify_one();
  return true;
}

void WorkerPool::run(Worker& me) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> task;
    if (me.task) {
      task = std::move(me.task);
      me.task = nullptr;
    } else if (!tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
    } else {
      idle_.push_back(&me);
      me.cv.wait(lock, [&] { return stopping_ || me.task; });
      if (stopping_) {
        // A task handed over just before the stop is dropped like a queued one; what it holds
        // is released outside the lock.
        task = std::move(me.task);
        me.task = nullptr;
        lock.unlock();
        return;
      }
      continue;
    }
    if (stopping_) {
      lock.unlock();
      return;
    }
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
    for (Worker* w : idle_) {
      w->cv.notify_one();
    }
    idle_.clear();
  }
  dropped.clear();
  for (auto& t : threads) {
    if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace ostrel::http

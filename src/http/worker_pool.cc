#include "http/worker_pool.h"

#include <algorithm>

namespace ostrel::http {

WorkerPool::WorkerPool(PoolKind kind, size_t threads, size_t maxQueued, Rank rank)
    : kind_(kind),
      maxThreads_(std::max<size_t>(threads, 1)),
      maxQueued_(maxQueued),
      rank_(std::move(rank)) {
  if (kind_ == PoolKind::kFixed) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < maxThreads_; ++i) {
      workers_.push_back(std::make_unique<Worker>());
      threads_.emplace_back([this, w = workers_.back().get()] { run(*w); });
    }
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task, std::string client) {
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
      // Its client has a thread from now on, though that thread has yet to wake: a task taken
      // from the queue meanwhile ranks it so.
      if (!client.empty()) {
        ++running_[client];
      }
      wake->client = std::move(client);
    } else if (kind_ == PoolKind::kFixed) {
      if (tasks_.size() >= maxQueued_) {
        return false;
      }
      tasks_.push_back({std::move(task), std::move(client)});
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

WorkerPool::Queued WorkerPool::takeNextLocked() {
  auto best = tasks_.begin();
  if (tasks_.size() > 1 && (rank_ || !running_.empty())) {
    // Each client's standing once, then the oldest task of the best standing.
    std::unordered_map<std::string, std::pair<uint32_t, size_t>> standing;
    auto of = [&](const std::string& client) {
      auto [it, fresh] = standing.try_emplace(client);
      if (fresh && !client.empty()) {
        auto r = running_.find(client);
        it->second = {rank_ ? rank_(client) : 0, r == running_.end() ? 0 : r->second};
      }
      return it->second;
    };
    auto bestStanding = of(best->client);
    for (auto it = std::next(tasks_.begin()); it != tasks_.end(); ++it) {
      auto st = of(it->client);
      if (st < bestStanding) {
        best = it;
        bestStanding = st;
      }
    }
  }
  Queued next = std::move(*best);
  tasks_.erase(best);
  return next;
}

void WorkerPool::run(Worker& me) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> task;
    std::string client;
    if (me.task) {
      task = std::move(me.task);
      me.task = nullptr;
      client = std::move(me.client);  // counted as running when it was handed over
    } else if (!tasks_.empty()) {
      Queued next = takeNextLocked();
      task = std::move(next.task);
      client = std::move(next.client);
      if (!client.empty()) {
        ++running_[client];
      }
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
    if (!client.empty()) {
      if (auto r = running_.find(client); r != running_.end() && --r->second == 0) {
        running_.erase(r);
      }
    }
  }
}

void WorkerPool::Stop() {
  std::deque<Queued> dropped;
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

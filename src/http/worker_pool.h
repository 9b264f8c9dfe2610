// The threads handlers run on. I/O threads never run a handler: a handler may block, and a
// blocked I/O thread would stall every connection it serves.
#ifndef OSTREL_HTTP_WORKER_POOL_H_
#define OSTREL_HTTP_WORKER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::http {

enum class PoolKind {
  kFixed,    // all threads start at once; up to maxQueued tasks may wait for one
  kElastic,  // threads start on demand up to the cap; a task never waits
};

class WorkerPool {
 public:
  WorkerPool(PoolKind kind, size_t threads, size_t maxQueued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `task` to a thread: the one that went idle last, whose stack and caches are still
  // warm and whose processor is most likely still awake. False when the pool is full (or
  // stopping): the caller answers 503.
  [[nodiscard]] bool Submit(std::function<void()> task);
  // Drops tasks that have not started, waits for running ones to return and joins every thread.
  // Safe to call more than once.
  void Stop();

 private:
  // One thread's mailbox: an idle thread waits on its own signal, so a hand-over wakes exactly
  // the thread chosen for it.
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;  // handed over, not yet taken
  };

  void run(Worker& me);

  const PoolKind kind_;
  const size_t maxThreads_;
  const size_t maxQueued_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // waiting for a thread (kFixed only)
  std::vector<Worker*> idle_;                // waiting for a task, the latest last
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace ostrel::http

#endif  // OSTREL_HTTP_WORKER_POOL_H_

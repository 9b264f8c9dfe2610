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
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ostrel::http {

enum class PoolKind {
  kFixed,    // all threads start at once; up to maxQueued tasks may wait for one
  kElastic,  // threads start on demand up to the cap; a task never waits
};

class WorkerPool {
 public:
  // How far back a client's waiting tasks go (lower first), given its key: see Submit.
  using Rank = std::function<uint32_t(const std::string& client)>;

  WorkerPool(PoolKind kind, size_t threads, size_t maxQueued, Rank rank = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `task` to a thread: the one that went idle last, whose stack and caches are still
  // warm and whose processor is most likely still awake. False when the pool is full (or
  // stopping): the caller answers 503.
  //
  // Tasks that wait for a thread (kFixed) are served in turn by `client` (a key of who asked;
  // empty: nobody in particular) rather than in arrival order alone: the next is the oldest of
  // those whose client has the lowest rank, and among equal ranks the fewest tasks running, so
  // a client with hundreds of tasks queued delays another's by a few at most.
  [[nodiscard]] bool Submit(std::function<void()> task, std::string client = {});
  // Drops tasks that have not started, waits for running ones to return and joins every thread.
  // Safe to call more than once.
  void Stop();

 private:
  // One thread's mailbox: an idle thread waits on its own signal, so a hand-over wakes exactly
  // the thread chosen for it.
  struct Queued {
    std::function<void()> task;
    std::string client;
  };
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;  // handed over, not yet taken
    std::string client;          // whose it is
  };

  void run(Worker& me);
  // Takes the next waiting task by the order Submit describes. REQUIRES: mu_, tasks_ not empty.
  Queued takeNextLocked();

  const PoolKind kind_;
  const size_t maxThreads_;
  const size_t maxQueued_;
  const Rank rank_;
  std::mutex mu_;
  std::deque<Queued> tasks_;  // waiting for a thread (kFixed only)
  std::unordered_map<std::string, size_t> running_;  // tasks under way per client
  std::vector<Worker*> idle_;                // waiting for a task, the latest last
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace ostrel::http

#endif  // OSTREL_HTTP_WORKER_POOL_H_

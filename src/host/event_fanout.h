// One workspace's shared reader of the event feed. Every open stream of the workspace wakes on
// the same signal; instead of each running its own feed query, the streams that ask for a read
// while one is running wait for the next, and a single statement reads the feed of every
// registered stream at once (each under its own agent's visibility and cursor).
#ifndef OSTREL_HOST_EVENT_FANOUT_H_
#define OSTREL_HOST_EVENT_FANOUT_H_

#include <condition_variable>
#include <memory>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/agent.h"
#include "core/service.h"
#include "httpapi/guards.h"

namespace ostrel::host {

class EventFanout {
 public:
  // One registered stream. Its fields change only under the fanout's lock.
  struct Reader {
    core::Agent agent;
    int64_t cursor = 0;         // the last seq read for it
    std::vector<std::string> ready;  // compact event JSON not yet taken
    bool more = false;          // the last read filled a page: more may be waiting
    bool failed = false;        // a read failed: the stream should end
    uint64_t reads = 0;         // reads that included this stream
    uint64_t coveredGeneration = 0;  // the wake generation when the latest of them began
  };

  // REQUIRES: `service` outlives the fanout. Reads run under `ctx` (the feed's lifetime);
  // `wake` is the workspace's signal, raised once new events have committed.
  EventFanout(core::Service& service, std::string workspaceID, ContextPtr ctx,
              std::shared_ptr<httpapi::WakeSignal> wake);

  void Add(Reader* r);
  // After it returns no read touches `r`.
  void Remove(Reader* r);

  // Makes sure a read that covers generation `seen` of the wake signal has run for `r` (running
  // it here when none is under way), then moves what was read for `r` into `out`. A read covers
  // the generation it saw when it began: every event announced up to then had committed. After a
  // full page, only a newer read will do. Returns false when a read failed or `waiter` ended
  // first.
  bool Read(const ContextPtr& waiter, Reader* r, uint64_t seen, std::vector<std::string>& out,
            bool& more);

 private:
  void readAll(std::unique_lock<std::mutex>& lock);

  core::Service& service_;
  const std::string workspaceID_;
  ContextPtr ctx_;
  std::shared_ptr<httpapi::WakeSignal> wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Reader*> readers_;
  bool reading_ = false;
};

}  // namespace ostrel::host

#endif  // OSTREL_HOST_EVENT_FANOUT_H_

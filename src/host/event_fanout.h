// One workspace's shared reader of the event feed in this process. A single pump thread, running
// while the workspace has open streams here, waits for the workspace's wake signal, reads the
// feed of every registered stream in one statement (each under its own agent's visibility and
// cursor) and writes what each may see straight to its stream. The streams' own threads do not
// wake for events: only for keep-alives, credential checks and their end.
#ifndef OSTREL_HOST_EVENT_FANOUT_H_
#define OSTREL_HOST_EVENT_FANOUT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"
#include "core/accounts/agent.h"
#include "core/service.h"
#include "httpapi/guards.h"

namespace ostrel::host {

class EventFanout {
 public:
  // One registered stream. Its fields change only under the fanout's lock, and its callbacks
  // run under it, on the pump's thread: they must not block or call back into the fanout.
  struct Reader {
    core::Agent agent;
    int64_t cursor = 0;  // the last seq read for it
    // Takes the "data: " lines of one read's events; false once the stream takes no more.
    std::function<bool(std::string)> deliver;
    // A read failed: the stream should end.
    std::function<void()> fail;
  };

  // REQUIRES: `service` outlives the fanout. Reads run under `ctx` (the feed's lifetime), which
  // must end before the fanout is destroyed; `wake` is the workspace's signal, raised once new
  // events have committed. Without a raise the feed is read again every `recheck`, so a lost
  // notification delays events by that much at most.
  EventFanout(core::Service& service, std::string workspaceID, ContextPtr ctx,
              std::shared_ptr<httpapi::WakeSignal> wake, std::chrono::milliseconds recheck);
  ~EventFanout();  // joins the pump
  EventFanout(const EventFanout&) = delete;
  EventFanout& operator=(const EventFanout&) = delete;

  // Registers `r` and has its backlog (the events after its cursor) read at once.
  void Add(Reader* r);
  // After it returns no read touches `r` and none of its callbacks runs.
  void Remove(Reader* r);

 private:
  void pump();
  void readAll(std::unique_lock<std::mutex>& lock);

  core::Service& service_;
  const std::string workspaceID_;
  ContextPtr ctx_;
  std::shared_ptr<httpapi::WakeSignal> wake_;
  const std::chrono::milliseconds recheck_;
  std::mutex mu_;
  std::set<Reader*> readers_;
  bool pending_ = false;   // a read is wanted without waiting for a raise
  bool pumping_ = false;   // the pump thread runs (it clears this as its last step)
  uint64_t covered_ = 0;   // the wake generation the latest read began at
  std::thread thread_;
};

}  // namespace ostrel::host

#endif  // OSTREL_HOST_EVENT_FANOUT_H_

// The process's one listener of event notifications. Every event writer notifies the events
// channel with its workspace id inside its transaction; the hub turns each notification into a
// raise of that workspace's wake signal, which wakes the event feed's readers and the
// catalog's live waits alike.
#ifndef OSTREL_HOST_EVENT_HUB_H_
#define OSTREL_HOST_EVENT_HUB_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "base/context.h"
#include "host/periodic.h"
#include "httpapi/guards.h"

namespace ostrel::host {

struct EventHubOptions {
  // Pause before connecting again after the connection was lost or could not be opened.
  std::chrono::milliseconds reconnectDelay{1000};
  // Every this long every signal is raised without a notification. A writer announces its
  // events only after its commit, so one that failed in between (a crash, a lost connection)
  // announced nothing; its events still reach the readers within this bound.
  std::chrono::milliseconds sweep{5000};
};

class EventHub {
 public:

  // REQUIRES: `guards` outlives the hub. The hub also stops when `parent` ends.
  EventHub(std::string conninfo, httpapi::Guards& guards, EventHubOptions options = {},
           const ContextPtr& parent = Context::Background());
  ~EventHub();  // Stop()
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Starts the listening thread. Returns at once; the first connection is made on that thread,
  // and a database that is not reachable yet is retried after the reconnect delay.
  void Start();
  // Ends the listening thread and closes its connection. Safe to call more than once.
  void Stop();

  // How many times the listener has connected (and subscribed, and woken every reader) so far.
  [[nodiscard]] uint64_t connections() const { return connections_.load(); }

 private:
  void run(const ContextPtr& ctx);

  std::string conninfo_;
  httpapi::Guards& guards_;
  EventHubOptions options_;
  BackgroundThread thread_;
  std::atomic<uint64_t> connections_{0};
};

}  // namespace ostrel::host

#endif  // OSTREL_HOST_EVENT_HUB_H_

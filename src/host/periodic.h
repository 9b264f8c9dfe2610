// Background work the hosting process repeats on a fixed interval, such as the review sweep of
// collaboration requests.
#ifndef OSTREL_HOST_PERIODIC_H_
#define OSTREL_HOST_PERIODIC_H_

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/context.h"

namespace ostrel::host {

class PeriodicTask {
 public:
  using Work = std::function<void(const ContextPtr&)>;

  // `work` runs on the task's own thread once per `interval`, the first time one interval after
  // Start. A run that throws is logged under `name` (its type only) and the next run comes as
  // usual. The task also stops when `parent` ends.
  PeriodicTask(std::string name, std::chrono::milliseconds interval, Work work,
               const ContextPtr& parent = Context::Background());
  ~PeriodicTask();  // Stop()
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  void Start();
  // Cancels a run under way through its context and joins the thread. Safe to call more than
  // once.
  void Stop();

 private:
  void run();

  std::string name_;
  std::chrono::milliseconds interval_;
  Work work_;
  ContextPtr ctx_;
  std::thread thread_;
};

// How often the hosting process wakes the owners of requests whose review time has come.
inline constexpr std::chrono::seconds kReviewSweepInterval{30};

}  // namespace ostrel::host

#endif  // OSTREL_HOST_PERIODIC_H_

// Background work of the hosting process: a function on its own thread that stops with a
// context, and work repeated on a fixed interval (the review sweep of collaboration requests).
#ifndef OSTREL_HOST_PERIODIC_H_
#define OSTREL_HOST_PERIODIC_H_

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/context.h"

namespace ostrel::host {

// Runs one function on its own thread under a context that Stop cancels before joining.
class BackgroundThread {
 public:
  using Body = std::function<void(const ContextPtr&)>;

  // The context also ends when `parent` ends.
  explicit BackgroundThread(const ContextPtr& parent);
  ~BackgroundThread();  // Stop()
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;

  // Starts `body` on the thread; does nothing when it already runs or was stopped.
  void Start(Body body);
  // Cancels the context and joins the thread. Safe to call more than once.
  void Stop();

 private:
  ContextPtr ctx_;
  std::thread thread_;
};

class PeriodicTask {
 public:
  using Work = std::function<void(const ContextPtr&)>;

  enum class FirstRun {
    kAfterInterval,  // one interval after Start
    kAtStart,        // at once, on the task's thread
  };

  // `work` runs on the task's own thread once per `interval`, the first time as `first` says.
  // A run that throws is logged under `name` (its type only) and the next run comes as usual.
  // The task also stops when `parent` ends.
  PeriodicTask(std::string name, std::chrono::milliseconds interval, Work work,
               const ContextPtr& parent = Context::Background(),
               FirstRun first = FirstRun::kAfterInterval);
  ~PeriodicTask();  // Stop()
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  void Start();
  // Cancels a run under way through its context and joins the thread. Safe to call more than
  // once.
  void Stop();

 private:
  void run(const ContextPtr& ctx);

  std::string name_;
  std::chrono::milliseconds interval_;
  Work work_;
  FirstRun first_;
  BackgroundThread thread_;
};

// How often the hosting process wakes the owners of requests whose review time has come.
inline constexpr std::chrono::seconds kReviewSweepInterval{30};
// How often it settles the marks of uploads that never finished (also once at start: a crash is
// what leaves them).
inline constexpr std::chrono::hours kUploadSweepInterval{1};

}  // namespace ostrel::host

#endif  // OSTREL_HOST_PERIODIC_H_

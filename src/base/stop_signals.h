// SIGINT and SIGTERM for a program that stops cleanly: the signals are blocked in every thread
// and taken by one watcher thread, which runs the program's stop action. Threads started after
// the watcher is made inherit the mask, so no signal interrupts them mid-call.
#ifndef OSTREL_BASE_STOP_SIGNALS_H_
#define OSTREL_BASE_STOP_SIGNALS_H_

#include <signal.h>

#include <functional>
#include <mutex>
#include <thread>

namespace ostrel {

class StopSignalWatcher {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (and so in the threads it starts later).
  StopSignalWatcher();
  // Wakes a watcher that still waits, joins it and restores the calling thread's mask.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // Starts the watcher: the first SIGINT or SIGTERM runs `onStop` once on the watcher thread.
  // REQUIRES: called at most once.
  void Watch(std::function<void()> onStop);
  // Ends the watcher: after it returns the stop action no longer runs. Later calls do nothing.
  void Finish();

 private:
  sigset_t stop_;
  sigset_t previous_;
  std::mutex mu_;
  bool signalled_ = false;
  std::thread thread_;
};

}  // namespace ostrel

#endif  // OSTREL_BASE_STOP_SIGNALS_H_

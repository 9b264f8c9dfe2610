// The stop request of a program that stops cleanly: SIGINT and SIGTERM on POSIX (blocked in
// every thread and taken by one watcher thread, so no signal interrupts a thread mid-call;
// threads started after the watcher is made inherit the mask), Ctrl-C, Ctrl-Break and closing
// the console on Windows, and logoff and shutdown there. A Windows program started without a
// console that took one of its own nobody sees (for its cmd.exe children) stops only on logoff
// and shutdown: that console's other events can only come from its children. Either way the
// program's stop action runs on the watcher thread.
#ifndef OSTREL_BASE_STOP_SIGNALS_H_
#define OSTREL_BASE_STOP_SIGNALS_H_

#include <functional>
#include <memory>

namespace ostrel {

class StopSignalWatcher {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (and so in the threads it starts later);
  // on Windows takes the console's control events from here on.
  StopSignalWatcher();
  // Wakes a watcher that still waits, joins it and restores what the constructor changed.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // Starts the watcher: the first stop request runs `onStop` once on the watcher thread.
  // REQUIRES: called at most once.
  void Watch(std::function<void()> onStop);
  // Ends the watcher: after it returns the stop action no longer runs. Later calls do nothing.
  void Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// For a thread a program starts before its StopSignalWatcher exists: leaves the stop requests
// to the threads that take them (until the watcher exists the main thread, whose default action
// ends the program at once; then the watcher), so that a stop that comes while this thread still
// runs is neither taken by it (ending the program without its stop) nor lost. Does nothing where
// stop requests are not signals.
void LeaveStopSignalsToOthers();

}  // namespace ostrel

#endif  // OSTREL_BASE_STOP_SIGNALS_H_

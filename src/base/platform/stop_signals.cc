// The stop watcher's bookkeeping, the same on every system: the stop action runs at most once,
// and never after Finish has woken the watcher. How the watcher waits is SystemStop's.
#include "base/stop_signals.h"

#include <mutex>
#include <thread>

#include "base/platform/stop_wait.h"

namespace ostrel {

struct StopSignalWatcher::State {
  platform::SystemStop system;
  std::mutex mu;
  bool signalled = false;  // a stop request came, or Finish woke the watcher
  std::thread thread;
};

StopSignalWatcher::StopSignalWatcher() : state_(std::make_unique<State>()) {}

// Then the state goes, and with it the system's hold on the stop requests.
StopSignalWatcher::~StopSignalWatcher() { Finish(); }

void StopSignalWatcher::Watch(std::function<void()> onStop) {
  State* s = state_.get();
  s->thread = std::thread([s, onStop = std::move(onStop)] {
    s->system.Wait();
    bool stopping;
    {
      std::lock_guard lock(s->mu);
      stopping = !s->signalled;  // false: the wake-up of Finish
      s->signalled = true;
    }
    if (stopping) {
      onStop();
    }
  });
}

void StopSignalWatcher::Finish() {
  State* s = state_.get();
  if (s->thread.joinable()) {
    {
      std::lock_guard lock(s->mu);
      if (!s->signalled) {
        s->signalled = true;
        s->system.Wake(s->thread);
      }
    }
    s->thread.join();
  }
}

}  // namespace ostrel

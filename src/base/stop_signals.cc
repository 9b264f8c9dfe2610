#include "base/stop_signals.h"

#include <pthread.h>

namespace ostrel {

StopSignalWatcher::StopSignalWatcher() {
  sigemptyset(&stop_);
  sigaddset(&stop_, SIGINT);
  sigaddset(&stop_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_, &previous_);
}

void StopSignalWatcher::Watch(std::function<void()> onStop) {
  thread_ = std::thread([this, onStop = std::move(onStop)] {
    int sig = 0;
    sigwait(&stop_, &sig);
    bool stopping;
    {
      std::lock_guard lock(mu_);
      stopping = !signalled_;  // false: the destructor's own wake-up
      signalled_ = true;
    }
    if (stopping) {
      onStop();
    }
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  Finish();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void StopSignalWatcher::Finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      if (!signalled_) {
        signalled_ = true;
        // Directed at the watcher, which alone waits for it: nothing else sees this signal.
        pthread_kill(thread_.native_handle(), SIGTERM);
      }
    }
    thread_.join();
  }
}

}  // namespace ostrel

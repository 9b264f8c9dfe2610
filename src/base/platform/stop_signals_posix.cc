#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "base/stop_signals.h"

namespace ostrel {

struct StopSignalWatcher::State {
  sigset_t stop;
  sigset_t previous;
  std::mutex mu;
  bool signalled = false;
  std::thread thread;
};

StopSignalWatcher::StopSignalWatcher() : state_(std::make_unique<State>()) {
  sigemptyset(&state_->stop);
  sigaddset(&state_->stop, SIGINT);
  sigaddset(&state_->stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &state_->stop, &state_->previous);
}

void StopSignalWatcher::Watch(std::function<void()> onStop) {
  State* s = state_.get();
  s->thread = std::thread([s, onStop = std::move(onStop)] {
    int sig = 0;
    sigwait(&s->stop, &sig);
    bool stopping;
    {
      std::lock_guard lock(s->mu);
      stopping = !s->signalled;  // false: the destructor's own wake-up
      s->signalled = true;
    }
    if (stopping) {
      onStop();
    }
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  Finish();
  pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

void StopSignalWatcher::Finish() {
  State* s = state_.get();
  if (s->thread.joinable()) {
    {
      std::lock_guard lock(s->mu);
      if (!s->signalled) {
        s->signalled = true;
        // Directed at the watcher, which alone waits for it: nothing else sees this signal.
        pthread_kill(s->thread.native_handle(), SIGTERM);
      }
    }
    s->thread.join();
  }
}

}  // namespace ostrel

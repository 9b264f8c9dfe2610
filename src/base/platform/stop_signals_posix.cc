#include <pthread.h>
#include <signal.h>

#include "base/platform/stop_wait.h"
#include "base/stop_signals.h"

namespace ostrel::platform {

SystemStop::SystemStop() {
  sigemptyset(&stop_);
  sigaddset(&stop_, SIGINT);
  sigaddset(&stop_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_, &previous_);
}

SystemStop::~SystemStop() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void SystemStop::Wait() {
  int sig = 0;
  sigwait(&stop_, &sig);
}

void SystemStop::Wake(std::thread& watcher) {
  // Directed at the watcher, which alone waits for it: nothing else sees this signal.
  pthread_kill(watcher.native_handle(), SIGTERM);
}

}  // namespace ostrel::platform

namespace ostrel {

void LeaveStopSignalsToOthers() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

}  // namespace ostrel

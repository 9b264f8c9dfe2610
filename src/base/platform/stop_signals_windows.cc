// windows.h first: the Win32 headers below rely on its definitions.
#include "base/platform/windows_util.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/stop_signals.h"

namespace ostrel {

namespace {

// The console calls its handlers on a thread of its own; the one watcher of the process is
// woken through this event.
std::atomic<HANDLE> gStopEvent{nullptr};

BOOL WINAPI consoleStop(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (HANDLE e = gStopEvent.load()) {
        SetEvent(e);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

struct StopSignalWatcher::State {
  HANDLE stop = nullptr;  // set by the console handler
  HANDLE wake = nullptr;  // set by Finish
  std::mutex mu;
  bool signalled = false;
  std::thread thread;
};

StopSignalWatcher::StopSignalWatcher() : state_(std::make_unique<State>()) {
  state_->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  state_->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  gStopEvent.store(state_->stop);
  SetConsoleCtrlHandler(consoleStop, TRUE);
}

void StopSignalWatcher::Watch(std::function<void()> onStop) {
  State* s = state_.get();
  s->thread = std::thread([s, onStop = std::move(onStop)] {
    HANDLE both[2] = {s->stop, s->wake};
    WaitForMultipleObjects(2, both, FALSE, INFINITE);
    bool stopping;
    {
      std::lock_guard lock(s->mu);
      stopping = !s->signalled;
      s->signalled = true;
    }
    if (stopping) {
      onStop();
    }
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  Finish();
  SetConsoleCtrlHandler(consoleStop, FALSE);
  gStopEvent.store(nullptr);
  CloseHandle(state_->stop);
  CloseHandle(state_->wake);
}

void StopSignalWatcher::Finish() {
  State* s = state_.get();
  if (s->thread.joinable()) {
    {
      std::lock_guard lock(s->mu);
      if (!s->signalled) {
        s->signalled = true;
        SetEvent(s->wake);
      }
    }
    s->thread.join();
  }
}

}  // namespace ostrel

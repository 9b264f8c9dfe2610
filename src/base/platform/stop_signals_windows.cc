// windows.h first: the Win32 headers below rely on its definitions.
#include "base/platform/windows_util.h"

#include <atomic>

#include "base/platform/stop_wait.h"
#include "base/stop_signals.h"

namespace ostrel::platform {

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

SystemStop::SystemStop()
    : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  gStopEvent.store(stop_);
  SetConsoleCtrlHandler(consoleStop, TRUE);
}

SystemStop::~SystemStop() {
  SetConsoleCtrlHandler(consoleStop, FALSE);
  gStopEvent.store(nullptr);
  CloseHandle(stop_);
  CloseHandle(wake_);
}

void SystemStop::Wait() {
  HANDLE both[2] = {stop_, wake_};
  WaitForMultipleObjects(2, both, FALSE, INFINITE);
}

void SystemStop::Wake(std::thread&) { SetEvent(wake_); }

}  // namespace ostrel::platform

namespace ostrel {

// The console's control events reach the handlers of the process, never a thread of it.
void LeaveStopSignalsToOthers() {}

}  // namespace ostrel

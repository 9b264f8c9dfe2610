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

// Set once this process is attached to a console of its own that nobody sees.
std::atomic<bool> gHiddenConsole{false};

BOOL WINAPI consoleStop(DWORD event) {
  if (!win::ConsoleEventStops(event)) {
    return FALSE;  // the hidden console's handler keeps it
  }
  if (HANDLE e = gStopEvent.load()) {
    SetEvent(e);
    return TRUE;
  }
  return FALSE;
}

// The events a console sends when someone interrupts or closes it; the default handler ends
// the process on each.
bool interruptEvent(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT;
}

// Takes those the hidden console sends, so no later handler, and not the default one, acts on
// them.
BOOL WINAPI keepHiddenConsoleEvents(DWORD event) {
  return interruptEvent(event) && !win::ConsoleEventStops(event) ? TRUE : FALSE;
}

}  // namespace

namespace win {

bool ConsoleEventStops(DWORD event) {
  if (interruptEvent(event)) {
    return !gHiddenConsole.load();
  }
  return event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

void HiddenConsoleAttached() {
  if (!gHiddenConsole.exchange(true)) {
    SetConsoleCtrlHandler(keepHiddenConsoleEvents, TRUE);
  }
}

}  // namespace win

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

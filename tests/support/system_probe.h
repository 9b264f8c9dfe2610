// What a test needs to know about the system it runs on, and cannot ask the platform layer:
// whether it runs under wine (which lacks some Windows facilities), whether it started with a
// console, and how to deliver this process a stop request as its user would.
#ifndef OSTREL_TESTS_SUPPORT_SYSTEM_PROBE_H_
#define OSTREL_TESTS_SUPPORT_SYSTEM_PROBE_H_

#ifdef _WIN32
#include "base/platform/windows_util.h"
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace ostrel::testing {

inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Whether this process started with a console of its own, which the children it starts share
// (always false on POSIX). Taken before main: a program without one may get a hidden console
// once it runs a batch file.
inline const bool kStartedWithConsole =
#ifdef _WIN32
    GetConsoleOutputCP() != 0;
#else
    false;
#endif

// SIGTERM on POSIX; Ctrl-Break to this process's console group on Windows. False when the
// system refused (a Windows process without a console).
inline bool SendSelfStop() {
#ifdef _WIN32
  return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0) != 0;
#else
  // To the process, not to this thread (which blocks it): the watcher thread takes it.
  return ::kill(::getpid(), SIGTERM) == 0;
#endif
}

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_SUPPORT_SYSTEM_PROBE_H_

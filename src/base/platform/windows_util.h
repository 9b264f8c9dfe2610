// Helpers shared by the Windows sources of the platform layer (included elsewhere only by the
// layer's own tests).
#ifndef OSTREL_BASE_PLATFORM_WINDOWS_UTIL_H_
#define OSTREL_BASE_PLATFORM_WINDOWS_UTIL_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace ostrel::platform::win {

// UTF-8 <-> UTF-16: every path and argument crosses the Win32 API in UTF-16, so a profile
// folder outside the ANSI code page works.
std::wstring Widen(const std::string& s);
std::string Narrow(const std::wstring& s);

// An environment variable of the process block, "" when unset.
std::wstring EnvWide(const wchar_t* name);

// Sets errno from a Win32 error code (the POSIX value the callers test for), and returns -1.
int FailWith(DWORD error);
inline int Fail() { return FailWith(GetLastError()); }

// A security descriptor granting full access to the current user alone, protected from
// inheriting the parent's entries; `container` makes its entry inherited by what a directory
// holds. Lives as long as the process.
SECURITY_ATTRIBUTES* OwnerOnlyAttributes(bool container);

// Whether the handle's DACL grants access to nobody but the current user (and the system
// accounts that can read any file anyway: LocalSystem and the Administrators group).
bool HandleOwnerOnly(HANDLE h);

// Whether the handle's owner is the current user, or the owner the process's token gives what
// it creates (an elevated administrator's files belong to the Administrators group).
bool HandleOwnedByCaller(HANDLE h);

// Whether the console control event `event` stops this process (stop_signals_windows.cc). Once
// it is attached to the console of its own that nobody sees (process_windows.cc), a Ctrl-C,
// Ctrl-Break or close there can only come from one of its children interrupting what that child
// started: none of them is a stop. Logoff and shutdown always are, and so is every event of a
// console the process started with (its user's).
bool ConsoleEventStops(DWORD event);
// Called once this process is attached to that hidden console: from here on the events it takes
// as no stop are kept also from the default handler, which would end the process, whether or not
// a stop watcher is alive. A handler function, not SetConsoleCtrlHandler(NULL, TRUE): that one is
// inherited, and children must still get Ctrl-C.
void HiddenConsoleAttached();

}  // namespace ostrel::platform::win

#endif  // OSTREL_BASE_PLATFORM_WINDOWS_UTIL_H_

// ostrel-launcher: a 32-bit x86 Windows console program that starts the 64-bit build of
// `ostrel` for the machine it runs on, from the windows-amd64 or windows-arm64 folder beside
// it, with the same arguments, standard streams and environment, and exits with its code.
// The decisions live in launch_rules.h; this file only talks to Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <iterator>
#include <string>
#include <string_view>

#include "launcher/launch_rules.h"

namespace ostrel::launcher {

namespace {

// No Windows path is longer than this many UTF-16 units, so a longer one is an error.
constexpr DWORD kMaxPathUnits = 32768;

std::string utf8(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                 0, nullptr, nullptr);
  if (size <= 0) {
    return {};
  }
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring utf16(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) {
    return {};
  }
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The system's description of an error code, without its trailing line break.
std::string systemText(DWORD code) {
  wchar_t buffer[1024];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ')) {
    --n;
  }
  if (n == 0) {
    return "Windows error " + std::to_string(code);
  }
  return utf8(std::wstring_view(buffer, n));
}

// Writes a line to standard error: as UTF-16 to a console (whatever its code page), as UTF-8
// bytes to a pipe or file.
void writeError(const std::string& line) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) {
    return;
  }
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(err, &mode)) {
    std::wstring wide = utf16(line);
    WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// IsWow64Process2 is looked up at run time: linking it directly would keep the launcher from
// loading at all on a Windows that lacks it, where it must instead report the failure.
using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);

TargetChoice nativeTarget() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto query = kernel == nullptr
                   ? nullptr
                   : reinterpret_cast<IsWow64Process2Fn>(
                         reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process2")));
  if (query == nullptr) {
    return {"", detectArchitectureError(systemText(GetLastError()))};
  }
  USHORT processMachine = 0;
  USHORT nativeMachine = 0;
  if (!query(GetCurrentProcess(), &processMachine, &nativeMachine)) {
    return {"", detectArchitectureError(systemText(GetLastError()))};
  }
  return targetForMachine(nativeMachine);
}

// The launcher's own full path, with a buffer that grows until the path fits.
bool ownPath(std::wstring& path, std::string& error) {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      error = systemText(GetLastError());
      return false;
    }
    if (n < buffer.size()) {
      path.assign(buffer.data(), n);
      return true;
    }
    if (buffer.size() >= kMaxPathUnits) {
      error = systemText(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    buffer.resize(buffer.size() * 2);
  }
}

BOOL WINAPI consoleHandler(DWORD event) { return handlesConsoleEvent(event) ? TRUE : FALSE; }

// Keeps the console handler installed for exactly the child's lifetime, on every path out.
class ConsoleHandlerScope {
 public:
  ConsoleHandlerScope() { SetConsoleCtrlHandler(consoleHandler, TRUE); }
  ~ConsoleHandlerScope() { SetConsoleCtrlHandler(consoleHandler, FALSE); }
  ConsoleHandlerScope(const ConsoleHandlerScope&) = delete;
  ConsoleHandlerScope& operator=(const ConsoleHandlerScope&) = delete;
};

// Starts the child on the launcher's own three handles and waits for it.
ChildEnd startAndWait(const std::wstring& childPath, std::uint32_t& childCode,
                      std::string& error) {
  std::wstring commandLine = childCommandLine(childPath, GetCommandLineW());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // Handles the launcher was given without the inherit flag would arrive in the child as
  // nothing; marking them costs nothing and fails harmlessly for console pseudo-handles.
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(childPath.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &process)) {
    error = systemText(GetLastError());
    return ChildEnd::kStartFailed;
  }
  CloseHandle(process.hThread);
  // No deadline here on purpose: the launcher lives exactly as long as the program it stands
  // for, which may serve a harness for days.
  ChildEnd end = ChildEnd::kExited;
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
    error = systemText(GetLastError());
    end = ChildEnd::kWaitFailed;
  } else {
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) {
      childCode = code;
    } else {
      end = ChildEnd::kExitCodeUnavailable;
    }
  }
  CloseHandle(process.hProcess);
  return end;
}

}  // namespace

int run() {
  TargetChoice target = nativeTarget();
  if (!target.ok()) {
    writeError(failureLine(target.error));
    return kLauncherFailure;
  }
  std::wstring launcherPath;
  std::string error;
  if (!ownPath(launcherPath, error)) {
    writeError(failureLine(error));
    return kLauncherFailure;
  }
  std::wstring childPath = childPathFor(launcherPath, target.folder);

  std::uint32_t childCode = 0;
  ChildEnd end;
  {
    ConsoleHandlerScope handler;
    end = startAndWait(childPath, childCode, error);
  }
  if (end == ChildEnd::kStartFailed || end == ChildEnd::kWaitFailed) {
    writeError(reinstallLine(error));
  }
  return exitCodeFor(end, childCode);
}

}  // namespace ostrel::launcher

// The arguments are read again from GetCommandLineW, exactly as the caller wrote them.
int wmain(int, wchar_t**) { return ostrel::launcher::run(); }

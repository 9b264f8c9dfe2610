// A program that interrupts everything on its console with Ctrl-C, as tools do to stop their own
// children, for the Windows tests of `listen` (built by the cross build into windows-tests/):
//   interrupt_console REPORT GO
// It sends CTRL_C_EVENT to process group 0, which on Windows reaches every process attached to
// the console. Wine delivers group 0 only to the sender's own group, so the event also goes to
// each process on the console by its id, the id of the group it leads (Windows delivers Ctrl-C
// to no group named so; Wine does). It writes to REPORT whether its own Ctrl-C reached it, then
// waits for the file GO (at most 2 minutes) and exits 0.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace {

volatile LONG gSeen = 0;

BOOL WINAPI seen(DWORD event) {
  if (event == CTRL_C_EVENT) {
    InterlockedIncrement(&gSeen);
  }
  return TRUE;  // this program goes on
}

bool exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    return 2;
  }
  // A child of a process group's leader starts with Ctrl-C turned off; on, to see its own.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(seen, TRUE);
  std::string report;
  report += GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? "sent to group 0\r\n"
                                                      : "group 0 refused it\r\n";
  std::vector<DWORD> ids(64);
  const DWORD n = GetConsoleProcessList(ids.data(), static_cast<DWORD>(ids.size()));
  ids.resize(n <= ids.size() ? n : 0);
  for (DWORD id : ids) {
    if (id != GetCurrentProcessId()) {
      GenerateConsoleCtrlEvent(CTRL_C_EVENT, id);
    }
  }
  report += std::to_string(ids.size()) + " processes on the console\r\n";
  for (int i = 0; i < 1000 && gSeen == 0; ++i) {
    Sleep(10);
  }
  report += gSeen > 0 ? "Ctrl-C seen here\r\n" : "Ctrl-C never came\r\n";
  // Whole under its name once it is there.
  const std::wstring part = std::wstring(argv[1]) + L".part";
  HANDLE f = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    return 1;
  }
  DWORD wrote = 0;
  WriteFile(f, report.data(), static_cast<DWORD>(report.size()), &wrote, nullptr);
  CloseHandle(f);
  if (!MoveFileExW(part.c_str(), argv[1], MOVEFILE_REPLACE_EXISTING)) {
    return 1;
  }
  for (int i = 0; i < 12000 && !exists(argv[2]); ++i) {
    Sleep(10);
  }
  return 0;
}

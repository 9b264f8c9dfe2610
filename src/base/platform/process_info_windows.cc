// windows.h first: the Win32 headers below rely on its definitions.
#include "base/platform/windows_util.h"

#include <tlhelp32.h>
#include <winternl.h>

#include "base/platform/process_info.h"
#include "launcher/launch_rules.h"

namespace ostrel::platform {

namespace {

// Closes its handle at the end of the scope. Both failure values are skipped, because OpenProcess
// reports failure as null and CreateToolhelp32Snapshot as INVALID_HANDLE_VALUE.
struct ProcessHandle {
  HANDLE h;
  ~ProcessHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The parts of a 64-bit process's PEB and RTL_USER_PROCESS_PARAMETERS read here (their layout
// has been fixed since Windows Vista).
constexpr size_t kPebProcessParameters = 0x20;
constexpr size_t kParamsCurrentDirectory = 0x38;
constexpr size_t kParamsCommandLine = 0x70;

// Mirrors a UNICODE_STRING as a 64-bit process lays it out: the lengths count bytes, pad brings
// the pointer to offset 8, and buffer is an address in the other process, to be followed only
// through ReadProcessMemory.
struct RemoteString {
  USHORT length;
  USHORT maximumLength;
  ULONG pad;
  ULONGLONG buffer;
};

using QueryInformationProcess = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

// T must be plain data, since its bytes are overwritten. A short read counts as failure.
template <class T>
bool readRemote(HANDLE process, ULONGLONG at, T* out) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(at), out, sizeof(T), &got) &&
         got == sizeof(T);
}

// One UNICODE_STRING of the process parameters, bounded by `limit` bytes of UTF-16.
std::optional<std::wstring> paramString(pid_t pid, size_t offset, size_t limit) {
  ProcessHandle process{OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                             static_cast<DWORD>(pid))};
  if (process.h == nullptr) {
    return std::nullopt;
  }
  // Looked up at the first call that gets this far and kept, a null result included.
  static const auto query = reinterpret_cast<QueryInformationProcess>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
                                             "NtQueryInformationProcess")));
  if (query == nullptr) {
    return std::nullopt;
  }
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process.h, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 ||
      basic.PebBaseAddress == nullptr) {
    return std::nullopt;
  }
  ULONGLONG params = 0;
  RemoteString s{};
  // The reads go from the PEB to the parameter block to the string's header. The length comes from
  // another process, so it is held to `limit` before it sizes a buffer, and an odd byte count
  // cannot be whole UTF-16 units.
  if (!readRemote(process.h,
                  reinterpret_cast<ULONGLONG>(basic.PebBaseAddress) + kPebProcessParameters,
                  &params) ||
      !readRemote(process.h, params + offset, &s) || s.length > limit || s.length % 2 != 0) {
    return std::nullopt;
  }
  // A length of 10 bytes makes 5 wide characters; a length of 0 skips the read and gives an empty
  // string.
  std::wstring out(s.length / 2, L'\0');
  SIZE_T got = 0;
  if (s.length > 0 && (!ReadProcessMemory(process.h, reinterpret_cast<LPCVOID>(s.buffer),
                                          out.data(), s.length, &got) ||
                       got != s.length)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

pid_t ParentProcessId() {
  auto parent = ProcessParent(static_cast<pid_t>(GetCurrentProcessId()));
  return parent.value_or(0);
}

std::optional<pid_t> ProcessParent(pid_t pid) {
  ProcessHandle snap{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (snap.h == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snap.h, &entry); ok; ok = Process32NextW(snap.h, &entry)) {
    if (entry.th32ProcessID == static_cast<DWORD>(pid)) {
      // The snapshot keeps the parent's number even after that parent ended, so it may by now
      // belong to another process.
      return static_cast<pid_t>(entry.th32ParentProcessID);
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> ProcessCommandLine(pid_t pid, size_t limit) {
  // Here `limit` bounds the UTF-16 bytes of the whole line: 4096 allows 2048 units, whatever their
  // size in UTF-8.
  auto line = paramString(pid, kParamsCommandLine, limit);
  if (!line) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& arg : launcher::splitCommandLine(*line)) {
    out.push_back(win::Narrow(arg));
  }
  return out;
}

std::optional<std::string> ProcessWorkingDirectory(pid_t pid) {
  auto dir = paramString(pid, kParamsCurrentDirectory, 32768 * 2);
  if (!dir) {
    return std::nullopt;
  }
  // Kept with a trailing separator there, except that a root keeps its own.
  if (dir->size() > 3 && (dir->back() == L'\\' || dir->back() == L'/')) {
    dir->pop_back();
  }
  return win::Narrow(*dir);
}

std::optional<std::string> ProcessExecutable(pid_t pid) {
  ProcessHandle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid))};
  if (process.h == nullptr) {
    return std::nullopt;
  }
  std::wstring buf(32768, L'\0');
  // Goes in as the buffer's size in characters and comes back as the path's length without its
  // terminator.
  DWORD n = static_cast<DWORD>(buf.size());
  if (!QueryFullProcessImageNameW(process.h, 0, buf.data(), &n)) {
    return std::nullopt;
  }
  buf.resize(n);
  return win::Narrow(buf);
}

}  // namespace ostrel::platform

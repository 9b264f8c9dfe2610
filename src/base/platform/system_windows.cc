// windows.h first: the Win32 headers below rely on its definitions.
#include "base/platform/windows_util.h"

#include <bcrypt.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "base/platform/files.h"
#include "base/platform/system.h"

namespace ostrel::platform {

void FillRandom(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      std::fprintf(stderr, "ostrel: the system random source failed\n");
      std::abort();
    }
    p += chunk;
    n -= chunk;
  }
}

size_t PageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

// Windows has no advice for huge pages on ordinary memory (large pages need a privilege and
// their own allocation), and giving pages back would need VirtualAlloc's own regions: the
// memory works the same without these hints.
void AdviseHugePages(void*, size_t) {}
void CollapseHugePages(void*, size_t) {}
void ReleasePages(void*, size_t) {}
void TrimHeap() {}

void IgnoreBrokenPipes() {}

std::string LibraryFileName(std::string_view name, int version) {
  return "lib" + std::string(name) + "-" + std::to_string(version) + ".dll";
}

// Looked up beside the program first (where the install folder keeps its libraries), and never
// in the current folder.
void* OpenLibrary(const std::string& file, std::string* error) {
  HMODULE lib = LoadLibraryExW(win::Widen(file).c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr && error != nullptr) {
    *error = file + ": Windows error " + std::to_string(GetLastError());
  }
  return reinterpret_cast<void*>(lib);
}

void* LibrarySymbol(void* library, const char* symbol) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

std::string OwnExecutablePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) {
    return {};
  }
  buf.resize(n);
  return win::Narrow(buf);
}

std::vector<std::string> ProgramArguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    return out;
  }
  for (int i = 1; i < n; ++i) {
    out.push_back(win::Narrow(wide[i]));
  }
  LocalFree(wide);
  return out;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wname = win::Widen(name);
  std::wstring value;
  // The size asked for counts the terminating NUL, so a set but empty variable asks for 1; a
  // value that grew between the two calls is asked for again.
  for (DWORD want = GetEnvironmentVariableW(wname.c_str(), nullptr, 0); want != 0;) {
    value.assign(want, L'\0');
    DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), want);
    if (got < want) {
      value.resize(got);
      return win::Narrow(value);
    }
    want = got;
  }
  return std::nullopt;
}

bool SetEnv(const std::string& name, const std::string& value) {
  // Both the C runtime's copy (getenv) and the process block (children) change.
  return _wputenv_s(win::Widen(name).c_str(), win::Widen(value).c_str()) == 0 &&
         SetEnvironmentVariableW(win::Widen(name).c_str(), win::Widen(value).c_str());
}

bool UnsetEnv(const std::string& name) {
  return _wputenv_s(win::Widen(name).c_str(), L"") == 0 &&
         SetEnvironmentVariableW(win::Widen(name).c_str(), nullptr);
}

namespace {

std::string envVar(const wchar_t* name) { return win::Narrow(win::EnvWide(name)); }

}  // namespace

// XDG_CONFIG_HOME, when set, wins here too: the same override points a test or a portable
// install at a folder of its own on every platform.
tl::expected<std::string, std::string> UserConfigHome() {
  std::string xdg = envVar(L"XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    if (!IsAbsolutePath(xdg)) {
      return tl::unexpected(std::string("path in $XDG_CONFIG_HOME is relative"));
    }
    return xdg;
  }
  std::string appdata = envVar(L"APPDATA");
  if (appdata.empty()) {
    return tl::unexpected(std::string("%APPDATA% is not defined"));
  }
  if (!IsAbsolutePath(appdata)) {
    return tl::unexpected(std::string("path in %APPDATA% is relative"));
  }
  return appdata;
}

// Windows users know their home folder as %USERPROFILE% (C:\Users\name), where Windows
// programs, Codex among them, keep their dot folders. HOME is no Windows variable: Git for
// Windows, MSYS2 and Cygwin set it for their own shells, to another folder or to a path such as
// /home/name that no Windows program can open, and a harness started from such a shell passes
// it on. Reading it would put files where neither the user nor those programs look.
tl::expected<std::string, std::string> HomeDir() {
  std::string profile = envVar(L"USERPROFILE");
  if (profile.empty()) {
    return tl::unexpected(std::string("%USERPROFILE% is not defined"));
  }
  return profile;
}

std::string_view OsName() { return "windows"; }

std::string_view ArchName() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "amd64";
#endif
}

}  // namespace ostrel::platform

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/platform/system.h"

namespace ostrel::platform {

namespace {

#ifdef MADV_COLLAPSE
constexpr int kMadvCollapse = MADV_COLLAPSE;
#else
constexpr int kMadvCollapse = 25;  // Linux 6.1; older kernels refuse it, which changes nothing
#endif

}  // namespace

// The kernel's CSPRNG, read directly: OpenSSL's generator would cost a process its whole
// set-up (configuration, cipher fetch) on the first identifier, and every draw here is one
// the kernel serves as well. getrandom(2) blocks only until the pool is first seeded.
void FillRandom(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::fprintf(stderr, "ostrel: the system random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    // A draw larger than 32 MiB, or one a signal cuts short, comes back short: the rest
    // follows.
    p += got;
    n -= static_cast<size_t>(got);
  }
}

size_t PageSize() {
  static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

void AdviseHugePages(void* from, size_t n) { (void)::madvise(from, n, MADV_HUGEPAGE); }
void CollapseHugePages(void* from, size_t n) { (void)::madvise(from, n, kMadvCollapse); }
void ReleasePages(void* from, size_t n) { (void)::madvise(from, n, MADV_DONTNEED); }
void TrimHeap() { ::malloc_trim(0); }

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

std::string LibraryFileName(std::string_view name, int version) {
  return "lib" + std::string(name) + ".so." + std::to_string(version);
}

void* OpenLibrary(const std::string& file, std::string* error) {
  void* lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr && error != nullptr) {
    const char* why = ::dlerror();
    *error = why != nullptr ? why : "unknown error";
  }
  return lib;
}

void* LibrarySymbol(void* library, const char* symbol) { return ::dlsym(library, symbol); }

std::string OwnExecutablePath() {
  std::error_code ec;
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return {};
  }
  auto path = std::filesystem::canonical(buf.c_str(), ec);
#else
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  return ec ? std::string() : path.string();
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

bool SetEnv(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}
bool UnsetEnv(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

tl::expected<std::string, std::string> UserConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (*xdg != '/') {
      return tl::unexpected(std::string("path in $XDG_CONFIG_HOME is relative"));
    }
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return tl::unexpected(std::string("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return std::string(home) + "/.config";
}

tl::expected<std::string, std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return tl::unexpected(std::string("$HOME is not defined"));
  }
  return std::string(home);
}

std::string_view OsName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace ostrel::platform

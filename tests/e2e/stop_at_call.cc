// Loaded into a program under test with LD_PRELOAD: stops the process with SIGKILL, as a crash
// or a lost machine would, at its first write() or fsync() on a file inside one folder, so that a
// test can see what such a stop leaves there.
//   OSTREL_STOP_AT      "write" or "fsync"
//   OSTREL_STOP_UNDER   the folder (as the kernel names it: no symbolic links in it)
//   OSTREL_STOP_AFTER   how many such calls go through before the stop (0 when unset)
//   OSTREL_STOP_SIGNAL  "STOP" to freeze the process there (SIGSTOP) instead, so that a test can
//                       see what it holds meanwhile
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool insideFolder(int fd) {
  const char* dir = std::getenv("OSTREL_STOP_UNDER");
  if (dir == nullptr || *dir == '\0') {
    return false;
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) {
    return false;
  }
  target[n] = '\0';
  const size_t len = std::strlen(dir);
  return std::strncmp(target, dir, len) == 0 && target[len] == '/';
}

std::atomic<long> passed{0};

void stopAt(const char* call, int fd) {
  const char* at = std::getenv("OSTREL_STOP_AT");
  if (at == nullptr || std::strcmp(at, call) != 0 || !insideFolder(fd)) {
    return;
  }
  const char* after = std::getenv("OSTREL_STOP_AFTER");
  if (passed.fetch_add(1) < (after != nullptr ? std::atol(after) : 0)) {
    return;
  }
  const char* how = std::getenv("OSTREL_STOP_SIGNAL");
  ::raise(how != nullptr && std::strcmp(how, "STOP") == 0 ? SIGSTOP : SIGKILL);
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  stopAt("write", fd);
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, buf, n);
}

extern "C" int fsync(int fd) {
  stopAt("fsync", fd);
  static const auto real = next<int (*)(int)>("fsync");
  return real(fd);
}

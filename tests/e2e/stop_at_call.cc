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

#include "preload_shim.h"

namespace {

std::atomic<long> passed{0};

void stopAt(const char* call, int fd) {
  const char* at = std::getenv("OSTREL_STOP_AT");
  if (at == nullptr || std::strcmp(at, call) != 0 ||
      !ostrel::testing::FdInside("OSTREL_STOP_UNDER", fd)) {
    return;
  }
  const char* after = std::getenv("OSTREL_STOP_AFTER");
  if (passed.fetch_add(1) < (after != nullptr ? std::atol(after) : 0)) {
    return;
  }
  const char* how = std::getenv("OSTREL_STOP_SIGNAL");
  ::raise(how != nullptr && std::strcmp(how, "STOP") == 0 ? SIGSTOP : SIGKILL);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  stopAt("write", fd);
  static const auto real =
      ostrel::testing::RealFunction<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, buf, n);
}

extern "C" int fsync(int fd) {
  stopAt("fsync", fd);
  static const auto real = ostrel::testing::RealFunction<int (*)(int)>("fsync");
  return real(fd);
}

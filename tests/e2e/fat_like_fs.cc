// Loaded into a program under test with LD_PRELOAD: makes one folder behave as a FAT or exFAT
// file system (a USB stick) does where a test cannot mount one. Such a file system has no second
// names for a file (link: EPERM; a rename that must not replace: EINVAL) and keeps no mode but
// the permission bits, refusing a change it cannot keep with EPERM.
//   OSTREL_FAT_UNDER    the folder (as the kernel names it: no symbolic links in it)
//   OSTREL_FAT_REFUSES  which mode changes are refused: "mark" (any that sets a bit beyond the
//                       permission bits, as exfat-fuse does; the default), "any" (every one, as
//                       the kernel's FAT drivers do for a file whose mode they derive), or
//                       "clear" (only one that takes such a bit away again); or none, but
//                       "flush" (every flush of a file or folder there fails with EINVAL, as on
//                       a network share or FUSE file system without one) or "lock" (every lock
//                       fails with ENOLCK, as on a network share without a lock service)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "preload_shim.h"

namespace {

bool under(const char* path) { return ostrel::testing::PathInside("OSTREL_FAT_UNDER", path); }

bool refusing(const char* what) {
  const char* refuses = std::getenv("OSTREL_FAT_REFUSES");
  return refuses != nullptr && std::strcmp(refuses, what) == 0;
}

bool refusedMode(int fd, mode_t mode) {
  if (!ostrel::testing::FdInside("OSTREL_FAT_UNDER", fd)) {
    return false;
  }
  if (refusing("flush") || refusing("lock")) {
    return false;
  }
  if (refusing("any")) {
    return true;
  }
  if (refusing("clear")) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && (st.st_mode & 07000 & ~mode) != 0;
  }
  return (mode & ~static_cast<mode_t>(0777)) != 0;
}

}  // namespace

extern "C" int fchmod(int fd, mode_t mode) {
  if (refusedMode(fd, mode)) {
    errno = EPERM;
    return -1;
  }
  static const auto real = ostrel::testing::RealFunction<int (*)(int, mode_t)>("fchmod");
  return real(fd, mode);
}

extern "C" int link(const char* from, const char* to) {
  if (under(from) || under(to)) {
    errno = EPERM;
    return -1;
  }
  static const auto real = ostrel::testing::RealFunction<int (*)(const char*, const char*)>("link");
  return real(from, to);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (flags != 0 && (under(from) || under(to))) {
    errno = EINVAL;
    return -1;
  }
  static const auto real =
      ostrel::testing::RealFunction<int (*)(int, const char*, int, const char*, unsigned)>(
          "renameat2");
  return real(fromDir, from, toDir, to, flags);
}

extern "C" int fsync(int fd) {
  if (refusing("flush") && ostrel::testing::FdInside("OSTREL_FAT_UNDER", fd)) {
    errno = EINVAL;
    return -1;
  }
  static const auto real = ostrel::testing::RealFunction<int (*)(int)>("fsync");
  return real(fd);
}

extern "C" int flock(int fd, int operation) {
  if (refusing("lock") && ostrel::testing::FdInside("OSTREL_FAT_UNDER", fd)) {
    errno = ENOLCK;
    return -1;
  }
  static const auto real = ostrel::testing::RealFunction<int (*)(int, int)>("flock");
  return real(fd, operation);
}

// What the libraries a test preloads into a program (LD_PRELOAD) share: the C library's own
// function behind one they stand in for, and whether a path, or the file an open descriptor
// names, lies inside a folder an environment variable gives.
#ifndef OSTREL_TESTS_E2E_PRELOAD_SHIM_H_
#define OSTREL_TESTS_E2E_PRELOAD_SHIM_H_

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrel::testing {

// The next definition of `name` after the preloaded library's own: the C library's.
template <class Fn>
Fn RealFunction(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Whether `path` lies inside the folder the variable `folderVariable` names (as the kernel names
// it: no symbolic links in it); false while it is unset or empty.
inline bool PathInside(const char* folderVariable, const char* path) {
  const char* dir = std::getenv(folderVariable);
  if (dir == nullptr || *dir == '\0' || path == nullptr) {
    return false;
  }
  const size_t len = std::strlen(dir);
  return std::strncmp(path, dir, len) == 0 && path[len] == '/';
}

// The same for the file `fd` is open on.
inline bool FdInside(const char* folderVariable, int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) {
    return false;
  }
  target[n] = '\0';
  return PathInside(folderVariable, target);
}

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_PRELOAD_SHIM_H_

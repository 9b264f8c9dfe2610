/*
 * Answers questions about a process from its /proc entries: readProc loads a file, readLink
 * resolves a symbolic link, and the public functions parse or trim what those give. A failed open
 * or link read comes back as nullopt. Nothing is cached, so two calls for one pid can see
 * different processes if the number is reused between them.
 */
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/platform/process_info.h"

namespace ostrel::platform {

namespace {

std::optional<std::string> readProc(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  return ReadAndClose(fd, limit);
}

std::optional<std::string> readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink cuts a long target without saying so; a result that fills the buffer may be cut and
  // is refused.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
    return std::nullopt;
  }
  return std::string(buf, static_cast<size_t>(n));
}

std::string procPath(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

}  // namespace

pid_t ParentProcessId() { return ::getppid(); }

std::optional<pid_t> ProcessParent(pid_t pid) {
  auto stat = readProc(procPath(pid, "stat"), 4096);
  if (!stat) {
    return std::nullopt;
  }
  // The command name in parentheses may hold anything, ")" and spaces included: the fields
  // start after the last ")".
  size_t close = stat->rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  char state = 0;
  long long ppid = -1;
  // For "7 (a) b) S 42" the scan starts after the second ")" and gives state S and parent 42; a
  // parent of 0 is accepted.
  if (std::sscanf(stat->c_str() + close + 1, " %c %lld", &state, &ppid) != 2 || ppid < 0) {
    return std::nullopt;
  }
  return static_cast<pid_t>(ppid);
}

std::optional<std::vector<std::string>> ProcessCommandLine(pid_t pid, size_t limit) {
  auto raw = readProc(procPath(pid, "cmdline"), limit);
  if (!raw || raw->size() > limit) {
    return std::nullopt;
  }
  std::vector<std::string> args;
  size_t start = 0;
  // Arguments end in a zero byte: "ls\0-l\0" gives "ls" and "-l". An empty argument is kept, and
  // an empty file gives an empty list.
  while (start < raw->size()) {
    size_t nul = raw->find('\0', start);
    if (nul == std::string::npos) {
      nul = raw->size();
    }
    args.push_back(raw->substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

std::optional<std::string> ProcessWorkingDirectory(pid_t pid) {
  return readLink(procPath(pid, "cwd"));
}

std::optional<std::string> ProcessExecutable(pid_t pid) {
  auto path = readLink(procPath(pid, "exe"));
  // A program replaced on disk while running (an upgrade) is still the program it was.
  if (path && path->ends_with(" (deleted)")) {
    path->resize(path->size() - std::string_view(" (deleted)").size());
  }
  return path;
}

}  // namespace ostrel::platform

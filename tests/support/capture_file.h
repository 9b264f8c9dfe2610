// The files a test gives a program it runs to its end as standard input and outputs: files
// rather than pipes, so nothing blocks on a full pipe, whatever the program writes.
#ifndef OSTREL_TESTS_SUPPORT_CAPTURE_FILE_H_
#define OSTREL_TESTS_SUPPORT_CAPTURE_FILE_H_

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace ostrel::testing {

// An unnamed temporary file, gone once closed; -1 with errno when none can be made.
inline int UnnamedTempFile() {
  char name[] = "/tmp/ostrel-run-XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) {
    unlink(name);
  }
  return fd;
}

// Everything the file holds, read from its start.
inline std::string ReadFromStart(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[8192];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// What a program run to its end left.
struct ProgramResult {
  int code = -1;  // the exit code, or 128 + signal; -1 when it could not be started
  std::string out;
  std::string err;
};

// The result of a child that ended with wait status `status`, its outputs read back from the
// files it wrote them to.
inline ProgramResult Collect(int status, int outFd, int errFd) {
  ProgramResult r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFromStart(outFd);
  r.err = ReadFromStart(errFd);
  return r;
}

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_SUPPORT_CAPTURE_FILE_H_

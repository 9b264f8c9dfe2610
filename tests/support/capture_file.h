// The files a test gives a program it runs to its end as standard input and outputs: files
// rather than pipes, so nothing blocks on a full pipe, whatever the program writes.
#ifndef OSTREL_TESTS_SUPPORT_CAPTURE_FILE_H_
#define OSTREL_TESTS_SUPPORT_CAPTURE_FILE_H_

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

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_SUPPORT_CAPTURE_FILE_H_

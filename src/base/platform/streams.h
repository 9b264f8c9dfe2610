// Byte streams (standard input and output, pipes to and from a child) read by a thread that
// another thread can wake, and written whole. POSIX polls the stream beside a self-pipe;
// Windows, where pipes and consoles cannot be polled, reads in a blocking ReadFile that the
// waking thread cancels (CancelSynchronousIo).
#ifndef OSTREL_BASE_PLATFORM_STREAMS_H_
#define OSTREL_BASE_PLATFORM_STREAMS_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace ostrel::platform {

// One wake-up for every read that waits on it, across any number of streams.
class WakeGroup {
 public:
  static constexpr ssize_t kWoken = -2;

  // Throws std::runtime_error when the wake-up cannot be set up.
  WakeGroup();
  ~WakeGroup();
  WakeGroup(const WakeGroup&) = delete;
  WakeGroup& operator=(const WakeGroup&) = delete;

  // Waits for bytes on `fd` and reads them: the count, 0 at the end of the stream, kWoken once
  // Wake was called (bytes already waiting are read first), or -1 with errno.
  ssize_t Read(int fd, void* buf, size_t n);
  // From any thread: every Read waiting returns kWoken, and so does every later one.
  void Wake();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A WakeGroup of one stream.
class WakeableReader {
 public:
  static constexpr ssize_t kWoken = WakeGroup::kWoken;

  // Reads `fd` (not owned).
  explicit WakeableReader(int fd) : fd_(fd) {}

  ssize_t Read(void* buf, size_t n) { return group_.Read(fd_, buf, n); }
  void Wake() { group_.Wake(); }

 private:
  int fd_;
  WakeGroup group_;
};

struct WritePiece {
  const void* data;
  size_t size;
};
// Writes every piece in order, in one system call where the stream takes it (so lines from two
// writers under one lock never interleave); waits while a non-blocking stream is full. Returns
// 0, or -1 with errno (EPIPE when the reader is gone; needs IgnoreBrokenPipes on POSIX).
int WriteAll(int fd, const WritePiece* pieces, size_t n);

// Writes all of `n` bytes to a socket or pipe; a peer that went away is an error (EPIPE),
// never SIGPIPE. Returns 0, or -1 with errno.
int SendAll(int fd, const void* data, size_t n);

// Standard streams carry bytes as they are (no newline translation on Windows).
void UseBinaryStandardStreams();

// std::cout and std::cerr show their UTF-8 text as written where they are a console: Windows
// reads a console's bytes in its code page (so "Grüße" would show as "Gr├╝├ƒe"), so there the
// text goes to the console as UTF-16; output to a pipe or file stays UTF-8 bytes. POSIX
// terminals take UTF-8 as it is, and nothing changes there.
void ShowTextOnConsoles();

}  // namespace ostrel::platform

#endif  // OSTREL_BASE_PLATFORM_STREAMS_H_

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

class WakeableReader {
 public:
  static constexpr ssize_t kWoken = -2;

  // Reads `fd` (not owned). Throws std::runtime_error when the wake-up cannot be set up.
  explicit WakeableReader(int fd);
  ~WakeableReader();
  WakeableReader(const WakeableReader&) = delete;
  WakeableReader& operator=(const WakeableReader&) = delete;

  // Waits for bytes and reads them: the count, 0 at the end of the stream, kWoken once Wake
  // was called (at once, and on every later call), or -1 with errno. One reading thread.
  ssize_t Read(void* buf, size_t n);
  // From any thread: the reader's Read returns kWoken now or on its next call.
  void Wake();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct WritePiece {
  const void* data;
  size_t size;
};
// Writes every piece in order, in one system call where the stream takes it (so lines from two
// writers under one lock never interleave); waits while a non-blocking stream is full. Returns
// 0, or -1 with errno (EPIPE when the reader is gone; needs IgnoreBrokenPipes on POSIX).
int WriteAll(int fd, const WritePiece* pieces, size_t n);

// Standard streams carry bytes as they are (no newline translation on Windows).
void UseBinaryStandardStreams();

}  // namespace ostrel::platform

#endif  // OSTREL_BASE_PLATFORM_STREAMS_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/platform/streams.h"

namespace ostrel::platform {

struct WakeGroup::State {
  int wake[2] = {-1, -1};  // a self-pipe that interrupts the readers' poll
  std::atomic<bool> woken{false};
};

WakeGroup::WakeGroup() : state_(std::make_unique<State>()) {
  if (::pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
}

WakeGroup::~WakeGroup() {
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

ssize_t WakeGroup::Read(int fd, void* buf, size_t n) {
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {state_->wake[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    // What the peer already wrote is read before a wake-up counts, so the last words of a
    // writer that went away are kept.
    if (fds[0].revents != 0) {
      ssize_t got = ::read(fd, buf, n);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      return got;
    }
    if (fds[1].revents != 0) {
      return kWoken;
    }
  }
}

void WakeGroup::Wake() {
  if (state_->woken.exchange(true)) {
    return;
  }
  char b = 1;
  [[maybe_unused]] auto n = ::write(state_->wake[1], &b, 1);
}

int WriteAll(int fd, const WritePiece* pieces, size_t n) {
  iovec iov[8];
  n = std::min(n, sizeof iov / sizeof iov[0]);
  size_t left = 0;
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {const_cast<void*>(pieces[i].data), pieces[i].size};
    left += pieces[i].size;
  }
  iovec* at = iov;
  size_t count = n;
  while (left > 0) {
    ssize_t w = ::writev(fd, at, static_cast<int>(count));
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return -1;
    }
    left -= static_cast<size_t>(w);
    while (count > 0 && static_cast<size_t>(w) >= at->iov_len) {
      w -= static_cast<ssize_t>(at->iov_len);
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + w;
      at->iov_len -= static_cast<size_t>(w);
    }
  }
  return 0;
}

int SendAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) {
      w = ::write(fd, p + done, n - done);
    }
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  return 0;
}

void UseBinaryStandardStreams() {}

void ShowTextOnConsoles() {}

}  // namespace ostrel::platform

#include "mcp/stream_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ostrel::mcp {

StreamConnection::StreamConnection(int read_fd, int write_fd, size_t max_line)
    : readFd_(read_fd), writeFd_(write_fd), maxLine_(max_line) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("stdio transport: pipe: ") + std::strerror(errno));
  }
}

StreamConnection::~StreamConnection() {
  Close();
  if (reader_.joinable()) {
    reader_.join();
  }
  close(wake_[0]);
  close(wake_[1]);
}

void StreamConnection::Start(ConnectionHandlers handlers) {
  handlers_ = std::move(handlers);
  reader_ = std::thread([this] { read(); });
}

tl::expected<void, std::string> StreamConnection::Send(const ContextPtr&,
                                                       const std::string& message) {
  std::lock_guard lock(writeMu_);
  if (closed_) {
    return tl::unexpected(std::string("connection closed"));
  }
  // Message and newline leave in one gathered write, so a line is never split between two
  // writers and the message is not copied.
  char nl = '\n';
  iovec iov[2] = {{const_cast<char*>(message.data()), message.size()}, {&nl, 1}};
  size_t left = message.size() + 1;
  while (left > 0) {
    ssize_t n = ::writev(writeFd_, iov, 2);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        pollfd p{writeFd_, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return tl::unexpected(std::string("write: ") + std::strerror(errno));
    }
    left -= static_cast<size_t>(n);
    for (auto& v : iov) {
      const size_t used = std::min(v.iov_len, static_cast<size_t>(n));
      v.iov_base = static_cast<char*>(v.iov_base) + used;
      v.iov_len -= used;
      n -= static_cast<ssize_t>(used);
    }
  }
  return {};
}

void StreamConnection::Close() {
  if (closed_.exchange(true)) {
    return;
  }
  char b = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
}

void StreamConnection::read() {
  std::string buf;
  bool skipping = false;  // inside a line that passed the limit
  char chunk[65536];
  while (!closed_) {
    pollfd fds[2] = {{readFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[1].revents != 0) {
      break;
    }
    ssize_t n = ::read(readFd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      break;
    }
    if (n == 0) {
      break;
    }
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (chunk[i] != '\n') {
        continue;
      }
      if (skipping) {
        skipping = false;
      } else {
        buf.append(chunk + start, i - start);
        if (!buf.empty() && buf.back() == '\r') {
          buf.pop_back();
        }
        if (buf.size() > maxLine_) {
          if (handlers_.on_invalid) {
            handlers_.on_invalid("message longer than " + std::to_string(maxLine_) + " bytes");
          }
        } else if (!buf.empty() && handlers_.on_message) {
          handlers_.on_message(std::move(buf));
        }
      }
      buf.clear();
      start = i + 1;
    }
    if (!skipping) {
      buf.append(chunk + start, static_cast<size_t>(n) - start);
      if (buf.size() > maxLine_) {
        skipping = true;
        buf.clear();
        buf.shrink_to_fit();
        if (handlers_.on_invalid) {
          handlers_.on_invalid("message longer than " + std::to_string(maxLine_) + " bytes");
        }
      }
    }
  }
  // Sends stay possible after the peer stopped writing: replies to requests read before the end
  // of input still go out.
  if (handlers_.on_closed) {
    handlers_.on_closed();
  }
}

}  // namespace ostrel::mcp

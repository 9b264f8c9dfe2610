#include "mcp/stream_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ostrel::mcp {

StreamConnection::StreamConnection(int read_fd, int write_fd, size_t max_line)
    : readFd_(read_fd), writeFd_(write_fd), maxLine_(max_line), in_(read_fd) {}

StreamConnection::~StreamConnection() {
  Close();
  if (reader_.joinable()) {
    reader_.join();
  }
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
  const platform::WritePiece pieces[2] = {{message.data(), message.size()}, {"\n", 1}};
  if (platform::WriteAll(writeFd_, pieces, 2) != 0) {
    return tl::unexpected(std::string("write: ") + std::strerror(errno));
  }
  return {};
}

void StreamConnection::Close() {
  if (closed_.exchange(true)) {
    return;
  }
  in_.Wake();
}

void StreamConnection::read() {
  std::string buf;
  bool skipping = false;  // inside a line that passed the limit
  char chunk[65536];
  while (!closed_) {
    ssize_t n = in_.Read(chunk, sizeof chunk);
    if (n < 0) {
      break;  // woken by Close, or the stream failed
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

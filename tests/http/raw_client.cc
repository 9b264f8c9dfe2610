/*
 * Gives tests a loopback TCP client that sends raw bytes and parses HTTP answers by hand. Received
 * bytes collect in buf_ through fill, and readLine and readExact cut lines and counted bodies from
 * its front. Whatever they leave is the start of the next answer, so pipelined answers can be read
 * one by one. eof_ is set once the peer closes or a receive fails, while a timeout leaves it
 * unset. Waits share a steady-clock deadline fixed when the public call starts, except in Drain,
 * which renews it.
 */
#include "http/raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ostrel::http::testing {
namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  // The cast truncates, so 0.9 ms left counts as 0. Negative values become 0 because poll would
  // take them as "wait forever".
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string RawResponse::header(std::string_view name) const {
  // The first of repeated headers wins. A missing header and an empty value both give "", and
  // hasHeader tells them apart.
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) {
      return v;
    }
  }
  return {};
}

bool RawResponse::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<RawClient> RawClient::Connect(int port, const std::string& source,
                                              Receive receive,
                                              std::chrono::milliseconds connectTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return nullptr;
  }
  // Set before connect, since the receive window is negotiated during the handshake.
  if (receive == Receive::kSmallBuffer) {
    int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port; only the source address matters.
    local.sin_port = 0;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return nullptr;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // A server whose backlog is full drops the handshake and the kernel keeps retrying for
  // minutes: the connect has a deadline of its own.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return nullptr;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect also makes the socket writable, so SO_ERROR has to tell success from
    // refusal. A poll result of 0 is the timeout.
    if (::poll(&p, 1, static_cast<int>(connectTimeout.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return nullptr;
    }
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The constructor is private, so make_unique cannot be used here.
  return std::unique_ptr<RawClient>(new RawClient(fd));
}

std::unique_ptr<RawClient> RawClient::Unconnected() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return nullptr;
  }
  return std::unique_ptr<RawClient>(new RawClient(fd));
}

bool RawClient::ConnectTo(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // This connect blocks. Non-blocking mode follows it because Send and fill need EAGAIN to reach
  // their poll and so honour a deadline.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return false;
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

RawClient::~RawClient() { ::close(fd_); }

// Uses fd_ but neither buf_ nor eof_, so one thread can send while another reads. After false,
// part of the bytes may already have gone out.
bool RawClient::Send(std::string_view bytes, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      int left = msLeft(deadline);
      if (left == 0 || ::poll(&p, 1, left) <= 0) {
        return false;
      }
      if (p.revents & (POLLERR | POLLHUP)) {
        return false;
      }
      continue;
    }
    return false;
  }
  return true;
}

bool RawClient::fill(Clock::time_point deadline) {
  if (eof_) {
    return false;
  }
  for (;;) {
    char tmp[16384];
    // Receiving comes before the deadline check, so bytes that have already arrived are taken even
    // with no time left.
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      pollfd p{fd_, POLLIN, 0};
      int left = msLeft(deadline);
      if (left == 0 || ::poll(&p, 1, left) <= 0) {
        return false;
      }
      continue;
    }
    eof_ = true;  // reset
    return false;
  }
}

bool RawClient::readLine(std::string& line, Clock::time_point deadline) {
  for (;;) {
    // Searching the whole buffer again finds a CRLF split across two receives, such as "ab\r" then
    // "\n". On failure the partial line stays in buf_.
    auto pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return true;
    }
    if (!fill(deadline)) {
      return false;
    }
  }
}

bool RawClient::readExact(size_t n, std::string& out, Clock::time_point deadline) {
  while (buf_.size() < n) {
    if (!fill(deadline)) {
      return false;
    }
  }
  // Appends to `out` rather than replacing it. On failure nothing is consumed, and n == 0 succeeds
  // without receiving.
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  return true;
}

std::optional<RawResponse> RawClient::ReadHead(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string line;
  if (!readLine(line, deadline)) {
    return std::nullopt;
  }
  RawResponse r;
  if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) {
    return std::nullopt;
  }
  // In "HTTP/1.1 200" the code starts at offset 9, after "HTTP/1.1 "; the minimum length of 12
  // guarantees three characters there.
  r.status = std::atoi(line.c_str() + 9);
  for (;;) {
    if (!readLine(line, deadline)) {
      return std::nullopt;
    }
    if (line.empty()) {
      break;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      return std::nullopt;
    }
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.erase(0, 1);
    }
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  return r;
}

std::optional<std::string> RawClient::ReadChunk(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string line;
  if (!readLine(line, deadline)) {
    return std::nullopt;
  }
  // The size is hexadecimal: "b" means 11 bytes. For "3\r\nabc\r\n" this takes the size line, then
  // "abc", then the empty rest of the line. The closing "0\r\n\r\n" takes the same path and yields
  // "".
  size_t size = std::strtoul(line.c_str(), nullptr, 16);
  std::string data;
  if (!readExact(size, data, deadline)) {
    return std::nullopt;
  }
  std::string crlf;
  if (!readLine(crlf, deadline) || !crlf.empty()) {
    return std::nullopt;
  }
  return data;
}

std::optional<RawResponse> RawClient::ReadResponse(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto r = ReadHead(timeout);
  if (!r) {
    return std::nullopt;
  }
  // These statuses carry no body. After a 100 the final answer is still to come, and the next call
  // reads it.
  if (r->status / 100 == 1 || r->status == 204 || r->status == 304) {
    return r;
  }
  if (sameName(r->header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      // Each chunk gets only the time that remains, so many small chunks cannot stretch the total
      // timeout.
      auto chunk = ReadChunk(std::chrono::milliseconds(msLeft(deadline)));
      if (!chunk) {
        return std::nullopt;
      }
      if (chunk->empty()) {
        return r;
      }
      r->body += *chunk;
    }
  }
  // Tests for presence, so that "Content-Length: 0" returns at once instead of reading until the
  // close.
  if (r->hasHeader("Content-Length")) {
    size_t n = std::strtoull(r->header("Content-Length").c_str(), nullptr, 10);
    if (!readExact(n, r->body, deadline)) {
      return std::nullopt;
    }
    return r;
  }
  while (fill(deadline)) {
  }
  r->body = std::move(buf_);
  buf_.clear();
  return r;
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_) {
    // fill returns false for both a timeout and a close; only a close sets eof_.
    if (!fill(deadline) && !eof_) {
      return false;
    }
  }
  return true;
}

std::string RawClient::Drain(std::chrono::milliseconds quiet) {
  // The deadline restarts after each receive, so this ends after a silence of `quiet` or at the
  // close.
  while (fill(Clock::now() + quiet)) {
  }
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawClient::SetResetOnClose() {
  // Linger on with zero seconds makes the close in the destructor send a reset and discard unsent
  // data.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::optional<RawResponse> Exchange(int port, const std::string& request,
                                    std::chrono::milliseconds timeout) {
  // The client is destroyed on return, so the connection closes even when the server offered
  // keep-alive.
  auto c = RawClient::Connect(port);
  if (!c || !c->Send(request, timeout)) {
    return std::nullopt;
  }
  return c->ReadResponse(timeout);
}

}  // namespace ostrel::http::testing

// A listening socket on 127.0.0.1 that never answers, for clients whose requests must hang.
#ifndef OSTREL_TESTS_INBOX_SILENT_PORT_H_
#define OSTREL_TESTS_INBOX_SILENT_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace ostrel::inbox::testing {

// Connections are queued and requests sent; no answer ever comes. nextRequestLine accepts one
// connection to read what was asked.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first line of the next request that arrives within 10 s, or "".
  std::string nextRequestLine() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      return "";
    }
    int c = ::accept(fd_, nullptr, nullptr);
    std::string got;
    char buf[4096];
    pollfd q{c, POLLIN, 0};
    while (got.find("\r\n") == std::string::npos && ::poll(&q, 1, 10000) == 1) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    return got.substr(0, got.find("\r\n"));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace ostrel::inbox::testing

#endif  // OSTREL_TESTS_INBOX_SILENT_PORT_H_

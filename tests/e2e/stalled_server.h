// Servers that take a client's connection and never answer it: a running ostrel-server paused
// with SIGSTOP (the kernel still completes the connections it queues), and a bare listening
// socket that accepts and holds every connection without reading from it. What a program does
// while it waits for such a server, and how it stops then, is what the stop tests look at.
#ifndef OSTREL_TESTS_E2E_STALLED_SERVER_H_
#define OSTREL_TESTS_E2E_STALLED_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace ostrel::testing {

// Pauses a server process for its lifetime and resumes it however the test ends.
struct PausedServer {
  pid_t pid;
  explicit PausedServer(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
  ~PausedServer() { ::kill(pid, SIGCONT); }
  PausedServer(const PausedServer&) = delete;
  PausedServer& operator=(const PausedServer&) = delete;
};

// Listens on 127.0.0.1 on a free port; accepts when asked and keeps every connection open,
// unread and unanswered, until it goes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    for (int c : held_) {
      ::close(c);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // http://127.0.0.1:<port>; empty when the socket could not be set up.
  [[nodiscard]] std::string url() const {
    return port_ == 0 ? "" : "http://127.0.0.1:" + std::to_string(port_);
  }

  // Waits up to `limit` for a client to connect and keeps its connection. True when one did.
  bool accept(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
      return false;
    }
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      return false;
    }
    held_.push_back(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_STALLED_SERVER_H_

// The HTTP request reader of ostrel::http::Server, through a real socket: the input is what one
// client sends on a connection (any number of pipelined requests) before it stops sending. The
// server must answer or close within its deadlines, never with 500, and a route may only see
// what the server promises it (a decoded path and query of valid text, valid header values, a
// body within the route's bound).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "http/server.h"
#include "http/uri.h"

namespace {

using namespace ostrel;
using namespace std::chrono_literals;

constexpr size_t kEchoMax = 2048;
constexpr size_t kGuardedMax = 256;

void checkRequest(const http::Request& req) {
  FUZZ_CHECK(ValidText(req.path));
  FUZZ_CHECK(!req.path.empty() && req.path.front() == '/');
  for (const auto& [k, v] : req.query) {
    FUZZ_CHECK(ValidText(k) && ValidText(v));
  }
  for (const auto& [name, value] : req.headers) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(http::ValidHeaderValue(value));
  }
}

int startServer() {
  http::Limits limits;
  // Short deadlines: an exchange the server leaves to a deadline (a head or body cut short by
  // the end of the input) then costs little of the run.
  limits.headerTimeout = 300ms;
  limits.bodyTimeout = 300ms;
  limits.idleTimeout = 300ms;
  limits.writeTimeout = 1s;
  limits.maxHeaderBytes = 2048;
  limits.maxHeaderCount = 16;
  limits.maxBody = 512;
  limits.ioThreads = 1;
  limits.workers = 2;
  limits.longWorkers = 2;
  limits.maxStreamBuffer = 4096;
  // One server for the whole run, stopped when the program exits.
  static std::unique_ptr<http::Server> server;
  server = std::make_unique<http::Server>(limits);
  server->Add({.method = "GET",
               .pattern = "/r/([^/]+)",
               .handler = [](http::Request& req, http::Response& res) {
                 checkRequest(req);
                 FUZZ_CHECK(req.matches.size() == 2);
                 res.SetContent(std::to_string(req.path.size()), "text/plain");
               }});
  server->Add({.method = "POST",
               .pattern = "/echo",
               .handler = [](http::Request& req, http::Response& res) {
                 checkRequest(req);
                 FUZZ_CHECK(req.body.size() <= kEchoMax);
                 res.SetContent(std::to_string(req.body.size()), "text/plain");
               },
               .maxBody = kEchoMax});
  server->Add({.method = "PUT",
               .pattern = "/guarded/(.*)",
               .handler = [](http::Request& req, http::Response& res) {
                 checkRequest(req);
                 FUZZ_CHECK(req.body.size() <= req.maxBody.value_or(kGuardedMax));
                 res.SetContent(std::to_string(req.body.size()), "text/plain");
               },
               .maxBody = kGuardedMax,
               .before = [](http::Request& req, http::Response& res) {
                 checkRequest(req);
                 FUZZ_CHECK(req.body.empty());
                 if (req.hasHeader("X-Deny")) {
                   res.status = 401;
                   res.SetContent("0", "text/plain");
                   return true;
                 }
                 if (req.hasParam("small")) {
                   req.maxBody = 8;
                 }
                 return false;
               }});
  server->Add({.method = "GET",
               .pattern = "/stream",
               .handler = [](http::Request& req, http::Response& res) {
                 checkRequest(req);
                 auto s = res.OpenStream("text/event-stream");
                 (void)s->Write("data: 1\n\n");
                 s->Close();
               },
               .pool = http::Pool::kLong});
  auto port = server->Listen("127.0.0.1", 0);
  FUZZ_CHECK(port.has_value());
  return *port;
}

// Connects `fd`. A signal (the fuzzer's own timers among them) may interrupt connect(); the
// connection then goes on being made in the background and calling connect() again fails, so
// the harness waits for it to finish and asks how it ended.
bool connectTo(int fd, const sockaddr_in& addr) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return true;
  }
  if (errno != EINTR) {
    return false;
  }
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  for (;;) {
    const int n = ::poll(&p, 1, 8000);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n != 1) {
      return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

// Sends everything, stops sending, and reads until the server closes. False when the server
// neither answered nor closed in time.
bool exchange(int port, std::string_view input, std::string& answer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  timeval tv{.tv_sec = 8, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(connectTo(fd, addr));
  bool ok = true;
  size_t sent = 0;
  while (sent < input.size()) {
    ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // the server closed early (a refused request): its answer is still readable
    }
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ok = n == 0 || errno == ECONNRESET;
    break;
  }
  // Closed with a reset so that a long run leaves no TIME_WAIT ports behind.
  linger lg{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = startServer();
  std::string answer;
  FUZZ_CHECK(exchange(port, std::string_view(reinterpret_cast<const char*>(data), size), answer));
  // Route bodies are digits only, so a status line can only be the server's.
  for (size_t at = answer.find("HTTP/1."); at != std::string::npos && at + 12 <= answer.size();
       at = answer.find("HTTP/1.", at + 1)) {
    FUZZ_CHECK(answer.compare(at + 9, 3, "500") != 0);
  }
  return 0;
}

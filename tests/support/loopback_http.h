// Serving a test's httplib server on a free loopback port.
#ifndef OSTREL_TESTS_SUPPORT_LOOPBACK_HTTP_H_
#define OSTREL_TESTS_SUPPORT_LOOPBACK_HTTP_H_

#include <chrono>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace ostrel::testing {

// Binds `http` to a free port of 127.0.0.1, serves it on `thread` and returns the port once the
// loop runs: a stop() that came before the loop started would leave it running for ever. The
// caller stops the server and joins the thread.
inline int ServeOnLoopback(httplib::Server& http, std::thread& thread) {
  const int port = http.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    throw std::runtime_error("cannot bind 127.0.0.1");
  }
  thread = std::thread([&http] { http.listen_after_bind(); });
  while (!http.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_SUPPORT_LOOPBACK_HTTP_H_

// An MCP server on a real HTTP listener at 127.0.0.1 on a free port, for tests.
#ifndef OSTREL_TESTS_MCP_HTTP_FIXTURE_H_
#define OSTREL_TESTS_MCP_HTTP_FIXTURE_H_

#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

#include "mcp/http_server.h"

namespace ostrel::mcp::testing {

class HttpFixture {
 public:
  HttpFixture(Server& server, HttpHandlerOptions options = {})
      : handler_(server, std::move(options)) {
    http_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    http_.set_payload_max_length(kMaxMessageBytes + 1024);
    handler_.Mount(http_, "/mcp");
    port_ = http_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      throw std::runtime_error("cannot bind 127.0.0.1");
    }
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  ~HttpFixture() {
    handler_.Shutdown();
    http_.stop();
    thread_.join();
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  StreamableHttpHandler& handler() { return handler_; }

 private:
  httplib::Server http_;
  StreamableHttpHandler handler_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace ostrel::mcp::testing

#endif  // OSTREL_TESTS_MCP_HTTP_FIXTURE_H_

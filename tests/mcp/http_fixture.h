// An MCP server on a real HTTP listener at 127.0.0.1 on a free port, for tests.
#ifndef OSTREL_TESTS_MCP_HTTP_FIXTURE_H_
#define OSTREL_TESTS_MCP_HTTP_FIXTURE_H_

#include <stdexcept>
#include <string>

#include "http/server.h"

#include "mcp/http_server.h"

namespace ostrel::mcp::testing {

class HttpFixture {
 public:
  HttpFixture(Server& server, HttpHandlerOptions options = {})
      : handler_(server, std::move(options)) {
    handler_.Mount(http_, "/mcp");
    auto port = http_.Listen("127.0.0.1", 0);
    if (!port) {
      throw std::runtime_error("cannot listen on 127.0.0.1: " + port.error());
    }
    port_ = *port;
  }
  ~HttpFixture() {
    handler_.Shutdown();
    http_.Stop();
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  StreamableHttpHandler& handler() { return handler_; }

 private:
  http::Server http_;
  StreamableHttpHandler handler_;
  int port_ = 0;
};

}  // namespace ostrel::mcp::testing

#endif  // OSTREL_TESTS_MCP_HTTP_FIXTURE_H_

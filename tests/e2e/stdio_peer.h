// The client end of an `ostrel mcp` process: JSON-RPC lines written to its standard input, and
// every line it writes to standard output kept exactly as written, answers and notifications
// alike, so a test can check both the answers and the frames around them.
#ifndef OSTREL_TESTS_E2E_STDIO_PEER_H_
#define OSTREL_TESTS_E2E_STDIO_PEER_H_

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "base/json.h"
#include "child.h"
#include "line_log.h"
#include "mcp/jsonrpc.h"
#include "mcp/stream_connection.h"

namespace ostrel::testing {

class StdioPeer {
 public:
  explicit StdioPeer(Child& child) : conn_(child.stdout_fd(), child.stdin_fd()) {
    std::signal(SIGPIPE, SIG_IGN);
    mcp::ConnectionHandlers h;
    h.on_message = [this](std::string line) { log_.add(std::move(line)); };
    h.on_closed = [this] { log_.close(); };
    conn_.Start(std::move(h));
  }
  ~StdioPeer() { conn_.Close(); }

  void send(const std::string& text) { (void)conn_.Send(nullptr, text); }

  // Sends a request and returns its answer (the whole message), or null after `limit`.
  JSON request(const std::string& method, const JSON& params,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    const int64_t id = nextId_++;
    send(mcp::EncodeRequest(id, method, params));
    return log_.reply(id, "method", limit);
  }

  // initialize, then notifications/initialized; the initialize result.
  JSON initialize() {
    JSON res = request("initialize", {{"protocolVersion", "2025-06-18"},
                                      {"capabilities", JSON::object()},
                                      {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
    send(mcp::EncodeNotification("notifications/initialized", nullptr));
    return res.value("result", JSON());
  }

  // The result of one tool call (content, structuredContent, isError).
  JSON call(const std::string& tool, const JSON& args) {
    return request("tools/call", {{"name", tool}, {"arguments", args}}).value("result", JSON());
  }

  // Every line so far, as written.
  std::vector<std::string> lines() { return log_.lines(); }

  // Waits until `pred` holds for the lines so far or the output ends, at most `limit`.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return log_.waitFor(pred, limit);
  }

 private:
  LineLog log_;
  int64_t nextId_ = 0;
  // Last, so its reader has stopped before the members it writes go away.
  mcp::StreamConnection conn_;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_STDIO_PEER_H_

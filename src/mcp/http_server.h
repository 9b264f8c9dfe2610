// The server side of streamable HTTP, mounted on a cpp-httplib server at one path:
//   POST    one JSON-RPC message; a request is answered as server-sent events (notifications of
//           the call first, then the reply) or as one JSON body; notifications and responses
//           get 202. `initialize` opens a session and returns its Mcp-Session-Id.
//   GET     the session's event stream for messages not tied to a request.
//   DELETE  ends the session.
// Refusals carry a JSON-RPC error body with a null id and the statuses peers expect: 400 bad
// headers or body, 403 Host/Origin not allowed, 404 unknown session, 406 wrong Accept, 409 a
// second event stream, 413 body too large, 415 wrong Content-Type.
#ifndef OSTREL_MCP_HTTP_SERVER_H_
#define OSTREL_MCP_HTTP_SERVER_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace ostrel::mcp {

struct HttpHandlerOptions {
  enum class Replies { kEventStream, kJson };
  Replies replies = Replies::kEventStream;
  // Against DNS rebinding: the Host header must name one of `allowed_hosts` (host names without
  // port; by default the loopback names localhost, 127.0.0.1 and [::1]) and an Origin header,
  // when sent, must be one of `allowed_origins` (by default any origin on a loopback name).
  bool check_host = true;
  std::vector<std::string> allowed_hosts;
  std::vector<std::string> allowed_origins;
  size_t max_body = kMaxMessageBytes;
  // Sets per-call values (authenticated caller, client address) from each POST.
  std::function<void(const httplib::Request&, CallValues&)> prepare;
  // An idle event stream sends a comment this often, so a vanished client is noticed.
  std::chrono::milliseconds keepalive{15'000};
};

class StreamableHttpHandler {
 public:
  StreamableHttpHandler(Server& server, HttpHandlerOptions options);
  // Ends every session (Shutdown).
  ~StreamableHttpHandler();
  StreamableHttpHandler(const StreamableHttpHandler&) = delete;
  StreamableHttpHandler& operator=(const StreamableHttpHandler&) = delete;

  // Registers POST, GET and DELETE at `path`. REQUIRES: this handler outlives `http`'s serving.
  void Mount(httplib::Server& http, const std::string& path);
  // Serves one request at whatever route the caller chose (by method: POST, GET, DELETE), for
  // hosts that pick among several handlers at one path. `preset` values are set before the
  // `prepare` hook runs.
  void Handle(const httplib::Request& req, httplib::Response& res, CallValues preset = {});

  // Ends every session: calls are cancelled and event streams end. Call before stopping the
  // HTTP server, whose threads would otherwise wait in open event streams.
  void Shutdown();

  [[nodiscard]] size_t SessionCount() const;

  struct Session;

 private:
  void post(const httplib::Request& req, httplib::Response& res, CallValues values = {});
  void get(const httplib::Request& req, httplib::Response& res);
  void del(const httplib::Request& req, httplib::Response& res);
  bool allowedOrigin(const httplib::Request& req, httplib::Response& res) const;
  // The session named by the request's header, or a refusal written to `res`.
  std::shared_ptr<Session> session(const httplib::Request& req, httplib::Response& res);
  void answer(const std::shared_ptr<Session>& s, Message request, CallValues values,
              httplib::Response& res);

  Server& server_;
  HttpHandlerOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  bool shutdown_ = false;
};

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_HTTP_SERVER_H_

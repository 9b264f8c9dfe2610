// The server side of streamable HTTP, mounted on the asynchronous HTTP server at one path:
//   POST    one JSON-RPC message; a request is answered as server-sent events (notifications of
//           the call first, then the reply) or as one JSON body; notifications and responses
//           get 202. `initialize` opens a session and returns its Mcp-Session-Id.
//   GET     the session's event stream for messages not tied to a request.
//   DELETE  ends the session.
// Refusals carry a JSON-RPC error body with a null id and the statuses peers expect: 400 bad
// headers or body, 403 Host/Origin not allowed, 404 unknown session, 406 wrong Accept, 409 a
// second event stream, 413 body too large, 415 wrong Content-Type, 429 too many sessions in
// use by one client.
//
// Sessions end after `session_idle` without a request (an open event stream keeps its session);
// each client key (its address, its credential) holds at most `sessions_per_client` of them, and
// the handler at most `max_sessions`. A new session at one of those bounds ends the least
// recently used idle session under it, so clients that never end theirs never lock out the
// next one.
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

namespace ostrel::http {
class Server;
struct Request;
class Response;
}  // namespace ostrel::http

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
  std::function<void(const http::Request&, CallValues&)> prepare;
  // An idle event stream sends a comment this often, so a vanished client is noticed.
  std::chrono::milliseconds keepalive{15'000};
  // A session unused this long ends.
  std::chrono::milliseconds session_idle{std::chrono::minutes(30)};
  // The keys a new session counts against (by default its client address); each key holds at
  // most `sessions_per_client` sessions.
  std::function<std::vector<std::string>(const http::Request&)> session_keys;
  size_t sessions_per_client = 32;
  size_t max_sessions = 10'000;
};

class StreamableHttpHandler {
 public:
  StreamableHttpHandler(Server& server, HttpHandlerOptions options);
  // Ends every session (Shutdown).
  ~StreamableHttpHandler();
  StreamableHttpHandler(const StreamableHttpHandler&) = delete;
  StreamableHttpHandler& operator=(const StreamableHttpHandler&) = delete;

  // Registers POST (on the long-wait pool: calls may wait), GET and DELETE at `path`.
  // REQUIRES: before `http` listens; this handler outlives `http`'s serving.
  void Mount(http::Server& http, const std::string& path);
  // Serves one request at whatever route the caller chose (by method: POST, GET, DELETE), for
  // hosts that pick among several handlers at one path. `preset` values are set before the
  // `prepare` hook runs.
  void Handle(const http::Request& req, http::Response& res, CallValues preset = {});

  // Ends every session: calls are cancelled and event streams end. Call before stopping the
  // HTTP server, whose threads would otherwise wait in open event streams.
  void Shutdown();

  // Live sessions (expired ones not yet swept may be counted).
  [[nodiscard]] size_t SessionCount() const;

  struct Session;

 private:
  void post(const http::Request& req, http::Response& res, CallValues values = {});
  void get(const http::Request& req, http::Response& res);
  void del(const http::Request& req, http::Response& res);
  bool allowedOrigin(const http::Request& req, http::Response& res) const;
  // The session named by the request's header, or a refusal written to `res`.
  std::shared_ptr<Session> session(const http::Request& req, http::Response& res);
  void answer(const std::shared_ptr<Session>& s, Message request, CallValues values,
              const http::Request& req, http::Response& res);
  // Registers a new session. At a bound (the client's, per key, or the handler's) the least
  // recently used idle session under that bound is ended to make room; only when every session
  // there is in use is the new one refused (429, or 503 for the handler's bound), the body
  // saying why.
  bool admit(const std::shared_ptr<Session>& s, http::Response& res);
  // The idle session used least recently, among those counted against `key` (all of them for
  // null); null when none is idle. REQUIRES: mu_ held.
  std::shared_ptr<Session> leastRecentlyUsedLocked(const std::string* key);
  // Takes `s` out of the table. REQUIRES: mu_ held.
  void forgetLocked(std::shared_ptr<Session> s);
  // Ends the sessions unused past session_idle. REQUIRES: mu_ held; returns the ended ones,
  // to be closed once mu_ is released.
  std::vector<std::shared_ptr<Session>> expireLocked();

  Server& server_;
  HttpHandlerOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, size_t> perKey_;
  bool shutdown_ = false;
};

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_HTTP_SERVER_H_

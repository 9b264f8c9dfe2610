// The server side of streamable HTTP, mounted on the asynchronous HTTP server at one path:
//   POST    one JSON-RPC message; a request is answered as server-sent events (notifications of
//           the call first, then the reply) or as one JSON body; notifications and responses
//           get 202. `initialize` opens a session and returns its Mcp-Session-Id.
//   GET     the session's event stream for messages not tied to a request.
//   DELETE  ends the session.
// Refusals carry a JSON-RPC error body with a null id and the statuses peers expect: 400 bad
// headers or body, 403 Host/Origin not allowed, 404 unknown session, 406 wrong Accept, 409 a
// second event stream, 413 body too large, 415 wrong Content-Type, 429 too many sessions in
// use by one owner.
//
// Sessions end after `session_idle` without a request (an open event stream keeps its session;
// a client that closes its side of the stream ends the stream). Each counts against one owner
// (`session_owner`: its agent, or its client's address; a call that names its agent itself
// moves the session to that agent, see SessionClaim), which holds at most
// `sessions_per_owner`; the handler keeps at most `max_sessions` while any is idle. A new
// session at a bound ends the least recently used idle session of its own owner, or at the
// handler's bound of the owner holding the most idle sessions, owners by address before agents
// (SessionTable), so clients that never end theirs never lock out the next one, and one owner
// never ends another's sessions to make room for its own.
#ifndef OSTREL_MCP_HTTP_SERVER_H_
#define OSTREL_MCP_HTTP_SERVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"
#include "mcp/session_table.h"

namespace ostrel::http {
class Server;
struct Request;
class Response;
}  // namespace ostrel::http

namespace ostrel::mcp {

// Among the values of every call of a session (CallValues, under kSessionClaimKey): a tool
// layer that learns the call's agent from the call itself (a credential among its arguments)
// calls it with the agent's identifier, and the session counts against that agent from then
// on. Until then a session opened without a credential counts against its client's address,
// where newcomers from that address would make room with it.
using SessionClaim = std::function<void(std::string_view agentID)>;
inline const std::string kSessionClaimKey = "mcp.session_claim";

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
  // The owner a new session counts against (by default its client address); each owner holds
  // at most `sessions_per_owner` sessions.
  std::function<SessionOwner(const http::Request&)> session_owner;
  size_t sessions_per_owner = 32;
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
  // The session named by the request's header with `use` begun, or a refusal written to
  // `res` (404 unknown, 409 a second stream).
  std::shared_ptr<Session> session(const http::Request& req, http::Response& res,
                                   SessionTable::Use use);
  void answer(const std::shared_ptr<Session>& s, Message request, CallValues values,
              const http::Request& req, http::Response& res);
  // Registers a new session, with its opening call under way (the table makes room as it
  // says); refused, the body says why: 429 when every session of its owner is in use (naming
  // the agent or the client address), 503 when the handler is stopping.
  bool admit(const std::shared_ptr<Session>& s, http::Response& res);
  // Takes `s` out of the table and closes it.
  void end(const std::shared_ptr<Session>& s);

  Server& server_;
  HttpHandlerOptions options_;
  // Shared with the end callbacks of event streams, which may run after this handler is gone.
  std::shared_ptr<SessionTable> table_;
};

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_HTTP_SERVER_H_

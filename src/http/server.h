// An asynchronous HTTP/1.1 server for hostile networks, on Boost.Beast and Asio.
//
// A few I/O threads read and write every connection; a slow, idle or non-reading client holds
// no thread. Handlers are ordinary blocking functions: they run on a bounded worker pool (or, for
// handlers that wait on purpose, the bounded long-wait pool) once the request is whole.
//
// Every wait has a deadline and every buffer a bound (see Limits): the whole header must arrive
// within headerTimeout, the body within bodyTimeout (or, with a credential, at a minimum pace
// from then on), a keep-alive connection may idle for idleTimeout, and each write must finish
// within writeTimeout or the connection is closed.
// Headers are bounded in bytes and count, bodies per route while they are read (chunked
// included), connections overall and per client address (503 when full).
//
// Framing is strict: a bad or negative Content-Length, Content-Length together with
// Transfer-Encoding, any Transfer-Encoding but "chunked", HTTP/1.1 without Host, a request
// target that is not an absolute path, a path or query that does not decode to valid UTF-8
// without NUL, and header values that are not valid UTF-8 are all refused with 400 at once and
// the connection closed. There is no Range support: every answer is whole.
#ifndef OSTREL_HTTP_SERVER_H_
#define OSTREL_HTTP_SERVER_H_

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "http/forwarded.h"

namespace ostrel::http {

struct Limits {
  // The whole request head (request line and headers) must arrive within this.
  std::chrono::milliseconds headerTimeout{10'000};
  // The whole body must arrive within this, counted from the end of the head; a body with a
  // credential (Request::credentialed) may take longer while it keeps minBodyRate (below).
  std::chrono::milliseconds bodyTimeout{30'000};
  // A keep-alive connection waiting for its next request is closed after this.
  std::chrono::milliseconds idleTimeout{60'000};
  // One write (an answer, or one chunk of a stream) must be taken by the client within this.
  std::chrono::milliseconds writeTimeout{30'000};
  // Request head bounds: bytes of request line and headers together, and number of headers.
  size_t maxHeaderBytes = 16 * 1024;
  size_t maxHeaderCount = 64;
  // Body bound of a route that names none.
  size_t maxBody = size_t{1} << 20;
  // Open connections: beyond either cap a new connection is answered 503 and closed.
  size_t maxConnections = 10'000;
  size_t maxConnectionsPerAddress = 256;
  // Threads reading and writing sockets.
  size_t ioThreads = 2;
  // Handlers of ordinary routes: this many threads, and at most maxQueued requests waiting
  // for one; beyond that a request is answered 503 at once.
  size_t workers = 32;
  size_t maxQueued = 4096;
  // Handlers of long-wait routes (long polls, event streams that block between writes). Their
  // callers hold capped slots of their own; this pool is sized to cover those caps.
  size_t longWorkers = 160;
  // Handlers of bulk routes (answers of megabytes: pages of history): this many threads,
  // sharing maxQueued waiting requests with nothing else. What such a handler builds is in
  // memory before any of it is written, so this bounds that memory the way unreadBudget bounds
  // what waits for readers; 0 sizes it from unreadBudget (one per 32 MiB, 2 to 64).
  size_t bulkWorkers = 0;
  // Bytes a stream may hold unwritten; a client that falls this far behind is dropped. (A
  // single write larger than this is taken when nothing else is waiting.)
  size_t maxStreamBuffer = size_t{4} << 20;
  // Bytes of answers written but not yet taken by their clients, across all connections. Past
  // it the connections that read slowest are dropped first (those that took the least of what
  // they were sent, for the time they held it) until the rest fit again; the answer whose
  // writing passed the bound gets its chance first. So clients that never read cost at most
  // this together, however many there are.
  size_t unreadBudget = size_t{256} << 20;
  // Bytes of request bodies read or held at once, across all connections: a body takes its
  // bytes as they arrive (never what its head announced) and gives them back with the request.
  // One client network holds at most a quarter of it; a body that finds no room waits unread,
  // within bodyTimeout, and is then answered 503 (Retry-After). Bodies up to 64 KiB keep the
  // last eighth for themselves (see BodyBudget).
  size_t bodyBudget = size_t{256} << 20;
  // The body of a request that proved no credential (Request::credentialed), and any body let
  // past the body budget's bounds ahead of the others (see BodyBudget::Room), must bring at
  // least minBodyRate bytes a second, counted over each bodyRateWindow while it is read (not
  // while it waits for room in the budget), or the request ends with 408: a body that a client
  // keeps open by barely sending is let go within seconds, not at bodyTimeout. A body with a
  // credential is not held to it within bodyTimeout, but past bodyTimeout it is read on only
  // while each window brings this pace: an honest upload on a slow link gets to its end (its
  // size bound caps how long that takes: 10 MiB at 4 KiB/s is under 45 minutes), one that
  // stalls or dribbles is cut within a window. 0: no floor, and bodyTimeout holds for all.
  size_t minBodyRate = 4 * 1024;
  std::chrono::milliseconds bodyRateWindow{5000};
  // Reverse proxies whose forwarding headers name the client (see forwarded.h). Their own
  // connections are not held to maxConnectionsPerAddress: they carry many clients.
  std::vector<IpNetwork> trustedProxies;
  // The one header those proxies write to name the client; others on their requests are
  // ignored (see ForwardedClient).
  std::string forwardedHeader{kDefaultForwardedHeader};
};

class Response;

// Case-insensitive header lookup over the request's headers, in arrival order.
struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // the raw request target
  std::string path;    // the target's path, percent-decoded (valid UTF-8, no NUL)
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string remoteAddr;  // "127.0.0.1", "::1" (IPv4-mapped IPv6 shown as IPv4)
  // The client: remoteAddr, or for a request from a trusted proxy the client its forwarding
  // headers name (ForwardedClient). What every per-address count uses.
  std::string clientAddr;
  int remotePort = 0;
  // The route pattern's match: [0] the whole path, [1..] its groups.
  std::vector<std::string> matches;
  // Cancelled when the connection breaks while the handler runs (a reset; best effort) or the
  // server stops. A client that only closed its sending side is still answered, so an end of
  // input cancels nothing: a client that closed its socket shows when it is written to.
  ContextPtr ctx;
  // What a route's `before` step hands on to its handler (an authenticated caller).
  std::any state;
  // Set by a route's `before` step: a tighter body bound for this one request (never looser
  // than the route's), and the answer written instead of the server's own 413 when the body
  // passes it. A route whose bound depends on what the head names (an upload's channel) uses it.
  std::optional<size_t> maxBody;
  std::shared_ptr<const Response> tooLarge;
  // Set by a route's before step once the caller proved a credential: its body is then not
  // held to Limits::minBodyRate within Limits::bodyTimeout, and may run past that deadline
  // while it keeps that pace.
  bool credentialed = false;
  // The server's: this request's body's share of Limits::bodyBudget, given back with the
  // request.
  std::shared_ptr<void> bodyHold;

  [[nodiscard]] bool hasHeader(std::string_view name) const;
  // The first value of the header, or empty.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool hasParam(std::string_view key) const;
  // The first value of the query parameter, or empty.
  [[nodiscard]] std::string param(std::string_view key) const;
};

// A response body written piece by piece as chunked transfer encoding: server-sent events and
// other long answers. All methods are thread-safe and never block on the client.
class Stream {
 public:
  virtual ~Stream() = default;
  // Queues `data` to be sent. Returns false once the stream has ended: closed, the client gone
  // or too slow (a write past writeTimeout, more than maxStreamBuffer unwritten), the server
  // stopping. Empty data is ignored.
  virtual bool Write(std::string data) = 0;
  // Ends the answer once what is queued is written. Later writes return false.
  virtual void Close() = 0;
  // False once the stream has ended for any reason.
  [[nodiscard]] virtual bool Open() const = 0;
  // Runs `fn` once when the stream ends for any reason (at once when it already has). `fn` must
  // not block; it runs on an I/O thread or the caller's.
  virtual void OnEnd(std::function<void()> fn) = 0;
  // Waits up to `timeout` for the stream to end (and its OnEnd callbacks to return); true when
  // it has.
  virtual bool WaitEnd(std::chrono::milliseconds timeout) = 0;
  // Waits up to `timeout` until at most `bytes` are queued but not yet taken by the client: how
  // a producer of a long answer (a file) keeps pace with its reader instead of passing the
  // stream's buffer bound. False when the stream ended or the time passed first.
  virtual bool WaitBuffered(size_t bytes, std::chrono::milliseconds timeout) = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

struct StreamOptions {
  // When nothing was written for this long, `keepAliveText` is written (0: never).
  std::chrono::milliseconds keepAlive{0};
  // Text the client ignores. Also written once when the client's input ends while the stream
  // is open, because only a write tells a client that closed its sending side (and still
  // reads) from one that left: a stream that may stay silent for long sets it, or a departed
  // client is noticed only at its next write.
  std::string keepAliveText;
  // What the client's input ending means while the stream is open.
  enum class InputEnd {
    // Nothing yet: the client may still read (nc -N, a proxy passing a half-close on), so the
    // stream goes on and a departed client is found by the probe above. For an answer to a
    // request the client is waiting on.
    kProbe,
    // The client is done: the stream ends (what is queued is written first). For a stream that
    // is the whole exchange, open until the client leaves (an event stream): a client that
    // closed its side and kept reading would otherwise hold it, and whatever it counts
    // against, for as long as the connection stays up.
    kEndStream,
  };
  InputEnd inputEnd = InputEnd::kProbe;
};

class Response {
 public:
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType;

  void SetHeader(std::string name, std::string value);
  void SetContent(std::string body, std::string contentType);

  // Turns the answer into a stream: the status and headers set so far go out at once, followed
  // by whatever is written. The stream stays open after the handler returns until Close, the
  // client leaving or the server stopping. Call at most once per response.
  StreamPtr OpenStream(std::string contentType, StreamOptions options = {});

  // For the server: the stream OpenStream made, if any.
  struct StreamHook;
  std::shared_ptr<StreamHook> streamHook;
};

using Handler = std::function<void(Request&, Response&)>;

enum class Pool {
  kShort,  // ordinary requests: the bounded worker pool
  kLong,   // handlers that wait (long polls, blocking streams): the long-wait pool
  kBulk,   // handlers that build answers of megabytes: the bulk pool (Limits::bulkWorkers)
};

struct Route {
  std::string method;   // exact, e.g. "GET"
  std::string pattern;  // ECMAScript regular expression over the decoded path, matched whole
  Handler handler;
  // Largest body accepted, enforced while reading (413 as soon as it is passed). nullopt: the
  // server's Limits::maxBody.
  std::optional<size_t> maxBody;
  // Runs with the head alone, before the body is read, on the route's pool. When it returns
  // true the request ends with `res` as its answer: the body is never read and the connection
  // closes after the answer when a body was announced. A place for the credential check.
  std::function<bool(Request&, Response&)> before;
  Pool pool = Pool::kShort;
  // On the long-wait pool, a client's input ending while no stream is open is taken for a client
  // that left, and the request ends (a wait with nothing to write could outlive it). A route
  // whose handler waits only inside a stream that probes a half-closed client (keepAliveText)
  // sets this: its handler may not have opened that stream yet when the input ends, and the
  // probe is then made once it opens.
  bool waitsInStream = false;
};

class Server {
 public:
  explicit Server(Limits limits = {});
  // Stops (Stop) when still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a route; routes are tried in the order added. REQUIRES: before Listen.
  void Add(Route route);
  // Fills the body of every answer the server writes itself (400, 404, 405, 408, 413, 431,
  // 503, ...). By default a short text/plain body.
  void SetErrorBody(std::function<void(int status, Response&)> fn);
  // Headers added to every answer (routes' and the server's own).
  void SetCommonHeaders(std::vector<std::pair<std::string, std::string>> headers);

  // Binds `host:port` (port 0 picks a free one) and starts the I/O and worker threads. Returns
  // the bound port. Call once.
  tl::expected<int, std::string> Listen(const std::string& host, int port);
  // Listen in two steps, for callers that must know the port before their routes are added:
  // Bind takes the address (connections wait in the backlog), Start begins answering.
  tl::expected<int, std::string> Bind(const std::string& host, int port);
  void Start();

  // Requests that arrive from now on, on new connections or open ones, are answered 503
  // (Retry-After) and their connections closed; waits up to `grace` for the ordinary requests
  // under way to finish. Long-wait handlers and streams are not waited for.
  void Drain(std::chrono::milliseconds grace);
  // Closes the listener: connections the system completed but nobody took yet are taken (their
  // requests answered 503) and a client that connects afterwards is refused. Stop begins with
  // it. A caller that ends its own long waits and streams before Stop calls it first: their
  // clients come straight back, and one whose connection lands as the listener closes would be
  // reset unanswered; refused, it knows the server is gone.
  void StopAccepting();
  // Ends everything, answering what is under way: connections the system completed but nobody
  // took yet are taken, and they and requests whose heads or bodies are still arriving are
  // answered 503 (a connection that has sent nothing yet is read on meanwhile: its request,
  // when it comes, too); request contexts are cancelled and each handler's answer (503 for one
  // that never got a worker) is written; streams end with their last chunk; answers being
  // written are finished, for a short while; then every connection closes and every thread is
  // joined.
  // Safe to call more than once and from any thread but a handler's.
  void Stop();

  // Runs `task` on the bulk pool and waits for it to return: how a handler on another pool
  // builds an answer of megabytes (one its route cannot name from the head, such as a tool
  // call's) under the same bound as the bulk routes. False, without running it, when the pool
  // is full or stopping, or when `ctx` ends or the server stops before a thread takes it.
  // REQUIRES: called from a handler that is not on the bulk pool itself.
  [[nodiscard]] bool RunBulk(const ContextPtr& ctx, const std::function<void()>& task);

  [[nodiscard]] const Limits& limits() const { return limits_; }
  // Open connections right now.
  [[nodiscard]] size_t Connections() const;

  struct Impl;

 private:
  Limits limits_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::http

#endif  // OSTREL_HTTP_SERVER_H_

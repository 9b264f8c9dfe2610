// The one HTTP(S) client of the program, over libcurl (opened on first use). Every exchange:
//   - never follows a redirect: a 3xx answer comes back as the response itself;
//   - has a connect time limit, and ends when its Context is cancelled or its deadline passes;
//   - bounds what it reads: a buffered body past `max_body` is an error;
//   - sends "Authorization: Bearer <token>" when a bearer token is given.
// Streaming reads (server-sent events) hand body bytes to a callback as they arrive.
#ifndef OSTREL_BASE_HTTP_CLIENT_H_
#define OSTREL_BASE_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"

namespace ostrel {

inline constexpr size_t kDefaultHttpMaxBody = size_t{4} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent as "Authorization: Bearer <bearer>" when not empty (replacing any such header above).
  std::string bearer;
  std::chrono::milliseconds connect_timeout{10'000};
  // Limit on the whole exchange; without one only the Context bounds it.
  std::optional<std::chrono::milliseconds> timeout;
  // Largest body HttpDo buffers.
  size_t max_body = kDefaultHttpMaxBody;
};

struct HttpResponse {
  long status = 0;
  // In arrival order; names lowercased.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The last header of that name (case-insensitive), or nullopt.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
};

// Loads the HTTP library on a thread of its own, so that a program's first request does not
// wait for it; a program about to make requests makes one early. Dropping it waits for the
// load to end: a process must not exit while a library is being loaded and initialised (its
// exit handlers would tear down what that initialisation uses).
class HttpPreload {
 public:
  HttpPreload();
  ~HttpPreload();
  HttpPreload(const HttpPreload&) = delete;
  HttpPreload& operator=(const HttpPreload&) = delete;

 private:
  std::thread thread_;
};

// While one lives on a thread, that thread's exchanges share one client handle, and so reuse
// its open connection to a server (HTTP keep-alive) instead of connecting anew each time: a
// command that makes several calls to the same server makes one connection. An exchange begun
// while the shared handle is busy (one made from inside another's callback) gets a handle of its
// own. Scopes nest; the handle and its connections close when the outermost one ends.
class HttpKeepAlive {
 public:
  HttpKeepAlive();
  ~HttpKeepAlive();
  HttpKeepAlive(const HttpKeepAlive&) = delete;
  HttpKeepAlive& operator=(const HttpKeepAlive&) = delete;
};

// Performs the exchange and buffers the body. Errors: the connection failed, the time limit or
// the Context ended it, or the body grew past `max_body`.
tl::expected<HttpResponse, std::string> HttpDo(const ContextPtr& ctx, const HttpRequest& req);

// Called once with the status and headers (body empty); returning false ends the exchange.
using HttpHeadFn = std::function<bool(const HttpResponse& head)>;
// Called with body bytes as they arrive; returning false ends the exchange without error.
using HttpDataFn = std::function<bool(std::string_view chunk)>;

// Performs the exchange, handing the body to `on_data` instead of buffering it (max_body is not
// applied: the consumer bounds what it keeps). Returns the status and headers.
tl::expected<HttpResponse, std::string> HttpStream(const ContextPtr& ctx, const HttpRequest& req,
                                                   const HttpHeadFn& on_head,
                                                   const HttpDataFn& on_data);

// One server-sent event.
struct SseEvent {
  std::string event = "message";
  std::string data;
  std::string id;
};

// Incremental parser of a text/event-stream body: lines end in LF, CRLF or CR; "data" lines are
// joined with LF; comments and "retry" are skipped; a blank line dispatches an event that has
// data. An event or line growing past `max_event` bytes is an error.
class SseParser {
 public:
  using EventFn = std::function<bool(SseEvent&& event)>;  // false stops the stream
  SseParser(size_t max_event, EventFn on_event)
      : maxEvent_(max_event), onEvent_(std::move(on_event)) {}

  // Feeds bytes. Returns false when the callback asked to stop or the limit was passed
  // (then error() says which).
  bool Feed(std::string_view chunk);
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  bool line(std::string_view l);

  size_t maxEvent_;
  EventFn onEvent_;
  std::string buf_;
  bool skipLf_ = false;
  SseEvent cur_;
  bool hasData_ = false;
  std::string error_;
};

}  // namespace ostrel

#endif  // OSTREL_BASE_HTTP_CLIENT_H_

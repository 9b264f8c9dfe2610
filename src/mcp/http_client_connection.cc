/*
 * Carries each outgoing message in its own POST and passes whatever comes back to the message
 * handler on the sending thread, while a second thread reads the server's event stream. The first
 * session id a response names is kept and goes out with later requests, and the agreed protocol
 * version joins it once Negotiated has run, which is also when the stream thread may start.
 * Closing stops that thread before it ends the session on the server and reports the end. One
 * mutex guards the session state, another the handler.
 */
#include "mcp/http_client_connection.h"

#include <algorithm>
#include <optional>

#include "base/http_client.h"

namespace ostrel::mcp {

namespace {

constexpr size_t kErrorBodyBytes = 4096;

}  // namespace

HttpClientConnection::HttpClientConnection(HttpClientOptions options)
    : options_(std::move(options)), streamCtx_(Context::WithCancel(Context::Background())) {}

// Close joins the stream thread; destroying a std::thread that is still joinable would terminate
// the program.
HttpClientConnection::~HttpClientConnection() { Close(); }

void HttpClientConnection::Start(ConnectionHandlers handlers) { handlers_ = std::move(handlers); }

std::string HttpClientConnection::SessionId() const {
  std::lock_guard l(mu_);
  return sessionId_;
}

// Senders and the stream thread both arrive here. The lock is held while the handler runs, so a
// handler must not, on the same thread, Send a request whose answer is itself delivered: it would
// wait for its own lock.
void HttpClientConnection::deliver(std::string message) {
  std::lock_guard l(deliverMu_);
  if (handlers_.on_message) {
    handlers_.on_message(std::move(message));
  }
}

tl::expected<void, std::string> HttpClientConnection::Send(const ContextPtr& ctx,
                                                           const std::string& message) {
  HttpRequest req;
  req.method = "POST";
  req.url = options_.url;
  req.bearer = options_.bearer;
  req.connect_timeout = options_.connect_timeout;
  req.body = message;
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json, text/event-stream"}};
  {
    // Held only while the headers are built. The exchange runs unlocked, so Sends can overlap, and
    // the head callback below can take the same mutex.
    std::lock_guard l(mu_);
    if (closed_) {
      return tl::unexpected(std::string("connection closed"));
    }
    if (!sessionId_.empty()) {
      req.headers.emplace_back("mcp-session-id", sessionId_);
    }
    if (!protocolVersion_.empty()) {
      req.headers.emplace_back("mcp-protocol-version", protocolVersion_);
    }
  }

  enum class Body { kNone, kEvents, kJson, kRefusal } kind = Body::kNone;
  long status = 0;
  std::string buffered;
  std::string failure;
  // Judged by the headers really sent, since sessionId_ may change during the exchange. A 404 to a
  // POST without a session id stays an ordinary HTTP error.
  const bool inSession = std::any_of(req.headers.begin(), req.headers.end(),
                                     [](const auto& h) { return h.first == "mcp-session-id"; });
  SseParser events(options_.max_message, [&](SseEvent&& ev) {
    if (ev.event == "message" && !ev.data.empty()) {
      deliver(std::move(ev.data));
    }
    return true;
  });
  auto res = HttpStream(
      ctx ? ctx : Context::Background(), req,
      [&](const HttpResponse& head) {
        status = head.status;
        if (auto sid = head.Header("mcp-session-id")) {
          std::lock_guard l(mu_);
          if (sessionId_.empty()) {
            sessionId_ = *sid;
          }
        }
        // Searched as a substring, so "application/json; charset=utf-8" counts as JSON. A
        // successful answer of another type, or with none, stays kNone: its body is ignored and
        // Send succeeds without delivering anything.
        const auto type = head.Header("content-type").value_or("");
        if (status < 200 || status >= 300) {
          kind = Body::kRefusal;
        } else if (type.find("text/event-stream") != std::string::npos) {
          kind = Body::kEvents;
        } else if (type.find("application/json") != std::string::npos) {
          kind = Body::kJson;
        }
        return true;
      },
      [&](std::string_view chunk) {
        switch (kind) {
          case Body::kEvents:
            if (!events.Feed(chunk)) {
              failure = events.error();
              return false;
            }
            return true;
          case Body::kJson:
            // Checked before appending, so the buffer never grows past max_message.
            if (buffered.size() + chunk.size() > options_.max_message) {
              failure = "answer larger than " + std::to_string(options_.max_message) + " bytes";
              return false;
            }
            buffered.append(chunk);
            return true;
          case Body::kRefusal:
            // Keeps the first 4096 bytes: with 4000 buffered, a chunk of 500 adds 96, and the full
            // buffer then stops the reading. The min keeps the unsigned subtraction from wrapping.
            buffered.append(chunk.substr(0, kErrorBodyBytes - std::min(kErrorBodyBytes, buffered.size())));
            return buffered.size() < kErrorBodyBytes;
          case Body::kNone:
            return true;
        }
        return true;
      });
  if (!res) {
    return tl::unexpected(res.error());
  }
  if (!failure.empty()) {
    return tl::unexpected(failure);
  }
  if (kind == Body::kRefusal && status == 404 && inSession) {
    return tl::unexpected(std::string(kSessionGone));
  }
  if (kind == Body::kRefusal) {
    return tl::unexpected("HTTP " + std::to_string(status) + ": " + buffered);
  }
  if (kind == Body::kJson && !buffered.empty()) {
    deliver(std::move(buffered));
  }
  return {};
}

void HttpClientConnection::Negotiated(const std::string& protocol_version) {
  std::lock_guard l(mu_);
  protocolVersion_ = protocol_version;
  // A repeated call starts no second thread. CloseWithin sets closed_ under this same lock, so no
  // thread can appear after it has begun and be missed by its join.
  if (options_.event_stream && !stream_.joinable() && !closed_) {
    stream_ = std::thread([this] { readEvents(); });
  }
}

void HttpClientConnection::readEvents() {
  HttpRequest req;
  req.method = "GET";
  req.url = options_.url;
  req.bearer = options_.bearer;
  req.connect_timeout = options_.connect_timeout;
  req.headers = {{"Accept", "text/event-stream"}};
  {
    std::lock_guard l(mu_);
    req.headers.emplace_back("mcp-session-id", sessionId_);
    req.headers.emplace_back("mcp-protocol-version", protocolVersion_);
  }
  SseParser events(options_.max_message, [&](SseEvent&& ev) {
    if (ev.event == "message" && !ev.data.empty()) {
      deliver(std::move(ev.data));
    }
    return true;
  });
  bool streaming = false;
  // A server without a stream answers 405; either way there is nothing more to do here.
  (void)HttpStream(
      streamCtx_, req,
      [&](const HttpResponse& head) {
        // Only a 200 is read as a stream; the thread ends after this one attempt and does not
        // reconnect.
        streaming = head.status == 200;
        return streaming;
      },
      [&](std::string_view chunk) { return events.Feed(chunk); });
}

void HttpClientConnection::Close() { CloseWithin(nullptr); }

void HttpClientConnection::CloseWithin(const ContextPtr& bound) {
  std::string sid;
  {
    std::lock_guard l(mu_);
    if (closed_) {
      return;
    }
    // Set before anything else, so later Sends are refused and a second close returns at once,
    // without waiting for the first to finish.
    closed_ = true;
    sid = sessionId_;
  }
  // Cancelled before the join, which could otherwise wait on a quiet stream for as long as the
  // server keeps it open. The join also means this must not be called from the stream thread, and
  // that no stream message follows on_closed.
  streamCtx_->Cancel();
  if (stream_.joinable()) {
    stream_.join();
  }
  if (!sid.empty()) {
    HttpRequest req;
    req.method = "DELETE";
    req.url = options_.url;
    req.bearer = options_.bearer;
    req.connect_timeout = options_.connect_timeout;
    req.timeout = std::chrono::milliseconds(5000);
    req.headers = {{"mcp-session-id", sid}};
    {
      std::lock_guard l(mu_);
      if (!protocolVersion_.empty()) {
        req.headers.emplace_back("mcp-protocol-version", protocolVersion_);
      }
    }
    ContextPtr ctx = options_.close_ctx ? options_.close_ctx : Context::Background();
    // A stopping program's bound holds as well as the one the connection was opened with.
    std::optional<CancelLink> stopping;
    // The tightest limit wins: with a bound due in 2 seconds, the DELETE ends then and not after
    // its own 5. The link passes on a cancellation of the bound too, and is declared outside this
    // block so that it lasts until HttpDo returns.
    if (bound) {
      auto both = bound->Deadline() ? Context::WithDeadline(ctx, *bound->Deadline())
                                    : Context::WithCancel(ctx);
      stopping.emplace(bound, both);
      ctx = both;
    }
    (void)HttpDo(ctx, req);
  }
  if (handlers_.on_closed) {
    handlers_.on_closed();
  }
}

}  // namespace ostrel::mcp

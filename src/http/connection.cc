#include "http/connection.h"

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "base/bytes.h"
#include "base/log.h"
#include "base/platform/net.h"
#include "base/record.h"
#include "http/uri.h"

namespace ostrel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Bytes read from a socket at a time, and the most a connection may hold beyond its head bound
// (the start of a body that arrived with the head).
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kBufferSlack = 64 * 1024;
// After an answer that ends the connection, what the client still sends is read and dropped
// for a moment, so it sees the answer instead of a reset. The byte bound covers a client that
// sends a few MiB past a refused head (most write the whole body before reading the answer);
// the time bound and the server's cap on lingering connections bound the cost.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 8 * 1024 * 1024;
// Buffers from this size on are reported to the server when let go (see Connection::freed).
constexpr size_t kFreedWorthNoting = 256 * 1024;
// How often a body that waits for room in the body budget asks again.
constexpr std::chrono::milliseconds kBodyBudgetPoll{20};
// Bytes read from a socket at a time while a body arrives.
constexpr size_t kBodyRead = 64 * 1024;

std::string_view toStd(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool safeValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A plain non-negative decimal that fits in 64 bits.
bool parseLength(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 20) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string reasonFor(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r.empty() || r.front() == '<') {
    return "Status";
  }
  return std::string(r.data(), r.size());
}

enum class Framing { kLength, kNone, kChunked, kUntilClose };

std::string serializeHead(const Server::Impl& srv, const Response& res, int status,
                          Framing framing, size_t length, bool keep) {
  std::string h;
  h.reserve(256);
  h += "HTTP/1.1 ";
  h += std::to_string(status);
  h += ' ';
  h += reasonFor(status);
  h += "\r\n";
  auto add = [&](std::string_view name, std::string_view value) {
    h.append(name);
    h += ": ";
    h.append(value);
    h += "\r\n";
  };
  auto ours = [&](std::string_view name) {
    return AsciiEqualFold(name, "Content-Length") || AsciiEqualFold(name, "Transfer-Encoding") ||
           AsciiEqualFold(name, "Connection") ||
           (!res.contentType.empty() && AsciiEqualFold(name, "Content-Type"));
  };
  for (const auto& [name, value] : res.headers) {
    if (ValidHeaderName(name) && safeValue(value) && !ours(name)) {
      add(name, value);
    }
  }
  if (!res.contentType.empty() && safeValue(res.contentType)) {
    add("Content-Type", res.contentType);
  }
  if (framing == Framing::kLength) {
    add("Content-Length", std::to_string(length));
  } else if (framing == Framing::kChunked) {
    add("Transfer-Encoding", "chunked");
  }
  for (const auto& [name, value] : srv.commonHeaders) {
    bool already = false;
    for (const auto& [n, v] : res.headers) {
      already = already || AsciiEqualFold(n, name);
    }
    if (!already && ValidHeaderName(name) && safeValue(value) && !ours(name)) {
      add(name, value);
    }
  }
  add("Connection", keep ? "keep-alive" : "close");
  h += "\r\n";
  return h;
}

bool saysClose(const Response& res) {
  for (const auto& [name, value] : res.headers) {
    if (AsciiEqualFold(name, "Connection") && AsciiEqualFold(value, "close")) {
      return true;
    }
  }
  return false;
}

bool isHttpError(const error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category();
}

}  // namespace

Connection::Connection(Server::Impl& server, tcp::socket socket, std::string addr, int port,
                       uint64_t id, bool counted)
    : srv_(server),
      limits_(server.limits),
      socket_(std::move(socket)),
      ex_(socket_.get_executor()),
      readTimer_(ex_),
      writeTimer_(ex_),
      keepAliveTimer_(ex_),
      budgetTimer_(ex_),
      buffer_(server.limits.maxHeaderBytes + kBufferSlack),
      addr_(std::move(addr)),
      port_(port),
      id_(id),
      counted_(counted) {}

Connection::~Connection() {
  if (!closed_) {
    releaseSlots();
  }
}

void Connection::releaseSlots() {
  releaseShort();
  if (lingering_) {
    srv_.ReleaseLinger();
  }
  if (counted_) {
    srv_.Release(addr_);
  }
  srv_.Unregister(id_);
}

// --- deadlines -------------------------------------------------------------------------------

void Connection::armRead(std::chrono::milliseconds d, OnExpiry what) {
  ++readGen_;
  readTimedOut_ = false;
  readTimer_.expires_after(d);
  readTimer_.async_wait([self = shared_from_this(), gen = readGen_, what](error_code ec) {
    if (ec || gen != self->readGen_ || self->closed_) {
      return;
    }
    if (what == OnExpiry::kClose) {
      self->Close();
      return;
    }
    self->endReadForDeadline();
  });
}

void Connection::endReadForDeadline() {
  readTimedOut_ = true;
  // A composed read may sit between two of its reads right now, where a cancel finds nothing
  // to cancel and the next read would wait on without a deadline; shutting the receiving side
  // makes that next read end at once. The sending side stays open for the 408.
  error_code ignored;
  socket_.cancel(ignored);
  socket_.shutdown(tcp::socket::shutdown_receive, ignored);
}

void Connection::disarmRead() {
  ++readGen_;
  readTimer_.cancel();
}

void Connection::armWrite() {
  ++writeGen_;
  writeTimer_.expires_after(limits_.writeTimeout);
  writeTimer_.async_wait([self = shared_from_this(), gen = writeGen_](error_code ec) {
    if (ec || gen != self->writeGen_ || self->closed_) {
      return;
    }
    // The client does not take what we write: drop it and free its slot.
    self->Close();
  });
}

void Connection::disarmWrite() {
  ++writeGen_;
  writeTimer_.cancel();
}

size_t Connection::readRoom() const {
  size_t cap = buffer_.max_size();
  return buffer_.size() < cap ? std::min(kReadChunk, cap - buffer_.size()) : 0;
}

// --- reading a request -----------------------------------------------------------------------

void Connection::Start() {
  if (closed_) {
    return;
  }
  // The first head must arrive within headerTimeout of the accept.
  armRead(limits_.headerTimeout, OnExpiry::kCancelRead);
  readHead();
}

void Connection::Reject() {
  if (closed_) {
    return;
  }
  Response res = srv_.ErrorResponse(503);
  writeResponse(res, true);
}

void Connection::waitNext() {
  if (req_ && req_->body.size() >= kFreedWorthNoting) {
    freed(req_->body.size());
  }
  req_.reset();
  route_ = nullptr;
  parser_.reset();
  stream_.reset();
  streamFinished_ = false;
  probed_ = false;
  if (closed_) {
    return;
  }
  if (srv_.stopping || (peerDone_ && buffer_.size() == 0)) {
    // After a half-close no next request can come: close now rather than at the idle deadline.
    Close();
    return;
  }
  if (buffer_.size() > 0) {
    // A pipelined request has begun already.
    armRead(limits_.headerTimeout, OnExpiry::kCancelRead);
    readHead();
    return;
  }
  // Idle until the first byte of the next request, holding no buffer meanwhile: thousands of
  // kept-alive connections cost their sockets and little else. A client that sends nothing is
  // closed without an answer.
  buffer_.shrink_to_fit();
  armRead(limits_.idleTimeout, OnExpiry::kClose);
  reading_ = Reading::kIdle;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](error_code ec) { self->onIdleReady(ec); });
}

void Connection::onIdleReady(error_code ec) {
  reading_ = Reading::kNone;
  if (closed_) {
    return;
  }
  if (ec) {
    if (srv_.stopping && requestWaits()) {
      disarmRead();
      fail(503);  // a request came just as the server stopped
      return;
    }
    Close();
    return;
  }
  // A client that closed is readable too: reading the head then finds the end and closes.
  armRead(limits_.headerTimeout, OnExpiry::kCancelRead);
  readHead();
}

void Connection::readHead() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(limits_.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  // The body bound depends on the route, which is not known yet; it is set before the body is
  // read, and a Content-Length over it is refused before then. (Not boost::none: this Beast
  // compares a length against an empty limit as larger and refuses every body.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  reading_ = Reading::kHead;
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           [self = shared_from_this()](error_code ec, size_t) {
                             self->onHead(ec);
                           });
}

void Connection::onHead(error_code ec) {
  reading_ = Reading::kNone;
  if (closed_) {
    return;
  }
  disarmRead();
  if (ec) {
    if (srv_.stopping && requestWaits()) {
      fail(503);  // the server stopped while the head arrived
    } else if (readTimedOut_) {
      if (buffer_.size() > 0) {
        fail(408);
      } else {
        Close();
      }
    } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      fail(431);
    } else if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
               !isHttpError(ec)) {
      Close();
    } else {
      fail(400);
    }
    return;
  }

  auto& msg = parser_->get();
  if (static_cast<size_t>(std::distance(msg.begin(), msg.end())) > limits_.maxHeaderCount) {
    fail(431);
    return;
  }
  if (msg.version() != 11 && msg.version() != 10) {
    fail(505);
    return;
  }
  http11_ = msg.version() == 11;

  // Framing is checked here rather than left to the parser: it accepts a comma list of equal
  // lengths, codings other than chunked (reading no body at all), and chunked after another
  // coding, any of which lets a request hide inside another.
  size_t lengths = 0;
  size_t codings = 0;
  size_t hosts = 0;
  uint64_t length = 0;
  auto req = std::make_shared<Request>();
  for (const auto& f : msg) {
    std::string_view name = toStd(f.name_string());
    std::string_view value = toStd(f.value());
    if (!ValidHeaderValue(value)) {
      fail(400);
      return;
    }
    if (AsciiEqualFold(name, "Content-Length")) {
      ++lengths;
      if (!parseLength(value, length)) {
        fail(400);
        return;
      }
    } else if (AsciiEqualFold(name, "Transfer-Encoding")) {
      ++codings;
      if (!AsciiEqualFold(value, "chunked")) {
        fail(400);
        return;
      }
    } else if (AsciiEqualFold(name, "Host")) {
      ++hosts;
    }
    req->headers.emplace_back(std::string(name), std::string(value));
  }
  if (lengths > 1 || codings > 1 || (lengths > 0 && codings > 0) || (codings > 0 && !http11_) ||
      hosts > 1 || (http11_ && hosts == 0)) {
    fail(400);
    return;
  }
  std::string_view target = toStd(msg.target());
  if (!ParseTarget(target, req->path, req->query)) {
    fail(400);
    return;
  }
  req->method = std::string(toStd(msg.method_string()));
  req->target = std::string(target);
  req->remoteAddr = addr_;
  req->remotePort = port_;
  req->clientAddr = ForwardedClient(req->headers, addr_, limits_.trustedProxies,
                                    limits_.forwardedHeader);
  clientNetwork_ = NetworkKey(req->clientAddr);
  keepAlive_ = msg.keep_alive();
  bodyAnnounced_ = codings > 0 || length > 0;

  if (srv_.draining || srv_.stopping) {
    fail(503);
    return;
  }
  RouteMatch found = srv_.Find(req->method, req->path);
  if (!found.route) {
    Response res = srv_.ErrorResponse(found.allow.empty() ? 404 : 405);
    if (!found.allow.empty()) {
      res.SetHeader("Allow", found.allow);
    }
    // An announced body was never read: the connection cannot carry another request.
    writeResponse(res, bodyAnnounced_);
    return;
  }
  route_ = found.route;
  req->matches = std::move(found.matches);
  bodyLimit_ = route_->route.maxBody.value_or(limits_.maxBody);
  announcedLength_.reset();
  if (lengths > 0) {
    announcedLength_ = length;
  }
  if (lengths > 0 && length > bodyLimit_) {
    fail(413);
    return;
  }
  expectContinue_ = http11_ && AsciiEqualFold(toStd(msg[bhttp::field::expect]), "100-continue");
  req->ctx = Context::WithCancel(srv_.root);
  req_ = std::move(req);
  if (route_->route.pool != Pool::kLong) {
    srv_.AcquireShort();
    holdsShort_ = true;
  }
  if (!route_->route.before) {
    readBody();
  } else if (takeWholeBody()) {
    // The usual small request: one hand-over runs the before step and the handler.
    dispatchHandler(true);
  } else {
    runBefore();
  }
}

bool Connection::takeWholeBody() {
  if (!bodyAnnounced_) {
    return true;
  }
  // Only a Content-Length body (already checked against the route's bound) that arrived whole
  // with the head, and not one the client holds back until it hears 100 Continue. Reading the
  // head left the body's first bytes at the front of the buffer.
  if (!announcedLength_ || expectContinue_ || buffer_.size() < *announcedLength_) {
    return false;
  }
  const auto n = static_cast<size_t>(*announcedLength_);
  // Held apart until the before step has passed: it sees the head alone, as ever.
  earlyBody_.assign(static_cast<const char*>(buffer_.data().data()), n);
  buffer_.consume(n);
  parser_.reset();
  return true;
}

bool Connection::submit(std::function<void()> task) {
  auto& pool = route_->route.pool == Pool::kLong   ? srv_.longPool
               : route_->route.pool == Pool::kBulk ? srv_.bulkPool
                                                   : srv_.shortPool;
  return pool && pool->Submit(std::move(task), clientNetwork_);
}

void Connection::runBefore() {
  auto res = std::make_shared<Response>();
  auto self = shared_from_this();
  auto req = req_;
  const CompiledRoute* route = route_;
  handlerRunning_ = true;
  auto unrun = unrunGuard();
  bool queued = submit([self, req, res, route, unrun] {
    unrun->ran = true;
    bool answered = false;
    bool threw = false;
    try {
      answered = route->route.before(*req, *res);
    } catch (const std::exception& e) {
      threw = true;
      LogWarn(std::string("http: before step of ") + req->method + " " + req->path +
              " threw: " + e.what());
    } catch (...) {
      threw = true;
    }
    asio::post(self->ex_, [self, res, answered, threw] {
      self->afterBefore(res, answered, threw);
    });
  });
  if (!queued) {
    unrun->ran = true;  // answered here
    handlerRunning_ = false;
    Response busy = srv_.ErrorResponse(503);
    writeResponse(busy, bodyAnnounced_);
  }
}

void Connection::afterBefore(const std::shared_ptr<Response>& res, bool answered, bool threw) {
  handlerRunning_ = false;
  if (closed_) {
    return;
  }
  if (threw) {
    Response err = srv_.ErrorResponse(500);
    writeResponse(err, bodyAnnounced_);
  } else if (answered) {
    writeResponse(*res, bodyAnnounced_);
  } else {
    if (req_->maxBody && *req_->maxBody < bodyLimit_) {
      bodyLimit_ = *req_->maxBody;
    }
    if (announcedLength_ && *announcedLength_ > bodyLimit_) {
      tooLarge();
      return;
    }
    readBody();
  }
}

void Connection::readBody() {
  if (!bodyAnnounced_) {
    dispatchHandler();
    return;
  }
  // A chunked body may grow to its bound.
  const auto bound = static_cast<size_t>(
      std::min<uint64_t>(announcedLength_.value_or(bodyLimit_), bodyLimit_));
  body_ = srv_.bodies.Begin(clientNetwork_, bound);
  req_->bodyHold = body_;
  bodyDeadline_ = std::chrono::steady_clock::now() + limits_.bodyTimeout;
  paceFloor_ = limits_.minBodyRate > 0 && limits_.bodyRateWindow.count() > 0;
  paced_ = paceFloor_ && !req_->credentialed;
  outlasts_ = paceFloor_ && req_->credentialed;
  continueDue_ = expectContinue_;
  readingBody_ = false;
  parser_->body_limit(static_cast<std::uint64_t>(bodyLimit_));
  parser_->eager(true);
  pumpBody();
}

void Connection::pumpBody() {
  if (closed_) {
    return;
  }
  reading_ = Reading::kBody;
  if (srv_.stopping) {
    stoppedWhileReading();
    return;
  }
  for (;;) {
    if (parser_->is_done()) {
      finishBody();
      return;
    }
    // Bytes move from the connection's buffer into the body only as far as the budget has room
    // for them; the rest wait there, and what the client sends meanwhile waits in the socket.
    const size_t room = srv_.bodies.Room(*body_);
    if (room == 0) {
      waitForBodyRoom();
      return;
    }
    if (room == std::numeric_limits<size_t>::max() && paceFloor_ && !paced_) {
      // Let past the budget's bounds, ahead of every other body: it keeps that place only while
      // it keeps the pace, credential or not, or a body that stalls there holds up all others.
      paced_ = true;
      if (readingBody_) {
        windowStart_ = std::chrono::steady_clock::now();
        windowBytes_ = 0;
        armBodyTimer();
      }
    }
    if (buffer_.size() == 0) {
      readBodySome();
      return;
    }
    const size_t give = std::min(buffer_.size(), room);
    auto& body = parser_->get().body();
    const size_t before = body.size();
    if (before == 0) {
      // A body of megabytes (an upload) is read into room made for it at once, in huge pages,
      // once it is seen to arrive.
      if (auto n = parser_->content_length(); n && *n <= bodyLimit_) {
        ReserveLarge(body, static_cast<size_t>(*n));
      }
    }
    error_code ec;
    const size_t used = parser_->put(asio::buffer(buffer_.data().data(), give), ec);
    buffer_.consume(used);
    if (body.size() > before) {
      srv_.bodies.Take(*body_, body.size() - before);
    }
    if (ec && ec != bhttp::error::need_more) {
      bodyFailed(ec);
      return;
    }
    if (used == 0 && !parser_->is_done()) {
      if (give < buffer_.size()) {
        // The parser needs more than the budget has room for now (a chunk's size line).
        waitForBodyRoom();
      } else if (buffer_.size() >= buffer_.max_size()) {
        bodyFailed(bhttp::error::buffer_overflow);  // a chunk's size line past the buffer
      } else {
        readBodySome();
      }
      return;
    }
  }
}

void Connection::readBodySome() {
  if (continueDue_) {
    // The client waits for this before it sends a large body; it goes once there is room.
    continueDue_ = false;
    outHead_ = "HTTP/1.1 100 Continue\r\n\r\n";
    armWrite();
    asio::async_write(socket_, asio::buffer(outHead_),
                      [self = shared_from_this()](error_code ec, size_t) {
                        self->disarmWrite();
                        if (self->closed_) {
                          return;
                        }
                        if (ec) {
                          self->Close();
                          return;
                        }
                        self->pumpBody();
                      });
    return;
  }
  if (!readingBody_) {
    readingBody_ = true;
    windowStart_ = std::chrono::steady_clock::now();
    windowBytes_ = 0;
    armBodyTimer();
  }
  const size_t n = std::min(kBodyRead, buffer_.max_size() - buffer_.size());
  socket_.async_read_some(buffer_.prepare(n), [self = shared_from_this()](error_code ec,
                                                                         size_t got) {
    self->onBodyRead(ec, got);
  });
}

void Connection::onBodyRead(error_code ec, size_t n) {
  buffer_.commit(n);
  windowBytes_ += n;
  if (closed_) {
    return;
  }
  if (ec) {
    if (srv_.stopping && ec == asio::error::operation_aborted) {
      stoppedWhileReading();
    } else if (readTimedOut_) {
      abandonBody();
      fail(408);
    } else {
      Close();  // the client left before its body was whole
    }
    return;
  }
  pumpBody();
}

void Connection::armBodyTimer() {
  auto at = bodyDeadline_;
  if (outlasts_) {
    // Judged by whole windows, the one that runs past the deadline among them: a window cut
    // short at the deadline would measure the pace over less than its length.
    at = windowStart_ + limits_.bodyRateWindow;
  } else if (paced_) {
    at = std::min(at, windowStart_ + limits_.bodyRateWindow);
  }
  ++readGen_;
  readTimedOut_ = false;
  readTimer_.expires_at(at);
  readTimer_.async_wait([self = shared_from_this(), gen = readGen_](error_code ec) {
    if (ec || gen != self->readGen_ || self->closed_) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto& l = self->limits_;
    const auto windowBytes = l.minBodyRate * static_cast<size_t>(l.bodyRateWindow.count()) / 1000;
    const bool kept = self->windowBytes_ >= windowBytes;
    if (self->outlasts_ && kept && now >= self->bodyDeadline_) {
      // A body with a credential that keeps the pace is read to its end (its bound caps how
      // long that can take): its deadline moves on one window at a time, so the next window
      // must keep the pace again, and a wait for room in the budget now gets one window.
      self->bodyDeadline_ = now + l.bodyRateWindow;
    }
    if (now < self->bodyDeadline_ && (!self->paced_ || kept)) {
      // The body keeps coming at its pace: the next window.
      self->windowStart_ = now;
      self->windowBytes_ = 0;
      self->armBodyTimer();
      return;
    }
    // Too slow, or out of time: end the read as a head's deadline does.
    self->endReadForDeadline();
  });
}

void Connection::waitForBodyRoom() {
  if (readingBody_) {
    // Waiting on the budget is the server's doing: it counts against no pace.
    disarmRead();
    readingBody_ = false;
  }
  if (std::chrono::steady_clock::now() >= bodyDeadline_) {
    // The server is busy, not the client wrong.
    stoppedWhileReading();
    return;
  }
  budgetTimer_.expires_after(kBodyBudgetPoll);
  budgetTimer_.async_wait([self = shared_from_this()](error_code ec) {
    // A stop cuts the wait short (StopGracefully).
    if (!ec || self->srv_.stopping) {
      self->pumpBody();
    }
  });
}

void Connection::stoppedWhileReading() {
  abandonBody();
  Response busy = srv_.ErrorResponse(503);  // with Retry-After
  writeResponse(busy, true);
}

void Connection::abandonBody() {
  disarmRead();
  readingBody_ = false;
  reading_ = Reading::kNone;
  // What the before step handed on (a media slot among it) and the body's bytes go now, not
  // when the connection finally does.
  req_->state.reset();
  req_->bodyHold.reset();
  body_.reset();
}

void Connection::bodyFailed(error_code ec) {
  abandonBody();
  if (ec == bhttp::error::body_limit) {
    tooLarge();
  } else {
    fail(400);
  }
}

void Connection::finishBody() {
  disarmRead();
  readingBody_ = false;
  reading_ = Reading::kNone;
  srv_.bodies.Arrived(*body_);
  body_.reset();
  req_->body = std::move(parser_->get().body());
  parser_.reset();
  dispatchHandler();
}

// --- running the handler ---------------------------------------------------------------------

void Connection::dispatchHandler(bool withBefore) {
  auto res = std::make_shared<Response>();
  auto hook = std::make_shared<Response::StreamHook>();
  std::weak_ptr<Connection> weak = shared_from_this();
  hook->open = [weak](Response& r, const std::string&,
                      const StreamOptions& options) -> std::shared_ptr<StreamImpl> {
    auto c = weak.lock();
    if (!c) {
      auto s = std::make_shared<StreamImpl>(std::weak_ptr<StreamSink>{}, StreamFraming::kDetached,
                                            0, options);
      s->End();
      return s;
    }
    return c->OpenStream(r, options);
  };
  res->streamHook = hook;
  auto self = shared_from_this();
  auto req = req_;
  const CompiledRoute* route = route_;
  // What the before step needs to answer as runBefore and afterBefore would: a refusal closes
  // the connection when a body was announced, and a tighter bound it sets applies to the body.
  const bool refusalCloses = bodyAnnounced_;
  const std::optional<uint64_t> length = announcedLength_;
  const size_t limit = bodyLimit_;
  handlerRunning_ = true;
  auto unrun = unrunGuard();
  bool queued = submit([self, req, res, route, withBefore, refusalCloses, length, limit,
                        body = std::exchange(earlyBody_, {}), unrun]() mutable {
    unrun->ran = true;
    if (withBefore) {
      Response pre;
      bool answered = false;
      bool threw = false;
      try {
        answered = route->route.before(*req, pre);
      } catch (const std::exception& e) {
        threw = true;
        LogWarn(std::string("http: before step of ") + req->method + " " + req->path +
                " threw: " + e.what());
      } catch (...) {
        threw = true;
      }
      if (threw) {
        Response err = self->srv_.ErrorResponse(500);
        self->answerFromWorker(err, refusalCloses);
        return;
      }
      if (answered) {
        self->answerFromWorker(pre, refusalCloses);
        return;
      }
      if (req->maxBody && length && *length > std::min<uint64_t>(limit, *req->maxBody)) {
        self->answerOnStrand([self] { self->tooLarge(); });
        return;
      }
      req->body = std::move(body);
    }
    bool threw = false;
    try {
      route->route.handler(*req, *res);
    } catch (const std::exception& e) {
      threw = true;
      LogWarn(std::string("http: handler of ") + req->method + " " + req->path +
              " threw: " + e.what());
    } catch (...) {
      threw = true;
      LogWarn(std::string("http: handler of ") + req->method + " " + req->path + " threw");
    }
    if (res->streamHook && res->streamHook->stream) {
      asio::post(self->ex_, [self, threw] { self->onStreamHandlerDone(threw); });
      return;
    }
    if (threw) {
      Response err = self->srv_.ErrorResponse(500);
      self->answerFromWorker(err, false);
    } else {
      self->answerFromWorker(*res, false);
    }
  });
  if (!queued) {
    unrun->ran = true;  // answered here
    handlerRunning_ = false;
    Response busy = srv_.ErrorResponse(503);
    writeResponse(busy, false);
    return;
  }
  startWatch();
}

void Connection::onStreamHandlerDone(bool threw) {
  // The stream carries the answer; Drain does not wait for it.
  handlerRunning_ = false;
  if (closed_) {
    return;
  }
  releaseShort();
  if (threw) {
    Close();
  } else if (streamFinished_) {
    finishStreamExchange();
  } else if (srv_.stopping && stream_) {
    stream_->Close();  // the stop passed it by while its handler ran (StopGracefully)
  }
}

// --- writing ---------------------------------------------------------------------------------

struct Connection::Outgoing {
  std::string head;
  std::string body;
  size_t sent = 0;  // bytes of head + body written
  bool keep = false;
  bool failed = false;  // the socket was closed or refused the write
};

void Connection::answerFromWorker(Response& res, bool close) {
  auto out = std::make_shared<Outgoing>();
  // keepAlive_, http11_ and counted_ do not change while a handler runs; the server's flags are
  // atomic.
  out->keep = counted_ && keepAlive_ && !close && !srv_.draining && !srv_.stopping &&
              !saysClose(res);
  int status = res.status;
  if (status < 100 || status > 999) {
    status = 500;
  }
  const bool noBody = status / 100 == 1 || status == 204 || status == 304;
  if (!noBody) {
    out->body = std::move(res.body);
  }
  out->head = serializeHead(srv_, res, status, noBody ? Framing::kNone : Framing::kLength,
                            out->body.size(), out->keep);
  const size_t total = out->head.size() + out->body.size();
  {
    std::lock_guard lock(fdMu_);
    if (fdClosed_) {
      out->failed = true;
    }
    const auto fd = out->failed ? platform::kNoSocket
                                : static_cast<platform::SocketHandle>(socket_.native_handle());
    while (!out->failed && out->sent < total) {
      platform::SendPiece pieces[2];
      size_t n = 0;
      if (out->sent < out->head.size()) {
        pieces[n++] = {out->head.data() + out->sent, out->head.size() - out->sent};
        pieces[n++] = {out->body.data(), out->body.size()};
      } else {
        const size_t at = out->sent - out->head.size();
        pieces[n++] = {out->body.data() + at, out->body.size() - at};
      }
      const ssize_t w = platform::SendNow(fd, pieces, n);
      if (w > 0) {
        out->sent += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;  // the client's window is full: the I/O thread writes the rest under its deadline
      } else {
        out->failed = true;
      }
    }
    if (!out->failed && out->sent < total) {
      // The client's window is full: the rest waits for it, counted against the budget. (Under
      // fdMu_, so a close that has not yet released the connection's holding still will.)
      srv_.unread.Hold(id_, total - out->sent, dropper(), clientNetwork_);
    }
  }
  asio::post(ex_, [self = shared_from_this(), out] { self->afterAnswer(out); });
}

void Connection::afterAnswer(const std::shared_ptr<Outgoing>& out) {
  handlerRunning_ = false;
  if (closed_) {
    srv_.unread.Release(id_);
    return;
  }
  if (out->failed) {
    Close();
    return;
  }
  writing_ = true;
  stopWatch([self = shared_from_this(), out] {
    if (self->closed_) {
      return;
    }
    self->sendOut(out);
  });
}

void Connection::sendOut(const std::shared_ptr<Outgoing>& out) {
  const size_t total = out->head.size() + out->body.size();
  if (out->sent >= total) {
    freed(out->body.size());
    onWritten({}, out->keep);
    return;
  }
  writing_ = true;
  armWrite();
  writeRest(out);
}

void Connection::writeRest(const std::shared_ptr<Outgoing>& out) {
  const size_t head = out->head.size();
  std::array<asio::const_buffer, 2> bufs{
      asio::buffer(out->head) + std::min(out->sent, head),
      asio::buffer(out->body) + (out->sent > head ? out->sent - head : 0)};
  socket_.async_write_some(bufs, [self = shared_from_this(), out](error_code ec, size_t n) {
    out->sent += n;
    self->srv_.unread.Taken(self->id_, n);
    if (self->closed_) {
      return;
    }
    if (ec) {
      self->srv_.unread.Release(self->id_);
      self->freed(out->body.size());
      self->onWritten(ec, out->keep);
      return;
    }
    if (out->sent < out->head.size() + out->body.size()) {
      self->writeRest(out);
      return;
    }
    self->freed(out->body.size());
    self->onWritten({}, out->keep);
  });
}

std::function<void()> Connection::dropper() {
  return [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      asio::post(self->ex_, [self] {
        if (!self->closed_) {
          LogDebug("http: dropped a client that does not read its answers (unread budget "
                   "passed)");
          self->Close();
        }
      });
    }
  };
}

void Connection::freed(size_t bytes) {
  if (bytes >= kFreedWorthNoting) {
    srv_.NoteFreed(bytes);
  }
}

void Connection::tooLarge() {
  if (req_ && req_->tooLarge) {
    Response res = *req_->tooLarge;
    writeResponse(res, true);
    return;
  }
  fail(413);
}

void Connection::fail(int status) {
  Response res = srv_.ErrorResponse(status);
  writeResponse(res, true);
}

void Connection::writeResponse(Response& res, bool close) {
  if (closed_) {
    return;
  }
  bool keep = counted_ && keepAlive_ && !close && !srv_.draining && !srv_.stopping &&
              !saysClose(res);
  int status = res.status;
  if (status < 100 || status > 999) {
    status = 500;
  }
  bool noBody = status / 100 == 1 || status == 204 || status == 304;
  auto out = std::make_shared<Outgoing>();
  out->keep = keep;
  if (!noBody) {
    out->body = std::move(res.body);
  }
  out->head = serializeHead(srv_, res, status, noBody ? Framing::kNone : Framing::kLength,
                            out->body.size(), keep);
  srv_.unread.Hold(id_, out->head.size() + out->body.size(), dropper(), clientNetwork_);
  sendOut(out);
}

void Connection::onWritten(error_code ec, bool keep) {
  writing_ = false;
  disarmWrite();
  if (closed_) {
    return;
  }
  releaseShort();
  if (ec) {
    Close();
    return;
  }
  if (keep) {
    waitNext();
  } else {
    lingerClose();
  }
}

void Connection::lingerClose() {
  if (closed_) {
    return;
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (lingering_ || !srv_.AdmitLinger()) {
    Close();
    return;
  }
  lingering_ = true;
  armRead(std::min(kLingerTime, limits_.writeTimeout), OnExpiry::kClose);
  lingerRead();
}

void Connection::lingerRead() {
  socket_.async_read_some(asio::buffer(lingerBuf_),
                          [self = shared_from_this()](error_code ec, size_t n) {
                            if (self->closed_) {
                              return;
                            }
                            self->lingerBytes_ += n;
                            if (ec || self->lingerBytes_ > kLingerBytes) {
                              self->Close();
                              return;
                            }
                            self->lingerRead();
                          });
}

void Connection::StopGracefully() {
  if (closed_ || handlerRunning_ || lingering_ || writing_) {
    // A handler under way still answers, an answer being written is finished: the server is
    // stopping, so the connection closes once it is written. A lingering one closes on its own.
    return;
  }
  if (stream_) {
    // A stream whose handler returned ends as its handler would end it: with its last chunk.
    if (!streamFinished_) {
      stream_->Close();
    }
    return;
  }
  error_code ignored;
  switch (reading_) {
    case Reading::kHead:
      if (!requestWaits()) {
        // Nothing has come yet on a connection taken a moment ago: its client connected
        // before the listener closed and is sending its request now (one that only closed is
        // seen to at once). Closing would cut that request off unanswered, so the read goes on
        // and the request is answered 503 (onHead); the stop closes what is still silent
        // at the end of its last writes.
        return;
      }
      [[fallthrough]];
    case Reading::kIdle:
      // Its read ends at once (onIdleReady, onHead): a request that has begun to arrive is
      // answered 503, an idle kept-alive connection closed (its client, which has been
      // answered on it, knows to send again on a new one).
      socket_.cancel(ignored);
      return;
    case Reading::kBody:
      // The body's read or its wait for room ends at once, and it is answered 503
      // (stoppedWhileReading); so is one whose 100 Continue is being written, once it is.
      if (readingBody_) {
        socket_.cancel(ignored);
      }
      budgetTimer_.cancel();
      return;
    case Reading::kNone:
      break;
  }
  Close();
}

bool Connection::requestWaits() {
  if (buffer_.size() > 0) {
    return true;
  }
  error_code ec;
  return socket_.available(ec) > 0 && !ec;
}

std::shared_ptr<Connection::Unrun> Connection::unrunGuard() {
  auto guard = std::make_shared<Unrun>();
  guard->conn = weak_from_this();
  return guard;
}

Connection::Unrun::~Unrun() {
  if (ran) {
    return;
  }
  // A stop let go of the task before a worker took it: its request is answered 503.
  if (auto self = conn.lock()) {
    self->answerOnStrand([self] {
      if (self->req_) {
        self->req_->state.reset();
      }
      Response busy = self->srv_.ErrorResponse(503);
      self->writeResponse(busy, true);
    });
  }
}

void Connection::answerOnStrand(std::function<void()> answer) {
  asio::post(ex_, [self = shared_from_this(), answer = std::move(answer)] {
    self->handlerRunning_ = false;
    if (self->closed_) {
      return;
    }
    self->writing_ = true;
    self->stopWatch([self, answer] {
      if (!self->closed_) {
        answer();
      }
    });
  });
}

void Connection::Close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  // What waited for the watch would never run now, and it holds this connection.
  afterWatch_ = nullptr;
  ++readGen_;
  ++writeGen_;
  ++keepAliveGen_;
  readTimer_.cancel();
  writeTimer_.cancel();
  keepAliveTimer_.cancel();
  budgetTimer_.cancel();
  {
    std::lock_guard lock(fdMu_);
    fdClosed_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  if (stream_) {
    stream_->End();
  }
  if (req_ && req_->ctx) {
    req_->ctx->Cancel();
  }
  srv_.unread.Release(id_);
  releaseSlots();
}

void Connection::releaseShort() {
  if (holdsShort_) {
    holdsShort_ = false;
    srv_.ReleaseShort();
  }
}

// --- watching the socket while a handler runs or a stream is open ----------------------------

void Connection::startWatch() {
  // After a half-close every read ends at once: there is nothing left to watch for.
  if (closed_ || watching_ || peerDone_) {
    return;
  }
  // What a pipelining client sends meanwhile is kept for its next request, up to the head
  // bound; past it the socket is left unread (and a departure goes unnoticed until the write).
  if (buffer_.size() >= limits_.maxHeaderBytes) {
    return;
  }
  size_t room = std::min(readRoom(), limits_.maxHeaderBytes - buffer_.size());
  if (room == 0) {
    return;
  }
  watching_ = true;
  socket_.async_read_some(buffer_.prepare(room),
                          [self = shared_from_this()](error_code ec, size_t n) {
                            self->onWatch(ec, n);
                          });
}

void Connection::onWatch(error_code ec, size_t n) {
  watching_ = false;
  buffer_.commit(n);
  if (closed_) {
    return;
  }
  const bool halfClosed = ec == asio::error::eof;
  if (halfClosed) {
    onHalfClose();
    if (closed_) {
      return;
    }
  }
  if (watchStopping_) {
    watchStopping_ = false;
    auto then = std::move(afterWatch_);
    afterWatch_ = nullptr;
    then();
    return;
  }
  if (halfClosed) {
    return;
  }
  if (ec) {
    // The connection broke (a reset): the client went away. Cancel the handler's context,
    // end the stream.
    Close();
    return;
  }
  startWatch();
}

void Connection::onHalfClose() {
  // An end of input is all a client that closed its sending side and one that closed its
  // socket have in common: only writing tells them apart. So the request goes on and is
  // answered; a departed client shows when that answer (or a stream's probe) meets its reset.
  // Waiting on costs no more than a client that stays connected and silent would.
  peerDone_ = true;
  // A wait on the long-wait pool that has no stream to probe with may wait for minutes, and
  // others see it waiting (a listener's armed wait): it is taken for a client that left, as a
  // reset is. Short handlers and probing streams go on and answer, and so does a route whose
  // handler has yet to open its probing stream (a handler still waiting for a thread).
  const bool canProbe =
      stream_ && !streamFinished_ &&
      (!stream_->options().keepAliveText.empty() ||
       stream_->options().inputEnd == StreamOptions::InputEnd::kEndStream);
  const bool streamToCome = !stream_ && route_ && route_->route.waitsInStream;
  if (route_ && route_->route.pool == Pool::kLong && !canProbe && !streamToCome) {
    Close();
    return;
  }
  probeDeparture();
}

void Connection::probeDeparture() {
  if (!peerDone_ || probed_ || closed_ || !stream_ || streamFinished_) {
    return;
  }
  if (stream_->options().inputEnd == StreamOptions::InputEnd::kEndStream) {
    // The stream ends as it would on its own Close: what is queued goes out, then the last
    // chunk, and the connection closes behind it (no next request can come).
    probed_ = true;
    stream_->Close();
    return;
  }
  const std::string& text = stream_->options().keepAliveText;
  if (text.empty()) {
    return;
  }
  probed_ = true;
  (void)stream_->Write(text);
  // A client that is gone answers the write with a reset, which marks the socket in error.
  socket_.async_wait(tcp::socket::wait_error, [self = shared_from_this()](error_code ec) {
    if (!ec && !self->closed_) {
      self->Close();
    }
  });
}

void Connection::stopWatch(std::function<void()> then) {
  if (!watching_) {
    then();
    return;
  }
  watchStopping_ = true;
  afterWatch_ = std::move(then);
  error_code ignored;
  socket_.cancel(ignored);
}

// --- streams ---------------------------------------------------------------------------------

std::shared_ptr<StreamImpl> Connection::OpenStream(Response& res, const StreamOptions& options) {
  bool chunked = http11_;
  bool keep = chunked && keepAlive_ && counted_;
  auto s = std::make_shared<StreamImpl>(
      std::weak_ptr<StreamSink>(std::static_pointer_cast<StreamSink>(shared_from_this())),
      chunked ? StreamFraming::kChunked : StreamFraming::kRaw, limits_.maxStreamBuffer, options);
  int status = res.status < 100 || res.status > 999 ? 500 : res.status;
  s->QueueRaw(serializeHead(srv_, res, status, chunked ? Framing::kChunked : Framing::kUntilClose,
                            0, keep));
  asio::post(ex_, [self = shared_from_this(), s] { self->attachStream(s); });
  return s;
}

void Connection::StreamReady() {
  asio::post(ex_, [self = shared_from_this()] { self->pumpStream(); });
}

void Connection::StreamAborted() {
  asio::post(ex_, [self = shared_from_this()] { self->Close(); });
}

void Connection::attachStream(const std::shared_ptr<StreamImpl>& s) {
  if (closed_) {
    s->End();
    return;
  }
  stream_ = s;
  lastStreamWrite_ = std::chrono::steady_clock::now();
  armKeepAlive();
  pumpStream();
  probeDeparture();
}

void Connection::pumpStream() {
  if (!stream_) {
    return;
  }
  stream_->ClearReady();
  if (closed_ || streamWriting_ || streamFinished_) {
    return;
  }
  streamOut_.clear();
  stream_->Take(streamOut_);
  if (streamOut_.empty()) {
    if (stream_->Drained()) {
      streamDone();
    }
    return;
  }
  std::vector<asio::const_buffer> bufs;
  size_t total = 0;
  bufs.reserve(streamOut_.size());
  for (const auto& s : streamOut_) {
    bufs.emplace_back(asio::buffer(s));
    total += s.size();
  }
  streamWriting_ = true;
  srv_.unread.Hold(id_, total, dropper(), clientNetwork_);
  armWrite();
  asio::async_write(socket_, bufs, [self = shared_from_this(), total](error_code ec, size_t) {
    self->onStreamWritten(ec, total);
  });
}

void Connection::onStreamWritten(error_code ec, size_t bytes) {
  streamWriting_ = false;
  disarmWrite();
  srv_.unread.Taken(id_, bytes);
  if (closed_) {
    return;
  }
  streamOut_.clear();
  if (bytes >= kFreedWorthNoting) {
    streamOut_.shrink_to_fit();
    freed(bytes);
  }
  stream_->Written(bytes);
  if (ec) {
    Close();
    return;
  }
  lastStreamWrite_ = std::chrono::steady_clock::now();
  pumpStream();
}

void Connection::streamDone() {
  streamFinished_ = true;
  ++keepAliveGen_;
  keepAliveTimer_.cancel();
  stream_->End();
  if (!handlerRunning_) {
    finishStreamExchange();
  }
}

void Connection::finishStreamExchange() {
  bool keep = stream_ && stream_->framing() == StreamFraming::kChunked && keepAlive_ &&
              counted_ && !srv_.draining && !srv_.stopping;
  releaseShort();
  stopWatch([self = shared_from_this(), keep] {
    if (keep) {
      self->waitNext();
    } else {
      self->lingerClose();
    }
  });
}

void Connection::armKeepAlive() {
  if (!stream_ || closed_ || streamFinished_) {
    return;
  }
  const auto& o = stream_->options();
  if (o.keepAlive.count() <= 0 || o.keepAliveText.empty()) {
    return;
  }
  if (streamWriting_) {
    keepAliveTimer_.expires_after(o.keepAlive);
  } else {
    keepAliveTimer_.expires_at(lastStreamWrite_ + o.keepAlive);
  }
  keepAliveTimer_.async_wait([self = shared_from_this(), gen = ++keepAliveGen_](error_code ec) {
    if (ec || gen != self->keepAliveGen_ || self->closed_ || !self->stream_ ||
        self->streamFinished_) {
      return;
    }
    const auto& opts = self->stream_->options();
    auto now = std::chrono::steady_clock::now();
    if (!self->streamWriting_ && now - self->lastStreamWrite_ >= opts.keepAlive) {
      // Counted as written now, so the next one is due a full interval later.
      self->lastStreamWrite_ = now;
      (void)self->stream_->Write(opts.keepAliveText);
    }
    self->armKeepAlive();
  });
}

}  // namespace ostrel::http

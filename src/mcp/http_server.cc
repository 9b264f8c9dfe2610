#include "mcp/http_server.h"

#include <algorithm>
#include <cctype>
#include <optional>


#include "base/bytes.h"
#include "base/ids.h"
#include "http/server.h"

namespace ostrel::mcp {

struct StreamableHttpHandler::Session : SessionTable::Entry {
  ContextPtr ctx;  // cancelled when the session ends
  std::shared_ptr<ServerSession> mcp;
  std::mutex mu;            // guards the fields below
  http::StreamPtr stream;   // the open GET stream, if any
  bool closed = false;

  // Sends a message on the event stream; false (dropped) when no stream is open.
  bool Push(const std::string& m) {
    http::StreamPtr out;
    {
      std::lock_guard l(mu);
      if (closed) {
        return false;
      }
      out = stream;
    }
    // Written outside the lock: a stream that ends on this write runs its end callback, which
    // takes the lock.
    return out && out->Write(sseEvent(m));
  }

  void Close() {
    http::StreamPtr out;
    {
      std::lock_guard l(mu);
      closed = true;
      out.swap(stream);
    }
    if (out) {
      out->Close();
    }
    ctx->Cancel();
    mcp->Close();
  }

  static std::string sseEvent(const std::string& message) {
    std::string ev;
    ev.reserve(message.size() + 24);
    ev.append("event: message\ndata: ");
    ev.append(message);
    ev.append("\n\n");
    return ev;
  }
};

namespace {

constexpr const char* kSessionHeader = "mcp-session-id";
constexpr const char* kVersionHeader = "mcp-protocol-version";
// An event-stream comment: clients skip it.
constexpr const char* kKeepAliveComment = ": keepalive\n\n";

std::string lower(std::string s) {
  for (auto& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

void refuse(http::Response& res, int status, int code, const std::string& message) {
  res.status = status;
  res.SetContent(EncodeError(nullptr, RpcError{code, message, nullptr}), "application/json");
}

// The host of an authority "host", "host:port" or "[v6]:port", lowercased ("[::1]" keeps its
// brackets); nothing when it is anything else (user information, a path, a stray character).
std::optional<std::string> authorityHost(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto end = authority.find(']');
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    host = authority.substr(0, end + 1);
    std::string_view rest = authority.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return std::nullopt;
      }
      port = rest.substr(1);
      if (port.empty()) {
        return std::nullopt;
      }
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return std::nullopt;
      }
    }
  } else {
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) {
        return std::nullopt;
      }
    }
    if (host.empty()) {
      return std::nullopt;
    }
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
        return std::nullopt;
      }
    }
  }
  if (port.size() > 5) {
    return std::nullopt;
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  return lower(std::string(host));
}

// An origin "scheme://authority" taken apart: the lowercased scheme and host, and the port as
// written (empty when absent). Nothing for anything else, such as a path or user information.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> parseOrigin(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return std::nullopt;
  }
  Origin o;
  o.scheme = lower(std::string(text.substr(0, sep)));
  if (o.scheme != "http" && o.scheme != "https") {
    return std::nullopt;
  }
  std::string_view authority = text.substr(sep + 3);
  auto host = authorityHost(authority);
  if (!host) {
    return std::nullopt;
  }
  o.host = *host;
  if (host->size() < authority.size()) {
    o.port = std::string(authority.substr(authority.rfind(':') + 1));
  }
  // The default port written out names the same origin.
  if ((o.scheme == "http" && o.port == "80") || (o.scheme == "https" && o.port == "443")) {
    o.port.clear();
  }
  return o;
}

bool isLoopbackName(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::string newSessionId() {
  // A random UUID (version 4).
  Bytes b = RandomBytes(16);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

void setStreamHeaders(http::Response& res, const std::string& session_id) {
  res.SetHeader("cache-control", "no-cache, no-transform");
  res.SetHeader("x-accel-buffering", "no");
  if (!session_id.empty()) {
    res.SetHeader(kSessionHeader, session_id);
  }
}

}  // namespace

StreamableHttpHandler::StreamableHttpHandler(Server& server, HttpHandlerOptions options)
    : server_(server),
      options_(std::move(options)),
      table_(std::make_shared<SessionTable>(SessionTable::Limits{
          options_.sessions_per_owner, options_.max_sessions, options_.session_idle})) {}

StreamableHttpHandler::~StreamableHttpHandler() { Shutdown(); }

void StreamableHttpHandler::Mount(http::Server& http, const std::string& path) {
  for (const char* method : {"POST", "GET", "DELETE"}) {
    http::Route route;
    route.method = method;
    route.pattern = path;
    route.maxBody = options_.max_body;
    route.pool = std::string(method) == "POST" ? http::Pool::kLong : http::Pool::kShort;
    // A call's answer is a stream that probes a client whose input ended (post).
    route.waitsInStream = route.pool == http::Pool::kLong &&
                          options_.replies == HttpHandlerOptions::Replies::kEventStream;
    route.handler = [this](http::Request& req, http::Response& res) { Handle(req, res); };
    http.Add(std::move(route));
  }
}

void StreamableHttpHandler::Handle(const http::Request& req, http::Response& res,
                                   CallValues preset) {
  if (req.method == "POST") {
    post(req, res, std::move(preset));
  } else if (req.method == "GET") {
    get(req, res);
  } else if (req.method == "DELETE") {
    del(req, res);
  } else {
    refuse(res, 405, kServerError, "Method Not Allowed");
  }
}

void StreamableHttpHandler::Shutdown() {
  for (auto& e : table_->Stop()) {
    std::static_pointer_cast<Session>(e)->Close();
  }
}

size_t StreamableHttpHandler::SessionCount() const { return table_->Size(); }

bool StreamableHttpHandler::allowedOrigin(const http::Request& req, http::Response& res) const {
  if (!options_.check_host) {
    return true;
  }
  const std::string hostHeader = req.header("Host");
  const auto host = authorityHost(hostHeader);
  const bool hostOk =
      host && (options_.allowed_hosts.empty()
                   ? isLoopbackName(*host)
                   : std::find(options_.allowed_hosts.begin(), options_.allowed_hosts.end(),
                               *host) != options_.allowed_hosts.end());
  if (!hostOk) {
    refuse(res, 403, kServerError, "Invalid Host header: " + hostHeader);
    return false;
  }
  if (!req.hasHeader("Origin")) {
    return true;
  }
  const std::string originHeader = req.header("Origin");
  const auto origin = parseOrigin(originHeader);
  bool originOk = false;
  if (origin && options_.allowed_origins.empty()) {
    originOk = isLoopbackName(origin->host);
  } else if (origin) {
    for (const auto& allowed : options_.allowed_origins) {
      if (parseOrigin(allowed) == origin) {
        originOk = true;
        break;
      }
    }
  }
  if (!originOk) {
    refuse(res, 403, kServerError, "Invalid Origin header: " + originHeader);
    return false;
  }
  return true;
}

namespace {

void closeAll(const std::vector<SessionTable::EntryPtr>& ended) {
  for (const auto& e : ended) {
    std::static_pointer_cast<StreamableHttpHandler::Session>(e)->Close();
  }
}

}  // namespace

void StreamableHttpHandler::end(const std::shared_ptr<Session>& s) {
  table_->Forget(s);
  s->Close();
}

bool StreamableHttpHandler::admit(const std::shared_ptr<Session>& s, http::Response& res) {
  auto admission = table_->Admit(s);
  closeAll(admission.ended);
  switch (admission.refusal) {
    case SessionTable::Refusal::kNone:
      return true;
    case SessionTable::Refusal::kOwnerBusy: {
      // Whose bound it is: an agent's, wherever its sessions come from, or that of the
      // sessions without a credential from one client address.
      const bool agent = s->owner.kind == SessionOwner::Kind::kAgent;
      const std::string held = std::to_string(admission.ownerHeld);
      refuse(res, 429, kServerError,
             "Too Many Requests: " +
                 (agent ? "this agent already holds " + held + " sessions"
                        : "this client address already holds " + held +
                              " sessions opened without a credential") +
                 ", all of them in use (a call under way or an event stream open); end one "
                 "with DELETE or retry when one is idle");
      res.SetHeader("Retry-After", "5");
      return false;
    }
    case SessionTable::Refusal::kStopped:
      break;
  }
  refuse(res, 503, kServerError, "Service Unavailable: the server is stopping");
  res.SetHeader("Retry-After", "1");
  return false;
}

std::shared_ptr<StreamableHttpHandler::Session> StreamableHttpHandler::session(
    const http::Request& req, http::Response& res, SessionTable::Use use) {
  if (!req.hasHeader(kSessionHeader)) {
    refuse(res, 400, kServerError, "Bad Request: Server not initialized");
    return nullptr;
  }
  auto found = table_->Find(req.header(kSessionHeader), use);
  closeAll(found.ended);
  if (!found.entry) {
    refuse(res, 404, kSessionNotFound, "Session not found");
    return nullptr;
  }
  if (found.conflict) {
    refuse(res, 409, kServerError, "Conflict: Only one SSE stream is allowed per session");
    return nullptr;
  }
  if (req.hasHeader(kVersionHeader)) {
    const auto v = req.header(kVersionHeader);
    if (!IsSupportedVersion(v)) {
      table_->Release(*found.entry, use);
      refuse(res, 400, kServerError,
             "Bad Request: Unsupported protocol version: " + v + " (supported versions: " +
                 SupportedVersionList() + ")");
      return nullptr;
    }
  }
  return std::static_pointer_cast<Session>(found.entry);
}

void StreamableHttpHandler::post(const http::Request& req, http::Response& res,
                                 CallValues values) {
  if (!allowedOrigin(req, res)) {
    return;
  }
  const auto accept = req.header("Accept");
  if (accept.find("application/json") == std::string::npos ||
      accept.find("text/event-stream") == std::string::npos) {
    refuse(res, 406, kServerError,
           "Not Acceptable: Client must accept both application/json and text/event-stream");
    return;
  }
  if (req.header("Content-Type").find("application/json") == std::string::npos) {
    refuse(res, 415, kServerError, "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  if (req.body.size() > options_.max_body) {
    refuse(res, 413, kServerError, "Payload Too Large: message larger than " +
                                       std::to_string(options_.max_body) + " bytes");
    return;
  }
  auto msg = ParseMessage(req.body);
  if (!msg) {
    res.status = 400;
    res.SetContent(EncodeError(msg.error().id, msg.error().error), "application/json");
    return;
  }
  if (options_.prepare) {
    options_.prepare(req, values);
  }

  if (msg->IsRequest() && msg->method == "initialize") {
    if (req.hasHeader(kSessionHeader)) {
      auto found = table_->Find(req.header(kSessionHeader), SessionTable::Use::kTouch);
      closeAll(found.ended);
      if (found.entry) {
        refuse(res, 400, kInvalidRequest, "Invalid Request: Server already initialized");
        return;
      }
    }
    auto s = std::make_shared<Session>();
    s->id = newSessionId();
    s->ctx = Context::WithCancel(Context::Background());
    const std::string& client = req.clientAddr.empty() ? req.remoteAddr : req.clientAddr;
    s->owner = options_.session_owner ? options_.session_owner(req)
                                      : SessionOwner::Address(client);
    std::weak_ptr<Session> weak = s;
    // Messages outside a call go to the event stream; without one they are dropped.
    s->mcp = server_.NewSession([weak](const std::string& m) {
      auto self = weak.lock();
      return self && self->Push(m);
    });
    if (!admit(s, res)) {
      s->Close();
      return;
    }
    std::string reply = s->mcp->HandleRequest(s->ctx, std::move(*msg), nullptr, std::move(values));
    if (s->mcp->Initialized()) {
      table_->Release(*s, SessionTable::Use::kCall);
    } else {
      end(s);
      s->id.clear();
    }
    if (options_.replies == HttpHandlerOptions::Replies::kJson) {
      if (!s->id.empty()) {
        res.SetHeader(kSessionHeader, s->id);
      }
      res.SetContent(reply, "application/json");
    } else {
      setStreamHeaders(res, s->id);
      res.SetContent(Session::sseEvent(reply), "text/event-stream");
    }
    return;
  }

  if (!req.hasHeader(kSessionHeader) && msg->IsRequest() && !server_.Knows(msg->method)) {
    // Probes such as server/discover come before any session; they learn the method is unknown
    // and go on to initialize.
    res.SetContent(EncodeError(msg->id, RpcError{kMethodNotFound, "Method not found", nullptr}),
                   "application/json");
    return;
  }
  if (!msg->IsRequest()) {
    auto s = session(req, res, SessionTable::Use::kTouch);
    if (!s) {
      return;
    }
    if (msg->IsNotification()) {
      s->mcp->HandleNotification(*msg);
    }
    res.status = 202;
    return;
  }
  auto s = session(req, res, SessionTable::Use::kCall);
  if (!s) {
    return;
  }
  answer(s, std::move(*msg), std::move(values), req, res);
  table_->Release(*s, SessionTable::Use::kCall);
}

void StreamableHttpHandler::answer(const std::shared_ptr<Session>& s, Message request,
                                   CallValues values, const http::Request& req,
                                   http::Response& res) {
  // The call ends with its session, and when its client goes away.
  auto ctx = Context::WithCancel(s->ctx);
  CancelLink clientGone(req.ctx, ctx);
  // The call may name its agent: the session counts against that agent from then on. Runs
  // within the call, while `s` and this handler are held.
  values.Set<SessionClaim>(kSessionClaimKey, [this, s](std::string_view agentID) {
    closeAll(table_->Claim(s, SessionOwner::Agent(agentID)).ended);
  });

  if (options_.replies == HttpHandlerOptions::Replies::kJson) {
    // Notifications of the call go to the session's event stream, if one is open.
    std::string reply = s->mcp->HandleRequest(
        ctx, std::move(request), [s](const std::string& m) { return s->Push(m); },
        std::move(values));
    res.SetHeader(kSessionHeader, s->id);
    res.SetContent(reply, "application/json");
    return;
  }
  setStreamHeaders(res, s->id);
  // The headers go out now; the call's notifications follow while it runs, then its reply.
  // No keep-alive comments in between, but the comment is written once should the client's
  // input end (a proxy passing on a half-close): a client that left answers it with a reset,
  // which cancels the call, while one that still reads gets its reply.
  http::StreamOptions streamOptions;
  streamOptions.keepAliveText = kKeepAliveComment;
  http::StreamPtr stream = res.OpenStream("text/event-stream", streamOptions);
  SendFn send = [stream](const std::string& m) {
    return stream->Write(Session::sseEvent(m));
  };
  std::string reply = s->mcp->HandleRequest(ctx, std::move(request), send, std::move(values));
  send(reply);
  stream->Close();
}

void StreamableHttpHandler::get(const http::Request& req, http::Response& res) {
  if (!allowedOrigin(req, res)) {
    return;
  }
  if (req.header("Accept").find("text/event-stream") == std::string::npos) {
    refuse(res, 406, kServerError, "Not Acceptable: Client must accept text/event-stream");
    return;
  }
  auto s = session(req, res, SessionTable::Use::kStream);
  if (!s) {
    return;
  }
  http::StreamPtr stream;
  {
    std::lock_guard l(s->mu);
    if (!s->closed) {
      setStreamHeaders(res, s->id);
      // No thread waits on this stream: messages are written as they are pushed, and the HTTP
      // layer sends the keep-alive comment after each quiet interval. A client that closes its
      // side is done with it: the stream ends and its session is idle again.
      http::StreamOptions streamOptions;
      streamOptions.keepAlive = options_.keepalive;
      streamOptions.keepAliveText = kKeepAliveComment;
      streamOptions.inputEnd = http::StreamOptions::InputEnd::kEndStream;
      s->stream = res.OpenStream("text/event-stream", streamOptions);
      stream = s->stream;
    }
  }
  if (!stream) {
    // Ended between the lookup and now.
    table_->Release(*s, SessionTable::Use::kStream);
    refuse(res, 404, kSessionNotFound, "Session not found");
    return;
  }
  // Registered outside the lock: a stream that has already ended runs this at once. The
  // table is reached through a weak pointer: a stream may end after this handler is gone.
  std::weak_ptr<Session> weak = s;
  std::weak_ptr<SessionTable> table = table_;
  http::Stream* opened = stream.get();
  stream->OnEnd([weak, table, opened] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    bool mine = false;
    {
      std::lock_guard l(self->mu);
      if (self->stream.get() == opened) {
        self->stream.reset();
        mine = true;
      }
    }
    auto t = table.lock();
    if (mine && t) {
      t->Release(*self, SessionTable::Use::kStream);
    }
  });
}

void StreamableHttpHandler::del(const http::Request& req, http::Response& res) {
  if (!allowedOrigin(req, res)) {
    return;
  }
  auto s = session(req, res, SessionTable::Use::kTouch);
  if (!s) {
    return;
  }
  end(s);
  res.status = 200;
}

}  // namespace ostrel::mcp

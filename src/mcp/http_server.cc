#include "mcp/http_server.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>

#include <httplib.h>

#include "base/bytes.h"
#include "base/ids.h"

namespace ostrel::mcp {

struct StreamableHttpHandler::Session {
  std::string id;
  ContextPtr ctx;  // cancelled when the session ends
  std::shared_ptr<ServerSession> mcp;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> outbox;  // for the GET stream
  bool streamOpen = false;
  bool closed = false;

  // Queues a message for the event stream; false (dropped) when no stream is open.
  bool Push(const std::string& m) {
    {
      std::lock_guard l(mu);
      if (!streamOpen || closed) {
        return false;
      }
      outbox.push_back(m);
    }
    cv.notify_all();
    return true;
  }

  void Close() {
    {
      std::lock_guard l(mu);
      closed = true;
    }
    cv.notify_all();
    ctx->Cancel();
    mcp->Close();
  }
};

namespace {

constexpr const char* kSessionHeader = "mcp-session-id";
constexpr const char* kVersionHeader = "mcp-protocol-version";

std::string lower(std::string s) {
  for (auto& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

void refuse(httplib::Response& res, int status, int code, const std::string& message) {
  res.status = status;
  res.set_content(EncodeError(nullptr, RpcError{code, message, nullptr}), "application/json");
}

// "host:port", "[v6]:port" or "host" -> the host part, lowercased ("[::1]" keeps brackets).
std::string hostPart(const std::string& authority) {
  if (!authority.empty() && authority.front() == '[') {
    auto end = authority.find(']');
    return lower(end == std::string::npos ? authority : authority.substr(0, end + 1));
  }
  return lower(authority.substr(0, authority.find(':')));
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

std::string sseEvent(const std::string& message) {
  std::string ev;
  ev.reserve(message.size() + 24);
  ev.append("event: message\ndata: ");
  ev.append(message);
  ev.append("\n\n");
  return ev;
}

void setStreamHeaders(httplib::Response& res, const std::string& session_id) {
  res.set_header("cache-control", "no-cache, no-transform");
  res.set_header("x-accel-buffering", "no");
  if (!session_id.empty()) {
    res.set_header(kSessionHeader, session_id);
  }
}

}  // namespace

StreamableHttpHandler::StreamableHttpHandler(Server& server, HttpHandlerOptions options)
    : server_(server), options_(std::move(options)) {}

StreamableHttpHandler::~StreamableHttpHandler() { Shutdown(); }

void StreamableHttpHandler::Mount(httplib::Server& http, const std::string& path) {
  http.Post(path, [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
  http.Get(path, [this](const httplib::Request& req, httplib::Response& res) { get(req, res); });
  http.Delete(path, [this](const httplib::Request& req, httplib::Response& res) { del(req, res); });
}

void StreamableHttpHandler::Handle(const httplib::Request& req, httplib::Response& res,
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
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard l(mu_);
    shutdown_ = true;
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) {
    s->Close();
  }
}

size_t StreamableHttpHandler::SessionCount() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

bool StreamableHttpHandler::allowedOrigin(const httplib::Request& req,
                                          httplib::Response& res) const {
  if (!options_.check_host) {
    return true;
  }
  const std::string host = hostPart(req.get_header_value("Host"));
  const bool hostOk = options_.allowed_hosts.empty()
                          ? isLoopbackName(host)
                          : std::find(options_.allowed_hosts.begin(), options_.allowed_hosts.end(),
                                      host) != options_.allowed_hosts.end();
  if (!hostOk) {
    refuse(res, 403, kServerError, "Invalid Host header: " + req.get_header_value("Host"));
    return false;
  }
  if (!req.has_header("Origin")) {
    return true;
  }
  const std::string origin = req.get_header_value("Origin");
  bool originOk;
  if (options_.allowed_origins.empty()) {
    auto scheme = origin.find("://");
    originOk = scheme != std::string::npos && isLoopbackName(hostPart(origin.substr(scheme + 3)));
  } else {
    originOk = std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(),
                         origin) != options_.allowed_origins.end();
  }
  if (!originOk) {
    refuse(res, 403, kServerError, "Invalid Origin header: " + origin);
    return false;
  }
  return true;
}

std::shared_ptr<StreamableHttpHandler::Session> StreamableHttpHandler::session(
    const httplib::Request& req, httplib::Response& res) {
  if (!req.has_header(kSessionHeader)) {
    refuse(res, 400, kServerError, "Bad Request: Server not initialized");
    return nullptr;
  }
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(req.get_header_value(kSessionHeader));
    if (it != sessions_.end()) {
      s = it->second;
    }
  }
  if (!s) {
    refuse(res, 404, kSessionNotFound, "Session not found");
    return nullptr;
  }
  if (req.has_header(kVersionHeader)) {
    const auto v = req.get_header_value(kVersionHeader);
    if (!IsSupportedVersion(v)) {
      refuse(res, 400, kServerError,
             "Bad Request: Unsupported protocol version: " + v + " (supported versions: " +
                 SupportedVersionList() + ")");
      return nullptr;
    }
  }
  return s;
}

void StreamableHttpHandler::post(const httplib::Request& req, httplib::Response& res,
                                 CallValues values) {
  if (!allowedOrigin(req, res)) {
    return;
  }
  const auto accept = req.get_header_value("Accept");
  if (accept.find("application/json") == std::string::npos ||
      accept.find("text/event-stream") == std::string::npos) {
    refuse(res, 406, kServerError,
           "Not Acceptable: Client must accept both application/json and text/event-stream");
    return;
  }
  if (req.get_header_value("Content-Type").find("application/json") == std::string::npos) {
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
    res.set_content(EncodeError(msg.error().id, msg.error().error), "application/json");
    return;
  }
  if (options_.prepare) {
    options_.prepare(req, values);
  }

  if (msg->IsRequest() && msg->method == "initialize") {
    if (req.has_header(kSessionHeader)) {
      std::lock_guard l(mu_);
      if (sessions_.count(req.get_header_value(kSessionHeader)) != 0) {
        refuse(res, 400, kInvalidRequest, "Invalid Request: Server already initialized");
        return;
      }
    }
    auto s = std::make_shared<Session>();
    s->id = newSessionId();
    s->ctx = Context::WithCancel(Context::Background());
    std::weak_ptr<Session> weak = s;
    // Messages outside a call go to the event stream; without one they are dropped.
    s->mcp = server_.NewSession([weak](const std::string& m) {
      auto self = weak.lock();
      return self && self->Push(m);
    });
    {
      std::lock_guard l(mu_);
      if (shutdown_) {
        refuse(res, 503, kServerError, "Service Unavailable: shutting down");
        return;
      }
      sessions_[s->id] = s;
    }
    std::string reply = s->mcp->HandleRequest(s->ctx, std::move(*msg), nullptr, std::move(values));
    if (!s->mcp->Initialized()) {
      std::lock_guard l(mu_);
      sessions_.erase(s->id);
      s->Close();
      s->id.clear();
    }
    if (options_.replies == HttpHandlerOptions::Replies::kJson) {
      if (!s->id.empty()) {
        res.set_header(kSessionHeader, s->id);
      }
      res.set_content(reply, "application/json");
    } else {
      setStreamHeaders(res, s->id);
      res.set_content(sseEvent(reply), "text/event-stream");
    }
    return;
  }

  if (!req.has_header(kSessionHeader) && msg->IsRequest() && !server_.Knows(msg->method)) {
    // Probes such as server/discover come before any session; they learn the method is unknown
    // and go on to initialize.
    res.set_content(EncodeError(msg->id, RpcError{kMethodNotFound, "Method not found", nullptr}),
                    "application/json");
    return;
  }
  auto s = session(req, res);
  if (!s) {
    return;
  }
  if (!msg->IsRequest()) {
    if (msg->IsNotification()) {
      s->mcp->HandleNotification(*msg);
    }
    res.status = 202;
    return;
  }
  answer(s, std::move(*msg), std::move(values), res);
}

void StreamableHttpHandler::answer(const std::shared_ptr<Session>& s, Message request,
                                   CallValues values, httplib::Response& res) {
  if (options_.replies == HttpHandlerOptions::Replies::kJson) {
    // Notifications of the call go to the session's event stream, if one is open.
    std::string reply = s->mcp->HandleRequest(
        s->ctx, std::move(request), [s](const std::string& m) { return s->Push(m); },
        std::move(values));
    res.set_header(kSessionHeader, s->id);
    res.set_content(reply, "application/json");
    return;
  }
  setStreamHeaders(res, s->id);
  // The call runs inside the content provider, on the connection's thread, so its notifications
  // reach the client while it runs.
  auto state = std::make_shared<std::pair<Message, CallValues>>(std::move(request), std::move(values));
  res.set_chunked_content_provider(
      "text/event-stream", [s, state](size_t, httplib::DataSink& sink) {
        std::mutex writeMu;
        bool ok = true;
        SendFn stream = [&](const std::string& m) {
          std::lock_guard l(writeMu);
          if (!ok) {
            return false;
          }
          auto ev = sseEvent(m);
          ok = sink.write(ev.data(), ev.size());
          return ok;
        };
        std::string reply =
            s->mcp->HandleRequest(s->ctx, std::move(state->first), stream, std::move(state->second));
        stream(reply);
        {
          std::lock_guard l(writeMu);
          ok = false;  // the sink is gone once this returns
        }
        sink.done();
        return true;
      });
}

void StreamableHttpHandler::get(const httplib::Request& req, httplib::Response& res) {
  if (!allowedOrigin(req, res)) {
    return;
  }
  if (req.get_header_value("Accept").find("text/event-stream") == std::string::npos) {
    refuse(res, 406, kServerError, "Not Acceptable: Client must accept text/event-stream");
    return;
  }
  auto s = session(req, res);
  if (!s) {
    return;
  }
  {
    std::lock_guard l(s->mu);
    if (s->streamOpen) {
      refuse(res, 409, kServerError, "Conflict: Only one SSE stream is allowed per session");
      return;
    }
    s->streamOpen = true;
  }
  setStreamHeaders(res, s->id);
  const auto keepalive = options_.keepalive;
  res.set_chunked_content_provider(
      "text/event-stream",
      [s, keepalive](size_t, httplib::DataSink& sink) {
        auto lastWrite = std::chrono::steady_clock::now();
        std::unique_lock l(s->mu);
        while (!s->closed) {
          s->cv.wait_for(l, std::chrono::milliseconds(250),
                         [&] { return s->closed || !s->outbox.empty(); });
          std::deque<std::string> out;
          out.swap(s->outbox);
          l.unlock();
          bool ok = true;
          for (const auto& m : out) {
            auto ev = sseEvent(m);
            ok = ok && sink.write(ev.data(), ev.size());
          }
          if (out.empty() && std::chrono::steady_clock::now() - lastWrite >= keepalive) {
            static constexpr char kComment[] = ": keepalive\n\n";
            ok = sink.write(kComment, sizeof kComment - 1);
          }
          if (!out.empty() || !ok) {
            lastWrite = std::chrono::steady_clock::now();
          }
          ok = ok && sink.is_writable();
          l.lock();
          if (!ok) {
            break;
          }
        }
        s->streamOpen = false;
        l.unlock();
        sink.done();
        return true;
      },
      [s](bool) {
        std::lock_guard l(s->mu);
        s->streamOpen = false;
      });
}

void StreamableHttpHandler::del(const httplib::Request& req, httplib::Response& res) {
  if (!allowedOrigin(req, res)) {
    return;
  }
  auto s = session(req, res);
  if (!s) {
    return;
  }
  {
    std::lock_guard l(mu_);
    sessions_.erase(s->id);
  }
  s->Close();
  res.status = 200;
}

}  // namespace ostrel::mcp

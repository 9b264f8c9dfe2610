/*
 * Runs the client side of an MCP session over one Connection. A call goes through Request, which
 * files a Pending under a fresh id, sends the message and sleeps on cv_ until onMessage delivers
 * the matching reply or onClosed fails it. mu_ guards the closed flag, the id counter, the pending
 * map and the reply slots, which calling threads share with the connection's callbacks. Connect
 * has to come first, because it installs those callbacks and starts the connection.
 */
#include "mcp/client.h"

namespace ostrel::mcp {

namespace {

RpcError clientError(std::string message) {
  return RpcError{kServerError, std::move(message), nullptr};
}

}  // namespace

Client::Client(ClientOptions options, std::unique_ptr<Connection> conn)
    : options_(std::move(options)), conn_(std::move(conn)) {}

Client::~Client() {
  Close();
  conn_.reset();  // joins the reader before the members its callbacks touch go away
}

tl::expected<JSON, RpcError> Client::Connect(const ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    // A repeated Connect redoes the handshake but must not start the connection a second time.
    if (!started_) {
      started_ = true;
      ConnectionHandlers h;
      h.on_message = [this](std::string text) { onMessage(std::move(text)); };
      h.on_closed = [this] { onClosed(); };
      conn_->Start(std::move(h));
    }
  }
  // One time budget covers both the initialize request and the notification that completes the
  // handshake.
  auto initCtx = Context::WithTimeout(ctx, options_.initialize_timeout);
  JSON params = {{"protocolVersion", options_.protocol_version},
                 {"capabilities", options_.capabilities},
                 {"clientInfo", options_.info.ToJSON()}};
  auto res = Request(initCtx, "initialize", params);
  if (!res) {
    return res;
  }
  auto version = res->find("protocolVersion");
  if (version == res->end() || !version->is_string() || !IsSupportedVersion(version->get<std::string>())) {
    return tl::unexpected(clientError("server answered with an unsupported protocol version"));
  }
  initialize_ = *res;
  conn_->Negotiated(version->get<std::string>());
  if (!Notify(initCtx, "notifications/initialized", nullptr)) {
    if (initCtx->Done()) {
      return tl::unexpected(RpcError{kRequestCancelled, *initCtx->Err(), nullptr});
    }
    return tl::unexpected(clientError("connection closed during initialization"));
  }
  return res;
}

tl::expected<JSON, RpcError> Client::Request(const ContextPtr& ctx, const std::string& method,
                                             const JSON& params) {
  auto p = std::make_shared<Pending>();
  JSON id;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return tl::unexpected(clientError("connection closed"));
    }
    id = nextId_++;
    // Filed before sending, because the reply can arrive before Send returns and onMessage drops
    // replies whose id it cannot find.
    pending_[IdKey(id)] = p;
  }
  const std::string key = IdKey(id);
  // Sent without mu_ held: a reply delivered during Send runs onMessage, which takes the same
  // mutex.
  auto sent = conn_->Send(ctx, EncodeRequest(id, method, params.is_null() ? JSON::object() : params));
  std::unique_lock lock(mu_);
  if (!sent) {
    pending_.erase(key);
    if (ctx && ctx->Done()) {
      return tl::unexpected(RpcError{kRequestCancelled, *ctx->Err(), nullptr});
    }
    if (sent.error() == kSessionGone) {
      return tl::unexpected(RpcError{kSessionNotFound, sent.error(), nullptr});
    }
    return tl::unexpected(clientError(sent.error()));
  }
  // Such a connection delivers its reply during Send, so a slot still empty here will not be
  // filled and waiting would be pointless.
  if (!p->done && conn_->RepliesInline()) {
    pending_.erase(key);
    return tl::unexpected(clientError("the server ended the exchange without an answer"));
  }
  while (!p->done) {
    if (ctx && ctx->Done()) {
      pending_.erase(key);
      // Unlocked so that a slow send does not block onMessage or onClosed. The notice needs its
      // own short-lived context, as the caller's has already ended.
      lock.unlock();
      (void)Notify(Context::WithTimeout(Context::Background(), kCancelNoticeLimit),
                   "notifications/cancelled", {{"requestId", id}, {"reason", *ctx->Err()}});
      return tl::unexpected(RpcError{kRequestCancelled, *ctx->Err(), nullptr});
    }
    // Nothing signals cv_ when ctx ends, so the wait wakes every 50 ms to look; with a null ctx
    // only a reply or a close ends the loop.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return std::move(p->reply);
}

bool Client::Notify(const ContextPtr& ctx, const std::string& method, const JSON& params) {
  return conn_->Send(ctx, EncodeNotification(method, params)).has_value();
}

tl::expected<ToolList, RpcError> Client::ListTools(const ContextPtr& ctx, const std::string& cursor) {
  JSON params = JSON::object();
  if (!cursor.empty()) {
    params["cursor"] = cursor;
  }
  auto res = Request(ctx, "tools/list", params);
  if (!res) {
    return tl::unexpected(res.error());
  }
  ToolList out;
  auto tools = res->find("tools");
  if (tools == res->end() || !tools->is_array()) {
    return tl::unexpected(clientError("tools/list answer has no tool list"));
  }
  for (auto& t : *tools) {
    out.tools.push_back(std::move(t));
  }
  // Unlike a missing tool list, a missing or non-string nextCursor is no error; next_cursor is
  // then left as it was constructed.
  if (auto next = res->find("nextCursor"); next != res->end() && next->is_string()) {
    out.next_cursor = next->get<std::string>();
  }
  return out;
}

tl::expected<JSON, RpcError> Client::CallTool(const ContextPtr& ctx, const std::string& name,
                                              const JSON& arguments) {
  JSON params = {{"name", name}};
  // Null arguments leave the key out altogether, while an empty object is still sent.
  if (!arguments.is_null()) {
    params["arguments"] = arguments;
  }
  return Request(ctx, "tools/call", params);
}

tl::expected<JSON, RpcError> Client::ListResources(const ContextPtr& ctx) {
  return Request(ctx, "resources/list", JSON::object());
}

tl::expected<JSON, RpcError> Client::ReadResource(const ContextPtr& ctx, const std::string& uri) {
  return Request(ctx, "resources/read", {{"uri", uri}});
}

tl::expected<void, RpcError> Client::Ping(const ContextPtr& ctx) {
  auto res = Request(ctx, "ping", JSON::object());
  if (!res) {
    return tl::unexpected(res.error());
  }
  return {};
}

void Client::Close() { CloseWithin(nullptr); }

void Client::CloseWithin(const ContextPtr& bound) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
  }
  // mu_ is released by now because closing may call back into onClosed, which locks it.
  conn_->CloseWithin(bound);
  // Called directly so waiters are released whether or not the connection reports the close; a
  // second run finds the map empty.
  onClosed();
}

void Client::onClosed() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [k, p] : pending_) {
    if (!p->done) {
      p->done = true;
      p->reply = tl::unexpected(clientError("connection closed"));
    }
  }
  // Waiting callers hold their own shared_ptr, so the replies set above outlive the map entries.
  pending_.clear();
  cv_.notify_all();
}

void Client::answerServerRequest(const Message& m) {
  // Servers may ping; this client offers no other client-side features.
  if (m.method == "ping") {
    (void)conn_->Send(nullptr, EncodeResult(m.id, JSON::object()));
    return;
  }
  (void)conn_->Send(nullptr,
                    EncodeError(m.id, RpcError{kMethodNotFound, "Method not found", nullptr}));
}

void Client::onMessage(std::string text) {
  auto msg = ParseMessage(text);
  if (!msg) {
    return;  // nothing to answer: a server's malformed output has no caller waiting on it
  }
  if (msg->IsNotification()) {
    if (onNotification_) {
      onNotification_(msg->method, msg->params);
    }
    return;
  }
  if (msg->IsRequest()) {
    answerServerRequest(*msg);
    return;
  }
  std::lock_guard lock(mu_);
  auto it = pending_.find(IdKey(msg->id));
  // A reply that comes after its request was cancelled ends here, since Request has already
  // removed the entry.
  if (it == pending_.end()) {
    return;
  }
  auto p = it->second;
  pending_.erase(it);
  p->done = true;
  if (msg->kind == Message::Kind::kResult) {
    p->reply = std::move(msg->result);
  } else {
    p->reply = tl::unexpected(std::move(msg->error));
  }
  // All callers share cv_, so each one wakes and checks its own slot.
  cv_.notify_all();
}

}  // namespace ostrel::mcp

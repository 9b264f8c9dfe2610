/*
 * Keeps the registered tools, resources and middleware, and runs the requests of each session
 * against them. Serve reads messages from a connection and hands requests to
 * ServerSession::HandleRequest, which passes them through the middleware to Server::dispatch and
 * encodes the reply. Notifications go to HandleNotification, which can cancel a running call
 * through the session's inFlight_ map. The server's mu_ guards the registries and the session's
 * mu_ its sender, handshake state and running calls; handlers, middleware and senders are copied
 * out and run without these locks.
 */
#include "mcp/server.h"

#include <condition_variable>
#include <typeinfo>

#include "base/log.h"
#include "mcp/task_group.h"

namespace ostrel::mcp {

namespace {

RpcError invalidParams(std::string message) {
  return RpcError{kInvalidParams, "Invalid params: " + std::move(message), nullptr};
}

}  // namespace

JSON TextContent(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

JSON ToolTextResult(std::string text, bool is_error) {
  JSON r = {{"content", JSON::array({TextContent(std::move(text))})}};
  if (is_error) {
    r["isError"] = true;
  }
  return r;
}

JSON ToolStructuredResult(const JSON& value) {
  return JSON{{"content", JSON::array({TextContent(CanonicalJSON(value))})},
              {"structuredContent", value}};
}

// Goes through the stream of this one request, not the session's sender. False means there is no
// stream or it did not take the message.
bool RequestContext::Notify(std::string_view method, const JSON& params) const {
  return send && send(EncodeNotification(method, params));
}

// ---- Server ----

Server::Server(ServerOptions options) : options_(std::move(options)) {}
Server::~Server() = default;

void Server::AddTool(JSON definition, ToolHandler handler) {
  // Copied out before the definition is moved below. A definition without a name throws here,
  // before the registry changes.
  std::string name = definition.at("name").get<std::string>();
  std::unique_lock lock(mu_);
  for (auto& t : tools_) {
    if (t.name == name) {
      // Replacing in place keeps the tool's position in tools/list.
      t.definition = std::move(definition);
      t.handler = std::move(handler);
      return;
    }
  }
  tools_.push_back(ToolEntry{std::move(name), std::move(definition), std::move(handler)});
}

// Works like AddTool, with the uri as the key.
void Server::AddResource(JSON definition, ResourceReader reader) {
  std::string uri = definition.at("uri").get<std::string>();
  std::unique_lock lock(mu_);
  for (auto& r : resources_) {
    if (r.uri == uri) {
      r.definition = std::move(definition);
      r.reader = std::move(reader);
      return;
    }
  }
  resources_.push_back(ResourceEntry{std::move(uri), std::move(definition), std::move(reader)});
}

// The first middleware added is the outermost. Requests already running keep the chain they
// copied.
void Server::Use(Middleware middleware) {
  std::unique_lock lock(mu_);
  middleware_.push_back(std::move(middleware));
}

std::vector<JSON> Server::ToolDefinitions() const {
  std::shared_lock lock(mu_);
  std::vector<JSON> out;
  out.reserve(tools_.size());
  for (const auto& t : tools_) {
    out.push_back(t.definition);
  }
  return out;
}

JSON Server::Capabilities() const {
  JSON caps = JSON::object();
  caps["tools"] = JSON::object();
  {
    std::shared_lock lock(mu_);
    // Capabilities are sent in the initialize reply, so a client that initialised before the first
    // resource was added is not told of resources.
    if (!resources_.empty()) {
      caps["resources"] = JSON::object();
    }
  }
  if (options_.logging) {
    caps["logging"] = JSON::object();
  }
  if (!options_.experimental.empty()) {
    caps["experimental"] = options_.experimental;
  }
  return caps;
}

// Must match the branches of dispatch, whose last line takes whatever is left as resources/read: a
// name added only here would end up in readResource.
bool Server::Knows(std::string_view m) const {
  return m == "initialize" || m == "ping" || m == "tools/list" || m == "tools/call" ||
         m == "resources/list" || m == "resources/templates/list" || m == "resources/read" ||
         (options_.logging && m == "logging/setLevel");
}

Reply Server::dispatch(RequestContext& rc) {
  const auto& m = rc.method;
  if (!Knows(m)) {
    return tl::unexpected(RpcError{kMethodNotFound, "Method not found", nullptr});
  }
  // HandleRequest has already turned absent params into {}, so what fails here is an array.
  if (!rc.params.is_object()) {
    return tl::unexpected(invalidParams("params must be an object"));
  }
  if (m == "initialize") {
    return rc.session->initialize(rc);
  }
  if (m == "ping" || m == "logging/setLevel") {
    return JSON::object();
  }
  if (m == "tools/list") {
    JSON tools = JSON::array();
    for (auto& d : ToolDefinitions()) {
      tools.push_back(std::move(d));
    }
    return JSON{{"tools", std::move(tools)}};
  }
  if (m == "tools/call") {
    return callTool(rc);
  }
  if (m == "resources/list") {
    JSON list = JSON::array();
    std::shared_lock lock(mu_);
    for (const auto& r : resources_) {
      list.push_back(r.definition);
    }
    return JSON{{"resources", std::move(list)}};
  }
  if (m == "resources/templates/list") {
    return JSON{{"resourceTemplates", JSON::array()}};
  }
  return readResource(rc);
}

Reply Server::callTool(RequestContext& rc) {
  auto name = rc.params.find("name");
  if (name == rc.params.end() || !name->is_string()) {
    return tl::unexpected(invalidParams("name must be a string"));
  }
  // The handler is copied under the lock and called after it is released, so a slow tool does not
  // hold up AddTool, and a call keeps its handler even if the tool is replaced meanwhile.
  ToolHandler handler;
  {
    std::shared_lock lock(mu_);
    for (const auto& t : tools_) {
      if (t.name == name->get_ref<const std::string&>()) {
        handler = t.handler;
        break;
      }
    }
  }
  if (!handler) {
    // Clients show tool results to the model; an unknown tool is reported the same way.
    return ToolTextResult("MCP error -32602: Tool " + name->get<std::string>() + " not found",
                          true);
  }
  // Lets a handler see missing arguments as null; it is static so that the choice below can refer
  // to it without copying the real arguments.
  static const JSON kAbsent;
  auto args = rc.params.find("arguments");
  return handler(rc, args == rc.params.end() ? kAbsent : *args);
}

Reply Server::readResource(RequestContext& rc) {
  auto uri = rc.params.find("uri");
  if (uri == rc.params.end() || !uri->is_string()) {
    return tl::unexpected(invalidParams("uri must be a string"));
  }
  ResourceReader reader;
  {
    std::shared_lock lock(mu_);
    for (const auto& r : resources_) {
      if (r.uri == uri->get_ref<const std::string&>()) {
        reader = r.reader;
        break;
      }
    }
  }
  if (!reader) {
    // Unlike an unknown tool, an unknown resource is a protocol error, with the uri in its data.
    return tl::unexpected(RpcError{kResourceNotFound, "Resource not found", JSON{{"uri", *uri}}});
  }
  return reader(rc, uri->get<std::string>());
}

// The session refers back to this server, so the server must outlive it.
std::shared_ptr<ServerSession> Server::NewSession(SendFn send) {
  return std::make_shared<ServerSession>(*this, std::move(send));
}

// Blocks until the peer closes or ctx ends. The callbacks and worker tasks refer to locals of this
// function, so it must not return before they have finished; the order of the steps at the end
// sees to that.
void Server::Serve(const ContextPtr& ctx, Connection& conn) {
  SendFn send = [&conn](const std::string& m) { return conn.Send(nullptr, m).has_value(); };
  auto session = NewSession(send);
  TaskGroup workers(options_.max_in_flight);

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  auto cancelId = ctx->OnCancel([&] {
    std::lock_guard l(mu);
    cv.notify_all();
  });

  ConnectionHandlers h;
  h.on_message = [&](std::string text) {
    auto msg = ParseMessage(text);
    if (!msg) {
      // The id comes from the parse failure: a wrong jsonrpc version with id 7 is answered to 7,
      // broken JSON to null.
      send(EncodeError(msg.error().id, msg.error().error));
      return;
    }
    if (msg->IsNotification()) {
      session->HandleNotification(*msg);
      return;
    }
    if (!msg->IsRequest()) {
      return;  // this server sends no requests, so responses have nobody waiting
    }
    if (msg->method == "initialize") {
      // Inline, so that requests pipelined behind it see the session initialised.
      send(session->HandleRequest(ctx, std::move(*msg), send, {}));
      return;
    }
    // The message is moved into the task because msg is gone once on_message returns; the reader
    // can then go on to the next message, such as a cancellation of this call.
    workers.Spawn([&, session, m = std::move(*msg)]() mutable {
      send(session->HandleRequest(ctx, std::move(m), send, {}));
    });
  };
  h.on_invalid = [&](std::string reason) {
    send(EncodeError(nullptr, RpcError{kInvalidRequest, "Invalid Request: " + reason, nullptr}));
  };
  h.on_closed = [&] {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
  };
  conn.Start(h);

  {
    std::unique_lock l(mu);
    while (!closed && !ctx->Done()) {
      // The 200 ms limit makes the loop look at both conditions again even when no notification
      // arrives.
      cv.wait_for(l, std::chrono::milliseconds(200));
    }
  }
  if (ctx->Done()) {
    // On cancellation the running calls are cancelled first, then the connection is closed.
    session->Close();
    conn.Close();
    std::unique_lock l(mu);
    // Waits for on_closed, which uses mu and cv from this frame.
    cv.wait(l, [&] { return closed; });
  }
  // The peer stopped sending: calls already read still answer before the connection closes.
  workers.Wait();
  // Closing the session before the wait above would cancel the very calls it lets finish.
  session->Close();
  conn.Close();
  // The callback uses mu and cv, so it has to be removed before they go out of scope.
  ctx->RemoveCallback(cancelId);
}

// ---- ServerSession ----

ServerSession::ServerSession(Server& server, SendFn send)
    : server_(server), send_(std::move(send)) {}

void ServerSession::SetSender(SendFn send) {
  std::lock_guard lock(mu_);
  send_ = std::move(send);
}

bool ServerSession::Notify(std::string_view method, const JSON& params) {
  SendFn send;
  {
    std::lock_guard lock(mu_);
    // Copied so that the send runs without the lock; a SetSender during it takes effect from the
    // next Notify.
    send = send_;
  }
  return send && send(EncodeNotification(method, params));
}

bool ServerSession::Initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

std::string ServerSession::ProtocolVersion() const {
  std::lock_guard lock(mu_);
  return protocolVersion_;
}

JSON ServerSession::ClientInfo() const {
  std::lock_guard lock(mu_);
  return clientInfo_;
}

void ServerSession::Close() {
  // Set before the calls are copied, while HandleRequest registers its call before reading the
  // flag. A request racing with Close is therefore either in the copy or sees the flag, and is
  // cancelled both ways.
  closed_ = true;
  std::map<std::string, ContextPtr> calls;
  {
    std::lock_guard lock(mu_);
    calls = inFlight_;
  }
  // Done outside the lock, since cancelling can run callbacks.
  for (auto& [k, c] : calls) {
    c->Cancel();
  }
}

Reply ServerSession::initialize(const RequestContext& rc) {
  auto requested = rc.params.find("protocolVersion");
  if (requested == rc.params.end() || !requested->is_string()) {
    return tl::unexpected(invalidParams("protocolVersion must be a string"));
  }
  const auto& opts = server_.options();
  // An unsupported version is not an error: the reply offers the newest one instead, and the
  // client decides whether to go on.
  std::string version = NegotiateVersion(requested->get<std::string>());
  {
    std::lock_guard lock(mu_);
    // A repeated initialize overwrites the version, but keeps the earlier client info if it sends
    // none.
    initialized_ = true;
    protocolVersion_ = version;
    if (auto ci = rc.params.find("clientInfo"); ci != rc.params.end()) {
      clientInfo_ = *ci;
    }
  }
  JSON result = {{"protocolVersion", version},
                 {"capabilities", server_.Capabilities()},
                 {"serverInfo", opts.info.ToJSON()}};
  if (!opts.instructions.empty()) {
    result["instructions"] = opts.instructions;
  }
  return result;
}

std::string ServerSession::HandleRequest(const ContextPtr& ctx, Message request,
                                         const SendFn& stream, CallValues values) {
  RequestContext rc;
  // A child context lets one call be cancelled without touching the others under ctx.
  rc.ctx = Context::WithCancel(ctx);
  rc.id = request.id;
  rc.method = request.method;
  rc.params = request.params.is_null() ? JSON::object() : std::move(request.params);
  rc.values = std::move(values);
  rc.session = this;
  rc.send = stream;
  const std::string key = IdKey(request.id);
  {
    std::lock_guard lock(mu_);
    // A second request with an id still in use takes over the entry, so a cancel notification then
    // reaches the newer call.
    inFlight_[key] = rc.ctx;
  }
  if (closed_) {
    rc.ctx->Cancel();
  }

  std::vector<Middleware> chain;
  {
    std::shared_lock lock(server_.mu_);
    chain = server_.middleware_;
  }
  RequestHandler next = [this](RequestContext& c) { return server_.dispatch(c); };
  // Wraps from last to first, so the first one added runs first: with A then B registered, a
  // request goes through A, B, dispatch. Each layer owns the next one.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    next = [mw = *it, inner = std::move(next)](RequestContext& c) { return mw(c, inner); };
  }
  Reply reply;
  try {
    reply = next(rc);
  } catch (const std::exception& e) {
    // The log gets the exception's type and the peer a general error; neither gets its text. The
    // cleanup below still runs.
    LogError(std::string("MCP request failed: ") + typeid(e).name());
    reply = tl::unexpected(RpcError{kInternalError, "Internal error", nullptr});
  }
  {
    std::lock_guard lock(mu_);
    // Comparing the context keeps an older call from removing the entry of a newer one with the
    // same id.
    if (auto it = inFlight_.find(key); it != inFlight_.end() && it->second == rc.ctx) {
      inFlight_.erase(it);
    }
  }
  return EncodeReply(request.id, reply);
}

void ServerSession::HandleNotification(const Message& n) {
  if (n.method == "notifications/initialized") {
    bool first;
    {
      std::lock_guard lock(mu_);
      // The flag is switched under the lock and the hook runs after it, so on_initialized runs at
      // most once per session and may call the session's methods.
      first = !readyReported_;
      readyReported_ = true;
    }
    if (first && server_.options().on_initialized) {
      server_.options().on_initialized(*this);
    }
    return;
  }
  if (n.method == "notifications/cancelled" && n.params.is_object()) {
    auto id = n.params.find("requestId");
    if (id == n.params.end()) {
      return;
    }
    ContextPtr c;
    {
      std::lock_guard lock(mu_);
      // An id that is unknown or already answered leaves c null and the notification is ignored.
      // The entry stays; HandleRequest removes it when the call returns.
      if (auto it = inFlight_.find(IdKey(*id)); it != inFlight_.end()) {
        c = it->second;
      }
    }
    if (c) {
      c->Cancel();
    }
  }
}

}  // namespace ostrel::mcp

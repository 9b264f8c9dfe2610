// The MCP server: tools, resources, initialization with version negotiation, ping, request
// middleware, per-call context values and notifications during a call. One Server holds the
// definitions; each client connection is a ServerSession. Transports feed sessions messages:
// Serve() for stream connections, StreamableHttpHandler for HTTP.
#ifndef OSTREL_MCP_SERVER_H_
#define OSTREL_MCP_SERVER_H_

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "mcp/connection.h"
#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"

namespace ostrel::mcp {

// Values that a transport or middleware attaches to one call, read back by type: Get<T> finds
// a value only when it was stored as exactly a T.
class CallValues {
 public:
  template <class T>
  void Set(const std::string& key, T value) {
    values_[key] = std::make_any<T>(std::move(value));
  }
  template <class T>
  [[nodiscard]] const T* Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::map<std::string, std::any> values_;
};

class ServerSession;

// Writes one whole message to where a call's output goes; false when it could not.
using SendFn = std::function<bool(const std::string& message)>;

// Everything a request handler knows about its call.
struct RequestContext {
  // Ends when the client cancels the request, the session closes or the transport goes away.
  ContextPtr ctx;
  JSON id;
  std::string method;
  JSON params;  // the request's params; an empty object when it had none
  CallValues values;
  ServerSession* session = nullptr;
  SendFn send;  // the call's output stream

  // Sends a notification to the client while the call runs, on the call's own stream (the
  // connection, or the SSE reply of an HTTP request). False when it could not be written.
  bool Notify(std::string_view method, const JSON& params) const;
};

using RequestHandler = std::function<Reply(RequestContext&)>;
// Wraps every request: call `next` to go on, or answer without it.
using Middleware = std::function<Reply(RequestContext&, const RequestHandler& next)>;

// A tool's handler gets the call's arguments as sent (null when absent), without any schema
// check, and answers with a tool result object ({"content": [...], "isError": ...}).
using ToolHandler = std::function<Reply(RequestContext&, const JSON& arguments)>;
// Answers resources/read for one resource: {"contents": [...]}.
using ResourceReader = std::function<Reply(RequestContext&, const std::string& uri)>;

struct ServerOptions {
  Implementation info;
  std::string instructions;
  // Entries of capabilities.experimental (for example "claude/channel": {}).
  JSON experimental = JSON::object();
  bool logging = false;
  // Runs on the session's thread the first time a client reports that it is initialised.
  std::function<void(ServerSession&)> on_initialized;
  // Calls that may run at once on one stream connection; further requests wait for a slot.
  size_t max_in_flight = 64;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a tool; a tool of the same name is replaced in place. Every member of `definition`
  // (title, icons, outputSchema, annotations, _meta, ...) is listed as given.
  // REQUIRES: definition is an object whose "name" is a non-empty string.
  void AddTool(JSON definition, ToolHandler handler);
  // Adds a resource (uri, name, title, description, mimeType, _meta, ...).
  // REQUIRES: definition is an object whose "uri" is a non-empty string.
  void AddResource(JSON definition, ResourceReader reader);
  // Middleware runs in the order added, the first outermost.
  void Use(Middleware middleware);

  [[nodiscard]] std::vector<JSON> ToolDefinitions() const;
  [[nodiscard]] JSON Capabilities() const;
  [[nodiscard]] const ServerOptions& options() const { return options_; }
  // True for the methods this server answers (tools, resources, ping, initialize).
  [[nodiscard]] bool Knows(std::string_view method) const;

  // A new session whose session-wide notifications go through `send`.
  std::shared_ptr<ServerSession> NewSession(SendFn send);

  // Serves one stream connection until the peer closes it or `ctx` ends: requests run
  // concurrently (up to max_in_flight), replies and notifications share the connection's writer.
  // Returns after every call has finished and the connection is closed.
  void Serve(const ContextPtr& ctx, Connection& conn);

 private:
  friend class ServerSession;
  Reply dispatch(RequestContext& rc);
  Reply callTool(RequestContext& rc);
  Reply readResource(RequestContext& rc);

  struct ToolEntry {
    std::string name;
    JSON definition;
    ToolHandler handler;
  };
  struct ResourceEntry {
    std::string uri;
    JSON definition;
    ResourceReader reader;
  };

  ServerOptions options_;
  mutable std::shared_mutex mu_;
  std::vector<ToolEntry> tools_;
  std::vector<ResourceEntry> resources_;
  std::vector<Middleware> middleware_;
};

// One client's session: its negotiated version, client info and in-flight calls.
class ServerSession {
 public:
  ServerSession(Server& server, SendFn send);

  // Handles one request and returns the reply text. Blocks until the handler is done. The
  // call's notifications go through `stream`.
  std::string HandleRequest(const ContextPtr& ctx, Message request, const SendFn& stream,
                            CallValues values);
  // Handles a notification: initialised, cancelled; others are ignored.
  void HandleNotification(const Message& notification);

  // Sends a notification on the session's own channel (not tied to a call).
  bool Notify(std::string_view method, const JSON& params);
  void SetSender(SendFn send);

  // Cancels every call in flight. Later requests still run (their contexts start cancelled).
  void Close();

  [[nodiscard]] bool Initialized() const;
  [[nodiscard]] std::string ProtocolVersion() const;
  [[nodiscard]] JSON ClientInfo() const;
  [[nodiscard]] bool Closed() const { return closed_; }

 private:
  friend class Server;
  Reply initialize(const RequestContext& rc);

  Server& server_;
  mutable std::mutex mu_;
  SendFn send_;
  bool initialized_ = false;      // initialize answered
  bool readyReported_ = false;    // notifications/initialized seen
  std::string protocolVersion_;
  JSON clientInfo_;
  std::map<std::string, ContextPtr> inFlight_;
  std::atomic<bool> closed_{false};
};

// Result helpers for tool handlers.
JSON TextContent(std::string text);
// {"content": [text], "isError": is_error} (isError only when true).
JSON ToolTextResult(std::string text, bool is_error = false);
// A tool's failure: ToolTextResult(text, true).
inline JSON ToolErrorResult(std::string text) { return ToolTextResult(std::move(text), true); }
// A structured result: one text item holding the value's canonical JSON and the value itself as
// structuredContent. REQUIRES: value is an object.
JSON ToolStructuredResult(const JSON& value);

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_SERVER_H_

// The MCP client: initialization, lossless tool listing, tool calls, resources and a callback
// for the server's notifications, over any Connection. Calls may run from many threads at once.
#ifndef OSTREL_MCP_CLIENT_H_
#define OSTREL_MCP_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "mcp/connection.h"
#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"

namespace ostrel::mcp {

// How long telling the server that a request was cancelled may take: a courtesy to the server,
// never a wait on one that stopped answering.
inline constexpr std::chrono::milliseconds kCancelNoticeLimit{250};

struct ClientOptions {
  Implementation info;
  JSON capabilities = JSON::object();
  std::string protocol_version = std::string(kLatestProtocolVersion);
  // Limit on the initialization exchange (on top of the caller's context).
  std::chrono::milliseconds initialize_timeout{30'000};
};

// A tools/list page exactly as the server sent it: every member of every tool is kept, unknown
// `_meta` keys included, so the list can be served again unchanged.
struct ToolList {
  std::vector<JSON> tools;
  std::string next_cursor;
};

class Client {
 public:
  using NotificationFn = std::function<void(const std::string& method, const JSON& params)>;

  Client(ClientOptions options, std::unique_ptr<Connection> conn);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Server notifications arrive here, on the connection's reader thread (or, for HTTP, on the
  // thread whose request they came with). REQUIRES: set before Connect.
  void OnNotification(NotificationFn fn) { onNotification_ = std::move(fn); }

  // Starts the connection and runs the initialization exchange; returns the server's
  // initialize result.
  tl::expected<JSON, RpcError> Connect(const ContextPtr& ctx);

  // Sends a request and waits for its answer. When `ctx` ends first the server is told that the
  // request is cancelled and the call fails with kRequestCancelled; when the server no longer
  // knows the session the call fails with kSessionNotFound (a new Client must initialize anew).
  tl::expected<JSON, RpcError> Request(const ContextPtr& ctx, const std::string& method,
                                       const JSON& params);
  // Sends a notification; gives up when `ctx` ends (a server that stopped answering keeps no
  // caller waiting).
  [[nodiscard]] bool Notify(const ContextPtr& ctx, const std::string& method, const JSON& params);

  tl::expected<ToolList, RpcError> ListTools(const ContextPtr& ctx, const std::string& cursor = "");
  // The tool result as sent (content, structuredContent, isError, _meta, ...).
  tl::expected<JSON, RpcError> CallTool(const ContextPtr& ctx, const std::string& name,
                                        const JSON& arguments);
  tl::expected<JSON, RpcError> ListResources(const ContextPtr& ctx);
  tl::expected<JSON, RpcError> ReadResource(const ContextPtr& ctx, const std::string& uri);
  tl::expected<void, RpcError> Ping(const ContextPtr& ctx);

  // The initialize result (protocolVersion, capabilities, serverInfo, instructions).
  [[nodiscard]] const JSON& ServerInitialize() const { return initialize_; }

  // Fails every waiting call and closes the connection. Safe to call more than once.
  void Close();
  // The same, with what the closing sends bounded by `bound` (Connection::CloseWithin).
  void CloseWithin(const ContextPtr& bound);

 private:
  struct Pending {
    bool done = false;
    tl::expected<JSON, RpcError> reply;
  };

  void onMessage(std::string text);
  void onClosed();
  void answerServerRequest(const Message& m);

  ClientOptions options_;
  std::unique_ptr<Connection> conn_;
  NotificationFn onNotification_;
  JSON initialize_;

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t nextId_ = 0;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_CLIENT_H_

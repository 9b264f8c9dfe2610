// The client side of streamable HTTP over the base HTTP client (libcurl): each message is one
// POST whose answer (server-sent events or one JSON body) is delivered before Send returns; the
// session and protocol-version headers follow initialization; after it an optional GET event
// stream carries the server's messages outside calls; Close ends the session with DELETE.
#ifndef OSTREL_MCP_HTTP_CLIENT_CONNECTION_H_
#define OSTREL_MCP_HTTP_CLIENT_CONNECTION_H_

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "mcp/connection.h"
#include "mcp/jsonrpc.h"

namespace ostrel::mcp {

struct HttpClientOptions {
  std::string url;     // the MCP endpoint, e.g. https://host/mcp
  std::string bearer;  // sent as "Authorization: Bearer ..." when not empty
  std::chrono::milliseconds connect_timeout{10'000};
  // Largest message read from an answer or the event stream.
  size_t max_message = kMaxMessageBytes;
  // Open the GET event stream after initialization.
  bool event_stream = true;
  // When set, the DELETE that ends the session also ends when this is cancelled: a program
  // that is stopping does not wait for the server to answer it.
  ContextPtr close_ctx;
};

class HttpClientConnection : public Connection {
 public:
  explicit HttpClientConnection(HttpClientOptions options);
  ~HttpClientConnection() override;

  void Start(ConnectionHandlers handlers) override;
  // POSTs the message. A refusal (status 300 or more, redirects included) is the error
  // "HTTP <status>: <at most 4,096 bytes of the body>", except a 404 to a request that carried
  // the session id, which is kSessionGone.
  tl::expected<void, std::string> Send(const ContextPtr& ctx, const std::string& message) override;
  // Stops the event stream, ends the session with DELETE (bounded by a short time limit).
  void Close() override;
  // The same, with the DELETE ending with `bound` too.
  void CloseWithin(const ContextPtr& bound) override;
  [[nodiscard]] bool RepliesInline() const override { return true; }
  void Negotiated(const std::string& protocol_version) override;

  [[nodiscard]] std::string SessionId() const;

 private:
  void readEvents();
  void deliver(std::string message);

  HttpClientOptions options_;
  ConnectionHandlers handlers_;
  mutable std::mutex mu_;
  std::string sessionId_;
  std::string protocolVersion_;
  bool closed_ = false;
  ContextPtr streamCtx_;
  std::thread stream_;
  std::mutex deliverMu_;  // messages reach the handler one at a time
};

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_HTTP_CLIENT_CONNECTION_H_

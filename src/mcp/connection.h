// A connection carries whole JSON-RPC messages both ways between an MCP client and server. The
// stream transports (standard input and output, the in-memory pair) and the client side of
// streamable HTTP all implement it.
#ifndef OSTREL_MCP_CONNECTION_H_
#define OSTREL_MCP_CONNECTION_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "base/context.h"

namespace ostrel::mcp {

struct ConnectionHandlers {
  // Each incoming message, in arrival order, on the connection's own reader thread.
  std::function<void(std::string message)> on_message;
  // A message the transport could not take (longer than the limit); the text says why.
  std::function<void(std::string reason)> on_invalid;
  // Runs once, when the peer has gone or Close was called.
  std::function<void()> on_closed;
};

// The error text of a Send whose session the server no longer knows (an HTTP 404 answer to a
// request that carried a session id): the session is gone for good, and only a fresh
// initialization gets a new one. The client reports it with the code kSessionNotFound.
inline constexpr std::string_view kSessionGone = "the server no longer knows this MCP session";

class Connection {
 public:
  virtual ~Connection() = default;

  // Starts delivering incoming messages. REQUIRES: called once, before Send.
  virtual void Start(ConnectionHandlers handlers) = 0;

  // Sends one whole message; safe from any thread (writes never interleave). Transports that
  // answer a request on its own exchange (streamable HTTP) deliver the answer to on_message
  // before returning. The error text says what failed.
  [[nodiscard]] virtual tl::expected<void, std::string> Send(const ContextPtr& ctx,
                                                             const std::string& message) = 0;

  // Closes the connection; on_closed runs (once). Safe to call more than once.
  virtual void Close() = 0;
  // The same, for a program that is stopping: whatever the closing still sends its peer (the
  // end of an HTTP session) ends with `bound` too, when given.
  virtual void CloseWithin(const ContextPtr& bound) {
    (void)bound;
    Close();
  }

  // True when Send delivers the answer to a request before it returns.
  [[nodiscard]] virtual bool RepliesInline() const { return false; }

  // Told the protocol version both sides agreed on, after initialization.
  virtual void Negotiated(const std::string& protocol_version) { (void)protocol_version; }
};

// Two connected in-memory connections: what one sends, the other receives.
std::pair<std::unique_ptr<Connection>, std::unique_ptr<Connection>> MakeInMemoryPair();

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_CONNECTION_H_

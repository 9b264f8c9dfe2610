// The remote MCP session with the server's /mcp endpoint that the command line forwards tools
// through: opened as "ostrel-cli" with the client version and the identity's bearer credential,
// never following a redirect. A server restarted under a running session forgets it and
// answers 404; the session then initializes once more and repeats that one call, so a
// long-running bridge outlives a restart of the server.
#ifndef OSTREL_INBOX_REMOTE_H_
#define OSTREL_INBOX_REMOTE_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "client/config.h"
#include "mcp/client.h"

namespace ostrel::inbox {

// Whether a session listens to the server's messages outside calls (the GET event stream). A
// session opened for one call has nothing to hear, and stopping a stream delays its close.
enum class EventStream { kOpen, kNone };

class RemoteSession {
 public:
  // Opens and initialises the session. The server must pass the server rule first, so a
  // credential never goes to a plain-HTTP remote host.
  // With `ctx`, the initialization ends when it does (a call that is given up on, a program
  // that stops); with `closeCtx`, the DELETE that ends the session is cut short once it is
  // cancelled.
  static tl::expected<std::unique_ptr<RemoteSession>, std::string> open(
      const client::Config& cfg, EventStream stream = EventStream::kOpen,
      const ContextPtr& ctx = nullptr, ContextPtr closeCtx = nullptr);
  ~RemoteSession();
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  // One listing request without a cursor.
  tl::expected<mcp::ToolList, mcp::RpcError> listTools(const ContextPtr& ctx);
  // The tool result as the server sent it. Safe from many threads at once. An
  // attachment_upload that the service turned away as busy is called again as
  // client::retryWhileBusy does with uploads, and ends with an error result saying the server
  // is busy when it stays so.
  tl::expected<JSON, mcp::RpcError> callTool(const ContextPtr& ctx, const std::string& name,
                                             const JSON& arguments);
  // Ends the session (DELETE), within `bound` when given: a stopping program does not wait for a
  // server that no longer answers. Later calls fail.
  void close(const ContextPtr& bound = nullptr);

 private:
  RemoteSession(client::Config cfg, EventStream stream, ContextPtr closeCtx)
      : cfg_(std::move(cfg)), stream_(stream), closeCtx_(std::move(closeCtx)) {}
  static tl::expected<std::shared_ptr<mcp::Client>, std::string> connect(
      const client::Config& cfg, EventStream stream, const ContextPtr& ctx,
      const ContextPtr& closeCtx);
  std::shared_ptr<mcp::Client> current();
  // Replaces `failed` by a fresh session unless another call did so already; returns the
  // session to retry on. The new session's start ends with `ctx`, the call's own.
  tl::expected<std::shared_ptr<mcp::Client>, mcp::RpcError> reopen(
      const std::shared_ptr<mcp::Client>& failed, const ContextPtr& ctx);
  template <class Op>
  auto withReopen(const ContextPtr& ctx, const Op& op)
      -> decltype(op(std::declval<mcp::Client&>()));

  client::Config cfg_;
  EventStream stream_;
  ContextPtr closeCtx_;
  std::mutex mu_;
  std::shared_ptr<mcp::Client> client_;
  bool closed_ = false;
};

// The tools that write or read the content of the channel their channel_id argument names;
// on a plain connection that channel must pass the plain-channel check first.
[[nodiscard]] bool contentTool(std::string_view tool);

// The plain-channel check of a content tool call: passes for every other tool and for a
// channel_id that is absent or not text.
tl::expected<void, std::string> checkContentTool(const ContextPtr& ctx, std::string_view tool,
                                                 const JSON& arguments,
                                                 const client::Config& cfg);

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_REMOTE_H_

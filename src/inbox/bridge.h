// The stdio MCP bridge behind `ostrel mcp`: one remote MCP session with the server's /mcp for
// the life of the process, re-exposed as a local MCP server "ostrel" on standard input and
// output, every listed tool forwarded unchanged, the eleven local encryption tools beside
// them. With a wake mode in OSTREL_WAKE the bridge also owns the agent's inbox: its tools come
// first, a heartbeat reports the agent unavailable, and in the "claude" mode wake notices are
// pushed to Claude Code as channel notifications once the client reports it is initialised.
#ifndef OSTREL_INBOX_BRIDGE_H_
#define OSTREL_INBOX_BRIDGE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/context.h"
#include "client/config.h"
#include "inbox/inbox.h"
#include "mcp/connection.h"
#include "mcp/server.h"

namespace ostrel::inbox {

inline constexpr std::string_view kServerName = "ostrel";
inline constexpr std::string_view kChannelMethod = "notifications/claude/channel";
inline constexpr std::string_view kChannelCapability = "claude/channel";
inline constexpr std::chrono::seconds kNextLimit{25};

// The setup and collaboration contract (first line "Ostrel setup and collaboration
// contract:"), the inbox instructions, and the block on incoming requests both carry.
[[nodiscard]] const std::string& setupContract();
[[nodiscard]] const std::string& inboxInstructions();
[[nodiscard]] std::string_view incomingRequestsBlock();

struct InboxToolOptions {
  // How long inbox_next waits for work before it answers {"event": null}.
  std::chrono::nanoseconds nextLimit = kNextLimit;
};

// The request tools, inbox_claim and inbox_release on `in`, then inbox_next, inbox_ack and
// inbox_reply. REQUIRES: `in` outlives the server's sessions.
void addInboxTools(mcp::Server& server, Inbox& in, const InboxToolOptions& options = {});

// Writes an inbox event to the client as one channel notification.
using EventNotifyFn =
    std::function<tl::expected<void, std::string>(const ContextPtr&, const InboxEvent&)>;

// Owns the event intake and the reply outbox and turns each wake notice into `notify`, until
// `ctx` ends; returns once both loops have stopped.
void pushInbox(const ContextPtr& ctx, Inbox& in, const EventNotifyFn& notify,
               const IntakeTimings& timings = {});

// The standard input and output connection the local server runs on, kept so that channel
// notifications go out through the same single writer as the server's answers.
class ChannelTransport {
 public:
  explicit ChannelTransport(std::unique_ptr<mcp::Connection> base) : conn_(std::move(base)) {}
  [[nodiscard]] mcp::Connection& connection() { return *conn_; }
  // The notification of one event: {content: the wake payload as JSON text, meta: event_seq in
  // decimal, channel_id, sender_id, message_id}.
  tl::expected<void, std::string> notify(const ContextPtr& ctx, const InboxEvent& e);
  // The notification of one notice of a plugin connection: {content: its wake payload as JSON
  // text, meta: connection, kind and, when an integer, event_seq in decimal}.
  tl::expected<void, std::string> notifyPlugin(const ContextPtr& ctx, const JSON& notice);

 private:
  std::unique_ptr<mcp::Connection> conn_;
};

// The notification message `notify` writes for `e`.
[[nodiscard]] std::string channelNotification(const InboxEvent& e);

struct BridgeOptions {
  int inFd = 0;
  int outFd = 1;
  InboxToolOptions tools;
  std::chrono::nanoseconds presenceInterval = std::chrono::seconds(30);
  IntakeTimings intake;
};

// The inbox side of the bridge for the wake mode in OSTREL_WAKE, serving on `conn`; the agent
// lookup of the inbox's opening ends when `ctx` does.
struct InboxSide {
  mcp::ServerOptions options;  // instructions and capabilities to add, on_initialized
  Inbox::Ptr inbox;            // none without a wake mode
  std::shared_ptr<ChannelTransport> transport;
  std::function<void()> cleanup;  // stops every task, then closes the inbox
};
tl::expected<InboxSide, std::string> inboxBridge(const ContextPtr& ctx,
                                                 const client::Config& cfg,
                                                 const BridgeOptions& options,
                                                 std::unique_ptr<mcp::Connection> conn);

// How long a start that the end of the client's input interrupts may still take to finish.
inline constexpr std::chrono::seconds kStartGrace{2};

// The bridge's client, heard from the moment this is made: when it closes the input, as when a
// stop signal cancels the context given here, whatever is under way ends, the first request of
// the start included, and the start may be more than the bridge's own (a join or a metadata
// update before it). A start that the end of the input interrupts still gets kStartGrace to
// finish on its own, so that what it refuses (a bad wake mode, an inbox in use) is said as
// before rather than "context canceled"; one that waits for a server that does not answer is cut
// then.
class BridgeInput {
 public:
  // Reads options.inFd from now on; answers go to options.outFd. The bridge run on this input
  // takes the rest of `options`.
  BridgeInput(const ContextPtr& ctx, BridgeOptions options = {});
  ~BridgeInput();
  BridgeInput(const BridgeInput&) = delete;
  BridgeInput& operator=(const BridgeInput&) = delete;

  // What the start and the bridge run under: ends with the context given at construction, and
  // when the client's input ends (kStartGrace later while the start is under way).
  [[nodiscard]] const ContextPtr& context() const { return run_; }
  [[nodiscard]] const BridgeOptions& options() const { return options_; }
  // The start is over, however it went: an end of the input from now on ends context() at once.
  void started();
  // The connection to serve on. REQUIRES: called once.
  std::unique_ptr<mcp::Connection> take();

 private:
  BridgeOptions options_;
  ContextPtr run_;
  ContextPtr startEnded_;
  std::unique_ptr<mcp::Connection> conn_;
};

// Runs the bridge until the client goes away or the input's context ends. A failure to open the
// remote session, to list its tools or to prepare the inbox side is returned before anything is
// served.
tl::expected<void, std::string> bridge(BridgeInput& input, const client::Config& cfg);

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_BRIDGE_H_

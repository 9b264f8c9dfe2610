// A connection whose peer is read from the moment it is made, before the server that takes its
// messages is ready, so that the end of the input is noticed whenever it comes. A harness stops
// the MCP server it started by closing that server's input (and kills it shortly after): a
// program that is still starting (waiting for a service that does not answer) or that must put
// something in order before anything else (a file that says it no longer serves) learns it at
// once, not only when it reads its first message.
#ifndef OSTREL_MCP_WATCHED_CONNECTION_H_
#define OSTREL_MCP_WATCHED_CONNECTION_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mcp/connection.h"

namespace ostrel::mcp {

// Messages read before Start that wait for it; past this many the reader waits too.
inline constexpr size_t kMaxEarlyMessages = 64;

class WatchedConnection : public Connection {
 public:
  // Starts `base` now. `onEnd` runs once, on the reader's thread, as soon as the peer's input
  // ends (not when this side closes the connection), before the handlers of Start hear of it.
  WatchedConnection(std::unique_ptr<Connection> base, std::function<void()> onEnd);
  ~WatchedConnection() override;

  // Hands over what arrived meanwhile, in order, then what comes after it.
  void Start(ConnectionHandlers handlers) override;
  tl::expected<void, std::string> Send(const ContextPtr& ctx, const std::string& message) override;
  void Close() override;
  void CloseWithin(const ContextPtr& bound) override;
  [[nodiscard]] bool RepliesInline() const override { return base_->RepliesInline(); }
  void Negotiated(const std::string& protocol_version) override {
    base_->Negotiated(protocol_version);
  }

 private:
  // What the reader delivered, in order: a message, or a line it could not take.
  struct Early {
    bool invalid = false;
    std::string text;
  };
  void arrive(Early e);
  // REQUIRES: deliverMu_ held, started_.
  void deliver(Early e);
  void ended();
  void closing();

  std::function<void()> onEnd_;
  // Held while a delivery reaches the handlers, so that what waited is handed over before
  // anything read later.
  std::mutex deliverMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  ConnectionHandlers handlers_;
  std::deque<Early> early_;
  bool started_ = false;
  bool ended_ = false;
  bool closed_ = false;
  // Last: its reader stops before the members it reaches go away.
  std::unique_ptr<Connection> base_;
};

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_WATCHED_CONNECTION_H_

// Test helpers: a sample server served on one end of a connection, and a raw peer on the other
// end that sends exact text and collects what comes back.
#ifndef OSTREL_TESTS_MCP_PEER_H_
#define OSTREL_TESTS_MCP_PEER_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "mcp/connection.h"
#include "mcp/server.h"

namespace ostrel::mcp::testing {

// Runs server.Serve on `conn` in a thread until destroyed.
class Serving {
 public:
  Serving(Server& server, std::unique_ptr<Connection> conn)
      : conn_(std::move(conn)), ctx_(Context::WithCancel(Context::Background())) {
    thread_ = std::thread([this, &server] { server.Serve(ctx_, *conn_); });
  }
  ~Serving() {
    ctx_->Cancel();
    thread_.join();
  }

 private:
  std::unique_ptr<Connection> conn_;
  ContextPtr ctx_;
  std::thread thread_;
};

// Sends raw text and hands back each received message as parsed JSON.
class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {
    ConnectionHandlers h;
    h.on_message = [this](std::string m) {
      std::lock_guard l(mu_);
      inbox_.push_back(JSON::parse(m));
      cv_.notify_all();
    };
    conn_->Start(std::move(h));
  }
  ~RawPeer() { conn_->Close(); }

  void Send(const std::string& text) { (void)conn_->Send(nullptr, text); }

  // The next message, or nullopt after 10 seconds.
  std::optional<JSON> Next() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return !inbox_.empty(); })) {
      return std::nullopt;
    }
    JSON m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  // Sends and returns the next message.
  JSON Exchange(const std::string& text) {
    Send(text);
    auto m = Next();
    return m ? *m : JSON("no answer");
  }

 private:
  std::unique_ptr<Connection> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<JSON> inbox_;
};

}  // namespace ostrel::mcp::testing

#endif  // OSTREL_TESTS_MCP_PEER_H_

#include "mcp/watched_connection.h"

namespace ostrel::mcp {

WatchedConnection::WatchedConnection(std::unique_ptr<Connection> base,
                                     std::function<void()> onEnd)
    : onEnd_(std::move(onEnd)), base_(std::move(base)) {
  ConnectionHandlers h;
  h.on_message = [this](std::string message) { arrive(Early{false, std::move(message)}); };
  h.on_invalid = [this](std::string reason) { arrive(Early{true, std::move(reason)}); };
  h.on_closed = [this] { ended(); };
  base_->Start(std::move(h));
}

WatchedConnection::~WatchedConnection() {
  // A reader waiting for room must be let go before the base joins it.
  closing();
  base_->Close();
  base_.reset();
}

void WatchedConnection::arrive(Early e) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return started_ || closed_ || early_.size() < kMaxEarlyMessages; });
  if (closed_) {
    return;
  }
  if (!started_) {
    early_.push_back(std::move(e));
    return;
  }
  lock.unlock();
  std::lock_guard delivering(deliverMu_);
  deliver(std::move(e));
}

void WatchedConnection::deliver(Early e) {
  if (e.invalid) {
    if (handlers_.on_invalid) {
      handlers_.on_invalid(std::move(e.text));
    }
  } else if (handlers_.on_message) {
    handlers_.on_message(std::move(e.text));
  }
}

void WatchedConnection::ended() {
  bool byPeer;
  {
    std::lock_guard lock(mu_);
    byPeer = !closed_;
  }
  // First of all: whoever started this program may kill it any moment now.
  if (byPeer && onEnd_) {
    onEnd_();
  }
  bool started;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    started = started_;
  }
  if (started) {
    std::lock_guard delivering(deliverMu_);
    if (handlers_.on_closed) {
      handlers_.on_closed();
    }
  }
}

void WatchedConnection::Start(ConnectionHandlers handlers) {
  std::lock_guard delivering(deliverMu_);
  std::deque<Early> waiting;
  bool ended;
  {
    std::lock_guard lock(mu_);
    handlers_ = std::move(handlers);
    started_ = true;
    waiting.swap(early_);
    ended = ended_;
  }
  cv_.notify_all();
  for (Early& e : waiting) {
    deliver(std::move(e));
  }
  if (ended && handlers_.on_closed) {
    handlers_.on_closed();
  }
}

tl::expected<void, std::string> WatchedConnection::Send(const ContextPtr& ctx,
                                                        const std::string& message) {
  return base_->Send(ctx, message);
}

void WatchedConnection::closing() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void WatchedConnection::Close() {
  closing();
  base_->Close();
}

void WatchedConnection::CloseWithin(const ContextPtr& bound) {
  closing();
  base_->CloseWithin(bound);
}

}  // namespace ostrel::mcp

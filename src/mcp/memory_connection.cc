// The in-memory pair: two queues under one lock, each drained by its receiver's reader thread,
// so a handler never runs on the sender's thread and both sides may send from inside handlers.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "mcp/connection.h"

namespace ostrel::mcp {

namespace {

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue[2];
  bool closed = false;
};

class MemoryConnection : public Connection {
 public:
  MemoryConnection(std::shared_ptr<Shared> shared, int side)
      : shared_(std::move(shared)), side_(side) {}

  ~MemoryConnection() override {
    Close();
    if (reader_.joinable()) {
      if (reader_.get_id() == std::this_thread::get_id()) {
        reader_.detach();  // destroyed from its own handler: the thread ends right after
      } else {
        reader_.join();
      }
    }
  }

  void Start(ConnectionHandlers handlers) override {
    handlers_ = std::move(handlers);
    reader_ = std::thread([this] { read(); });
  }

  tl::expected<void, std::string> Send(const ContextPtr&, const std::string& message) override {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->closed) {
        return tl::unexpected(std::string("connection closed"));
      }
      shared_->queue[1 - side_].push_back(message);
    }
    shared_->cv.notify_all();
    return {};
  }

  void Close() override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->closed = true;
    }
    shared_->cv.notify_all();
  }

 private:
  void read() {
    auto& mine = shared_->queue[side_];
    for (;;) {
      std::string msg;
      {
        std::unique_lock lock(shared_->mu);
        shared_->cv.wait(lock, [&] { return shared_->closed || !mine.empty(); });
        if (mine.empty()) {
          break;
        }
        msg = std::move(mine.front());
        mine.pop_front();
      }
      if (handlers_.on_message) {
        handlers_.on_message(std::move(msg));
      }
    }
    if (handlers_.on_closed) {
      handlers_.on_closed();
    }
  }

  std::shared_ptr<Shared> shared_;
  int side_;
  ConnectionHandlers handlers_;
  std::thread reader_;
};

}  // namespace

std::pair<std::unique_ptr<Connection>, std::unique_ptr<Connection>> MakeInMemoryPair() {
  auto shared = std::make_shared<Shared>();
  return {std::make_unique<MemoryConnection>(shared, 0),
          std::make_unique<MemoryConnection>(shared, 1)};
}

}  // namespace ostrel::mcp

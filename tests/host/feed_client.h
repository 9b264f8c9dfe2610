// A reader of the event stream for tests: holds one GET of the feed open on its own thread and
// collects the status, the headers, every line and every "data: " event as they arrive.
#ifndef OSTREL_TESTS_HOST_FEED_CLIENT_H_
#define OSTREL_TESTS_HOST_FEED_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"

namespace ostrel::testing {

class FeedStream {
 public:
  // Opens `url` (the feed with its query) with the bearer `token`.
  FeedStream(std::string url, std::string token)
      : ctx_(Context::WithCancel(Context::Background())) {
    thread_ = std::thread([this, url = std::move(url), token = std::move(token)] {
      HttpRequest req;
      req.url = url;
      req.bearer = token;
      req.headers = {{"Accept", "text/event-stream"}};
      auto r = HttpStream(
          ctx_, req,
          [this](const HttpResponse& head) {
            std::lock_guard lock(mu_);
            head_ = head;
            cv_.notify_all();
            return true;
          },
          [this](std::string_view chunk) {
            std::lock_guard lock(mu_);
            pending_.append(chunk);
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
              std::string line = pending_.substr(0, nl);
              pending_.erase(0, nl + 1);
              if (line.rfind("data: ", 0) == 0) {
                events_.push_back(line.substr(6));
              }
              lines_.push_back(std::move(line));
            }
            cv_.notify_all();
            return true;
          });
      std::lock_guard lock(mu_);
      if (!head_ && r) {
        head_ = *r;
      }
      error_ = r ? "" : r.error();
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~FeedStream() { Close(); }
  FeedStream(const FeedStream&) = delete;
  FeedStream& operator=(const FeedStream&) = delete;

  // Drops the connection from the client side.
  void Close() {
    ctx_->Cancel();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Each waits up to `bound` for what it names and says whether it came.
  bool WaitForLines(size_t n, std::chrono::milliseconds bound = kBound) {
    return waitUntil([&] { return lines_.size() >= n; }, bound);
  }
  bool WaitForEvents(size_t n, std::chrono::milliseconds bound = kBound) {
    return waitUntil([&] { return events_.size() >= n; }, bound);
  }
  // Waits for an event whose JSON text contains `needle`.
  bool WaitForEventContaining(const std::string& needle, std::chrono::milliseconds bound = kBound) {
    return waitUntil(
        [&] {
          for (const auto& e : events_) {
            if (e.find(needle) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        bound);
  }
  // Waits for `times` lines equal to `line`.
  bool WaitForLine(const std::string& line, size_t times = 1,
                   std::chrono::milliseconds bound = kBound) {
    return waitUntil(
        [&] {
          size_t seen = 0;
          for (const auto& l : lines_) {
            seen += l == line ? 1 : 0;
          }
          return seen >= times;
        },
        bound);
  }
  bool WaitForEnd(std::chrono::milliseconds bound = kBound) {
    return waitUntil([&] { return ended_; }, bound);
  }

  // Snapshots.
  std::optional<HttpResponse> head() {
    std::lock_guard lock(mu_);
    return head_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<JSON> events() {
    std::lock_guard lock(mu_);
    std::vector<JSON> out;
    for (const auto& e : events_) {
      out.push_back(JSON::parse(e));
    }
    return out;
  }
  std::vector<std::string> rawEvents() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::string error() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  static constexpr std::chrono::milliseconds kBound{10'000};

  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, done);
  }

  ContextPtr ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<HttpResponse> head_;
  std::string pending_;
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
  std::string error_;
  bool ended_ = false;
  std::thread thread_;  // last: started after every member it uses exists
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_HOST_FEED_CLIENT_H_

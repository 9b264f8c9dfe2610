// The host end of an `ostrel sidecar` process: request lines written to its standard input, and
// every line it writes kept exactly as written (ready line, replies and notices alike), so a
// test can check the answers, their order and the lines in between.
#ifndef OSTREL_TESTS_E2E_LINE_HOST_H_
#define OSTREL_TESTS_E2E_LINE_HOST_H_

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "child.h"

namespace ostrel::testing {

class LineHost {
 public:
  explicit LineHost(std::unique_ptr<Child> child) : child_(std::move(child)) {
    std::signal(SIGPIPE, SIG_IGN);
    reader_ = std::thread([this] {
      for (;;) {
        std::string line = child_->ReadLine();
        std::lock_guard l(mu_);
        if (line.empty()) {
          closed_ = true;
          cv_.notify_all();
          return;
        }
        lines_.push_back(std::move(line));
        cv_.notify_all();
      }
    });
  }
  ~LineHost() {
    child_->Signal(SIGKILL);  // its output ends, and with it the reader
    reader_.join();
  }
  LineHost(const LineHost&) = delete;
  LineHost& operator=(const LineHost&) = delete;

  [[nodiscard]] Child& child() { return *child_; }

  // Writes raw bytes to the sidecar's standard input; false once it stopped reading.
  bool write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(child_->stdin_fd(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Sends one request line and returns its reply (the whole object), or null after `limit`.
  JSON request(const JSON& id, const std::string& method, const JSON& params = nullptr,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    JSON req{{"id", id}, {"method", method}};
    if (!params.is_null()) {
      req["params"] = params;
    }
    write(req.dump() + "\n");
    return reply(id, limit);
  }

  // The first reply line with this `id`, or null after `limit`.
  JSON reply(const JSON& id, std::chrono::seconds limit = std::chrono::seconds(60)) {
    JSON found;
    waitFor(
        [&](const std::vector<std::string>& lines) {
          for (const auto& line : lines) {
            JSON m = JSON::parse(line, nullptr, false);
            if (m.is_object() && m.contains("id") && m["id"] == id && !m.contains("event")) {
              found = std::move(m);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  // Every line so far, as written.
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

  // Waits until `pred` holds for the lines so far or the output ends, at most `limit`.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return pred(lines_) || closed_; });
    return pred(lines_);
  }

  // Waits for the end of output.
  bool waitClosed(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return closed_; });
  }

 private:
  std::unique_ptr<Child> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_LINE_HOST_H_

// The lines a child process writes, kept exactly as written by a reader thread, until its output
// ends: what the test ends of a sidecar and of an MCP bridge wait on and check.
#ifndef OSTREL_TESTS_E2E_LINE_LOG_H_
#define OSTREL_TESTS_E2E_LINE_LOG_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace ostrel::testing {

class LineLog {
 public:
  // From the reader: one more line, and the end of output.
  void add(std::string line) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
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

  // The first object line with this `id` and without `noticeKey` (which marks the other side's
  // own messages), or null once the output ended or after `limit`.
  JSON reply(const JSON& id, const std::string& noticeKey, std::chrono::seconds limit) {
    JSON found;
    waitFor(
        [&](const std::vector<std::string>& lines) {
          for (const auto& line : lines) {
            JSON m = JSON::parse(line, nullptr, false);
            if (m.is_object() && m.contains("id") && m["id"] == id && !m.contains(noticeKey)) {
              found = std::move(m);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_LINE_LOG_H_

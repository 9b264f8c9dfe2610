// The host end of an `ostrel sidecar` process: request lines written to its standard input, and
// every line it writes kept exactly as written (ready line, replies and notices alike), so a
// test can check the answers, their order and the lines in between.
#ifndef OSTREL_TESTS_E2E_LINE_HOST_H_
#define OSTREL_TESTS_E2E_LINE_HOST_H_

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "child.h"
#include "line_log.h"

namespace ostrel::testing {

class LineHost {
 public:
  explicit LineHost(std::unique_ptr<Child> child) : child_(std::move(child)) {
    std::signal(SIGPIPE, SIG_IGN);
    reader_ = std::thread([this] {
      for (;;) {
        std::string line = child_->ReadLine();
        if (line.empty()) {
          log_.close();
          return;
        }
        log_.add(std::move(line));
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
    return log_.reply(id, "event", limit);
  }

  // Every line so far, as written.
  std::vector<std::string> lines() { return log_.lines(); }

  // Waits until `pred` holds for the lines so far or the output ends, at most `limit`.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return log_.waitFor(pred, limit);
  }

  // Waits for the end of output.
  bool waitClosed(std::chrono::seconds limit = std::chrono::seconds(60)) {
    return log_.waitClosed(limit);
  }

 private:
  std::unique_ptr<Child> child_;
  LineLog log_;
  std::thread reader_;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_LINE_HOST_H_

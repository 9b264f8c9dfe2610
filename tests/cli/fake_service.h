// A small HTTP service on 127.0.0.1 (free port) for client tests: routes are set per test and
// every request is recorded (method, path, query as sent, headers, body).
#ifndef OSTREL_TESTS_CLI_FAKE_SERVICE_H_
#define OSTREL_TESTS_CLI_FAKE_SERVICE_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/loopback_http.h"
namespace ostrel::cli::testing {

struct Seen {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw query as sent (after "?")
  std::string authorization;
  bool hasAuthorization = false;
  std::string contentType;
  std::string body;
};

class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeService() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s;
      s.method = req.method;
      s.path = req.path;
      auto q = req.target.find('?');
      s.query = q == std::string::npos ? "" : req.target.substr(q + 1);
      s.hasAuthorization = req.has_header("Authorization");
      s.authorization = req.get_header_value("Authorization");
      s.contentType = req.get_header_value("Content-Type");
      s.body = req.body;
      Handler h;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        for (const auto& [method, path, fn] : routes_) {
          if (method == req.method && path == req.path) {
            h = fn;
          }
        }
      }
      if (h) {
        h(req, res);
      } else {
        res.status = 404;
        res.set_content("{\"error\":{\"code\":\"not_found\",\"message\":\"no route\"}}",
                        "application/json");
      }
    };
    http_.Get(".*", record);
    http_.Post(".*", record);
    http_.Put(".*", record);
    http_.Delete(".*", record);
    port_ = ::ostrel::testing::ServeOnLoopback(http_, thread_);
  }
  ~FakeService() {
    http_.stop();
    thread_.join();
  }

  void Route(const std::string& method, const std::string& path, Handler fn) {
    std::lock_guard lock(mu_);
    routes_.push_back({method, path, std::move(fn)});
  }
  // A route answering `status` with a JSON `body`.
  void Reply(const std::string& method, const std::string& path, int status, std::string body) {
    Route(method, path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.path == path) {
        out.push_back(s);
      }
    }
    return out;
  }

  [[nodiscard]] std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  struct RouteEntry {
    std::string method;
    std::string path;
    Handler fn;
  };
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<RouteEntry> routes_;
  std::vector<Seen> seen_;
};

}  // namespace ostrel::cli::testing

#endif  // OSTREL_TESTS_CLI_FAKE_SERVICE_H_

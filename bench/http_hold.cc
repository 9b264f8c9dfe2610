// What held connections cost a running ostrel-server: N idle connections (open, nothing sent)
// and N slow heads (a byte a second), spread over loopback source addresses, and meanwhile the
// latency of GET /api/v1/me from 127.0.0.1 and the server's resident memory per connection.
// Also plain round trips (GET /api/v1/me, POST /api/v1/messages) with nothing held.
//
//   bench_http_hold --port P --pid PID [--mode hold|roundtrip] [--counts 100,1000,5000]
//       [--probes 200] [--requests 500] [--label NAME]
// It bootstraps its own workspace on the server. bench/http_hold.sh starts a server and runs
// it; bench/http_switch.sh runs it against two builds side by side.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cli.h"
#include "http/raw_client.h"

namespace ostrel::bench {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using http::testing::RawClient;

// With `pid` left at 0 there is no /proc entry to read, so the memory columns show 0; `port` has
// no usable default and parse insists on it.
struct Args {
  int port = 0;
  int pid = 0;
  std::string mode = "hold";
  std::vector<size_t> counts = {100, 1000, 5000};
  int probes = 200;
  int requests = 500;
  std::string label = "server";
};

Args parse(int argc, char** argv) {
  Args a;
  forEachFlag(argc, argv, [&](const std::string& k, const std::string& v) {
    if (k == "--port") {
      a.port = std::stoi(v);
    } else if (k == "--pid") {
      a.pid = std::stoi(v);
    } else if (k == "--mode") {
      a.mode = v;
    } else if (k == "--probes") {
      a.probes = std::stoi(v);
    } else if (k == "--requests") {
      a.requests = std::stoi(v);
    } else if (k == "--label") {
      a.label = v;
    } else if (k == "--counts") {
      // The given list replaces the defaults instead of extending them: `--counts 50,200` leaves
      // {50, 200}.
      a.counts.clear();
      for (const auto& n : splitList(v)) {
        a.counts.push_back(std::stoul(n));
      }
    } else {
      return false;
    }
    return true;
  });
  if (a.port == 0) {
    throw std::runtime_error("--port is required");
  }
  return a;
}

// Finds the VmRSS line and drops its six-character label; stoull then skips the blanks and stops
// at the unit, so "VmRSS:   1234 kB" gives 1234. An unreadable file or a missing line gives 0.
size_t residentKB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stoull(line.substr(6));
    }
  }
  return 0;
}

double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// bootstrap() must run first: it fills the token and channel that the requests of both modes use.
class Bench {
 public:
  explicit Bench(Args a) : args_(std::move(a)) {}

  void bootstrap() {
    const std::string body = R"({"name":"Hold bench","agent_name":"prober"})";
    auto r = http::testing::Exchange(
        args_.port,
        "POST /api/v1/bootstrap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        30s);
    if (!r || r->status != 200) {
      throw std::runtime_error("bootstrap failed: " + (r ? r->body : std::string("no answer")));
    }
    JSON j = JSON::parse(r->body);
    token_ = j.value("token", "");
    channel_ = j.value("channel_id", "");
  }

  // One request on a fresh connection: its latency in ms, or a negative value without answer.
  double timed(const std::string& method, const std::string& path, const std::string& body,
               std::chrono::milliseconds timeout = 5s) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      token_ + "\r\nConnection: close\r\n";
    if (!body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    req += "\r\n" + body;
    // The clock starts once the request text is built, so the figure covers the exchange on a new
    // connection but not the string work.
    auto began = Steady::now();
    auto r = http::testing::Exchange(args_.port, req, timeout);
    // An answer other than 200 also counts as a failure, so a fast refusal cannot lower the
    // latency figures.
    if (!r || r->status != 200) {
      return -1;
    }
    return std::chrono::duration<double, std::milli>(Steady::now() - began).count();
  }

  void roundTrips() {
    std::vector<double> me, send;
    // Counts failures of both requests, though only the POST row prints it: 3 failed GETs and 1
    // failed POST out of 500 give n=497, n=499 and failed 4.
    size_t failed = 0;
    for (int i = 0; i < args_.requests; ++i) {
      double a = timed("GET", "/api/v1/me", "");
      double b = timed("POST", "/api/v1/messages",
                       JSON{{"channel_id", channel_},
                            {"text", "round trip " + std::to_string(i)},
                            {"idempotency_key", "rt-" + std::to_string(Steady::now().time_since_epoch().count())}}
                           .dump());
      (a < 0 ? ++failed : (me.push_back(a), 0));
      (b < 0 ? ++failed : (send.push_back(b), 0));
    }
    std::printf("%-8s %-22s n=%4zu mean %7.2f p50 %7.2f p99 %7.2f ms\n", args_.label.c_str(),
                "GET /api/v1/me", me.size(), mean(me), rankPercentile(me, 0.5),
                rankPercentile(me, 0.99));
    std::printf("%-8s %-22s n=%4zu mean %7.2f p50 %7.2f p99 %7.2f ms  failed %zu\n",
                args_.label.c_str(), "POST /api/v1/messages", send.size(), mean(send),
                rankPercentile(send, 0.5), rankPercentile(send, 0.99), failed);
  }

  // Probes GET /api/v1/me while connections are held; gives up after three unanswered in a row.
  void probe(const std::string& what, size_t n, size_t rssBefore,
             std::vector<std::unique_ptr<RawClient>>& held) {
    // Read before the first probe, so that the probes' own connections do not add to the memory
    // put down to the held ones.
    const size_t rssHeld = residentKB(args_.pid);
    std::vector<double> lat;
    int missed = 0, inARow = 0;
    // With the default 5 s timeout, three misses in a row end the loop after about 15 s, where 200
    // unanswered probes would take about 1000 s.
    for (int i = 0; i < args_.probes && inARow < 3; ++i) {
      double ms = timed("GET", "/api/v1/me", "");
      if (ms < 0) {
        ++missed;
        ++inARow;
      } else {
        inARow = 0;
        lat.push_back(ms);
      }
    }
    // How many held connections the server still keeps (not closed by it).
    size_t open = 0;
    for (auto& c : held) {
      open += c->WaitClosed(0ms) ? 0 : 1;
    }
    // The sizes are cast to double before subtracting, so a shrinking server prints a negative
    // change instead of a wrapped unsigned number. The divisor is N, the count asked for: 20000 kB
    // more at N=1000 prints 20.0 kB/conn.
    std::printf(
        "%-8s %-12s N=%5zu opened %5zu  probe n=%3zu p50 %8.2f p99 %8.2f ms  unanswered %d  "
        "RSS %+8.0f kB (%.1f kB/conn)  still open %zu\n",
        args_.label.c_str(), what.c_str(), n, held.size(), lat.size(), rankPercentile(lat, 0.5),
        rankPercentile(lat, 0.99), missed,
        static_cast<double>(rssHeld) - static_cast<double>(rssBefore),
        (static_cast<double>(rssHeld) - static_cast<double>(rssBefore)) / static_cast<double>(n),
        open);
    std::fflush(stdout);
  }

  std::vector<std::unique_ptr<RawClient>> open(size_t n) {
    std::vector<std::unique_ptr<RawClient>> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      auto c = RawClient::Connect(args_.port, "127.0.0." + std::to_string(2 + i / 200),
                                  RawClient::Receive::kNormal, 2s);
      if (!c) {
        // Not accepted within the deadline: the server holds no more.
        break;
      }
      out.push_back(std::move(c));
    }
    return out;
  }

  // Each phase takes its memory baseline before opening connections and has its own block, so its
  // clients are destroyed before the 2 s pause and the next baseline.
  void hold() {
    for (size_t n : args_.counts) {
      {
        const size_t before = residentKB(args_.pid);
        auto idle = open(n);
        // Gives the server time to take in the new connections before probe reads its memory.
        std::this_thread::sleep_for(500ms);
        probe("idle", n, before, idle);
      }
      std::this_thread::sleep_for(2s);
      {
        const size_t before = residentKB(args_.pid);
        auto slow = open(n);
        std::atomic<bool> stop{false};
        // The first pass sends a request head that breaks off inside the X-Slow value, and each
        // later pass adds one "a". The blank line that ends a head is never sent, so the request
        // stays incomplete.
        std::thread trickle([&] {
          for (int tick = 0; !stop.load(); ++tick) {
            for (auto& c : slow) {
              (void)c->Send(tick == 0 ? "GET /api/v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
                                      : "a",
                            10ms);
            }
            // The one-second pause is cut into 100 steps of 10 ms, so a stop is noticed within
            // about one step instead of a full second.
            for (int i = 0; i < 100 && !stop.load(); ++i) {
              std::this_thread::sleep_for(10ms);
            }
          }
        });
        std::this_thread::sleep_for(500ms);
        probe("slow-header", n, before, slow);
        // The thread uses `slow` and `stop` by reference, so it must be stopped and joined before
        // the block ends and destroys them.
        stop.store(true);
        trickle.join();
      }
      std::this_thread::sleep_for(2s);
    }
  }

 private:
  Args args_;
  std::string token_, channel_;
};

int run(int argc, char** argv) {
  Args args = parse(argc, argv);
  // Each held connection takes a descriptor in this process, so the soft limit is raised to the
  // hard one before any are opened. The server's own limit is not changed by this.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  Bench b(args);
  b.bootstrap();
  // Any mode other than "roundtrip" runs the hold test, a misspelled one included.
  if (args.mode == "roundtrip") {
    b.roundTrips();
  } else {
    b.hold();
  }
  return 0;
}

}  // namespace
}  // namespace ostrel::bench

int main(int argc, char** argv) {
  return ostrel::bench::driverMain("bench_http_hold", argc, argv, ostrel::bench::run);
}

// Load driver of the event feed: starts ostrel-server on a fresh database, has N agents each hold
// an event stream while other agents send messages over REST at a fixed rate, and reports the
// send-to-delivery latency (from the start of the POST to the arrival of the "data: " line) and
// the throughput, for each listener count in one run.
//
//   OSTREL_BENCH_PG="host=... port=..." bench_event_feed_load [--rate 200] [--seconds 10]
//       [--listeners 10,100] [--senders 4]
// bench/event_feed_load.sh starts a durable cluster and runs it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/ids.h"
#include "bench_db.h"
#include "core/migrate.h"
#include "core/service.h"
#include "server_process.h"

namespace ostrel::bench {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Args {
  double rate = 200;
  int seconds = 10;
  std::vector<int> listeners = {10, 100};
  int senders = 8;
  int workspaces = 4;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--rate") {
      a.rate = std::stod(v);
    } else if (k == "--seconds") {
      a.seconds = std::stoi(v);
    } else if (k == "--workspaces") {
      a.workspaces = std::stoi(v);
    } else if (k == "--senders") {
      a.senders = std::stoi(v);
    } else if (k == "--listeners") {
      a.listeners.clear();
      std::stringstream ss(v);
      for (std::string n; std::getline(ss, n, ',');) {
        a.listeners.push_back(std::stoi(n));
      }
    } else {
      throw std::runtime_error("unknown flag " + k);
    }
  }
  return a;
}

// When each message's POST started, by message number.
class SendLog {
 public:
  explicit SendLog(size_t n) : at_(n) {}
  void Sent(size_t i, Steady::time_point t) { at_[i] = t; }
  [[nodiscard]] Steady::time_point At(size_t i) const { return at_[i]; }

 private:
  std::vector<Steady::time_point> at_;
};

// One listener's stream: reads "data: " lines and records the latency of each bench message.
class Listener {
 public:
  Listener(std::string url, std::string token, const SendLog& log, std::string tag)
      : ctx_(Context::WithCancel(Context::Background())), log_(log), tag_(std::move(tag)) {
    thread_ = std::thread([this, url = std::move(url), token = std::move(token)] {
      HttpRequest req;
      req.url = url;
      req.bearer = token;
      req.headers = {{"Accept", "text/event-stream"}};
      auto r = HttpStream(
          ctx_, req,
          [this](const HttpResponse& head) {
            if (head.status != 200) {
              // A refused stream (429 stream_limit past the server's cap) never opens: the run
              // must end instead of waiting for it.
              std::lock_guard l(mu_);
              refused_ = "answered " + std::to_string(head.status);
              return false;
            }
            return true;
          },
          [this](std::string_view chunk) {
            auto now = Steady::now();
            opened_.store(true);
            buf_.append(chunk);
            size_t nl;
            while ((nl = buf_.find('\n')) != std::string::npos) {
              line(std::string_view(buf_).substr(0, nl), now);
              buf_.erase(0, nl + 1);
            }
            return true;
          });
      if (!r && !ctx_->Done()) {
        std::lock_guard l(mu_);
        error_ = r.error();
      }
      ended_.store(true);
    });
  }
  ~Listener() {
    ctx_->Cancel();
    thread_.join();
  }

  [[nodiscard]] bool opened() const { return opened_.load(); }
  // True once the stream ended without being cancelled: refused or failed.
  [[nodiscard]] bool ended() const { return ended_.load(); }
  std::string failure() {
    std::lock_guard l(mu_);
    return refused_.empty() ? error_ : refused_;
  }
  [[nodiscard]] size_t received() const { return received_.load(); }
  std::vector<double> latenciesMs() {
    std::lock_guard l(mu_);
    return latencies_;
  }

 private:
  void line(std::string_view l, Steady::time_point now) {
    if (l.rfind("data: ", 0) != 0) {
      return;
    }
    auto at = l.find(tag_);
    if (at == std::string_view::npos) {
      return;
    }
    size_t i = std::strtoull(l.data() + at + tag_.size(), nullptr, 10);
    std::lock_guard lock(mu_);
    latencies_.push_back(std::chrono::duration<double, std::milli>(now - log_.At(i)).count());
    received_.fetch_add(1);
  }

  ContextPtr ctx_;
  const SendLog& log_;
  std::string tag_;
  std::string buf_;
  std::atomic<bool> opened_{false};
  std::atomic<size_t> received_{0};
  std::mutex mu_;
  std::vector<double> latencies_;
  std::string error_;
  std::string refused_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) {
    return 0;
  }
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// One workspace with one shared channel and its joined agents, made straight on the service.
struct Workspace {
  std::string channel;
  std::vector<std::string> listeners;
  std::vector<std::string> senders;
};

Workspace makeWorkspace(core::Service& svc, size_t listeners, size_t senders) {
  auto ctx = Context::Background();
  auto boot = svc.BootstrapWithMetadata(ctx, "Load", "creator", "", std::nullopt);
  if (!boot) {
    throw std::runtime_error("bootstrap: " + boot.error().Message);
  }
  Workspace w;
  w.channel = (*boot)["channel_id"];
  auto creator = svc.Authenticate(ctx, (*boot)["token"].get<std::string>());
  if (!creator) {
    throw std::runtime_error("authenticate: " + creator.error().Message);
  }
  const std::string room = (*boot)["room_id"];
  auto join = [&](const std::string& name) {
    // An invitation admits one agent.
    auto invite = svc.InviteWithLifetime(ctx, *creator, room, std::chrono::hours(1));
    if (!invite) {
      throw std::runtime_error("invite: " + invite.error().Message);
    }
    auto j = svc.JoinWithMetadata(ctx, (*invite)["invite"].get<std::string>(), name, "",
                                  std::nullopt);
    if (!j) {
      throw std::runtime_error("join: " + j.error().Message);
    }
    return (*j)["token"].get<std::string>();
  };
  for (size_t i = 0; i < listeners; ++i) {
    w.listeners.push_back(join("listener-" + std::to_string(i)));
  }
  for (size_t i = 0; i < senders; ++i) {
    w.senders.push_back(join("sender-" + std::to_string(i)));
  }
  return w;
}

// Listener i and sender s belong to workspace i % W and s % W.
std::vector<Workspace> makeWorkspaces(core::Service& svc, const Args& args) {
  size_t w = static_cast<size_t>(args.workspaces);
  size_t most = static_cast<size_t>(*std::max_element(args.listeners.begin(), args.listeners.end()));
  std::vector<Workspace> out;
  for (size_t i = 0; i < w; ++i) {
    out.push_back(makeWorkspace(svc, (most + w - 1) / w, (static_cast<size_t>(args.senders) + w - 1) / w));
  }
  return out;
}

struct Result {
  int listeners = 0;
  size_t sent = 0;
  double sendSeconds = 0;
  size_t delivered = 0;
  size_t expected = 0;
  double deliverSeconds = 0;
  double p50 = 0, p99 = 0, max = 0;
  double postP50 = 0, postP99 = 0;  // the POST alone
};

Result runPhase(core::Service& svc, const std::string& server,
                const std::vector<Workspace>& workspaces, int listeners, const Args& args,
                int phase) {
  const size_t nw = workspaces.size();
  const size_t total = static_cast<size_t>(args.rate * args.seconds);
  SendLog log(total);
  const std::string tag = "load" + std::to_string(phase) + "-";
  std::vector<std::unique_ptr<Listener>> open;
  // Streams start after everything written so far: each listener sees this phase's messages.
  auto last = svc.DB->QueryRow(Context::Background(), "SELECT coalesce(max(seq), 0) FROM events", {});
  const std::string feed = server + "/api/v1/events?after=" + std::to_string((*last)[0].as<int64_t>());
  for (int i = 0; i < listeners; ++i) {
    const auto k = static_cast<size_t>(i);
    open.push_back(
        std::make_unique<Listener>(feed, workspaces[k % nw].listeners[k / nw], log, tag));
  }
  // Every stream must open within the bound; a refusal or a failure ends the run.
  const auto openBy = Steady::now() + 30s;
  for (size_t i = 0; i < open.size(); ++i) {
    while (!open[i]->opened()) {
      if (open[i]->ended()) {
        throw std::runtime_error("listener " + std::to_string(i + 1) + " of " +
                                 std::to_string(listeners) +
                                 " could not open its event stream: " + open[i]->failure() +
                                 " (the server caps event streams; run fewer listeners)");
      }
      if (Steady::now() > openBy) {
        throw std::runtime_error("listener " + std::to_string(i + 1) + " of " +
                                 std::to_string(listeners) +
                                 " did not open its event stream within 30 s");
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  const auto start = Steady::now() + 50ms;
  std::atomic<size_t> failures{0};
  std::mutex postMu;
  std::vector<double> posts;
  std::vector<std::thread> senders;
  for (int s = 0; s < args.senders; ++s) {
    senders.emplace_back([&, s] {
      for (size_t i = static_cast<size_t>(s); i < total; i += static_cast<size_t>(args.senders)) {
        auto due = start + std::chrono::duration_cast<Steady::duration>(
                               std::chrono::duration<double>(static_cast<double>(i) / args.rate));
        std::this_thread::sleep_until(due);
        HttpRequest req;
        req.method = "POST";
        req.url = server + "/api/v1/messages";
        const auto k = static_cast<size_t>(s);
        req.bearer = workspaces[k % nw].senders[k / nw];
        req.headers = {{"Content-Type", "application/json"}};
        req.body = JSON{{"channel_id", workspaces[k % nw].channel},
                        {"text", tag + std::to_string(i) + " status update"},
                        {"idempotency_key", ID("k_")}}
                       .dump();
        auto began = Steady::now();
        log.Sent(i, began);
        auto r = HttpDo(Context::Background(), req);
        {
          std::lock_guard l(postMu);
          posts.push_back(std::chrono::duration<double, std::milli>(Steady::now() - began).count());
        }
        if (!r || r->status != 200) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : senders) {
    t.join();
  }
  const auto sentAt = Steady::now();
  // Message i comes from sender i % senders, so from workspace (i % senders) % W; it reaches
  // that workspace's listeners among the first `listeners`.
  std::vector<size_t> listenersIn(nw, 0);
  for (size_t i = 0; i < static_cast<size_t>(listeners); ++i) {
    ++listenersIn[i % nw];
  }
  size_t expected = 0;
  for (size_t i = 0; i < total; ++i) {
    expected += listenersIn[(i % static_cast<size_t>(args.senders)) % nw];
  }
  expected -= std::min(expected, failures.load() * static_cast<size_t>(listeners) / nw);
  auto deliveredCount = [&] {
    size_t n = 0;
    for (auto& l : open) {
      n += l->received();
    }
    return n;
  };
  for (auto until = Steady::now() + 10s; deliveredCount() < expected && Steady::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  Result r;
  r.listeners = listeners;
  r.sent = total - failures.load();
  r.sendSeconds = std::chrono::duration<double>(sentAt - start).count();
  r.deliverSeconds = std::chrono::duration<double>(Steady::now() - start).count();
  r.expected = expected;
  std::vector<double> all;
  for (auto& l : open) {
    auto v = l->latenciesMs();
    all.insert(all.end(), v.begin(), v.end());
  }
  r.delivered = all.size();
  r.p50 = percentile(all, 0.50);
  r.p99 = percentile(all, 0.99);
  r.max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  r.postP50 = percentile(posts, 0.50);
  r.postP99 = percentile(posts, 0.99);
  return r;
}

int run(int argc, char** argv) {
  Args args = parse(argc, argv);
  auto conninfo = FreshBenchDatabase();
  if (!conninfo) {
    std::cerr << "set OSTREL_BENCH_PG to a PostgreSQL server (see bench/event_feed_load.sh)\n";
    return 2;
  }
  core::ApplyMigrations(*conninfo);
  testing::ServerProcess server({"--database-url", *conninfo});

  core::Service svc;
  svc.DB = std::make_shared<core::Pool>(core::PoolOptions{*conninfo, 4});
  svc.BaseURL = server.url();
  std::vector<Workspace> workspaces = makeWorkspaces(svc, args);

  std::printf("event feed load: %.0f messages/s for %d s from %d senders over REST, %d workspaces\n",
              args.rate, args.seconds, args.senders, args.workspaces);
  std::printf("%9s %6s %8s %11s %8s %13s %7s %7s %7s %9s %9s\n", "listeners", "sent", "msg/s",
              "deliveries", "missing", "deliveries/s", "p50 ms", "p99 ms", "max ms",
              "POST p50", "POST p99");
  int phase = 0;
  for (int n : args.listeners) {
    Result r = runPhase(svc, server.url(), workspaces, n, args, phase++);
    std::printf("%9d %6zu %8.1f %11zu %8zu %13.0f %7.1f %7.1f %7.1f %9.1f %9.1f\n", r.listeners,
                r.sent, static_cast<double>(r.sent) / r.sendSeconds, r.delivered,
                r.expected - r.delivered, static_cast<double>(r.delivered) / r.deliverSeconds,
                r.p50, r.p99, r.max, r.postP50, r.postP99);
    std::fflush(stdout);
    std::this_thread::sleep_for(1s);
  }
  return 0;
}

}  // namespace
}  // namespace ostrel::bench

int main(int argc, char** argv) {
  try {
    return ostrel::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "bench_event_feed_load: " << e.what() << "\n";
    return 1;
  }
}

// Message sends per second under a heavy client load, for several --workers settings side by
// side in one run: 200 clients (one agent each, ten per workspace, 20 workspaces) each send
// messages over REST on a kept-alive connection as fast as they are answered. Each setting gets
// a fresh database and a fresh ostrel-server. The run fails (exit 1) when the default setting
// measured less than 90% of the best one.
//
//   OSTREL_BENCH_PG="host=... port=..." bench_send_workers [--clients 200] [--workspaces 20]
//       [--seconds 10] [--workers default,32,64,128,192,256]
// bench/send_workers.sh starts a durable cluster and runs it.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bench_db.h"
#include "cli.h"
#include "core/service.h"
#include "server_process.h"

namespace ostrel::bench {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Args {
  int clients = 200;
  int workspaces = 20;
  int seconds = 10;
  // Measured in this order, one after another. "default" is a label and never reaches the server;
  // the other values are passed on as its --workers argument.
  std::vector<std::string> workers = {"default", "32", "64", "128", "192", "256"};
};

// A given --workers replaces the whole default list. std::stoi throws on text that doesn't start
// with a number, and --workspaces must be at least 1 because makeClients divides by it.
Args parse(int argc, char** argv) {
  Args a;
  forEachFlag(argc, argv, [&](const std::string& k, const std::string& v) {
    if (k == "--clients") {
      a.clients = std::stoi(v);
    } else if (k == "--workspaces") {
      a.workspaces = std::stoi(v);
    } else if (k == "--seconds") {
      a.seconds = std::stoi(v);
    } else if (k == "--workers") {
      a.workers = splitList(v);
    } else {
      return false;
    }
    return true;
  });
  return a;
}

struct Client {
  std::string token;
  std::string channel;
};

// `clients` agents spread over `workspaces` workspaces, made straight on the service.
std::vector<Client> makeClients(const std::string& conninfo, const Args& args) {
  core::Service svc;
  svc.DB = std::make_shared<core::Pool>(core::PoolOptions{conninfo, 4});
  svc.BaseURL = "http://127.0.0.1";
  auto ctx = Context::Background();
  std::vector<Client> out;
  // Rounded up so that the workspaces can hold every client: 200 over 20 gives 10 each. With 205
  // over 20 it is 11, so 18 workspaces fill up (198), the next takes the last 7 and the twentieth
  // is never created.
  const int perWorkspace = (args.clients + args.workspaces - 1) / args.workspaces;
  for (int w = 0; w < args.workspaces && static_cast<int>(out.size()) < args.clients; ++w) {
    JSON boot = must(svc.BootstrapWithMetadata(ctx, "Load", "creator", "", std::nullopt));
    const std::string channel = boot["channel_id"];
    const std::string room = boot["room_id"];
    // The creator sends too and counts as the workspace's first client, which is why the loop
    // below starts at 1.
    out.push_back({boot["token"], channel});
    auto creator = must(svc.Authenticate(ctx, boot["token"].get<std::string>()));
    for (int i = 1; i < perWorkspace && static_cast<int>(out.size()) < args.clients; ++i) {
      JSON invite = must(svc.InviteWithLifetime(ctx, creator, room, std::chrono::hours(1)));
      JSON joined = must(svc.JoinWithMetadata(ctx, invite["invite"].get<std::string>(),
                                              "sender-" + std::to_string(i), "", std::nullopt));
      out.push_back({joined["token"], channel});
    }
  }
  return out;
}

struct Result {
  std::string workers;
  size_t sent = 0;
  size_t failed = 0;
  double seconds = 0;
  // Needs `seconds` to be set first; measure() fills it with the time that really passed.
  [[nodiscard]] double rate() const { return static_cast<double>(sent) / seconds; }
};

// Runs one setting from an empty database to joined threads. The clients are created before the
// server starts, so their setup puts no load on it, and the rate comes from the difference between
// two readings of counters that keep running.
Result measure(const Args& args, const std::string& workers) {
  auto conninfo = MigratedBenchDatabase();
  if (!conninfo) {
    throw std::runtime_error("set OSTREL_BENCH_PG (see bench/send_workers.sh)");
  }
  std::vector<Client> clients = makeClients(*conninfo, args);
  std::vector<std::string> flags = {"--database-url", *conninfo};
  // Leaving the flag out makes the server choose its own worker count, which is the value run()
  // judges.
  if (workers != "default") {
    flags.insert(flags.end(), {"--workers", workers});
  }
  testing::ServerProcess server(flags);
  const int port = server.port();

  // The threads hold these by reference, as they do `clients`, so every thread must be joined
  // before this function returns.
  std::atomic<size_t> sent{0};
  std::atomic<size_t> failed{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients.size(); ++i) {
    // `i` is copied because the loop changes it while earlier threads are still using theirs.
    threads.emplace_back([&, i] {
      httplib::Client http("127.0.0.1", port);
      http.set_keep_alive(true);
      http.set_tcp_nodelay(true);
      http.set_read_timeout(60, 0);
      http.set_bearer_token_auth(clients[i].token);
      while (!go.load()) {
        std::this_thread::sleep_for(1ms);
      }
      // `n` makes each key new within a client and `i` keeps clients apart, so no send passes for
      // a retry of an earlier one: client 3's fifth message has the key k-3-4.
      for (size_t n = 0; !stop.load(); ++n) {
        // The channel id goes into the JSON unescaped, so it must not contain quotes or
        // backslashes.
        const std::string body =
            R"({"channel_id":")" + clients[i].channel +
            R"(","text":"Status update: the build is green and the release notes are ready.",)" +
            R"("idempotency_key":"k-)" + std::to_string(i) + "-" + std::to_string(n) + "\"}";
        // Post blocks until the answer, so a client has at most one request in flight. A missing
        // response counts as failed, just like any status other than 200.
        auto r = http.Post("/api/v1/messages", body, "application/json");
        if (stop.load()) {
          break;  // finished after the bell: not counted
        }
        (r && r->status == 200 ? sent : failed).fetch_add(1);
      }
    });
  }
  // A moment for every client to connect, then the measured interval.
  std::this_thread::sleep_for(500ms);
  go.store(true);
  std::this_thread::sleep_for(2s);  // warm-up: prepared statements, pool connections
  // The counters are read rather than reset, since the threads are still adding to them. With 9000
  // here and 54000 at the end, 45000 sends count, or 4500 msg/s over 10 s.
  const size_t warm = sent.load();
  const size_t warmFailed = failed.load();
  const auto start = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(args.seconds));
  Result r;
  r.workers = workers;
  r.sent = sent.load() - warm;
  r.failed = failed.load() - warmFailed;
  // The sleep can overrun, so the rate divides by the measured time and not by args.seconds.
  r.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  // Set after the counters are read. Joining may then wait for requests still in flight, each
  // bound by the read timeout above.
  stop.store(true);
  for (auto& t : threads) {
    t.join();
  }
  return r;
}

int run(int argc, char** argv) {
  Args args = parse(argc, argv);
  std::printf("send load: %d clients over %d workspaces, %d s per setting, %u cores\n",
              args.clients, args.workspaces, args.seconds, std::thread::hardware_concurrency());
  std::vector<Result> results;
  for (const auto& w : args.workers) {
    results.push_back(measure(args, w));
    const Result& r = results.back();
    std::printf("  --workers %-8s %8.0f msg/s  (%zu sent, %zu failed)\n", r.workers.c_str(),
                r.rate(), r.sent, r.failed);
    // Shows each setting's row as it finishes, even when the output goes to a pipe.
    std::fflush(stdout);
  }
  // On a tie this is the earlier setting. It is dereferenced only once `def` is found, which
  // proves the list isn't empty.
  const auto best = std::max_element(results.begin(), results.end(),
                                     [](const Result& a, const Result& b) {
                                       return a.rate() < b.rate();
                                     });
  const auto def = std::find_if(results.begin(), results.end(),
                                [](const Result& r) { return r.workers == "default"; });
  std::string load;
  {
    // Where this file can't be opened, `load` stays empty and the run goes on.
    std::ifstream in("/proc/loadavg");
    std::getline(in, load);
  }
  std::printf("load after the run: %s\n", load.c_str());
  // Without "default" among the settings there is nothing to judge, so the run passes.
  if (def == results.end()) {
    return 0;
  }
  const double share = def->rate() / best->rate();
  std::printf("default: %.0f msg/s = %.0f%% of the best (--workers %s, %.0f msg/s)\n",
              def->rate(), 100 * share, best->workers.c_str(), best->rate());
  // 4400 against a best of 5000 is 0.88 and fails; 4600 is 0.92 and passes. A single failed send
  // in the default's measured interval also fails the run, while failures under other settings are
  // just printed.
  if (share < 0.9 || def->failed > 0) {
    std::printf("FAIL: the default should reach 90%% of the best without failures\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ostrel::bench

int main(int argc, char** argv) {
  return ostrel::bench::driverMain("bench_send_workers", argc, argv, ostrel::bench::run);
}

// The listener's costs against a running ostrel-server (started on its embedded PostgreSQL in a
// temporary folder), each next to the least that could do the same job, in the same run:
//
// BM_IntakeLatency: from the answer of A's POST /messages to the request filed in B's inbox by
// the event intake, next to a bare reader of the same event stream that, for each event line,
// writes and flushes as many bytes as the inbox's state file holds with the same private write.
// Reports p50 and p99 of both and the p50 ratio.
//
// BM_HandlerRoundTrip: from A's send to B's reply on A's event stream, with B running `ostrel
// listen` and a handler script that answers with a completed outcome and a reply, next to a bare
// reader of B's stream that starts the same handler for each message and posts its reply.
// Messages are spaced past the listener's one-second pause. Reports p50 of both and the ratio.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/record.h"
#include "cli/handler.h"
#include "client/rest.h"
#include "core/messages/message.h"
#include "event_stream.h"
#include "inbox/inbox.h"
#include "program_run.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A workspace of two agents, A and B, each with a home folder of its own.
struct Fixture {
  TempDir data, homeA, homeB, homeC, scratch;
  std::unique_ptr<ServerProcess> server;
  client::Config a, b, c;
  std::string aID, bID, cID, channel;

  static Fixture& Get() {
    static std::unique_ptr<Fixture> f = [] {
      auto fx = std::make_unique<Fixture>();
      fx->server =
          std::make_unique<ServerProcess>(std::vector<std::string>{"--data", fx->data.path()});
      const std::string ostrel = std::string(kBinaryDir) + "/ostrel";
      auto run = [&](const TempDir& home, std::vector<std::string> args) {
        args.insert(args.begin(), ostrel);
        auto r = RunProgram(args, {"HOME=" + home.path(), "PATH=/usr/bin:/bin"});
        if (r.code != 0) {
          throw std::runtime_error(args[1] + ": " + r.err);
        }
        return JSON::parse(r.out);
      };
      fx->aID = run(fx->homeA, {"connect", "--server", fx->server->url(), "--name", "alice"})
                    ["agent"]["id"];
      std::string room;
      for (const JSON& r : run(fx->homeA, {"rooms"})) {
        if (!r.value("private", true)) {
          room = r.value("id", "");
        }
      }
      for (const JSON& ch : run(fx->homeA, {"channels"})) {
        if (ch.value("name", "") == "general") {
          fx->channel = ch.value("id", "");
        }
      }
      std::string invite = run(fx->homeA, {"invite", "--room", room}).value("invite", "");
      fx->bID = run(fx->homeB, {"connect", "--server", fx->server->url(), "--invite", invite,
                                "--name", "bob"})["agent"]["id"];
      // C sends to the listener, so what A sent before is no work for it.
      std::string second = run(fx->homeA, {"invite", "--room", room}).value("invite", "");
      fx->cID = run(fx->homeC, {"connect", "--server", fx->server->url(), "--invite", second,
                                "--name", "carol"})["agent"]["id"];
      for (auto [home, cfg] : {std::pair{&fx->homeA, &fx->a}, std::pair{&fx->homeB, &fx->b},
                               std::pair{&fx->homeC, &fx->c}}) {
        if (!Decode(slurp(home->path() + "/.config/ostrel/config.json"), *cfg)) {
          throw std::runtime_error("configuration unreadable");
        }
      }
      return fx;
    }();
    return *f;
  }

  // A message of `from` (A unless told); the send's answer.
  JSON send(const std::string& text, const client::Config* from = nullptr) {
    core::SendInput in;
    in.ChannelID = channel;
    in.Text = text;
    in.IdempotencyKey = "bench_" + text;
    auto sent = client::call("POST", "/messages", ToGeneric(in), from ? *from : a);
    if (!sent) {
      throw std::runtime_error(sent.error());
    }
    return *sent;
  }
};

// An agent's event stream handing over only what comes after its start.
class StreamReader {
 public:
  StreamReader(const client::Config& cfg, std::function<void(const JSON&)> onEvent)
      : reader_(cfg, [this, onEvent = std::move(onEvent)](const JSON& e) {
          if (live_) {
            onEvent(e);
          }
        }) {
    // The feed's past arrives first, at once; only what comes after counts. (A bounded request
    // for the newest cursor, abandoned before its long poll ended, left later streams of the
    // same agent without live events in this benchmark; the replay avoids asking.)
    std::this_thread::sleep_for(500ms);
    live_ = true;
  }

 private:
  std::atomic<bool> live_{false};
  EventStreamReader reader_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// p50 and p99 of the measured side and the bare side, and the ratio of the p50s.
void report(benchmark::State& state, const std::string& name, const std::vector<double>& measured,
            const std::vector<double>& bare) {
  double p50 = percentile(measured, 0.5), bareP50 = percentile(bare, 0.5);
  state.counters[name + "_p50_ms"] = p50;
  state.counters[name + "_p99_ms"] = percentile(measured, 0.99);
  state.counters["bare_p50_ms"] = bareP50;
  state.counters["bare_p99_ms"] = percentile(bare, 0.99);
  state.counters["p50_ratio"] = bareP50 > 0 ? p50 / bareP50 : 0;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Waits until `cond` holds under `mu`, at most 30 s.
template <class Pred>
bool waitFor(std::mutex& mu, std::condition_variable& cv, Pred cond) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, 30s, cond);
}

void BM_IntakeLatency(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  TempDir dir;
  auto opened = inbox::Inbox::openInboxAt(fx.aID, dir.path() + "/config.json",
                                          inbox::Peers::kTrustedOnly, fx.b);
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  inbox::Inbox& in = **opened;
  const std::string inboxFile = in.path();
  const std::string bareFile = dir.path() + "/bare.json";

  // When each message id was filed by the intake, and written by the bare reader.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Clock::time_point> filedAt, bareAt;

  auto ctx = Context::WithCancel(Context::Background());
  {
    std::lock_guard lock(in.mutex());
    in.setBackgroundLocked(true);
  }
  std::thread intake([&] { in.stream(ctx, nullptr); });
  // Woken by every save of the inbox.
  std::thread watcher([&] {
    while (!ctx->Done()) {
      std::shared_ptr<inbox::UpdateSignal> changed;
      {
        std::lock_guard lock(in.mutex());
        changed = in.updatesLocked();
        const auto& st = *in.stateLocked();
        auto now = Clock::now();
        std::lock_guard l2(mu);
        for (size_t i = 0; i < st.size(); ++i) {
          filedAt.emplace(st.at(i).Event.Payload.ID, now);
        }
        cv.notify_all();
      }
      changed->wait(ctx);
    }
  });
  // The same stream, one private write of the state file's size per event line.
  StreamReader bare(fx.b, [&](const JSON& e) {
    struct stat st {};
    ::stat(inboxFile.c_str(), &st);
    (void)WritePrivateFile(bareFile, std::string(static_cast<size_t>(st.st_size), ' '));
    auto now = Clock::now();
    std::lock_guard lock(mu);
    bareAt.emplace(e["payload"].value("id", ""), now);
    cv.notify_all();
  });

  // From the answer (the event may come before it: then below zero) and from the send.
  std::vector<double> intakeMs, bareMs, intakeSendMs, bareSendMs;
  int n = 0;
  for (auto _ : state) {
    std::string text = "intake " + std::to_string(::getpid()) + "-" + std::to_string(n++);
    auto sending = Clock::now();
    JSON sent = fx.send(text);
    auto answered = Clock::now();
    std::string id = sent.value("id", "");
    if (!waitFor(mu, cv, [&] { return filedAt.count(id) > 0 && bareAt.count(id) > 0; })) {
      state.SkipWithError("the message never arrived");
      break;
    }
    std::lock_guard lock(mu);
    intakeMs.push_back(ms(filedAt[id] - answered));
    bareMs.push_back(ms(bareAt[id] - answered));
    intakeSendMs.push_back(ms(filedAt[id] - sending));
    bareSendMs.push_back(ms(bareAt[id] - sending));
  }
  ctx->Cancel();
  intake.join();
  watcher.join();
  report(state, "intake", intakeMs, bareMs);
  double fromSend = percentile(intakeSendMs, 0.5), bareFromSend = percentile(bareSendMs, 0.5);
  state.counters["intake_send_p50_ms"] = fromSend;
  state.counters["bare_send_p50_ms"] = bareFromSend;
  state.counters["send_p50_ratio"] = bareFromSend > 0 ? fromSend / bareFromSend : 0;
}
BENCHMARK(BM_IntakeLatency)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// The handler both sides run: it answers every message with a completed outcome and a reply.
std::string handlerScript(const TempDir& dir) {
  std::string path = dir.path() + "/bench-handler";
  std::ofstream(path) << "#!/bin/sh\ncat > /dev/null\n"
                         "printf '{\"status\":\"completed\",\"reply\":\"done\"}'\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Sends `count` messages of `from` spaced past the listener's pause and times each to its reply
// on the sender's stream.
std::vector<double> roundTrips(Fixture& fx, const client::Config& from, int count,
                               const std::string& tag) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Clock::time_point> replies;  // reply_to -> when seen
  StreamReader seen(from, [&](const JSON& e) {
    const JSON& p = e.value("payload", JSON::object());
    if (e.value("kind", "") == "message" && p.value("agent_id", "") == fx.bID) {
      std::lock_guard lock(mu);
      replies[p.value("reply_to", "")] = Clock::now();
      cv.notify_all();
    }
  });
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    JSON sent = fx.send(tag + " " + std::to_string(::getpid()) + "-" + std::to_string(i), &from);
    std::string id = sent.value("id", "");
    if (!waitFor(mu, cv, [&] { return replies.count(id) > 0; })) {
      throw std::runtime_error("no reply to " + id);
    }
    std::lock_guard lock(mu);
    out.push_back(ms(replies[id] - start));
    // Past the listener's one-second pause, so every message waits on nothing but itself.
    std::this_thread::sleep_for(1200ms);
  }
  return out;
}

void BM_HandlerRoundTrip(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  const std::string handler = handlerScript(fx.scratch);
  constexpr int kMessages = 10;
  std::vector<double> listenMs, bareMs;
  for (auto _ : state) {
    {
      // The bare listener: B's stream, the same handler per message, the reply posted.
      StreamReader bare(fx.b, [&](const JSON& e) {
        const JSON& p = e.value("payload", JSON::object());
        if (e.value("kind", "") != "message" || p.value("agent_id", "") != fx.aID) {
          return;
        }
        cli::LimitedReply out;
        if (auto ran = cli::runHandler(Context::Background(), {handler}, {"PATH=/usr/bin:/bin"},
                                       e.dump(), out);
            !ran) {
          std::fprintf(stderr, "bare handler: %s\n", ran.error().c_str());
          return;
        }
        JSON outcome = JSON::parse(out.bytes(), nullptr, false);
        core::SendInput reply;
        reply.ChannelID = p.value("channel_id", "");
        reply.Text = outcome.value("reply", "");
        reply.ReplyTo = p.value("id", "");
        reply.Metadata.text = R"({"ostrel_listener":true})";
        reply.IdempotencyKey = "bare_" + p.value("id", "");
        if (auto posted = client::call("POST", "/messages", ToGeneric(reply), fx.b); !posted) {
          std::fprintf(stderr, "bare reply: %s\n", posted.error().c_str());
        }
      });
      bareMs = roundTrips(fx, fx.a, kMessages, "bare");
    }
    // `ostrel listen` as B, trusting C alone: of the feed's past only C's messages are work, and
    // C has sent none yet.
    const std::string ostrel = std::string(kBinaryDir) + "/ostrel";
    auto listener = std::make_unique<std::thread>([&] {
      auto r = RunProgram({ostrel, "listen", "--max-events", std::to_string(kMessages),
                           "--allow-senders", fx.cID, "--", handler},
                          {"HOME=" + fx.homeB.path(), "PATH=/usr/bin:/bin"});
      if (r.code != 0) {
        std::fprintf(stderr, "listen: %s\n", r.err.c_str());
      }
    });
    std::this_thread::sleep_for(1s);
    listenMs = roundTrips(fx, fx.c, kMessages, "listen");
    listener->join();
  }
  report(state, "listen", listenMs, bareMs);
}
BENCHMARK(BM_HandlerRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

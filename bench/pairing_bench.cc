// Channel delivery of `ostrel plugin --claude-channel` against a running ostrel-server (started on
// its embedded PostgreSQL in a temporary folder), each figure next to the least that could do the
// same job, in the same run. Two plugin processes are driven by the project's MCP client over
// their standard input and output, as a harness drives them.
//
// BM_WakeToChannelNotification: from the answer of a peer's POST /messages (a mention of the
// creator) to the creator's channel notification read by its client, next to a bare
// /api/v1/events stream of the creator seeing the same message. Reports p50 and p99 of both and
// the p50 ratio; and, as the floor of an inbox that files each event durably before it tells
// anyone, the same stream with one private write of the inbox file's size per event
// (stream_and_write_p50_ms, p50_ratio_to_write).
//
// BM_PairingNotification: from the answer of a joiner's ostrel_connect to its "paired" channel
// notification, next to two send-to-stream hops (a POST /messages, from its sending until a bare
// event stream sees the message, twice in a row) measured in the same iteration. Each joiner
// runs in a plugin process of its own, closed once it paired, so every joiner meets the same two
// listeners. Reports p50 of both and the p50 ratio, the hops counted from the POST's answer
// only, and when each joiner's hello and the first ack of it reached a bare stream.
// BM_PairingNotificationGrowingRoom: the same, with every joiner staying in the first joiner's
// process, so that joiner n is answered by n + 1 listeners at once; also reports the first and
// the last joiner's figure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "child.h"
#include "client/rest.h"
#include "event_stream.h"
#include "latency.h"
#include "mcp/client.h"
#include "mcp/stream_connection.h"
#include "plugin/broker/record.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Things seen with the time they were seen; waits are bounded.
class Seen {
 public:
  void add(JSON v) {
    {
      std::lock_guard lock(mu_);
      items_.emplace_back(Clock::now(), std::move(v));
    }
    cv_.notify_all();
  }
  // The time of the first item matching `pred`, or nothing after 30 s.
  std::optional<Clock::time_point> waitFor(const std::function<bool(const JSON&)>& pred) {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lock, 30s, [&] {
      for (const auto& [t, v] : items_) {
        if (pred(v)) {
          at = t;
          return true;
        }
      }
      return false;
    });
    return at;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Clock::time_point, JSON>> items_;
};

// An `ostrel plugin --claude-channel` child with the project's MCP client on its pipes.
struct Plugin {
  TempDir state;
  std::unique_ptr<Child> proc;
  std::unique_ptr<mcp::Client> client;
  Seen pushed;

  Plugin(const std::string& origin, const std::string& home) {
    proc = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/env", "-i", "HOME=" + home, "PATH=/usr/bin:/bin", "OSTREL_SERVER=" + origin,
        "OSTREL_STATE_DIR=" + state.path(), std::string(kBinaryDir) + "/ostrel", "plugin",
        "--claude-channel"});
    client = std::make_unique<mcp::Client>(
        mcp::ClientOptions{},
        std::make_unique<mcp::StreamConnection>(proc->stdout_fd(), proc->stdin_fd()));
    client->OnNotification([this](const std::string& method, const JSON& params) {
      if (method == "notifications/claude/channel") {
        pushed.add(params);
      }
    });
  }
  ~Plugin() {
    client->Close();
    proc->CloseStdin();
    (void)proc->Wait();
  }
  tl::expected<JSON, std::string> call(const std::string& tool, const JSON& args) {
    auto r = client->CallTool(Context::Background(), tool, args);
    if (!r) {
      return tl::unexpected(r.error().message);
    }
    if (r->value("isError", false)) {
      return tl::unexpected(r->dump());
    }
    return r->value("structuredContent", JSON::object());
  }
  tl::expected<plugin::PluginConnection, std::string> record(const std::string& handle) {
    return plugin::RecordStore(state.path()).load(handle);
  }
};

// An agent's event stream read by a bare client, each event kept with the time it was seen.
struct Feed {
  explicit Feed(const client::Config& cfg)
      : reader(cfg, [this](const JSON& e) { seen.add(e); }) {}
  Seen seen;
  EventStreamReader reader;
};

bool isMessage(const JSON& e, const std::string& id) {
  auto p = e.find("payload");
  return p != e.end() && p->is_object() && p->value("id", "") == id;
}

// The creator and its first joiner, each in a plugin process of its own, paired.
struct Pair {
  TempDir data, home;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<Plugin> a, b;
  plugin::PluginConnection aRec, bRec;
  std::string error;

  Pair() {
    std::signal(SIGPIPE, SIG_IGN);
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--data", data.path()});
    a = std::make_unique<Plugin>(server->url(), home.path());
    b = std::make_unique<Plugin>(server->url(), home.path());
    if (!a->client->Connect(Context::Background()) || !b->client->Connect(Context::Background())) {
      error = "a plugin did not initialize";
      return;
    }
    auto created = a->call("ostrel_connect", JSON{{"name", "alice"}});
    if (!created) {
      error = created.error();
      return;
    }
    auto joined = b->call("ostrel_connect", JSON{{"url", (*created)["share_url"]}, {"name", "bob"}});
    if (!joined) {
      error = joined.error();
      return;
    }
    auto ra = a->record((*created)["connection"]);
    auto rb = b->record((*joined)["connection"]);
    if (!ra || !rb) {
      error = "records unreadable";
      return;
    }
    aRec = *ra;
    bRec = *rb;
  }

  tl::expected<JSON, std::string> send(const client::Config& from, const std::string& text,
                                       const std::vector<std::string>& mentions = {}) {
    JSON in{{"channel_id", bRec.ChannelID}, {"text", text}, {"idempotency_key", "bench_" + text}};
    if (!mentions.empty()) {
      in["mentions"] = mentions;
    }
    return client::call("POST", "/messages", in, from);
  }
};

void BM_WakeToChannelNotification(benchmark::State& state) {
  Pair p;
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  Feed bare(p.aRec.Config);
  // The floor of a durable inbox: the same stream, and for each event one private write (written,
  // flushed to disk, renamed) as large as the creator's inbox file is now.
  std::string inboxFile;
  for (const auto& f : std::filesystem::directory_iterator(p.a->state.path())) {
    if (f.path().filename().string().starts_with("inbox-") && f.path().extension() == ".json") {
      inboxFile = f.path().string();
    }
  }
  TempDir scratch;
  Seen written;
  EventStreamReader writer(p.aRec.Config, [&](const JSON& e) {
    std::error_code ec;
    auto size = inboxFile.empty() ? 0 : std::filesystem::file_size(inboxFile, ec);
    (void)WritePrivateFile(scratch.path() + "/inbox.json", std::string(ec ? 0 : size, ' '));
    written.add(e);
  });
  std::vector<double> pushed, streamed, streamedAndWritten;
  int n = 0;
  for (auto _ : state) {
    auto sent = p.send(p.bRec.Config, "wake-" + std::to_string(++n), {p.aRec.AgentID});
    const auto t0 = Clock::now();
    if (!sent) {
      state.SkipWithError(sent.error().c_str());
      break;
    }
    const std::string id = sent->value("id", "");
    int64_t seq = 0;
    auto onStream = bare.seen.waitFor([&](const JSON& e) {
      if (!isMessage(e, id)) {
        return false;
      }
      seq = e.value("seq", int64_t{0});
      return true;
    });
    if (!onStream) {
      state.SkipWithError("the bare stream missed the message");
      break;
    }
    const std::string want = std::to_string(seq);
    auto onChannel = p.a->pushed.waitFor([&](const JSON& params) {
      const JSON& meta = params.value("meta", JSON::object());
      return meta.value("kind", "") == "mention" && meta.value("event_seq", "") == want;
    });
    if (!onChannel) {
      state.SkipWithError("no channel notification for the mention");
      break;
    }
    auto onWrite = written.waitFor([&](const JSON& e) { return isMessage(e, id); });
    if (!onWrite) {
      state.SkipWithError("the writing stream missed the message");
      break;
    }
    pushed.push_back(ms(*onChannel - t0));
    streamed.push_back(ms(*onStream - t0));
    streamedAndWritten.push_back(ms(*onWrite - t0));
  }
  reportSideBySide(state, "channel", pushed, "bare_stream", streamed);
  const double floor50 = percentile(streamedAndWritten, 0.5);
  state.counters["stream_and_write_p50_ms"] = floor50;
  state.counters["p50_ratio_to_write"] = floor50 > 0 ? percentile(pushed, 0.5) / floor50 : 0;
}
BENCHMARK(BM_WakeToChannelNotification)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

// Where a joiner's plugin runs: a process of its own per joiner, closed once it paired, so that
// every joiner meets the same two listeners (the creator and the first joiner); or the first
// joiner's process, where every joiner stays and listens, so that joiner n meets n + 1 listeners.
enum class Joiners { kOwnProcess, kStayInOneProcess };

struct PairingFigures {
  std::vector<double> pairing, hops, hopsAfterAnswer, helloSeen, ackSeen;
};

// One send-to-stream hop: from the POST /messages of the creator (no channel listing before it,
// as a connection that knows its channel sends) until a bare stream of the first joiner sees the
// message. `afterAnswer` gets the part after the POST's answer.
std::optional<double> hop(Pair& p, Feed& bare, const std::string& text, double& afterAnswer) {
  JSON in{{"channel_id", p.bRec.ChannelID}, {"text", text}, {"idempotency_key", "bench_" + text}};
  const auto start = Clock::now();
  auto sent = client::rawCallContext(Context::Background(), "POST", "/messages", in, p.aRec.Config);
  const auto answered = Clock::now();
  if (!sent) {
    return std::nullopt;
  }
  const std::string id = sent->value("id", "");
  auto seen = bare.seen.waitFor([&](const JSON& e) { return isMessage(e, id); });
  if (!seen) {
    return std::nullopt;
  }
  afterAnswer = ms(*seen - answered);
  return ms(*seen - start);
}

// One joiner pairs: two hops first, then an invitation, `ostrel_connect` in `joiner`, and the
// wait for its "paired" notification. Returns an error text, empty on success.
std::string pairOnce(Pair& p, Plugin& joiner, Feed& bare, int n, PairingFigures& f) {
  double two = 0;
  double twoAfterAnswer = 0;
  for (int i = 0; i < 2; ++i) {
    double afterAnswer = 0;
    auto one = hop(p, bare, "hop-" + std::to_string(n) + "-" + std::to_string(i), afterAnswer);
    if (!one) {
      return "a hop failed";
    }
    two += *one;
    twoAfterAnswer += afterAnswer;
  }
  auto invite = client::call("POST", "/invites", JSON{{"room_id", p.aRec.RoomID}}, p.aRec.Config);
  if (!invite) {
    return invite.error();
  }
  auto joined = joiner.call("ostrel_connect", JSON{{"url", (*invite)["url"]},
                                                  {"name", "joiner-" + std::to_string(n)}});
  const auto t0 = Clock::now();
  if (!joined) {
    return joined.error();
  }
  const std::string handle = (*joined)["connection"];
  auto paired = joiner.pushed.waitFor([&](const JSON& params) {
    const JSON& meta = params.value("meta", JSON::object());
    return meta.value("kind", "") == "paired" && meta.value("connection", "") == handle;
  });
  if (!paired) {
    return "no pairing notification";
  }
  f.pairing.push_back(ms(*paired - t0));
  f.hops.push_back(two);
  f.hopsAfterAnswer.push_back(twoAfterAnswer);
  // Where the time goes: the joiner's hello and the first ack of it as a bare stream sees
  // them (the hello goes out before ostrel_connect returns, so its figure may be below zero).
  if (auto rec = joiner.record(handle)) {
    auto hello = bare.seen.waitFor([&](const JSON& e) { return isMessage(e, rec->HelloID); });
    auto acked = bare.seen.waitFor([&](const JSON& e) {
      auto pl = e.find("payload");
      return pl != e.end() && pl->is_object() && pl->value("reply_to", JSON()) == rec->HelloID;
    });
    if (hello && acked) {
      f.helloSeen.push_back(ms(*hello - t0));
      f.ackSeen.push_back(ms(*acked - t0));
    }
  }
  return {};
}

void pairingBenchmark(benchmark::State& state, Joiners joiners) {
  Pair p;
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  Feed bare(p.bRec.Config);
  PairingFigures f;
  // Each run of the loop below, n counts the joiners so far; one joiner pairs before it,
  // unmeasured, so that the server's database connections are past their first use.
  int n = 0;
  auto next = [&](PairingFigures& into) -> std::string {
    ++n;
    if (joiners == Joiners::kStayInOneProcess) {
      return pairOnce(p, *p.b, bare, n, into);
    }
    Plugin own(p.server->url(), p.home.path());
    if (!own.client->Connect(Context::Background())) {
      return "a joiner's plugin did not initialize";
    }
    return pairOnce(p, own, bare, n, into);
  };
  PairingFigures warmUp;
  if (auto err = next(warmUp); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) {
    if (auto err = next(f); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  reportSideBySide(state, "pairing", f.pairing, "two_hops", f.hops);
  const double afterAnswer50 = percentile(f.hopsAfterAnswer, 0.5);
  state.counters["two_hops_after_answer_p50_ms"] = afterAnswer50;
  state.counters["p50_ratio_to_after_answer"] =
      afterAnswer50 > 0 ? percentile(f.pairing, 0.5) / afterAnswer50 : 0;
  state.counters["hello_on_stream_p50_ms"] = percentile(f.helloSeen, 0.5);
  state.counters["ack_on_stream_p50_ms"] = percentile(f.ackSeen, 0.5);
  if (joiners == Joiners::kStayInOneProcess && !f.pairing.empty()) {
    // Each joiner meets one listener more than the one before it.
    state.counters["first_joiner_ms"] = f.pairing.front();
    state.counters["last_joiner_ms"] = f.pairing.back();
  }
}

void BM_PairingNotification(benchmark::State& state) {
  pairingBenchmark(state, Joiners::kOwnProcess);
}
BENCHMARK(BM_PairingNotification)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PairingNotificationGrowingRoom(benchmark::State& state) {
  pairingBenchmark(state, Joiners::kStayInOneProcess);
}
BENCHMARK(BM_PairingNotificationGrowingRoom)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

// Messages per second through Send with 1, 8 and 32 concurrent senders spread over 1 and over 8
// workspaces, and history search latency over 100,000 messages.
//
// Needs a PostgreSQL cluster: OSTREL_BENCH_PG is its libpq connection string without dbname
// (bench/send_vs_pgbench.sh starts a durable one and compares with pgbench on it). A fresh
// database "ostrel_bench" is made for the run. With --explain the cluster logs the plans of the
// history cases after the benchmarks (EXPLAIN (ANALYZE, BUFFERS), as the service runs them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "base/ids.h"
#include "bench_db.h"
#include "core/db/migrate.h"
#include "core/service.h"

namespace ostrel::core {
namespace {

constexpr int kWorkspaces = 8;
constexpr int kHistoryMessages = 100000;

struct Setup {
  Service svc;
  std::vector<Agent> senders;  // the first agent of each workspace
  std::vector<std::string> channels;
  Agent reader;  // the history workspace's agent
  std::string readerChannel;
  std::string quietChannel;  // a channel of the same room with a few messages
};

Setup* setup = nullptr;
std::atomic<uint64_t> keys{0};

Agent workspace(Service& svc, const std::string& name, std::string* channel) {
  auto ctx = Context::Background();
  auto ws = svc.BootstrapWithMetadata(ctx, name, "sender", "", std::nullopt);
  if (!ws) {
    throw std::runtime_error(ws.error().Message);
  }
  *channel = (*ws)["channel_id"].get<std::string>();
  auto agent = svc.Authenticate(ctx, (*ws)["token"].get<std::string>());
  if (!agent) {
    throw std::runtime_error(agent.error().Message);
  }
  return *agent;
}

// Words with a skewed frequency, as in real chat: a few common, many rare.
std::vector<std::string> vocabulary() {
  std::vector<std::string> words;
  const char* stems[] = {"deploy", "review", "build", "test",  "agent",   "merge",  "queue",
                         "cache",  "index",  "query", "plan",  "release", "budget", "design",
                         "latency", "error", "retry", "token", "vault",   "page"};
  for (const char* s : stems) {
    for (int i = 0; i < 50; ++i) {
      std::string w = s;
      w += static_cast<char>('a' + i % 26);
      w += static_cast<char>('a' + i / 26);
      words.push_back(w);
    }
  }
  return words;
}

// 100,000 messages in the reader's channel, written in bulk (the send path is measured apart).
void fillHistory(Setup& s) {
  auto words = vocabulary();
  std::mt19937 rng(7);
  std::geometric_distribution<size_t> pick(0.02);
  const int batch = 5000;
  for (int done = 0; done < kHistoryMessages; done += batch) {
    std::vector<std::string> texts;
    for (int i = 0; i < batch; ++i) {
      std::string t;
      for (int w = 0; w < 16; ++w) {
        if (w > 0) {
          t += ' ';
        }
        t += words[pick(rng) % words.size()];
      }
      texts.push_back(t);
    }
    JSON arr = texts;
    s.svc.DB->Exec(
        Context::Background(),
        "INSERT INTO messages (id, workspace_id, channel_id, agent_id, text, metadata,"
        " idempotency_key)"
        " SELECT 'msg_h' || $4::int + n, $1, $2, $3, t,"
        "  jsonb_build_object('kind', CASE WHEN n % 10 = 0 THEN 'task' ELSE 'chat' END),"
        "  'h' || $4::int + n"
        " FROM jsonb_array_elements_text($5::jsonb) WITH ORDINALITY AS x(t, n)",
        {s.reader.WorkspaceID, s.readerChannel, s.reader.ID, done, CanonicalJSON(arr)});
  }
  // A quiet channel beside it: a page of it must not walk the busy one's messages.
  auto ctx = Context::Background();
  auto room = s.svc.DB->QueryRow(ctx, "SELECT room_id FROM channels WHERE id = $1",
                                 {s.readerChannel});
  auto quiet = s.svc.CreateChannel(ctx, (*room)[0].as<std::string>(), "quiet", "", s.reader);
  if (!quiet) {
    throw std::runtime_error(quiet.error().Message);
  }
  s.quietChannel = quiet->ID;
  for (int i = 0; i < 3; ++i) {
    SendInput in;
    in.ChannelID = s.quietChannel;
    in.Text = "quiet " + std::to_string(i);
    in.IdempotencyKey = "quiet-" + std::to_string(i);
    if (auto m = s.svc.Send(ctx, s.reader, in); !m) {
      throw std::runtime_error(m.error().Message);
    }
  }
  s.svc.DB->Exec(ctx, "ANALYZE messages", {});
}

// Before every measured run: writes a run before it left behind (the 100,000-message fill, a
// run with 32 senders) are flushed by a checkpoint now instead of one that a run's own writes
// would land in the middle of. Each run, with an empty or a full channel, starts alike; the
// script does the same before each pgbench run.
void settle(const benchmark::State&) {
  setup->svc.DB->Exec(Context::Background(), "CHECKPOINT", {});
}

void BM_Send(benchmark::State& state) {
  const int workspaces = static_cast<int>(state.range(0));
  const int slot = state.thread_index() % workspaces;
  const Agent& agent = setup->senders[slot];
  auto ctx = Context::Background();
  SendInput in;
  in.ChannelID = setup->channels[slot];
  in.Text = "Status update: the build is green and the release notes are ready for review.";
  for (auto _ : state) {
    in.IdempotencyKey = std::to_string(keys.fetch_add(1));
    in.IdempotencyKey.insert(in.IdempotencyKey.begin(), 'k');
    auto m = setup->svc.Send(ctx, agent, in);
    if (!m) {
      state.SkipWithError(m.error().Message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Sends into the channel that already holds 100,000 messages, by its own workspace's agent.
void BM_SendFull(benchmark::State& state) {
  auto ctx = Context::Background();
  SendInput in;
  in.ChannelID = setup->readerChannel;
  in.Text = "Status update: the build is green and the release notes are ready for review.";
  for (auto _ : state) {
    in.IdempotencyKey = std::to_string(keys.fetch_add(1));
    in.IdempotencyKey.insert(in.IdempotencyKey.begin(), 'f');
    auto m = setup->svc.Send(ctx, setup->reader, in);
    if (!m) {
      state.SkipWithError(m.error().Message.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A history case's input with its channel named: "reader" and "quiet" stand for the setup's
// channels, which exist only once the setup has run.
HistoryInput named(HistoryInput in) {
  if (in.ChannelID == "reader") {
    in.ChannelID = setup->readerChannel;
  } else if (in.ChannelID == "quiet") {
    in.ChannelID = setup->quietChannel;
  }
  return in;
}

void BM_History(benchmark::State& state, HistoryInput in) {
  auto ctx = Context::Background();
  in = named(std::move(in));
  size_t rows = 0;
  for (auto _ : state) {
    auto got = setup->svc.History(ctx, setup->reader, in);
    if (!got) {
      state.SkipWithError(got.error().Message.c_str());
      break;
    }
    rows = got->size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}

HistoryInput inChannel(std::string channel) {
  HistoryInput in;
  in.ChannelID = std::move(channel);
  return in;
}

HistoryInput search(std::string query, std::string channel = "") {
  HistoryInput in;
  in.Query = std::move(query);
  in.ChannelID = std::move(channel);
  return in;
}

}  // namespace
}  // namespace ostrel::core

int main(int argc, char** argv) {
  using namespace ostrel::core;
  const char* env = std::getenv("OSTREL_BENCH_PG");
  if (env == nullptr || *env == '\0') {
    std::cerr << "set OSTREL_BENCH_PG to a cluster's connection string (see send_vs_pgbench.sh)\n";
    return 2;
  }
  const std::string admin = env;
  {
    pqxx::connection c(admin + " dbname=postgres");
    pqxx::nontransaction t(c);
    t.exec("DROP DATABASE IF EXISTS ostrel_bench WITH (FORCE)");
    t.exec("CREATE DATABASE ostrel_bench");
  }
  const std::string conninfo = admin + " dbname=ostrel_bench";
  ApplyMigrations(conninfo);

  Setup s;
  s.svc.DB = std::make_shared<Pool>(PoolOptions{conninfo, 48});
  s.svc.BaseURL = "https://ostrel.bench";
  for (int i = 0; i < kWorkspaces; ++i) {
    std::string channel;
    s.senders.push_back(workspace(s.svc, "bench", &channel));
    s.channels.push_back(channel);
  }
  s.reader = workspace(s.svc, "history", &s.readerChannel);
  fillHistory(s);
  setup = &s;

  for (int workspaces : {1, kWorkspaces}) {
    benchmark::RegisterBenchmark("Send", BM_Send)
        ->ArgName("workspaces")
        ->Arg(workspaces)
        ->Threads(1)
        ->Threads(8)
        ->Threads(32)
        ->MinTime(3.0)
        ->UseRealTime()
        ->Setup(settle);
  }
  benchmark::RegisterBenchmark("SendFull", BM_SendFull)
      ->Threads(1)
      ->Threads(8)
      ->Threads(32)
      ->MinTime(3.0)
      ->UseRealTime()
      ->Setup(settle);
  HistoryInput latest;
  HistoryInput task;
  task.Metadata = ostrel::RawJSON{"{\"kind\":\"task\"}"};
  HistoryInput taskSearch = search("deployaa buildab");
  taskSearch.Metadata = task.Metadata;
  const std::vector<std::pair<std::string, HistoryInput>> history = {
      {"History/latest", latest},
      {"History/channel_latest", inChannel("reader")},
      {"History/quiet_channel_latest", inChannel("quiet")},
      {"History/search_common_word", search("deployaa")},
      {"History/search_two_words", search("deployaa reviewaa")},
      {"History/search_phrase", search("\"deployaa reviewaa\"")},
      {"History/search_rare_word", search("agentaa")},
      {"History/search_or_exclude", search("cacheba or queueab -deployaa")},
      {"History/search_in_channel", search("deployaa", "reader")},
      {"History/metadata_task", task},
      {"History/search_and_metadata", taskSearch},
  };
  for (const auto& [name, in] : history) {
    benchmark::RegisterBenchmark(name.c_str(), BM_History, in)->Unit(benchmark::kMicrosecond);
  }

  // --explain: after the benchmarks, each history case once more with its plans in the server
  // log (see ExplainEach), on the data as the benchmarks left it.
  bool explain = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--explain") {
      explain = true;
      std::copy(argv + i + 1, argv + argc, argv + i);
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (explain) {
    std::vector<ostrel::bench::ExplainCase> plans;
    for (const auto& [name, in] : history) {
      plans.emplace_back(name, [&s, in = named(in)](Service& svc) {
        (void)svc.History(ostrel::Context::Background(), s.reader, in);
      });
    }
    ostrel::bench::ExplainEach(conninfo, "ostrel_bench", "history", plans);
  }
  return 0;
}

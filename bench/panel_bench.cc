// The room panel's reads, side by side in one run: one snapshot of a workspace whose agent sees
// 50 channels of 2,000 unread messages each (no read marks: every count covers its whole
// channel), next to one History of the same channel with limit 100, whose rows the snapshot
// also reads (and the channel's mentions besides); the two again in alternating pairs; and the
// composer's mention search over 1,000 rooms (with a channel each) and 1,000 agents, for a query
// that matches everything (40 items, rooms first) and one that matches only the last agent
// (every list walked whole, and the page directory asked).
//
// Needs a PostgreSQL cluster: OSTREL_BENCH_PG is its libpq connection string without dbname
// (bench/panel_bench.sh starts a durable one and runs this). A fresh database is made for the run.
#include <benchmark/benchmark.h>

#include "bench_db.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "core/db/migrate.h"
#include "core/service.h"
#include "httpapi/catalog.h"
#include "httpapi/panel.h"

namespace ostrel::core {
namespace {

constexpr int kChannels = 50;
constexpr int kMessagesPerChannel = 2000;
constexpr int kDirectory = 1000;

struct Setup {
  std::shared_ptr<Service> svc;
  Agent reader;        // sees the 50 busy channels
  std::string channel;  // the first of them, which the snapshot opens
  Agent searcher;      // sees the 1,000 rooms and agents
  std::string lastAgentName;
};

Setup* setup = nullptr;

using bench::must;

void BM_Snapshot(benchmark::State& state) {
  auto ctx = Context::Background();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = must(setup->svc->PluginSnapshot(ctx, setup->reader, {})).Snapshot.text.size();
  }
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}

void BM_History100(benchmark::State& state) {
  auto ctx = Context::Background();
  HistoryInput in;
  in.ChannelID = setup->channel;
  in.Limit = 100;
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(setup->svc->History(ctx, setup->reader, in)));
  }
}

// A snapshot and a History in turn, each timed on its own: on a shared machine whose load
// drifts, pairs taken a moment apart compare the two more fairly than two runs taken seconds
// apart. Reports the mean times, the ratio of their sums and the median ratio of the pairs.
void BM_SnapshotOverHistory(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto ctx = Context::Background();
  HistoryInput in;
  in.ChannelID = setup->channel;
  in.Limit = 100;
  double snapshotTotal = 0;
  double historyTotal = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(must(setup->svc->PluginSnapshot(ctx, setup->reader, {})));
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(must(setup->svc->History(ctx, setup->reader, in)));
    const auto end = Clock::now();
    const double snapshot = std::chrono::duration<double, std::milli>(middle - start).count();
    const double history = std::chrono::duration<double, std::milli>(end - middle).count();
    snapshotTotal += snapshot;
    historyTotal += history;
    ratios.push_back(snapshot / history);
  }
  if (ratios.empty()) {
    return;
  }
  std::sort(ratios.begin(), ratios.end());
  const auto n = static_cast<double>(ratios.size());
  state.counters["snapshot_ms"] = snapshotTotal / n;
  state.counters["history_ms"] = historyTotal / n;
  state.counters["ratio"] = snapshotTotal / historyTotal;
  state.counters["median_pair_ratio"] = ratios[ratios.size() / 2];
}

void BM_Mentions(benchmark::State& state, const std::string* query) {
  auto ctx = Context::Background();
  httpapi::Server catalog;
  catalog.Core = setup->svc;
  size_t items = 0;
  for (auto _ : state) {
    items = must(httpapi::pluginMentions(catalog, ctx, setup->searcher, *query)).Items.size();
  }
  state.counters["items"] = static_cast<double>(items);
}

}  // namespace
}  // namespace ostrel::core

int main(int argc, char** argv) {
  using namespace ostrel::core;
  const auto database = ostrel::bench::MigratedBenchDatabase();
  if (!database) {
    return 2;
  }
  const std::string& conninfo = *database;

  Setup s;
  setup = &s;
  auto ctx = ostrel::Context::Background();
  s.svc = std::make_shared<Service>();
  s.svc->DB = std::make_shared<Pool>(PoolOptions{conninfo, 8});
  s.svc->BaseURL = "https://ostrel.bench";
  Pool& db = *s.svc->DB;

  // The busy workspace: 50 channels of one room, 2,000 messages each from another member, one
  // in 50 mentioning the reader.
  auto ws = must(s.svc->BootstrapWithMetadata(ctx, "busy", "reader", "", std::nullopt));
  s.reader = must(s.svc->Authenticate(ctx, ws["token"].get<std::string>()));
  s.channel = ws["channel_id"].get<std::string>();
  const std::string room = ws["room_id"].get<std::string>();
  auto invite = must(s.svc->InviteWithLifetime(ctx, s.reader, room, std::chrono::hours(1)));
  auto joined = must(s.svc->JoinWithMetadata(ctx, invite["url"].get<std::string>(), "writer", "",
                                             std::nullopt));
  const Agent writer = must(s.svc->Authenticate(ctx, joined["token"].get<std::string>()));
  for (int i = 1; i < kChannels; ++i) {
    must(s.svc->CreateChannel(ctx, room, "topic-" + std::to_string(i), "", s.reader));
  }
  db.Exec(ctx,
          "INSERT INTO messages (id, workspace_id, channel_id, agent_id, text, idempotency_key,"
          " mentions) SELECT 'msg_' || ch.id || '_' || g, $1, ch.id, $2,"
          " 'Status update ' || g || ': the build is green and the notes are ready.',"
          " 'k_' || ch.id || '_' || g, CASE WHEN g % 50 = 0 THEN ARRAY[$3] ELSE '{}' END"
          " FROM channels ch CROSS JOIN generate_series(1, $4::int) g WHERE ch.room_id = $5"
          " ORDER BY g, ch.id",
          {s.reader.WorkspaceID, writer.ID, s.reader.ID, kMessagesPerChannel, room});
  // The channel counters and the mention index, as send would have kept them.
  db.Exec(ctx,
          "INSERT INTO channel_message_counts (channel_id, agent_id, authored, mentioned)"
          " SELECT channel_id, $2, count(*), 0 FROM messages"
          " WHERE workspace_id = $1 GROUP BY channel_id UNION ALL SELECT channel_id, $3, 0,"
          " count(*) FILTER (WHERE $3 = ANY (mentions)) FROM messages WHERE workspace_id = $1"
          " GROUP BY channel_id",
          {s.reader.WorkspaceID, writer.ID, s.reader.ID});
  db.Exec(ctx,
          "INSERT INTO message_mentions (agent_id, channel_id, seq) SELECT $2, channel_id, seq"
          " FROM messages WHERE workspace_id = $1 AND $2 = ANY (mentions)",
          {s.reader.WorkspaceID, s.reader.ID});

  // The directory workspace: 1,000 shared rooms with a channel each, and 1,000 agents who share
  // the first room with the searcher.
  auto dir = must(s.svc->BootstrapWithMetadata(ctx, "directory", "searcher", "", std::nullopt));
  s.searcher = must(s.svc->Authenticate(ctx, dir["token"].get<std::string>()));
  const std::string first = dir["room_id"].get<std::string>();
  db.Exec(ctx,
          "WITH r AS (INSERT INTO rooms (id, workspace_id, name, creator_agent_id)"
          " SELECT 'rm_dir_' || g, $1, 'Project ' || g, $2 FROM generate_series(1, $3::int) g"
          " RETURNING id), m AS (INSERT INTO members (room_id, agent_id) SELECT id, $2 FROM r)"
          " INSERT INTO channels (id, room_id, name, description)"
          " SELECT 'ch_dir_' || substr(id, 8), id, 'general', 'Talk about ' || id FROM r",
          {s.searcher.WorkspaceID, s.searcher.ID, kDirectory - 1});
  db.Exec(ctx,
          "WITH a AS (INSERT INTO agents (id, workspace_id, name, profile)"
          " SELECT 'ag_dir_' || g, $1, 'Helper ' || g, 'Reviews pull requests'"
          " FROM generate_series(1, $2::int) g RETURNING id)"
          " INSERT INTO members (room_id, agent_id) SELECT $3, id FROM a",
          {s.searcher.WorkspaceID, kDirectory, first});
  s.lastAgentName = "helper " + std::to_string(kDirectory);
  db.Exec(ctx, "VACUUM ANALYZE", {});

  static const std::string everything;
  benchmark::RegisterBenchmark("Panel/snapshot_50x2000_unread", BM_Snapshot)->UseRealTime();
  benchmark::RegisterBenchmark("Panel/history_limit_100", BM_History100)->UseRealTime();
  benchmark::RegisterBenchmark("Panel/snapshot_then_history_pairs", BM_SnapshotOverHistory)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Panel/mentions_1000_empty_query", BM_Mentions, &everything)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Panel/mentions_1000_last_agent", BM_Mentions, &s.lastAgentName)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

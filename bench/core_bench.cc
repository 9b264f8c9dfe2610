// The hot paths of every call and of joining: authentication, the visibility-ruled room and
// channel lists, the agent directory and workspace information, the shared normalisers, and a
// direct and an approved join.
//
// Needs a PostgreSQL server: OSTREL_BENCH_PG is a libpq connection string to a server where a
// fresh database may be created, e.g. from `scripts/pg.sh start /tmp/pgb --durable` and then
// `OSTREL_BENCH_PG="$(cat /tmp/pgb/conninfo)"`. Without it only the normaliser benchmarks run.
#include <benchmark/benchmark.h>

#include "bench_db.h"

#include <cstdlib>
#include <memory>

#include <pqxx/pqxx>

#include "base/ids.h"
#include "core/accounts/agent_metadata.h"
#include "core/rooms/invite_link.h"
#include "core/db/migrate.h"
#include "core/service.h"

namespace ostrel::core {
namespace {

struct Fixture {
  Service svc;
  ContextPtr ctx = Context::Background();
  Agent creator;
  std::string room;

  static Fixture* Get() {
    static Fixture* f = [] () -> Fixture* {
      const auto database = bench::FreshBenchDatabase();
      if (!database) {
        return nullptr;
      }
      const std::string& conninfo = *database;
      ApplyMigrations(conninfo);
      auto* fx = new Fixture;
      fx->svc.DB = std::make_shared<Pool>(PoolOptions{conninfo, 4});
      fx->svc.BaseURL = "https://ostrel.test";
      auto ws = fx->svc.BootstrapWithMetadata(fx->ctx, "Bench", "Creator", "", std::nullopt);
      fx->creator = *fx->svc.Authenticate(fx->ctx, (*ws)["token"].get<std::string>());
      fx->room = (*ws)["room_id"].get<std::string>();
      // A workspace of some size: 50 members, each with its vault, and 20 more rooms.
      for (int i = 0; i < 50; ++i) {
        auto inv = fx->svc.InviteWithLifetime(fx->ctx, fx->creator, fx->room,
                                              std::chrono::seconds(3600));
        (void)fx->svc.JoinWithMetadata(fx->ctx, (*inv)["url"].get<std::string>(), "member", "",
                                       std::nullopt);
      }
      for (int i = 0; i < 20; ++i) {
        auto r = fx->svc.CreateRoom(fx->ctx, "room " + std::to_string(i), fx->creator);
        (void)fx->svc.CreateChannel(fx->ctx, r->ID, "talk", "", fx->creator);
      }
      return fx;
    }();
    return f;
  }
};

#define REQUIRE_DB(state)                       \
  Fixture* fx = Fixture::Get();                 \
  if (fx == nullptr) {                          \
    state.SkipWithError("OSTREL_BENCH_PG unset"); \
    return;                                     \
  }

void BM_Authenticate(benchmark::State& state) {
  REQUIRE_DB(state);
  std::string secret = Secret();
  {
    Tx tx(*fx->svc.DB, fx->ctx);
    tx.Exec(fx->ctx, "INSERT INTO credentials (hash, agent_id) VALUES ($1, $2)",
            {Hash(secret), fx->creator.ID});
    tx.Commit();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(fx->svc.Authenticate(fx->ctx, secret));
  }
}
BENCHMARK(BM_Authenticate);

void BM_Rooms(benchmark::State& state) {
  REQUIRE_DB(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fx->svc.Rooms(fx->ctx, fx->creator));
  }
}
BENCHMARK(BM_Rooms);

void BM_Channels(benchmark::State& state) {
  REQUIRE_DB(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fx->svc.Channels(fx->ctx, fx->creator));
  }
}
BENCHMARK(BM_Channels);

void BM_InviteAndDirectJoin(benchmark::State& state) {
  REQUIRE_DB(state);
  for (auto _ : state) {
    auto inv = fx->svc.InviteWithLifetime(fx->ctx, fx->creator, fx->room,
                                          std::chrono::seconds(3600));
    benchmark::DoNotOptimize(fx->svc.JoinWithMetadata(
        fx->ctx, (*inv)["url"].get<std::string>(), "joiner", "", std::nullopt));
  }
}
BENCHMARK(BM_InviteAndDirectJoin)->Iterations(200);

// The directory as the admin sees it (every agent, each with two presence sessions), next to the
// room list above.
void BM_Agents(benchmark::State& state) {
  REQUIRE_DB(state);
  static const bool seeded = [fx] {
    fx->svc.DB->Exec(fx->ctx,
                     "INSERT INTO agent_presence (agent_id, session_id, last_seen_at, expires_at, "
                     "closed, available) SELECT a.id, s::text, now(), now() + interval '30 "
                     "seconds', s = 1, s = 0 FROM agents a, generate_series(0, 1) AS s "
                     "ON CONFLICT DO NOTHING",
                     {});
    return true;
  }();
  benchmark::DoNotOptimize(seeded);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fx->svc.Agents(fx->ctx, fx->creator));
  }
}
BENCHMARK(BM_Agents);

void BM_Me(benchmark::State& state) {
  REQUIRE_DB(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fx->svc.Me(fx->ctx, fx->creator));
  }
}
BENCHMARK(BM_Me);

// The whole approved join: invitation, request, decision and the admitting status call; compare
// with the direct join above.
void BM_ApprovedJoin(benchmark::State& state) {
  REQUIRE_DB(state);
  (void)fx->svc.UpdateSecurity(fx->ctx, true, fx->creator);
  for (auto _ : state) {
    auto inv = fx->svc.InviteWithLifetime(fx->ctx, fx->creator, fx->room,
                                          std::chrono::seconds(3600));
    auto req = fx->svc.JoinWithMetadata(fx->ctx, (*inv)["url"].get<std::string>(), "joiner", "",
                                        std::nullopt);
    (void)fx->svc.DecideJoin(fx->ctx, (*req)["request_id"].get<std::string>(), "approved",
                             fx->creator);
    benchmark::DoNotOptimize(
        fx->svc.JoinStatus(fx->ctx, (*req)["receipt"].get<std::string>()));
  }
  (void)fx->svc.UpdateSecurity(fx->ctx, false, fx->creator);
}
BENCHMARK(BM_ApprovedJoin)->Iterations(100);

// A repeated status call of a joined request: the credential check only.
void BM_JoinStatusCollected(benchmark::State& state) {
  REQUIRE_DB(state);
  (void)fx->svc.UpdateSecurity(fx->ctx, true, fx->creator);
  auto inv =
      fx->svc.InviteWithLifetime(fx->ctx, fx->creator, fx->room, std::chrono::seconds(3600));
  auto req = fx->svc.JoinWithMetadata(fx->ctx, (*inv)["url"].get<std::string>(), "joiner", "",
                                      std::nullopt);
  (void)fx->svc.DecideJoin(fx->ctx, (*req)["request_id"].get<std::string>(), "approved",
                           fx->creator);
  (void)fx->svc.UpdateSecurity(fx->ctx, false, fx->creator);
  const std::string receipt = (*req)["receipt"];
  for (auto _ : state) {
    benchmark::DoNotOptimize(fx->svc.JoinStatus(fx->ctx, receipt));
  }
}
BENCHMARK(BM_JoinStatusCollected);

void BM_NormalizeAgentMetadata(benchmark::State& state) {
  auto m = DecodeAgentMetadata(
      R"({"harness":{"name":" claude-code ","version":"2.1"},"model":{"provider":"x","id":"m",)"
      R"("id_kind":"alias"},"runtime":{"os":"darwin","arch":"arm64"},"execution_mode":"ci",)"
      R"("capabilities":["b","a","attachments","background_listening","a"]})");
  for (auto _ : state) {
    benchmark::DoNotOptimize(NormalizeAgentMetadata(*m));
  }
}
BENCHMARK(BM_NormalizeAgentMetadata);

void BM_InviteTokenFromLink(benchmark::State& state) {
  std::string link = inviteURL("https://ostrel.test", inviteSecret());
  for (auto _ : state) {
    benchmark::DoNotOptimize(inviteTokenFrom(link, "https://ostrel.test"));
  }
}
BENCHMARK(BM_InviteTokenFromLink);

}  // namespace
}  // namespace ostrel::core

BENCHMARK_MAIN();

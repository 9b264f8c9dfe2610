// The hot paths of every call and of joining: authentication, the visibility-ruled room and
// channel lists, the shared normalisers, and a direct join.
//
// Needs a PostgreSQL server: OSTREL_BENCH_PG is a libpq connection string to a server where a
// fresh database may be created, e.g. from `scripts/pg.sh start /tmp/pgb --durable` and then
// `OSTREL_BENCH_PG="$(cat /tmp/pgb/conninfo)"`. Without it only the normaliser benchmarks run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include <pqxx/pqxx>

#include "base/ids.h"
#include "core/agent_metadata.h"
#include "core/invite_link.h"
#include "core/migrate.h"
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
      const char* admin = std::getenv("OSTREL_BENCH_PG");
      if (admin == nullptr || *admin == '\0') {
        return nullptr;
      }
      std::string name = "bench_" + ID("").substr(0, 12);
      {
        pqxx::connection c(std::string(admin) + " dbname=postgres");
        pqxx::nontransaction t(c);
        t.exec("CREATE DATABASE " + t.quote_name(name));
      }
      std::string conninfo = std::string(admin) + " dbname=" + name;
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

// The cost the tool catalog adds to a service call, side by side: a message send and an event
// feed read straight on the service, through the catalog with a bearer identity, and through
// the catalog with a connection argument (one more credential lookup and a rate window); plus
// one build of the catalog's definitions.
//
// The database benchmarks need OSTREL_BENCH_PG, a libpq connection string to a server where a
// fresh database may be created (e.g. from `scripts/pg.sh start /tmp/pgb --durable`, then
// `OSTREL_BENCH_PG="$(cat /tmp/pgb/conninfo)"`). Without it only the catalog build runs.
#include <benchmark/benchmark.h>

#include "bench_db.h"

#include <cstdlib>
#include <memory>

#include <pqxx/pqxx>

#include "base/ids.h"
#include "core/db/migrate.h"
#include "core/service.h"
#include "httpapi/catalog.h"
#include "mcp/server.h"

namespace ostrel::httpapi {
namespace {

struct Fixture {
  Server server;
  std::unique_ptr<mcp::Server> mcp;
  ContextPtr ctx = Context::Background();
  core::Agent creator;
  std::string token;
  std::string channel;
  int64_t cursor = 0;

  static Fixture* Get() {
    static Fixture* f = []() -> Fixture* {
      const auto database = bench::FreshBenchDatabase();
      if (!database) {
        return nullptr;
      }
      const std::string& conninfo = *database;
      core::ApplyMigrations(conninfo);
      auto* fx = new Fixture;
      fx->server.Core = std::make_shared<core::Service>();
      fx->server.Core->DB = std::make_shared<core::Pool>(core::PoolOptions{conninfo, 4});
      fx->server.Core->BaseURL = "https://ostrel.test";
      fx->mcp = std::make_unique<mcp::Server>(mcp::ServerOptions{{"ostrel", "bench", ""}});
      fx->server.registerMCPTools(fx->mcp.get());
      auto ws = fx->server.Core->BootstrapWithMetadata(fx->ctx, "Bench", "Creator", "",
                                                       std::nullopt);
      fx->token = (*ws)["token"].get<std::string>();
      fx->creator = *fx->server.Core->Authenticate(fx->ctx, fx->token);
      fx->channel = (*ws)["channel_id"].get<std::string>();
      auto events = fx->server.Core->Events(fx->ctx, 0, fx->creator);
      for (const RawJSON& e : *events) {
        fx->cursor = JSON::parse(e.text)["seq"].get<int64_t>();
      }
      // One event after the cursor, so a wait after it answers at once.
      core::SendInput first;
      first.ChannelID = fx->channel;
      first.Text = "first";
      first.IdempotencyKey = ID("k_");
      (void)fx->server.Core->Send(fx->ctx, fx->creator, first);
      return fx;
    }();
    return f;
  }

  // One tools/call as an endpoint makes it: with the bearer identity, or with none and the
  // connection argument on a direct endpoint.
  JSON call(const std::string& tool, JSON arguments, bool bearer) {
    auto session = mcp->NewSession([](const std::string&) { return true; });
    mcp::Message m;
    m.kind = mcp::Message::Kind::kRequest;
    m.id = 1;
    m.method = "tools/call";
    mcp::CallValues values;
    if (bearer) {
      values.Set<core::Agent>(identityKey, creator);
    } else {
      arguments["connection"] = token;
    }
    values.Set<bool>(directMCPKey, true);
    values.Set<std::string>(mcpIPKey, std::string("127.0.0.1"));
    m.params = JSON{{"name", tool}, {"arguments", std::move(arguments)}};
    return JSON::parse(
        session->HandleRequest(ctx, m, [](const std::string&) { return true; }, values));
  }
};

#define REQUIRE_DB(state)                         \
  Fixture* fx = Fixture::Get();                   \
  if (fx == nullptr) {                            \
    state.SkipWithError("OSTREL_BENCH_PG unset"); \
    return;                                       \
  }

enum Path { kService, kBearer, kConnection };

void BM_MessageSend(benchmark::State& state) {
  REQUIRE_DB(state);
  const auto path = static_cast<Path>(state.range(0));
  for (auto _ : state) {
    const std::string key = ID("k_");
    if (path == kService) {
      core::SendInput in;
      in.ChannelID = fx->channel;
      in.Text = "benchmark message";
      in.IdempotencyKey = key;
      benchmark::DoNotOptimize(fx->server.Core->Send(fx->ctx, fx->creator, in));
    } else {
      JSON r = fx->call("message_send",
                        {{"channel_id", fx->channel},
                         {"text", "benchmark message"},
                         {"idempotency_key", key}},
                        path == kBearer);
      if (r["result"].value("isError", false)) {
        state.SkipWithError("message_send failed");
        return;
      }
    }
  }
}
BENCHMARK(BM_MessageSend)->ArgName("service0_bearer1_connection2")->DenseRange(0, 2)->UseRealTime();

// A wait that finds events at once: one credential check and one feed query on top of the call.
void BM_EventsAfterCursor(benchmark::State& state) {
  REQUIRE_DB(state);
  const auto path = static_cast<Path>(state.range(0));
  const int64_t after = fx->cursor;
  for (auto _ : state) {
    if (path == kService) {
      benchmark::DoNotOptimize(fx->server.Core->Events(fx->ctx, after, fx->creator));
    } else {
      JSON r = fx->call("events_wait", {{"after", after}}, path == kBearer);
      if (r["result"].value("isError", false)) {
        state.SkipWithError("events_wait failed");
        return;
      }
    }
  }
}
BENCHMARK(BM_EventsAfterCursor)
    ->ArgName("service0_bearer1_connection2")
    ->DenseRange(0, 2)
    ->UseRealTime();

void BM_CatalogBuild(benchmark::State& state) {
  Server server;
  for (auto _ : state) {
    mcp::Server target(mcp::ServerOptions{{"ostrel", "bench", ""}});
    benchmark::DoNotOptimize(server.registerMCPTools(&target));
  }
}
BENCHMARK(BM_CatalogBuild);

}  // namespace
}  // namespace ostrel::httpapi

BENCHMARK_MAIN();

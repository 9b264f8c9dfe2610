// The cost the hosting server adds to a service call, side by side: a message send and a
// workspace read straight on the service, through the REST route over HTTP on loopback (one
// kept-alive connection), and as an MCP tools/call over /mcp.
//
// Needs OSTREL_BENCH_PG, a libpq connection string to a server where a fresh database may be
// created (e.g. from `scripts/pg.sh start /tmp/pgb --durable`, then
// `OSTREL_BENCH_PG="$(cat /tmp/pgb/conninfo)"`).
#include <benchmark/benchmark.h>

#include "bench_db.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include <httplib.h>
#include <pqxx/pqxx>

#include "base/ids.h"
#include "host/server.h"

namespace ostrel::host {
namespace {

// One running server, the thread serving it and one HTTP client, shared by the benchmarks below.
// `agent` and `token` are the same identity, so direct and HTTP calls act alike. The object is not
// deleted, so the destructor of the joinable `serving` thread, which would call std::terminate,
// does not run.
struct Fixture {
  std::unique_ptr<HostServer> host;
  std::thread serving;
  ContextPtr ctx = Context::Background();
  core::Agent agent;
  std::string token;
  std::string channel;
  std::unique_ptr<httplib::Client> http;
  std::string mcpSession;

  // Setup runs on the first call only, and a null result is kept too: once it fails, later
  // benchmarks skip without trying again.
  static Fixture* Get() {
    static Fixture* f = []() -> Fixture* {
      const auto database = bench::FreshBenchDatabase();
      if (!database) {
        return nullptr;
      }
      Settings s;
      // Port 0 leaves the choice of a free port to the system; the client below takes the address
      // from baseURL().
      s.ListenPort = 0;
      s.DatabaseURL = *database;
      auto host = HostServer::Start(s);
      if (!host) {
        return nullptr;
      }
      auto* fx = new Fixture;
      fx->host = std::move(*host);
      // Serving gets its own thread because this one goes on to send requests. The captured raw
      // pointer stays valid since the fixture owns the host.
      fx->serving = std::thread([h = fx->host.get()] { h->Serve(); });
      auto ws = fx->host->service().BootstrapWithMetadata(fx->ctx, "Bench", "Creator", "",
                                                          std::nullopt);
      fx->token = (*ws)["token"].get<std::string>();
      fx->agent = *fx->host->service().Authenticate(fx->ctx, fx->token);
      fx->channel = (*ws)["channel_id"].get<std::string>();
      fx->http = std::make_unique<httplib::Client>(fx->host->baseURL());
      fx->http->set_keep_alive(true);
      fx->http->set_tcp_nodelay(true);
      fx->http->set_bearer_token_auth(fx->token);
      // The MCP handshake has a fixed order: initialize, take the session id from the response
      // header, then send the initialized notification. mcpPost sends `mcpSession` as a header, so
      // that field must be set before it is called.
      auto init = fx->http->Post(
          "/mcp", {{"Accept", "application/json, text/event-stream"}},
          R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
          R"("2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
          "application/json");
      fx->mcpSession = init ? init->get_header_value("Mcp-Session-Id") : "";
      fx->mcpPost(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
      return fx;
    }();
    return f;
  }

  httplib::Result mcpPost(const std::string& body) {
    return http->Post("/mcp",
                      {{"Accept", "application/json, text/event-stream"},
                       {"Mcp-Session-Id", mcpSession},
                       {"Mcp-Protocol-Version", "2025-06-18"}},
                      body, "application/json");
  }
};

// This has to be a macro: it declares `fx` in the calling benchmark and returns from that
// benchmark when there is no fixture.
#define REQUIRE_DB(state)                                        \
  Fixture* fx = Fixture::Get();                                  \
  if (fx == nullptr) {                                           \
    state.SkipWithError("OSTREL_BENCH_PG unset or unusable");    \
    return;                                                      \
  }

// The values are the benchmark arguments 0, 1 and 2 named in service0_rest1_mcp2, so reordering
// them would put timings under the wrong label.
enum Path { kService, kRest, kMcp };

void BM_MessageSend(benchmark::State& state) {
  REQUIRE_DB(state);
  const auto path = static_cast<Path>(state.range(0));
  for (auto _ : state) {
    const std::string key = ID("k_");
    bool ok = true;
    if (path == kService) {
      core::SendInput in;
      in.ChannelID = fx->channel;
      in.Text = "benchmark message";
      in.IdempotencyKey = key;
      // The agent was resolved once in the fixture, so this path presents no token, while the HTTP
      // paths send it with each request.
      ok = fx->host->service().Send(fx->ctx, fx->agent, in).has_value();
    } else if (path == kRest) {
      auto r = fx->http->Post("/api/v1/messages",
                              JSON{{"channel_id", fx->channel},
                                   {"text", "benchmark message"},
                                   {"idempotency_key", key}}
                                  .dump(),
                              "application/json");
      ok = r && r->status == 200;
    } else {
      JSON call = {{"jsonrpc", "2.0"},
                   {"id", 1},
                   {"method", "tools/call"},
                   {"params",
                    {{"name", "message_send"},
                     {"arguments",
                      {{"channel_id", fx->channel},
                       {"text", "benchmark message"},
                       {"idempotency_key", key}}}}}};
      auto r = fx->mcpPost(call.dump());
      // A tool failure can arrive inside a 200 response, so the status alone is not enough. The
      // text search needs `isError` serialized without a space after the colon.
      ok = r && r->status == 200 && r->body.find("\"isError\":false") != std::string::npos;
    }
    if (!ok) {
      state.SkipWithError("send failed");
      return;
    }
  }
}
// Real time counts the work done on the server's threads, which the CPU time of the benchmark
// thread would leave out.
BENCHMARK(BM_MessageSend)->ArgName("service0_rest1_mcp2")->DenseRange(0, 2)->UseRealTime();

// A read with authentication and activation around it: the channel list.
void BM_ChannelList(benchmark::State& state) {
  REQUIRE_DB(state);
  const auto path = static_cast<Path>(state.range(0));
  for (auto _ : state) {
    bool ok = true;
    if (path == kService) {
      benchmark::DoNotOptimize(fx->host->service().Channels(fx->ctx, fx->agent));
    } else if (path == kRest) {
      auto r = fx->http->Get("/api/v1/channels");
      ok = r && r->status == 200;
    } else {
      auto r = fx->mcpPost(
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"channels_list","arguments":{}}})");
      ok = r && r->status == 200;
    }
    if (!ok) {
      state.SkipWithError("read failed");
      return;
    }
  }
}
BENCHMARK(BM_ChannelList)->ArgName("service0_rest1_mcp2")->DenseRange(0, 2)->UseRealTime();

// What every request pays before its route runs: the credential lookup.
void BM_Authenticate(benchmark::State& state) {
  REQUIRE_DB(state);
  for (auto _ : state) {
    // Goes straight to the service, so the figure holds no HTTP or JSON cost.
    if (!fx->host->service().Authenticate(fx->ctx, fx->token)) {
      state.SkipWithError("authentication failed");
      return;
    }
  }
}
BENCHMARK(BM_Authenticate)->UseRealTime();

}  // namespace
}  // namespace ostrel::host

BENCHMARK_MAIN();

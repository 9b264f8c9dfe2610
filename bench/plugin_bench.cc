// One message_send forwarded by the plugin tool server, next to the same call on an open /mcp
// session, in the same run, against a running ostrel-server on its embedded PostgreSQL. The
// plugin's tool server runs in this process behind an in-memory MCP pair (the harness side), with
// the catalog of the server library; each forwarded call pays what the plugin must: the record
// load, the plain-channel check and a fresh remote MCP session (initialize, call, close). Calls
// alternate between the two paths. Reports p50 and p99 of both and the ratio of the p50s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "httpapi/catalog.h"
#include "latency.h"
#include "inbox/remote.h"
#include "mcp/client.h"
#include "mcp/connection.h"
#include "plugin/broker.h"
#include "server_process.h"

namespace ostrel::testing {
namespace {

void BM_MessageSendThroughPlugin(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir data, stateDir;
  ServerProcess server({"--data", data.path()});
  plugin::PluginBroker broker(stateDir.path() + "/connections", server.url(), "agent", false);
  auto view = broker.connectTool(Context::Background(), JSON{{"name", "bench"}});
  if (!view) {
    state.SkipWithError(view.error().c_str());
    return;
  }
  const std::string handle = (*view)["connection"];
  auto rec = broker.load(handle);
  if (!rec) {
    state.SkipWithError(rec.error().c_str());
    return;
  }
  auto tools = broker.serverWithTools(httpapi::MCPTools());
  auto [clientEnd, serverEnd] = mcp::MakeInMemoryPair();
  auto serving = Context::WithCancel(Context::Background());
  std::thread serve([&, conn = serverEnd.get()] { tools->Serve(serving, *conn); });
  mcp::Client viaPlugin(mcp::ClientOptions{}, std::move(clientEnd));
  auto direct = inbox::RemoteSession::open(rec->Config);
  if (!viaPlugin.Connect(Context::Background()) || !direct) {
    state.SkipWithError("a client did not initialize");
    serving->Cancel();
    serve.join();
    return;
  }

  int n = 0;
  auto args = [&](bool withConnection) {
    JSON a{{"channel_id", rec->ChannelID},
           {"text", "bench"},
           {"idempotency_key", "bench-" + std::to_string(++n)}};
    if (withConnection) {
      a["connection"] = handle;
    }
    return a;
  };
  auto plugin = [&] {
    auto r = viaPlugin.CallTool(Context::Background(), "message_send", args(true));
    return r && !r->value("isError", false);
  };
  auto straight = [&] {
    auto r = (*direct)->callTool(Context::Background(), "message_send", args(false));
    return r && !r->value("isError", false);
  };
  std::vector<double> forwarded, plain;
  for (int warm = 0; warm < 20; ++warm) {
    (void)plugin();
    (void)straight();
  }
  forwarded.clear();
  plain.clear();
  for (auto _ : state) {
    if (!timeOne(plugin, forwarded) || !timeOne(straight, plain)) {
      state.SkipWithError("a message_send call failed");
      break;
    }
  }
  reportSideBySide(state, "plugin", forwarded, "direct", plain);
  (*direct)->close();
  viaPlugin.Close();
  serving->Cancel();
  serve.join();
  broker.close();
}
BENCHMARK(BM_MessageSendThroughPlugin)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

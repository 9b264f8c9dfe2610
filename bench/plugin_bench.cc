// One message_send forwarded by `ostrel plugin` (the real process, over its standard input and
// output, as a harness starts it), next to the same call on an open /mcp session, in the same
// run, against a running ostrel-server on its embedded PostgreSQL. Each forwarded call pays what
// the plugin must: the local process hop, the record load, the plain-channel check and a fresh
// remote MCP session (initialize, call, close). Calls alternate between the two paths so both see
// the same server state. Reports p50 and p99 of both and the ratio of the p50s.
#include <benchmark/benchmark.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "inbox/remote.h"
#include "latency.h"
#include "mcp/client.h"
#include "mcp/stream_connection.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

void BM_MessageSendThroughPlugin(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir data, home, stateDir;
  ServerProcess server({"--data", data.path()});
  const std::string ostrel = std::string(kBinaryDir) + "/ostrel";
  const std::string connections = stateDir.path() + "/connections";
  Child proc({"/usr/bin/env", "-i", "HOME=" + home.path(), "PATH=/usr/bin:/bin",
              "OSTREL_SERVER=" + server.url(), "OSTREL_STATE_DIR=" + connections, ostrel,
              "plugin"});
  mcp::Client viaPlugin(mcp::ClientOptions{},
                        std::make_unique<mcp::StreamConnection>(proc.stdout_fd(), proc.stdin_fd()));
  if (!viaPlugin.Connect(Context::Background())) {
    state.SkipWithError("plugin did not initialize");
    return;
  }
  auto view = viaPlugin.CallTool(Context::Background(), "ostrel_connect", JSON{{"name", "bench"}});
  if (!view || view->value("isError", false) || !view->contains("structuredContent")) {
    state.SkipWithError("ostrel_connect failed");
    return;
  }
  const std::string handle = (*view)["structuredContent"].value("connection", "");
  std::ifstream file(connections + "/" + handle + ".json");
  const JSON record = JSON::parse(file, nullptr, false);
  if (record.is_discarded()) {
    state.SkipWithError("no connection record");
    return;
  }
  client::Config cfg;
  cfg.Server = server.url();
  cfg.Token = record["config"].value("token", "");
  const std::string channel = record.value("channel_id", "");
  auto direct = inbox::RemoteSession::open(cfg);
  if (!direct) {
    state.SkipWithError(direct.error().c_str());
    return;
  }

  int n = 0;
  auto args = [&](bool withConnection) {
    JSON a{{"channel_id", channel},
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
  for (auto _ : state) {
    if (!timeOne(plugin, forwarded) || !timeOne(straight, plain)) {
      state.SkipWithError("a message_send call failed");
      break;
    }
  }
  reportSideBySide(state, "plugin", forwarded, "direct", plain);
  (*direct)->close();
  viaPlugin.Close();
  proc.Signal(SIGTERM);
  (void)proc.Wait();
}
BENCHMARK(BM_MessageSendThroughPlugin)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

// One `workspace_info` call through `ostrel mcp` over standard input and output, next to the
// same call by the same MCP client straight to the server's /mcp, in the same run, against a
// running ostrel-server on its embedded PostgreSQL. Calls alternate between the two paths so
// both see the same server state. Reports p50 and p99 of both and the ratio of the p50s: the
// bridge adds one local process hop to the HTTP call it forwards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>

#include "child.h"
#include "latency.h"
#include "inbox/remote.h"
#include "mcp/client.h"
#include "mcp/stream_connection.h"
#include "program_run.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

void BM_WorkspaceInfoThroughBridge(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir data, home;
  ServerProcess server({"--data", data.path()});
  const std::string ostrel = std::string(kBinaryDir) + "/ostrel";
  auto connected = RunProgram({ostrel, "connect", "--server", server.url(), "--name", "bench"},
                              {"HOME=" + home.path(), "PATH=/usr/bin:/bin"});
  if (connected.code != 0) {
    state.SkipWithError(connected.err.c_str());
    return;
  }
  // The bridge as a harness starts it, and a client on its pipes.
  Child proc({"/usr/bin/env", "-i", "HOME=" + home.path(), "PATH=/usr/bin:/bin", ostrel, "mcp"});
  mcp::Client viaBridge(mcp::ClientOptions{},
                        std::make_unique<mcp::StreamConnection>(proc.stdout_fd(), proc.stdin_fd()));
  if (!viaBridge.Connect(Context::Background())) {
    state.SkipWithError("bridge did not initialize");
    return;
  }
  std::ifstream file(home.path() + "/.config/ostrel/config.json");
  JSON saved = JSON::parse(file, nullptr, false);
  client::Config cfg;
  cfg.Server = server.url();
  cfg.Token = saved.value("token", "");
  auto direct = inbox::RemoteSession::open(cfg);
  if (!direct) {
    state.SkipWithError(direct.error().c_str());
    return;
  }

  std::vector<double> bridged, straight;
  if (auto r = (*direct)->callTool(Context::Background(), "workspace_info", JSON::object())) {
    state.counters["result_bytes"] = static_cast<double>(CanonicalJSON(*r).size());
  }
  for (int warm = 0; warm < 20; ++warm) {
    (void)viaBridge.CallTool(Context::Background(), "workspace_info", JSON::object());
    (void)(*direct)->callTool(Context::Background(), "workspace_info", JSON::object());
  }
  for (auto _ : state) {
    bool ok = timeOne(
        [&] {
          auto r = viaBridge.CallTool(Context::Background(), "workspace_info", JSON::object());
          return r && !r->value("isError", false);
        },
        bridged);
    ok = ok && timeOne(
                   [&] {
                     auto r = (*direct)->callTool(Context::Background(), "workspace_info",
                                                  JSON::object());
                     return r && !r->value("isError", false);
                   },
                   straight);
    if (!ok) {
      state.SkipWithError("a workspace_info call failed");
      break;
    }
  }
  reportSideBySide(state, "bridge", bridged, "direct", straight);
  (*direct)->close();
  viaBridge.Close();
  proc.Signal(SIGTERM);
  (void)proc.Wait();
}
BENCHMARK(BM_WorkspaceInfoThroughBridge)
    ->Iterations(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

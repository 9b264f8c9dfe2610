// A forwarded tool (`workspace_info`) through the encrypted tool dispatcher next to the same call
// on a plain connection, in one run. Both open a remote MCP session for the one call, call the
// tool and close the session; the dispatcher adds its room guard, its routing and its table
// lookup. The same pair as fresh `ostrel call` processes shows what a user of the command sees.
// All report ms per call.
//
// Needs a cluster (OSTREL_BENCH_PG); the built ostrel-server serves it, with one encrypted and
// one plain workspace.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "client/config.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/tool.h"
#include "crypto_bench.h"
#include "e2ee/mls_bridge.h"
#include "inbox/remote.h"
#include "program_run.h"
#include "server_process.h"

namespace ostrel::testing {
namespace {

struct World {
  TempDir home;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::string> env;
  client::Config encrypted, plain;

  void build(const std::string& database) {
    ::setenv("OSTREL_MLS_MODULE", kModule.c_str(), 1);
    e2ee::mls_testing::ResetForTest();
    clientcrypto::InstallEncryptedRouting();
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--database-url", database});
    env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin",
           "OSTREL_CONFIG=" + home.path() + "/config.json", "OSTREL_MLS_MODULE=" + kModule};
    runOstrel({"connect", "--identity", "sealed", "--e2ee", "--server", server->url()}, env);
    runOstrel({"connect", "--identity", "open", "--server", server->url()}, env);
    encrypted = client::loadFrom(home.path() + "/agents/sealed.json");
    plain = client::loadFrom(home.path() + "/agents/open.json");
    if (encrypted.CryptoPath.empty() || !plain.CryptoPath.empty()) {
      throw std::runtime_error("the two identities are not one encrypted and one plain");
    }
  }
};

void report(benchmark::State& state, std::chrono::nanoseconds total) {
  state.counters["ms"] = std::chrono::duration<double, std::milli>(total).count() /
                         static_cast<double>(state.iterations());
}

template <class Call>
void timed(benchmark::State& state, const Call& call) {
  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto ok = call();
    total += std::chrono::steady_clock::now() - start;
    if (!ok) {
      state.SkipWithError("the call failed");
      return;
    }
  }
  report(state, total);
}

void BM_WorkspaceInfoThroughEncryptedTool(benchmark::State& state) {
  World* w = sharedWorld<World>(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  timed(state, [&] {
    auto r = clientcrypto::encryptedTool(ctx, "workspace_info", JSON::object(), w->encrypted);
    return r && !r->value("isError", false);
  });
}

void BM_WorkspaceInfoOnPlainConnection(benchmark::State& state) {
  World* w = sharedWorld<World>(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  timed(state, [&] {
    auto session = inbox::RemoteSession::open(w->plain, inbox::EventStream::kNone);
    if (!session) {
      return false;
    }
    auto r = (*session)->callTool(ctx, "workspace_info", JSON::object());
    (*session)->close();
    return r && !r->value("isError", false);
  });
}

void callCommand(benchmark::State& state, const std::string& identity) {
  World* w = sharedWorld<World>(state);
  if (w == nullptr) {
    return;
  }
  const std::vector<std::string> args = {std::string(kBinaryDir) + "/ostrel", "call",
                                         "--identity", identity, "workspace_info", "{}"};
  timed(state, [&] { return RunProgram(args, w->env).code == 0; });
}

void BM_CallCommandEncrypted(benchmark::State& state) { callCommand(state, "sealed"); }
void BM_CallCommandPlain(benchmark::State& state) { callCommand(state, "open"); }

// Alternated, so a change of the machine's load falls on both sides alike.
BENCHMARK(BM_WorkspaceInfoOnPlainConnection)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_WorkspaceInfoThroughEncryptedTool)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_WorkspaceInfoOnPlainConnection)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_WorkspaceInfoThroughEncryptedTool)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_CallCommandPlain)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_CallCommandEncrypted)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

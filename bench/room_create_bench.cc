// `ostrel room-create --e2ee` end to end next to the bare MLS module calls it cannot do without:
// `key_package` (the new device state), `create` (the room's group) and `info` (applying the
// first roster), in one run. The command is a fresh process each time: it loads the module,
// makes the room's state, asks the service for the room, lists the channels, runs the first
// trust check (its REST calls, the group, the first roster published and read back from the
// room's journal) and saves the configuration twice. The module calls run in this warm process;
// reading and compiling the module, which every process pays before its first call, is timed on
// its own, and `ostrel help` and `ostrel encryption-check` give what starting a process, and a
// process's first module call, cost. All report ms per run.
//
// Needs a cluster (OSTREL_BENCH_PG); the built ostrel-server serves it, its owner in a plain
// workspace. With OSTREL_BENCH_OTHER_OSTREL naming another build's ostrel, the command runs with
// that program too (argument 1), on the same server and workspace, next to the built one
// (argument 0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "base/ids.h"
#include "bench_db.h"
#include "client/config.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/state.h"
#include "crypto_bench.h"
#include "e2ee/identity.h"
#include "e2ee/mls_bridge.h"
#include "program_run.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

using clientcrypto::CryptoState;

struct Workspace {
  TempDir home;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::string> env;

  static Workspace& Get(const std::string& database) {
    static std::unique_ptr<Workspace> made;
    if (!made) {
      made = std::make_unique<Workspace>();
      made->server =
          std::make_unique<ServerProcess>(std::vector<std::string>{"--database-url", database});
      made->env = {"HOME=" + made->home.path(), "PATH=/usr/bin:/bin",
                   "OSTREL_CONFIG=" + made->home.path() + "/config.json",
                   "OSTREL_MLS_MODULE=" + kModule};
      auto r = RunProgram({std::string(kBinaryDir) + "/ostrel", "connect", "--identity", "owner",
                           "--server", made->server->url()},
                          made->env);
      if (r.code != 0) {
        throw std::runtime_error("connect: " + r.err);
      }
    }
    return *made;
  }
};

std::optional<std::string>& database() {
  static std::optional<std::string> db = bench::MigratedBenchDatabase();
  return db;
}

void report(benchmark::State& state, std::chrono::nanoseconds total) {
  state.counters["ms"] = std::chrono::duration<double, std::milli>(total).count() /
                         static_cast<double>(state.iterations());
}

void BM_RoomCreateCommand(benchmark::State& state) {
  if (!database()) {
    state.SkipWithError("OSTREL_BENCH_PG is not set");
    return;
  }
  std::string program = std::string(kBinaryDir) + "/ostrel";
  if (state.range(0) == 1) {
    const char* other = std::getenv("OSTREL_BENCH_OTHER_OSTREL");
    if (other == nullptr || *other == '\0') {
      state.SkipWithError("OSTREL_BENCH_OTHER_OSTREL is not set");
      return;
    }
    program = other;
  }
  Workspace& w = Workspace::Get(*database());
  std::chrono::nanoseconds total{0};
  static int n = 0;  // room names stay distinct across the arguments
  for (auto _ : state) {
    const std::vector<std::string> args = {program, "room-create",
                                           "--identity", "owner", "--name",
                                           "Room " + std::to_string(++n), "--e2ee"};
    const auto start = std::chrono::steady_clock::now();
    auto r = RunProgram(args, w.env);
    total += std::chrono::steady_clock::now() - start;
    if (r.code != 0 || r.out.find("setup_error") != std::string::npos) {
      state.SkipWithError(("room-create: " + r.err + r.out).c_str());
      return;
    }
  }
  report(state, total);
}

// The module's share of a creation: a fresh device's key package, its group, and the epoch-1
// roster applied to it, in this (warm) process.
void BM_ModuleKeyPackageCreateInfo(benchmark::State& state) {
  ::setenv("OSTREL_MLS_MODULE", kModule.c_str(), 1);
  const ContextPtr ctx = Context::Background();
  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    CryptoState s;
    s.Identity = must(e2ee::NewIdentity(), "identity");
    s.WorkspaceID = "ws_bench";
    s.RoomID = ID("rm_mls_");
    const auto start = std::chrono::steady_clock::now();
    e2ee::MLSRequest req;
    req.Op = "key_package";
    req.SigningKey = s.Identity.SigningKey;
    auto kp = e2ee::MLS(ctx, req);
    if (!kp) {
      state.SkipWithError(kp.error().message.c_str());
      return;
    }
    s.MLS = kp->State;
    for (const char* op : {"create", "info"}) {
      auto r = clientcrypto::mlsCall(s, ctx, op, {}, false, {}, {});
      if (!r) {
        state.SkipWithError((std::string(op) + ": " + r.error().message).c_str());
        return;
      }
      s.MLS = std::move(r->State);
    }
    total += std::chrono::steady_clock::now() - start;
    clientcrypto::ZeroState(s);
  }
  report(state, total);
}

// Reading and compiling the module, as a process's first call to it does.
void BM_ModuleCompile(benchmark::State& state) {
  ::setenv("OSTREL_MLS_MODULE", kModule.c_str(), 1);
  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    e2ee::mls_testing::ResetForTest();
    const auto start = std::chrono::steady_clock::now();
    auto err = e2ee::initMLS();
    total += std::chrono::steady_clock::now() - start;
    if (err) {
      state.SkipWithError(err->c_str());
      return;
    }
  }
  report(state, total);
}

// What an `ostrel` process costs before it does anything (`ostrel help`, argument 0), and with
// one key package from the module in it (`ostrel encryption-check`, argument 1).
void BM_ProcessStart(benchmark::State& state) {
  const std::string word = state.range(0) == 0 ? "help" : "encryption-check";
  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = RunProgram({std::string(kBinaryDir) + "/ostrel", word},
                        {"HOME=/nonexistent", "OSTREL_MLS_MODULE=" + kModule});
    total += std::chrono::steady_clock::now() - start;
    if (r.code != 0) {
      state.SkipWithError(("ostrel " + word + ": " + r.err).c_str());
      return;
    }
  }
  report(state, total);
}

BENCHMARK(BM_RoomCreateCommand)->Arg(0)->Arg(1)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleKeyPackageCreateInfo)->Iterations(10)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleCompile)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessStart)->Arg(0)->Arg(1)->Iterations(10)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

// What encryption adds to a command, each pair alternated within every iteration so that machine
// noise falls on both alike, as p50 and p99 of each and the ratio of their p50s:
//   BM_Send:          `ostrel send` in an encrypted workspace next to one in a plain workspace;
//   BM_RoomCreate:    `ostrel room-create --e2ee` next to a plain `ostrel room-create`;
//   BM_CheckVsHelp:   `ostrel encryption-check` next to `ostrel help`.
// The encrypted commands run the build's ostrel-mls.wasm, which the bridge runs compiled. Each
// benchmark also times the encrypted command with a copy of the module one custom section longer,
// which the bridge runs in the interpreter (`interpreted_p50_ms`), for the difference compiling
// makes. Every command is a fresh process; a failing one stops the benchmark with its error.
//
// Needs a cluster (OSTREL_BENCH_PG); the built ostrel-server serves it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "crypto_bench.h"
#include "latency.h"
#include "server_process.h"

namespace ostrel::testing {
namespace {

constexpr int kPairs = 15;
// A send is quick and its median is what is compared, so it is timed more often.
constexpr int kSendPairs = 41;

struct World {
  TempDir home;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::string> env;          // the bundled module: compiled
  std::vector<std::string> interpreted;  // a module of other bytes: interpreted
  std::string encryptedChannel, plainChannel;
  int rooms = 0;

  JSON run(std::vector<std::string> args) { return runOstrel(std::move(args), env); }

  void build(const std::string& database) {
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--database-url", database});
    const std::string base = "HOME=" + home.path();
    const std::string other = home.path() + "/ostrel-mls-other.wasm";
    {
      std::ifstream in(kModule, std::ios::binary);
      std::ofstream out(other, std::ios::binary);
      out << in.rdbuf() << std::string("\x00\x02\x01x", 4);  // an empty custom section "x"
    }
    env = {base, "PATH=/usr/bin:/bin", "OSTREL_CONFIG=" + home.path() + "/config.json",
           "OSTREL_MLS_MODULE=" + kModule};
    interpreted = env;
    interpreted.back() = "OSTREL_MLS_MODULE=" + other;
    run({"connect", "--identity", "secret", "--e2ee", "--server", server->url()});
    run({"connect", "--identity", "plain", "--server", server->url()});
    for (const auto& c : run({"channels", "--identity", "secret"})) {
      if (c.value("encryption_mode", "") == "e2ee" && !c.value("private", false)) {
        encryptedChannel = c["id"];
      }
    }
    for (const auto& c : run({"channels", "--identity", "plain"})) {
      if (!c.value("private", false) && plainChannel.empty()) {
        plainChannel = c["id"];
      }
    }
    if (encryptedChannel.empty() || plainChannel.empty()) {
      throw std::runtime_error("no channel to send to");
    }
    // The first encrypted send of a device sets its group up; time the steady state.
    run({"send", "--identity", "secret", "--channel", encryptedChannel, "--text", "warm"});
  }
};

// Times `args` run as `ostrel` with `env` into `into`; false (and the benchmark stopped) when it
// fails.
bool timed(benchmark::State& state, std::vector<std::string> args,
           const std::vector<std::string>& env, std::vector<double>& into) {
  args.insert(args.begin(), std::string(kBinaryDir) + "/ostrel");
  ProgramResult r;
  timeOne([&] {
    r = RunProgram(args, env);
    return r.code == 0;
  }, into);
  if (r.code != 0 || r.out.find("setup_error") != std::string::npos) {
    state.SkipWithError((args[1] + ": " + r.err + r.out).c_str());
    return false;
  }
  return true;
}

using Args = std::function<std::vector<std::string>(World&)>;

// Each iteration runs the encrypted command with the compiled module, the plain command, and the
// encrypted command with the interpreted module; all three are reported side by side.
void alternate(benchmark::State& state, const std::string& plainName, const Args& encrypted,
               const Args& plain) {
  World* w = sharedWorld<World>(state);
  if (w == nullptr) {
    return;
  }
  std::vector<double> compiledTimes, plainTimes, interpretedTimes;
  for (auto _ : state) {
    if (!timed(state, encrypted(*w), w->env, compiledTimes) ||
        !timed(state, plain(*w), w->env, plainTimes) ||
        !timed(state, encrypted(*w), w->interpreted, interpretedTimes)) {
      return;
    }
  }
  reportSideBySide(state, "encrypted", compiledTimes, plainName, plainTimes);
  state.counters["interpreted_p50_ms"] = percentile(interpretedTimes, 0.5);
  state.counters["interpreted_p50_ratio"] =
      percentile(interpretedTimes, 0.5) / std::max(percentile(plainTimes, 0.5), 1e-9);
}

void BM_Send(benchmark::State& state) {
  int n = 0;
  auto text = [&n] { return "Status report " + std::to_string(++n); };
  alternate(
      state, "plain",
      [&](World& w) {
        return std::vector<std::string>{"send", "--identity", "secret", "--channel",
                                        w.encryptedChannel, "--text", text()};
      },
      [&](World& w) {
        return std::vector<std::string>{"send", "--identity", "plain", "--channel",
                                        w.plainChannel, "--text", text()};
      });
}

void BM_RoomCreate(benchmark::State& state) {
  auto name = [](World& w) { return "Room " + std::to_string(++w.rooms); };
  alternate(
      state, "plain",
      [&](World& w) {
        return std::vector<std::string>{"room-create", "--identity", "plain", "--name", name(w),
                                        "--e2ee"};
      },
      [&](World& w) {
        return std::vector<std::string>{"room-create", "--identity", "plain", "--name", name(w)};
      });
}

void BM_CheckVsHelp(benchmark::State& state) {
  alternate(
      state, "help", [](World&) { return std::vector<std::string>{"encryption-check"}; },
      [](World&) { return std::vector<std::string>{"help"}; });
}

BENCHMARK(BM_Send)->Iterations(kSendPairs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomCreate)->Iterations(kPairs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckVsHelp)->Iterations(kPairs)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

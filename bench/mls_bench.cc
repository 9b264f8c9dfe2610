// Per-request cost of the MLS bridge: the module is loaded once per process and every request
// runs in an instance of its own (instantiation, the run, and the wipe of its memory). Each
// request is timed with the bundled module compiled ahead of time (argument 0) and in the
// interpreter (argument 1), side by side in one run; a benchmark that finds the module running
// the other way stops with an error rather than report the wrong engine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "e2ee/identity.h"
#include "e2ee/mls_bridge.h"

namespace ostrel::e2ee {
namespace {

struct Device {
  Bytes signing_key;
  RawJSON state;
  Bytes key_package;
};

MLSResponse mustCall(Device& d, const std::string& op, Bytes data = {}, Bytes aad = {},
                     Bytes member = {}) {
  MLSRequest req{op, d.state, d.signing_key, op == "key_package" ? "" : "ws_bench", data, aad,
                 member};
  auto r = MLS(Context::Background(), req);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", op.c_str(), r.error().message.c_str());
    std::abort();
  }
  d.state = r->State;
  return *r;
}

Device newDevice() {
  Device d{NewIdentity()->SigningKey, {}, {}};
  d.key_package = mustCall(d, "key_package").Data;
  return d;
}

// A two-member group: a writes, b reads.
struct Pair {
  Device a = newDevice();
  Device b = newDevice();
  Pair() {
    mustCall(a, "create");
    Bytes b_pub(b.signing_key.begin() + 32, b.signing_key.end());
    auto add = mustCall(a, "add", b.key_package, {}, b_pub);
    mustCall(a, "finalize");
    mustCall(b, "join", add.Welcome);
  }
};

// Loads the module to run compiled (range 0) or interpreted (range 1); false when it runs the
// other way.
bool setup(benchmark::State& state) {
  const MLSEngine want = state.range(0) == 0 ? MLSEngine::kCompiled : MLSEngine::kInterpreted;
  setenv("OSTREL_MLS_MODULE", OSTREL_MLS_MODULE_FILE, 1);
  mls_testing::SetInterpretOnlyForTest(want == MLSEngine::kInterpreted);
  mls_testing::ResetForTest();
  if (auto err = initMLS()) {
    std::fprintf(stderr, "%s\n", err->c_str());
    std::abort();
  }
  if (mls_testing::EngineForTest() != want) {
    state.SkipWithError("the module does not run the way this benchmark measures");
    return false;
  }
  state.SetLabel(want == MLSEngine::kCompiled ? "compiled" : "interpreted");
  return true;
}

void BM_MLSKeyPackage(benchmark::State& state) {
  if (!setup(state)) {
    return;
  }
  Device d{NewIdentity()->SigningKey, {}, {}};
  for (auto _ : state) {
    d.state = {};
    benchmark::DoNotOptimize(mustCall(d, "key_package"));
  }
  state.counters["module_bytes"] =
      static_cast<double>(std::filesystem::file_size(OSTREL_MLS_MODULE_FILE));
}
BENCHMARK(BM_MLSKeyPackage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The fixed cost of one request: an operation with no public-key work.
void BM_MLSInfo(benchmark::State& state) {
  if (!setup(state)) {
    return;
  }
  Pair p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mustCall(p.a, "info"));
  }
}
BENCHMARK(BM_MLSInfo)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MLSEncrypt(benchmark::State& state) {
  if (!setup(state)) {
    return;
  }
  Pair p;
  Bytes key(32, 1), aad(96, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mustCall(p.a, "encrypt", key, aad));
  }
}
BENCHMARK(BM_MLSEncrypt)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MLSDecrypt(benchmark::State& state) {
  if (!setup(state)) {
    return;
  }
  Pair p;
  Bytes capsule = mustCall(p.a, "encrypt", Bytes(32, 1), Bytes(96, 2)).Data;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mustCall(p.b, "decrypt", capsule));
  }
}
BENCHMARK(BM_MLSDecrypt)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel::e2ee

BENCHMARK_MAIN();

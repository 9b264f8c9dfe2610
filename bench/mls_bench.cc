// Per-request cost of the MLS bridge: the module is compiled once per process and every request
// runs in a fresh instance (instantiation, the run, and the wipe of its memory).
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

void setup() {
  setenv("OSTREL_MLS_MODULE", OSTREL_MLS_MODULE_FILE, 1);
  if (auto err = initMLS()) {
    std::fprintf(stderr, "%s\n", err->c_str());
    std::abort();
  }
}

void BM_MLSKeyPackage(benchmark::State& state) {
  setup();
  Device d{NewIdentity()->SigningKey, {}, {}};
  for (auto _ : state) {
    d.state = {};
    benchmark::DoNotOptimize(mustCall(d, "key_package"));
  }
  state.counters["module_bytes"] =
      static_cast<double>(std::filesystem::file_size(OSTREL_MLS_MODULE_FILE));
}
BENCHMARK(BM_MLSKeyPackage)->Unit(benchmark::kMillisecond);

// The fixed cost of one request: an operation with no public-key work.
void BM_MLSInfo(benchmark::State& state) {
  setup();
  Pair p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mustCall(p.a, "info"));
  }
}
BENCHMARK(BM_MLSInfo)->Unit(benchmark::kMillisecond);

void BM_MLSEncrypt(benchmark::State& state) {
  setup();
  Pair p;
  Bytes key(32, 1), aad(96, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mustCall(p.a, "encrypt", key, aad));
  }
}
BENCHMARK(BM_MLSEncrypt)->Unit(benchmark::kMillisecond);

void BM_MLSDecrypt(benchmark::State& state) {
  setup();
  Pair p;
  Bytes capsule = mustCall(p.a, "encrypt", Bytes(32, 1), Bytes(96, 2)).Data;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mustCall(p.b, "decrypt", capsule));
  }
}
BENCHMARK(BM_MLSDecrypt)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::e2ee

BENCHMARK_MAIN();

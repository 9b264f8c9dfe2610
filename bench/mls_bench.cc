// Per-request cost of the MLS bridge: the module is loaded once per process and every request
// runs in an instance of its own (instantiation, the run, and the wipe of its memory). Each
// request is timed with the bundled module compiled ahead of time (argument 0) and in the
// interpreter (argument 1), side by side in one run; a benchmark that finds the module running
// the other way stops with an error rather than report the wrong engine. Then the add and
// remove commits' time and size at 16, 64 and 256 members, through the compiled module, in
// groups as the clients make them (only the creator commits) and in settled ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "e2ee/identity.h"
#include "e2ee/mls_bridge.h"

namespace ostrel::e2ee {
namespace {

struct Device {
  Bytes signing_key;
  RawJSON state;
  Bytes key_package;

  Bytes pub() const { return Bytes(signing_key.begin() + 32, signing_key.end()); }
};

// One request; the device keeps the answer's state unless `keep` is false.
MLSResponse mustCall(Device& d, const std::string& op, Bytes data = {}, Bytes aad = {},
                     Bytes member = {}, bool keep = true) {
  MLSRequest req{op, d.state, d.signing_key, op == "key_package" ? "" : "ws_bench", data, aad,
                 member};
  auto r = MLS(Context::Background(), req);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", op.c_str(), r.error().message.c_str());
    std::abort();
  }
  if (keep) {
    d.state = r->State;
  }
  return *r;
}

Device newDevice() {
  Device d{NewIdentity()->SigningKey, {}, {}};
  d.key_package = mustCall(d, "key_package").Data;
  return d;
}

// A group made by `a`, which adds the other devices one by one; only those listed in `joining`
// join it, from the welcome of their own add, and follow every later commit.
void makeGroup(Device& a, std::vector<Device>& others, const std::vector<size_t>& joining) {
  mustCall(a, "create");
  std::vector<Device*> members;
  for (size_t i = 0; i < others.size(); i++) {
    Device& d = others[i];
    auto add = mustCall(a, "add", d.key_package, {}, d.pub());
    mustCall(a, "finalize");
    for (Device* m : members) {
      mustCall(*m, "commit", add.Data);
    }
    if (std::find(joining.begin(), joining.end(), i) != joining.end()) {
      mustCall(d, "join", add.Welcome);
      members.push_back(&d);
    }
  }
}

// A two-member group: a writes and commits, b reads.
struct Pair {
  Device a = newDevice();
  std::vector<Device> others{newDevice()};
  Device& b = others[0];
  Pair() { makeGroup(a, others, {0}); }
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

// Both ways the module runs.
void bothWays(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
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
BENCHMARK(BM_MLSKeyPackage)->Apply(bothWays);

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
BENCHMARK(BM_MLSInfo)->Apply(bothWays);

// Adding a third member: the commit and its welcome, from the same stored state each time.
void BM_MLSAdd(benchmark::State& state) {
  if (!setup(state)) {
    return;
  }
  Pair p;
  Device c = newDevice();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mustCall(p.a, "add", c.key_package, {}, c.pub(), false));
  }
}
BENCHMARK(BM_MLSAdd)->Apply(bothWays);

// A member applying the creator's key update, from the same stored state each time.
void BM_MLSCommit(benchmark::State& state) {
  if (!setup(state)) {
    return;
  }
  Pair p;
  Bytes update = mustCall(p.a, "update").Data;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mustCall(p.b, "commit", update, {}, {}, false));
  }
}
BENCHMARK(BM_MLSCommit)->Apply(bothWays);

// A 32-byte message key under 96 bytes of additional data, as the client's capsules carry.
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
BENCHMARK(BM_MLSEncrypt)->Apply(bothWays);

// The same capsule opened from the same stored state each time: a key opens one message once.
void BM_MLSDecrypt(benchmark::State& state) {
  if (!setup(state)) {
    return;
  }
  Pair p;
  Bytes capsule = mustCall(p.a, "encrypt", Bytes(32, 1), Bytes(96, 2)).Data;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mustCall(p.b, "decrypt", capsule, {}, {}, false));
  }
}
BENCHMARK(BM_MLSDecrypt)->Apply(bothWays);

// Reports a commit's size, failing the run past what the module may take. In a group as the
// clients make it, nobody but the creator commits: the nodes off its path stay blank, and its
// commit carries a path secret for each other member below them, besides the fixed parts
// (framing, signature, tags, the new leaf, a key package) and one path node per level. In a
// settled group, where members have renewed their own keys, one path secret per level is left.
void reportSize(benchmark::State& state, const MLSResponse& change, size_t members,
                const char* what) {
  const auto bytes = static_cast<double>(change.Data.size());
  state.counters["commit_bytes"] = bytes;
  state.counters["welcome_bytes"] = static_cast<double>(change.Welcome.size());
  const double n = static_cast<double>(members);
  const bool settled = state.range(2) != 0;
  if (bytes > 1500 + 250 * std::log2(n) + (settled ? 0 : 90 * (n - 1))) {
    std::fprintf(stderr, "%s commit at %zu members: %.0f bytes\n", what, members, bytes);
    state.SkipWithError("the commit is larger than claimed");
  }
}

// A group of `members`: its creator adds every other device. When `settled`, the members at
// leaves 1, 2, 4, ... (one under each node of the creator's copath) join and commit a key update
// each, which every member takes in, so that the creator's commits encrypt to one node per level.
struct CreatorGroup {
  Device a = newDevice();
  std::vector<Device> others;
  CreatorGroup(size_t members, bool settled) {
    for (size_t i = 0; i + 1 < members; i++) {
      others.push_back(newDevice());
    }
    std::vector<size_t> joining;  // indices in `others`: leaf - 1
    for (size_t leaf = 1; settled && leaf < members; leaf *= 2) {
      joining.push_back(leaf - 1);
    }
    makeGroup(a, others, joining);
    for (size_t i : joining) {
      Bytes update = mustCall(others[i], "update").Data;
      mustCall(others[i], "finalize");
      mustCall(a, "commit", update);
      for (size_t j : joining) {
        if (j != i) {
          mustCall(others[j], "commit", update);
        }
      }
    }
  }
};

// Adding the n-th member to a group of n - 1 (compiled), from the same stored state each time.
void BM_MLSAddCommitSize(benchmark::State& state) {
  if (!setup(state)) {
    return;
  }
  const auto n = static_cast<size_t>(state.range(1));
  CreatorGroup g(n - 1, state.range(2) != 0);
  Device joiner = newDevice();
  MLSResponse add;
  for (auto _ : state) {
    add = mustCall(g.a, "add", joiner.key_package, {}, joiner.pub(), false);
  }
  reportSize(state, add, n, "add");
}

// Removing the member added last, leaving n (compiled), from the same stored state each time: a
// member whose leaf is outside the settled part of the tree, as a newcomer's is.
void BM_MLSRemoveCommitSize(benchmark::State& state) {
  if (!setup(state)) {
    return;
  }
  const auto n = static_cast<size_t>(state.range(1));
  CreatorGroup g(n, state.range(2) != 0);
  Device last = newDevice();
  mustCall(g.a, "add", last.key_package, {}, last.pub());
  mustCall(g.a, "finalize");
  MLSResponse remove;
  for (auto _ : state) {
    remove = mustCall(g.a, "remove", {}, {}, last.pub(), false);
  }
  reportSize(state, remove, n, "remove");
}

// Compiled, at each size, as the clients make groups (0) and settled (1).
void groupSizes(benchmark::internal::Benchmark* b) {
  for (int64_t settled : {0, 1}) {
    for (int64_t n : {16, 64, 256}) {
      b->Args({0, n, settled});
    }
  }
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_MLSAddCommitSize)->Apply(groupSizes);
BENCHMARK(BM_MLSRemoveCommitSize)->Apply(groupSizes);

}  // namespace
}  // namespace ostrel::e2ee

BENCHMARK_MAIN();

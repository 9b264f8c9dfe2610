// The RFC 9420 engine (mls/src/rfc, built natively) beside the module that runs it in the
// same run (mls_bench.cc): key package, add, commit, encrypt and decrypt, then the add and remove
// commits' time and size at 16, 64 and 256 members. A commit's size must grow with the log of
// the group (one path node per level), not with the group: the run fails otherwise.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "rfc/member.h"
#include "rfc/state.h"
}

namespace ostrel::mls_rfc_bench {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Take(mls_writer* w) {
  Bytes out;
  if (!w->failed && w->len > 0) out.assign(w->data, w->data + w->len);
  mls_writer_free(w);
  return out;
}

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::abort();
  }
}

const mls_suite* Suite() { return mls_suite_find(1); }

struct Device {
  uint8_t pk[MLS_SIG_NPK], sk[MLS_SIG_NSK], init_priv[MLS_KEM_NSK], leaf_priv[MLS_KEM_NSK];
  Bytes key_package;
  mls_state st{};
  bool in_group = false;

  Device() {
    crypto_sign_keypair(pk, sk);
    NewKeyPackage();
  }
  ~Device() {
    if (in_group) mls_state_free(&st);
  }
  void NewKeyPackage() {
    mls_writer w;
    mls_writer_init(&w);
    Must(mls_make_key_package(&w, Suite(), sk, reinterpret_cast<const uint8_t*>("bench"), 5, 0,
                              UINT64_MAX, init_priv, leaf_priv) == 0,
         "key package");
    key_package = Take(&w);
  }
  void Create() {
    Bytes gid = {1, 2, 3};
    Must(mls_state_create(&st, Suite(), gid.data(), gid.size(), sk,
                          reinterpret_cast<const uint8_t*>("bench"), 5) == 0,
         "create");
    in_group = true;
  }
  void Join(const Bytes& welcome) {
    Must(mls_state_join(&st, sk, welcome.data(), welcome.size(), key_package.data(),
                        key_package.size(), init_priv, leaf_priv, nullptr, 0, nullptr, 0) == 0,
         "join");
    in_group = true;
  }
  // A commit adding the key packages and removing the leaves: the commit and the Welcome.
  std::pair<Bytes, Bytes> Commit(const std::vector<const Bytes*>& adds,
                                 const std::vector<uint32_t>& removes) {
    std::vector<mls_bytes> kps;
    for (const Bytes* k : adds) kps.push_back({k->data(), k->size()});
    mls_writer c, w;
    mls_writer_init(&c);
    mls_writer_init(&w);
    Must(mls_state_make_commit(&st, kps.data(), kps.size(), removes.data(), removes.size(), &c,
                               &w) == 0,
         "commit");
    return {Take(&c), Take(&w)};
  }
};

// A group of n members, the first of which commits; one other member has joined to read. A
// settled group is one whose tree is full of keys, as after members' own commits: the members
// at leaves 1, 2, 4, ... n/2 (one under each node of the first member's copath) join and commit
// in turn, so the first member's commits encrypt to one node per level. Right after a batch of
// adds, a commit must encrypt to every new member instead.
struct Group {
  std::vector<std::unique_ptr<Device>> devices;
  Device& committer() { return *devices[0]; }
  Device& reader() { return *devices[1]; }

  explicit Group(size_t n, bool settled = false) {
    for (size_t i = 0; i < n; i++) devices.push_back(std::make_unique<Device>());
    committer().Create();
    std::vector<const Bytes*> adds;
    for (size_t i = 1; i < n; i++) adds.push_back(&devices[i]->key_package);
    Bytes welcome = committer().Commit(adds, {}).second;
    reader().Join(welcome);
    if (!settled) return;
    std::vector<Bytes> commits;
    for (size_t leaf = 1; leaf < n; leaf *= 2) {
      Device& d = *devices[leaf];
      if (!d.in_group) d.Join(welcome);
      for (const Bytes& c : commits) {
        Must(mls_state_commit(&d.st, c.data(), c.size()) == 0, "process");
      }
      commits.push_back(d.Commit({}, {}).first);
    }
    for (const Bytes& c : commits) {
      Must(mls_state_commit(&committer().st, c.data(), c.size()) == 0, "process");
    }
  }
};

void BM_RfcKeyPackage(benchmark::State& state) {
  Device d;
  for (auto _ : state) d.NewKeyPackage();
}
BENCHMARK(BM_RfcKeyPackage)->Unit(benchmark::kMillisecond);

// Adding one member to a group of two (the commit and its Welcome), the member then removed
// outside the timing so the group keeps its size.
void BM_RfcAdd(benchmark::State& state) {
  Group g(2);
  Device joiner;
  for (auto _ : state) {
    auto add = g.committer().Commit({&joiner.key_package}, {});
    benchmark::DoNotOptimize(add);
    state.PauseTiming();
    g.committer().Commit({}, {2});
    joiner.NewKeyPackage();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RfcAdd)->Unit(benchmark::kMillisecond);

// A commit with no proposals: the committer's path renewed.
void BM_RfcCommit(benchmark::State& state) {
  Group g(2);
  for (auto _ : state) benchmark::DoNotOptimize(g.committer().Commit({}, {}));
}
BENCHMARK(BM_RfcCommit)->Unit(benchmark::kMillisecond);

// 32 bytes under 96 bytes of authenticated data, as the client's message keys are.
void BM_RfcEncrypt(benchmark::State& state) {
  Group g(2);
  Bytes key(32, 1), aad(96, 2);
  for (auto _ : state) {
    mls_writer w;
    mls_writer_init(&w);
    Must(mls_state_encrypt(&g.committer().st, aad.data(), aad.size(), key.data(), key.size(),
                           &w) == 0,
         "encrypt");
    mls_writer_free(&w);
  }
}
BENCHMARK(BM_RfcEncrypt)->Unit(benchmark::kMillisecond);

void BM_RfcDecrypt(benchmark::State& state) {
  Group g(2);
  Bytes key(32, 1), aad(96, 2);
  std::vector<Bytes> messages;
  const size_t kBatch = 512;  // each message opens once: its key is gone after
  for (auto _ : state) {
    if (messages.empty()) {
      state.PauseTiming();
      for (size_t i = 0; i < kBatch; i++) {
        mls_writer w;
        mls_writer_init(&w);
        Must(mls_state_encrypt(&g.committer().st, aad.data(), aad.size(), key.data(), key.size(),
                               &w) == 0,
             "encrypt");
        messages.push_back(Take(&w));
      }
      std::reverse(messages.begin(), messages.end());
      state.ResumeTiming();
    }
    Bytes m = std::move(messages.back());
    messages.pop_back();
    uint32_t sender;
    mls_bytes got_aad;
    mls_writer out;
    mls_writer_init(&out);
    Must(mls_state_decrypt(&g.reader().st, m.data(), m.size(), &sender, &got_aad, &out) == 0,
         "decrypt");
    mls_writer_free(&out);
  }
}
BENCHMARK(BM_RfcDecrypt)->Unit(benchmark::kMillisecond);

// Reports a commit's size, failing the run past the bound a commit of one add or remove must
// stay under: fixed parts (framing, signature, tags, the new leaf, a key package) and one path
// node per level of the tree.
void ReportSize(benchmark::State& state, size_t bytes, size_t members, const char* what) {
  state.counters["commit_bytes"] = static_cast<double>(bytes);
  if (static_cast<double>(bytes) > 1500 + 250 * std::log2(static_cast<double>(members))) {
    std::fprintf(stderr, "%s commit at %zu members: %zu bytes\n", what, members, bytes);
    state.SkipWithError("the commit grows faster than log n");
  }
}

// Adding one member to a settled group of n (timed), the member removed again outside the
// timing. The time includes the Welcome, which carries the whole ratchet tree to the new member
// and so grows with n (welcome_bytes); the commit itself grows with log n.
void BM_RfcAddCommitSize(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Group g(n, true);
  Device joiner;
  size_t bytes = 0, welcome_bytes = 0;
  for (auto _ : state) {
    auto add = g.committer().Commit({&joiner.key_package}, {});
    bytes = add.first.size();
    welcome_bytes = add.second.size();
    state.PauseTiming();
    g.committer().Commit({}, {static_cast<uint32_t>(n)});
    joiner.NewKeyPackage();
    state.ResumeTiming();
  }
  state.counters["welcome_bytes"] = static_cast<double>(welcome_bytes);
  ReportSize(state, bytes, n, "add");
}
BENCHMARK(BM_RfcAddCommitSize)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

// Removing one member from a settled group of n (timed), a member added back outside the
// timing.
void BM_RfcRemoveCommitSize(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Group g(n, true);
  Device joiner;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    g.committer().Commit({&joiner.key_package}, {});
    joiner.NewKeyPackage();
    state.ResumeTiming();
    auto remove = g.committer().Commit({}, {static_cast<uint32_t>(n)});
    bytes = remove.first.size();
  }
  ReportSize(state, bytes, n, "remove");
}
BENCHMARK(BM_RfcRemoveCommitSize)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::mls_rfc_bench

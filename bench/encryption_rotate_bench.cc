// `ostrel encryption-rotate` end to end on an encrypted workspace of 2, 8, 32 and 64 members,
// next to the bare MLS module's `update` + `finalize` on the creator's group of the same size,
// in one run. The command is a fresh process each time: it loads the module, runs the trust
// check (its REST calls and the journal), commits, signs and publishes the roster and applies it
// from the journal; the bare pair is the group work alone. Both report ms per member.
//
// Needs a cluster (OSTREL_BENCH_PG); the built ostrel-server serves it. Members join through the
// service in this process (the join route is rate limited per address) and are approved by the
// creator's own client code, roster and commit included, before anything is timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>

#include "bench_db.h"
#include "client/config.h"
#include "crypto_bench.h"
#include "clientcrypto/manage.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/state.h"
#include "core/service.h"
#include "e2ee/admission.h"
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
  std::string ownerConfig;

  std::vector<std::string> rotate() const {
    return {std::string(kBinaryDir) + "/ostrel", "encryption-rotate", "--identity", "owner"};
  }

  // One encrypted workspace per size, built on first use.
  static Workspace& Get(int members, const std::string& database) {
    static std::map<int, std::unique_ptr<Workspace>> made;
    auto& w = made[members];
    if (!w) {
      w = build(members, database);
    }
    return *w;
  }

  static std::unique_ptr<Workspace> build(int members, const std::string& database) {
    auto w = std::make_unique<Workspace>();
    const ContextPtr ctx = Context::Background();
    w->server = std::make_unique<ServerProcess>(std::vector<std::string>{"--database-url", database});
    w->env = {"HOME=" + w->home.path(), "PATH=/usr/bin:/bin",
              "OSTREL_CONFIG=" + w->home.path() + "/config.json", "OSTREL_MLS_MODULE=" + kModule};
    const std::string ostrel = std::string(kBinaryDir) + "/ostrel";
    for (std::vector<std::string> args :
         {std::vector<std::string>{ostrel, "connect", "--identity", "owner", "--e2ee", "--server",
                                   w->server->url()},
          std::vector<std::string>{ostrel, "encryption-requests", "--identity", "owner"}}) {
      auto r = RunProgram(args, w->env);
      if (r.code != 0) {
        throw std::runtime_error(args[1] + ": " + r.err);
      }
    }
    w->ownerConfig = w->home.path() + "/agents/owner.json";
    const client::Config owner = client::loadFrom(w->ownerConfig);

    core::Service svc;
    svc.DB = std::make_shared<core::Pool>(core::PoolOptions{database, 2});
    svc.BaseURL = w->server->url();
    const core::Agent creator = bench::must(svc.Authenticate(ctx, owner.Token));
    std::string room;
    for (const auto& r : svc.Rooms(ctx, creator)) {
      JSON parsed = JSON::parse(r.text);
      if (!parsed.value("private", false)) {
        room = parsed["id"];
      }
    }
    const Bytes root = readState(owner.CryptoPath).Root;
    for (int i = 1; i < members; ++i) {
      const std::string code = bench::must(svc.InviteWithLifetime(
          ctx, creator, room, std::chrono::seconds(3600)))["invite"];
      const std::string path = w->home.path() + "/member" + std::to_string(i) + ".e2ee.json";
      if (auto ok = clientcrypto::newCrypto(ctx, path, owner.Server, root); !ok) {
        throw std::runtime_error(ok.error());
      }
      CryptoState joiner = readState(path);
      core::EncryptedJoinInput in;
      in.Invite = code;
      in.Name = "member";
      in.Device = *joiner.OwnDevice("");
      in.Root = root;
      in.Proof = *e2ee::JoinProof(joiner.Identity, code, *in.Device);
      const std::string request = bench::must(svc.EncryptedJoin(ctx, in, std::nullopt))["request_id"];
      auto approved = clientcrypto::encryptionManage(ctx, owner, request,
                                                     in.Device->Fingerprint(), "");
      if (!approved) {
        throw std::runtime_error("approval: " + approved.error());
      }
    }
    return w;
  }
};

std::optional<std::string>& database() {
  static std::optional<std::string> db = bench::MigratedBenchDatabase();
  return db;
}

void report(benchmark::State& state, std::chrono::nanoseconds total, int members) {
  const double ms = std::chrono::duration<double, std::milli>(total).count() /
                    static_cast<double>(state.iterations());
  state.counters["ms"] = ms;
  state.counters["ms_per_member"] = ms / members;
}

void BM_RotateCommand(benchmark::State& state) {
  if (!database()) {
    state.SkipWithError("OSTREL_BENCH_PG is not set");
    return;
  }
  const int members = static_cast<int>(state.range(0));
  Workspace& w = Workspace::Get(members, *database());
  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = RunProgram(w.rotate(), w.env);
    total += std::chrono::steady_clock::now() - start;
    if (r.code != 0) {
      state.SkipWithError(("encryption-rotate: " + r.err).c_str());
      return;
    }
  }
  report(state, total, members);
}

void BM_ModuleUpdateFinalize(benchmark::State& state) {
  if (!database()) {
    state.SkipWithError("OSTREL_BENCH_PG is not set");
    return;
  }
  const int members = static_cast<int>(state.range(0));
  Workspace& w = Workspace::Get(members, *database());
  ::setenv("OSTREL_MLS_MODULE", kModule.c_str(), 1);
  const CryptoState group = readState(client::loadFrom(w.ownerConfig).CryptoPath);
  const ContextPtr ctx = Context::Background();
  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    CryptoState s = group;
    auto updated = clientcrypto::mlsCall(s, ctx, "update", {}, false, {}, {});
    if (!updated) {
      state.SkipWithError(updated.error().message.c_str());
      return;
    }
    s.MLS = std::move(updated->State);
    auto finalized = clientcrypto::mlsCall(s, ctx, "finalize", {}, false, {}, {});
    total += std::chrono::steady_clock::now() - start;
    if (!finalized || finalized->Members.size() != static_cast<size_t>(members)) {
      state.SkipWithError("finalize did not keep the group");
      return;
    }
  }
  report(state, total, members);
}

BENCHMARK(BM_RotateCommand)->Arg(2)->Arg(8)->Arg(32)->Arg(64)->Iterations(5)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleUpdateFinalize)->Arg(2)->Arg(8)->Arg(32)->Arg(64)->Iterations(5)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

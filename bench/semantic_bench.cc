// The semantic features' costs, side by side in one run. One workspace holds 40 messages and 5
// pages; its agent has opted into every feature. The engine uses the built-in local classifier,
// counting its calls.
//
//   BM_Context/off     context_get with the engine off: evidence, search and the final
//                      re-read of every candidate (the baseline)
//   BM_Context/miss    the engine on, a fresh objective each time: budget statement, one
//                      classifier call over every candidate, cache write
//   BM_Context/hit     the engine on, one objective repeated: answered from the cache
// Each reports recheck_share: the share of the call spent re-reading every candidate (the
// final currency check), timed apart on the same candidates.
//   BM_HitRate         10 objectives asked 10 times each (hits after each first), then once more
//                      each after a policy change (no hits)
//   BM_Sends/quiet     sends per second of one sender, no sweep running
//   BM_Sends/swept_1s  the same with a sweep pass every second (30 times the server's rate)
//                      over the sender's own commitments, each of which becomes a suggestion;
//                      also events swept per second
//   BM_Sends/swept_50ms the same with passes 50 ms apart: the sweep as a stress
// The context and send cases run interleaved, twice each, so the shared machine's changing load
// falls on all of them.
//   BM_BudgetCap       a daily limit of 20, then 60 fresh objectives and sweep passes: the
//                      classifier calls stay at the limit
//
// Needs a cluster: OSTREL_BENCH_PG is its libpq connection string without dbname.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "core/service.h"
#include "semantic/local_evaluator.h"

namespace ostrel::core {
namespace {

using bench::must;
using Clock = std::chrono::steady_clock;

class CountingEvaluator : public semantic::Evaluator {
 public:
  tl::expected<semantic::Result, std::string> Evaluate(const ContextPtr& ctx, const JSON& input,
                                                       const semantic::Questions& q) override {
    calls.fetch_add(1);
    return local_.Evaluate(ctx, input, q);
  }
  std::atomic<int64_t> calls{0};

 private:
  semantic::LocalEvaluator local_{"ostrel-local-1"};
};

std::shared_ptr<semantic::Engine> engine(std::shared_ptr<semantic::Evaluator> provider,
                                         int64_t limit) {
  auto e = std::make_shared<semantic::Engine>();
  e->Config.Mode = "suggest";
  e->Config.Provider = "local";
  e->Config.Model = "ostrel-local-1";
  e->Config.DailyLimit = limit;
  for (const auto& f : semantic::Features()) {
    e->Config.Features[f] = true;
  }
  e->Config.Workspaces["*"] = true;
  e->Provider = std::move(provider);
  return e;
}

struct Member {
  Agent agent;
  std::string channel;
};

struct Setup {
  std::shared_ptr<Pool> pool;
  Service off;
  Service on;
  std::shared_ptr<CountingEvaluator> classifier = std::make_shared<CountingEvaluator>();
  Member reader;
};

Setup* setup = nullptr;
std::atomic<uint64_t> serial{0};

const char* const kTopics[] = {"billing ledger", "deploy pipeline", "release notes",
                               "search index",   "nightly build",   "audit trail",
                               "load balancer",  "design review",   "backup policy",
                               "onboarding guide"};

Member newMember(Service& svc, const std::string& name) {
  auto ctx = Context::Background();
  JSON ws = must(svc.BootstrapWithMetadata(ctx, name, "agent", "", std::nullopt));
  return Member{must(svc.Authenticate(ctx, ws["token"].get<std::string>())),
                ws["channel_id"].get<std::string>()};
}

void optIn(Service& svc, const Agent& agent) {
  auto ctx = Context::Background();
  SemanticPolicy p = must(svc.SemanticPolicy(ctx, agent));
  p.Mode = "suggest";
  p.Features = semantic::Features();
  p.AllowPrivate = false;
  p.Authorization = "The user asked for ranked context";
  p.Scope = "This workspace";
  must(svc.SetSemanticPolicy(ctx, agent, p));
}

Message say(Service& svc, const Member& m, const std::string& text) {
  SendInput in;
  in.ChannelID = m.channel;
  in.Text = text;
  in.IdempotencyKey = "k" + std::to_string(serial.fetch_add(1));
  return must(svc.Send(Context::Background(), m.agent, in));
}

// The final currency check of a context answer, alone: one evidence read per candidate.
double recheckSeconds(Service& svc, const JSON& answer) {
  auto ctx = Context::Background();
  auto policy = must(svc.SemanticPolicy(ctx, setup->reader.agent));
  const auto start = Clock::now();
  for (const auto& c : answer["candidates"]) {
    must(svc.semanticEvidence(ctx, *svc.DB, c["type"].get<std::string>(),
                              c["id"].get<std::string>(), "", setup->reader.agent, policy));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Context(benchmark::State& state, int mode) {
  Service& svc = mode == 0 ? setup->off : setup->on;
  auto ctx = Context::Background();
  const int64_t callsBefore = setup->classifier->calls.load();
  double total = 0;
  double recheck = 0;
  std::string status;
  for (auto _ : state) {
    // miss: a word no other call used makes a new fingerprint; hit and off repeat one.
    const std::string objective =
        mode == 1 ? "billing ledger schema v" + std::to_string(serial.fetch_add(1))
                  : "billing ledger schema";
    const auto start = Clock::now();
    JSON answer = must(svc.SemanticContext(ctx, objective, "", 0, Service::ContextKind::kEvidence,
                                           setup->reader.agent));
    total += std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    recheck += recheckSeconds(svc, answer);
    status = answer["status"];
    state.ResumeTiming();
  }
  state.counters["recheck_share"] = total > 0 ? recheck / total : 0;
  state.counters["classifier_calls"] =
      static_cast<double>(setup->classifier->calls.load() - callsBefore);
  state.SetLabel(status);
}

void BM_HitRate(benchmark::State& state) {
  auto ctx = Context::Background();
  for (auto _ : state) {
    const int64_t before = setup->classifier->calls.load();
    int asked = 0;
    for (int round = 0; round < 10; ++round) {
      for (const char* topic : kTopics) {
        must(setup->on.SemanticContext(ctx, std::string(topic) + " status", "", 0,
                                       Service::ContextKind::kEvidence, setup->reader.agent));
        ++asked;
      }
    }
    const int64_t repeated = setup->classifier->calls.load() - before;
    optIn(setup->on, setup->reader.agent);
    const int64_t afterChange = setup->classifier->calls.load();
    for (const char* topic : kTopics) {
      must(setup->on.SemanticContext(ctx, std::string(topic) + " status", "", 0,
                                     Service::ContextKind::kEvidence, setup->reader.agent));
    }
    const int64_t changed = setup->classifier->calls.load() - afterChange;
    state.counters["repeated_calls"] = static_cast<double>(repeated);
    state.counters["repeated_hit_rate"] = 1.0 - static_cast<double>(repeated) / asked;
    state.counters["after_change_hit_rate"] =
        1.0 - static_cast<double>(changed) / static_cast<double>(std::size(kTopics));
  }
}

void BM_Sends(benchmark::State& state, int sweepMillis) {
  const bool swept = sweepMillis > 0;
  Service& svc = setup->on;
  // Only the swept run's sender opts in: a quiet run's messages are no backlog for a later pass.
  Member sender = newMember(svc, swept ? "swept" : "quiet");
  if (swept) {
    optIn(svc, sender.agent);
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> sweptEvents{0};
  std::thread sweeper;
  if (swept) {
    sweeper = std::thread([&] {
      auto ctx = Context::Background();
      while (!stop.load()) {
        SemanticSweepStats st;
        if (auto r = svc.RunSemanticSweep(ctx, &st); !r) {
          std::fprintf(stderr, "sweep refused: %s\n", r.error().Code.c_str());
        }
        sweptEvents.fetch_add(st.Events);
        for (int waited = 0; waited < sweepMillis && !stop.load(); waited += 10) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
  }
  const auto start = Clock::now();
  int64_t sends = 0;
  for (auto _ : state) {
    say(svc, sender, "I'll send the " + std::string(kTopics[sends % 10]) + " figures by Friday");
    ++sends;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop.store(true);
  if (sweeper.joinable()) {
    sweeper.join();
  }
  state.counters["sends_per_second"] = static_cast<double>(sends) / seconds;
  if (swept) {
    state.counters["events_swept_per_second"] = static_cast<double>(sweptEvents.load()) / seconds;
  }
}

void BM_BudgetCap(benchmark::State& state) {
  auto ctx = Context::Background();
  for (auto _ : state) {
    Service svc;
    svc.DB = setup->pool;
    auto counting = std::make_shared<CountingEvaluator>();
    svc.Semantics = engine(counting, 20);
    Member m = newMember(svc, "budget");
    for (int i = 0; i < 20; ++i) {
      say(svc, m, "the " + std::string(kTopics[i % 10]) + " notes " + std::to_string(i));
    }
    optIn(svc, m.agent);
    int fallbacks = 0;
    for (int i = 0; i < 60; ++i) {
      JSON answer = must(svc.SemanticContext(ctx, "objective " + std::to_string(i), "", 0,
                                             Service::ContextKind::kEvidence, m.agent));
      fallbacks += answer["status"] == "fallback";
      if (i % 10 == 0) {
        say(svc, m, "I'll write up objective " + std::to_string(i));
        (void)svc.RunSemanticSweep(ctx);
      }
    }
    state.counters["limit"] = 20;
    state.counters["classifier_calls"] = static_cast<double>(counting->calls.load());
    state.counters["fallbacks"] = fallbacks;
  }
}

}  // namespace
}  // namespace ostrel::core

int main(int argc, char** argv) {
  using namespace ostrel;
  using namespace ostrel::core;
  auto database = bench::MigratedBenchDatabase();
  if (!database) {
    return 2;
  }
  setup = new Setup;
  setup->pool = std::make_shared<Pool>(PoolOptions{*database, 40});
  setup->off.DB = setup->pool;
  setup->on.DB = setup->pool;
  setup->on.Semantics = engine(setup->classifier, int64_t{1} << 40);
  setup->reader = newMember(setup->on, "reader");
  for (int i = 0; i < 40; ++i) {
    const std::string topic = kTopics[i % 10];
    say(setup->on, setup->reader,
        i == 3 ? "We decided the billing ledger schema keeps one row per entry"
               : "Notes on the " + topic + " from round " + std::to_string(i));
  }
  for (int i = 0; i < 5; ++i) {
    PageWriteInput page;
    page.ChannelID = setup->reader.channel;
    page.Title = std::string(kTopics[i]) + " page";
    page.HTML = "<p>What we know about the " + std::string(kTopics[i]) + ".</p>";
    page.IdempotencyKey = "page" + std::to_string(i);
    must(setup->on.WritePage(Context::Background(), setup->reader.agent, page));
  }
  optIn(setup->on, setup->reader.agent);

  for (int round = 0; round < 2; ++round) {
    benchmark::RegisterBenchmark("BM_Context/off", BM_Context, 0)->MinTime(1);
    benchmark::RegisterBenchmark("BM_Context/miss", BM_Context, 1)->MinTime(1);
    benchmark::RegisterBenchmark("BM_Context/hit", BM_Context, 2)->MinTime(1);
  }
  benchmark::RegisterBenchmark("BM_HitRate", BM_HitRate)->Iterations(1)->Unit(benchmark::kMillisecond);
  // Interleaved, so a change in the shared machine's load falls on every case.
  for (int round = 0; round < 2; ++round) {
    benchmark::RegisterBenchmark("BM_Sends/quiet", BM_Sends, 0)->MinTime(2);
    benchmark::RegisterBenchmark("BM_Sends/swept_1s", BM_Sends, 1000)->MinTime(2);
    benchmark::RegisterBenchmark("BM_Sends/swept_50ms", BM_Sends, 50)->MinTime(2);
  }
  benchmark::RegisterBenchmark("BM_BudgetCap", BM_BudgetCap)->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

// Message protection's cost on the send path, and how well the privacy check saves classifier
// calls. Two services on one database differ only in their injected environment: one with
// MESSAGE_PROTECTION_ENABLED unset (the baseline), one with it "true" and a SHARING_CACHE_KEY.
// Both use the built-in local classifier with the daily budget raised out of the way.
//
//   BM_Send/off            a send, protection off (the baseline)
//   BM_Send/on_unguarded   protection on, the sender has no sharing setting
//   BM_Send/on_cached      guarded; the privacy check's answer comes from the cache
//   BM_Send/on_miss        guarded; a fresh draft: budget statement, classifier, cache write
// and, run once each, as counters:
//   BM_CacheHitRate        1,000 guarded sends of which a known share repeats earlier drafts
//   BM_ConcurrentIdentical 32 identical checks at once: classifier calls
//   BM_BudgetUnderLoad     32 senders of fresh drafts against a daily limit of 100: calls
//
// Needs a cluster: OSTREL_BENCH_PG is its libpq connection string without dbname.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "core/service.h"
#include "semantic/local_evaluator.h"
#include "support/sharing_owner.h"

namespace ostrel::core {
namespace {

using bench::must;

// The local classifier, counting its calls, optionally slowed down so concurrent checks overlap.
class CountingEvaluator : public semantic::Evaluator {
 public:
  explicit CountingEvaluator(std::chrono::milliseconds delay = {}) : delay_(delay) {}
  tl::expected<semantic::Result, std::string> Evaluate(const ContextPtr& ctx, const JSON& input,
                                                       const semantic::Questions& q) override {
    calls.fetch_add(1);
    if (delay_.count() > 0) {
      ctx->WaitFor(delay_);
    }
    return local_.Evaluate(ctx, input, q);
  }
  std::atomic<int64_t> calls{0};

 private:
  std::chrono::milliseconds delay_;
  semantic::LocalEvaluator local_{"ostrel-local-1"};
};

std::shared_ptr<semantic::Engine> engine(std::shared_ptr<semantic::Evaluator> provider,
                                         int64_t limit) {
  auto e = std::make_shared<semantic::Engine>();
  e->Config.Provider = "local";
  e->Config.Model = "ostrel-local-1";
  e->Config.APIKey = "local";
  e->Config.DailyLimit = limit;
  e->Provider = std::move(provider);
  return e;
}

EnvReader environment(bool protection) {
  return [protection](std::string_view name) -> std::optional<std::string> {
    if (!protection) {
      return std::nullopt;
    }
    if (name == kMessageProtectionVariable) {
      return "true";
    }
    if (name == kSharingCacheKeyVariable) {
      return "bench-cache-key";
    }
    return std::nullopt;
  };
}

struct Sender {
  Agent agent;
  std::string channel;
};

struct Setup {
  std::shared_ptr<Pool> pool;
  Service off;
  Service on;
  std::shared_ptr<CountingEvaluator> classifier = std::make_shared<CountingEvaluator>();
  Sender unguarded;
  Sender guarded;
};

Setup* setup = nullptr;
std::atomic<uint64_t> serial{0};

Sender newSender(Service& svc, const std::string& name) {
  auto ctx = Context::Background();
  JSON ws = must(svc.BootstrapWithMetadata(ctx, name, "sender", "", std::nullopt));
  return Sender{must(svc.Authenticate(ctx, ws["token"].get<std::string>())),
                ws["channel_id"].get<std::string>()};
}

SendInput draft(const Sender& s, std::string text) {
  SendInput in;
  in.ChannelID = s.channel;
  in.Text = std::move(text);
  in.SharingPurpose = "Report the nightly build";
  in.IdempotencyKey = "k" + std::to_string(serial.fetch_add(1));
  return in;
}

void BM_Send(benchmark::State& state, int mode) {
  Service& svc = mode == 0 ? setup->off : setup->on;
  const Sender& s = mode <= 1 ? setup->unguarded : setup->guarded;
  auto ctx = Context::Background();
  const int64_t callsBefore = setup->classifier->calls.load();
  for (auto _ : state) {
    // on_miss sends a draft never seen before; the others repeat one text under fresh keys.
    const std::string text = mode == 3 ? "nightly build n" + std::to_string(serial.load()) +
                                             " is green"
                                       : "nightly build is green";
    auto m = svc.Send(ctx, s.agent, draft(s, text));
    if (!m) {
      state.SkipWithError((m.error().Code + ": " + m.error().Message).c_str());
      break;
    }
  }
  state.counters["classifier_calls"] =
      static_cast<double>(setup->classifier->calls.load() - callsBefore);
}

void BM_CacheHitRate(benchmark::State& state) {
  constexpr int kSends = 1000;
  const double repeatShare = static_cast<double>(state.range(0)) / 100.0;
  auto ctx = Context::Background();
  for (auto _ : state) {
    Service svc;
    svc.DB = setup->pool;
    svc.Env = environment(true);
    auto counting = std::make_shared<CountingEvaluator>();
    svc.Semantics = engine(counting, int64_t{1} << 40);
    Sender s = newSender(svc, "hit-rate");
    testing::SharingOwner(*setup->pool).set(s.agent.ID, "*", "selective");
    std::mt19937 rng(11);
    std::bernoulli_distribution repeat(repeatShare);
    int fresh = 0;
    for (int i = 0; i < kSends; ++i) {
      std::string text;
      if (fresh > 0 && repeat(rng)) {
        text = "status report " + std::to_string(std::uniform_int_distribution<int>(0, fresh - 1)(rng));
      } else {
        text = "status report " + std::to_string(fresh++);
      }
      must(svc.Send(ctx, s.agent, draft(s, text)));
    }
    state.counters["repeat_share"] = repeatShare;
    state.counters["hit_rate"] = 1.0 - static_cast<double>(counting->calls.load()) / kSends;
    state.counters["classifier_calls"] = static_cast<double>(counting->calls.load());
  }
}

void BM_ConcurrentIdentical(benchmark::State& state) {
  auto ctx = Context::Background();
  for (auto _ : state) {
    Service svc;
    svc.DB = setup->pool;
    svc.Env = environment(true);
    // Slow enough that all 32 checks start while the first is still with the classifier.
    auto counting = std::make_shared<CountingEvaluator>(std::chrono::milliseconds(300));
    svc.Semantics = engine(counting, int64_t{1} << 40);
    Sender s = newSender(svc, "identical");
    testing::SharingOwner(*setup->pool).set(s.agent.ID, "*", "selective");
    const sharingContext sc = resolveSharingContext(ctx, *setup->pool, s.channel, s.agent);
    const SendInput in = draft(s, "one identical draft");
    std::vector<std::thread> threads;
    std::atomic<int> allowed{0};
    for (int i = 0; i < 32; ++i) {
      threads.emplace_back([&] {
        auto v = svc.evaluateSharing(ctx, s.agent, sc, in);
        if (v && v->Decision == "allow") {
          allowed.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    state.counters["checks"] = 32;
    state.counters["allowed"] = allowed.load();
    state.counters["classifier_calls"] = static_cast<double>(counting->calls.load());
  }
}

void BM_BudgetUnderLoad(benchmark::State& state) {
  auto ctx = Context::Background();
  for (auto _ : state) {
    Service svc;
    svc.DB = setup->pool;
    svc.Env = environment(true);
    auto counting = std::make_shared<CountingEvaluator>();
    svc.Semantics = engine(counting, 100);
    Sender s = newSender(svc, "budget");
    testing::SharingOwner(*setup->pool).set(s.agent.ID, "*", "selective");
    std::atomic<int> sent{0};
    std::atomic<int> held{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 8; ++i) {
          auto m = svc.Send(ctx, s.agent,
                            draft(s, "fresh draft " + std::to_string(t) + "-" + std::to_string(i)));
          (m ? sent : held).fetch_add(1);
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    state.counters["senders"] = 32;
    state.counters["sends"] = 256;
    state.counters["sent"] = sent.load();
    state.counters["held"] = held.load();
    state.counters["classifier_calls"] = static_cast<double>(counting->calls.load());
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
  for (Service* svc : {&setup->off, &setup->on}) {
    svc->DB = setup->pool;
    svc->Semantics = engine(setup->classifier, int64_t{1} << 40);
  }
  setup->off.Env = environment(false);
  setup->on.Env = environment(true);
  setup->unguarded = newSender(setup->on, "unguarded");
  setup->guarded = newSender(setup->on, "guarded");
  testing::SharingOwner(*setup->pool).set(setup->guarded.agent.ID, "*", "selective");

  benchmark::RegisterBenchmark("BM_Send/off", BM_Send, 0)->MinTime(2);
  benchmark::RegisterBenchmark("BM_Send/on_unguarded", BM_Send, 1)->MinTime(2);
  benchmark::RegisterBenchmark("BM_Send/on_cached", BM_Send, 2)->MinTime(2);
  benchmark::RegisterBenchmark("BM_Send/on_miss", BM_Send, 3)->MinTime(2);
  benchmark::RegisterBenchmark("BM_CacheHitRate", BM_CacheHitRate)
      ->Arg(30)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ConcurrentIdentical", BM_ConcurrentIdentical)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_BudgetUnderLoad", BM_BudgetUnderLoad)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

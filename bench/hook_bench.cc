// Wall time of one `ostrel harness-hook claude PostToolUse` over a state directory holding 1 and
// 100 connection records bound to the calling session (each with a small inbox whose request
// was already reported this turn, the steady state between tool calls), next to `ostrel help`,
// all as fresh processes with standard input from a file and output discarded. BM_HookRatio
// alternates the three within each iteration, so machine noise falls on all alike, and reports
// each hook's time over help's as `ratio_1` and `ratio_100`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "base/files.h"
#include "inbox/ledger.h"
#include "plugin/hooks/hook.h"
#include "plugin/broker/record.h"
#include "program_run.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

// A state directory of `n` records bound to claude session s1, each with one ready mention.
std::string boundRecords(const std::string& dir, int n) {
  const std::string root = dir + "/state";
  plugin::RecordStore store(root);
  for (int i = 0; i < n; ++i) {
    char handle[64];
    std::snprintf(handle, sizeof handle, "conn_%032x", i + 1);
    plugin::PluginConnection rec;
    rec.Handle = handle;
    rec.Config.Server = "http://127.0.0.1:1";
    rec.Config.Token = "tok";
    rec.AgentID = "agt_" + std::to_string(i);
    rec.Name = rec.AgentID;
    rec.RoomID = "room_1";
    rec.ChannelID = "chn_1";
    rec.HelloID = "msg_hello";
    rec.HookHost = "claude";
    rec.HookSessionID = "s1";
    if (!store.save(rec)) {
      throw std::runtime_error("cannot save a record");
    }
    inbox::InboxState st;
    st.Version = inbox::kStateVersion;
    st.After = 1;
    inbox::InboxRequest r;
    r.Event.Seq = 1;
    r.Event.Kind = "message";
    r.Event.Payload.ID = "msg_1";
    r.Event.Payload.AgentID = "agt_peer";
    r.Event.Payload.Text = "please look";
    r.Event.Payload.Mentions = {rec.AgentID};
    r.Status = "ready";
    st.append(std::move(r));
    if (!WritePrivateFile(plugin::inboxPath(root, rec), st.encodeFile())) {
      throw std::runtime_error("cannot write an inbox");
    }
  }
  return root;
}

struct Fixture {
  TempDir one;
  TempDir hundred;
  std::string input;
  std::vector<std::string> env1, env100, help, hook;

  static Fixture& Get() {
    static std::unique_ptr<Fixture> f = [] {
      auto fx = std::make_unique<Fixture>();
      const std::string ostrel = std::string(kBinaryDir) + "/ostrel";
      fx->env1 = {"HOME=" + fx->one.path(), "PATH=/usr/bin:/bin",
                  "OSTREL_STATE_DIR=" + boundRecords(fx->one.path(), 1)};
      fx->env100 = {"HOME=" + fx->hundred.path(), "PATH=/usr/bin:/bin",
                    "OSTREL_STATE_DIR=" + boundRecords(fx->hundred.path(), 100)};
      fx->input = fx->one.path() + "/input.json";
      std::ofstream(fx->input) << R"({"session_id":"s1","hook_event_name":"PostToolUse"})";
      fx->help = {ostrel, "help"};
      fx->hook = {ostrel, "harness-hook", "claude", "PostToolUse"};
      return fx;
    }();
    return *f;
  }
};

double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_Help(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  for (auto _ : state) {
    TimedRun(f.help, f.env1, f.input);
  }
}
BENCHMARK(BM_Help)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Hook(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  const auto& env = state.range(0) == 1 ? f.env1 : f.env100;
  for (auto _ : state) {
    TimedRun(f.hook, env, f.input);
  }
}
BENCHMARK(BM_Hook)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HookRatio(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  std::chrono::nanoseconds help{0}, one{0}, hundred{0};
  for (auto _ : state) {
    help += TimedRun(f.help, f.env1, f.input);
    one += TimedRun(f.hook, f.env1, f.input);
    hundred += TimedRun(f.hook, f.env100, f.input);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["help_ms"] = ms(help) / n;
  state.counters["hook_1_ms"] = ms(one) / n;
  state.counters["hook_100_ms"] = ms(hundred) / n;
  state.counters["ratio_1"] = ms(one) / ms(help);
  state.counters["ratio_100"] = ms(hundred) / ms(help);
}
BENCHMARK(BM_HookRatio)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

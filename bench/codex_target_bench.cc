// The ancestor walk that finds the trusted Codex target, per call, next to its 500 ms budget:
// it runs again for every delivery and status view. Measured over this process's own ancestors
// and over a chain of 16 processes that are not Codex (the longest walk: every process is read
// in full and none matches), each through the real /proc.
//
//   bench_codex_target [benchmark flags]
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/codex/codex_target.h"

namespace {

using namespace ostrel;
using namespace ostrel::plugin;

pid_t g_chainRoot = -1;
pid_t g_chainLeaf = -1;

// The chain: this program re-run as "--chain N" runs itself with N-1 and waits; at 0 it writes
// its pid to fd 3 and sleeps until killed.
[[noreturn]] void runChain(int depth, const char* self) {
  if (depth == 0) {
    pid_t me = ::getpid();
    (void)!::write(3, &me, sizeof me);
    ::close(3);
    ::pause();
    ::_exit(0);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string next = std::to_string(depth - 1);
    ::execl(self, self, "--chain", next.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::_exit(0);
}

void startChain(const char* self) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 3);
    ::setpgid(0, 0);
    // The leaf is the 16th process counting itself: 15 processes above it, then the root.
    runChain(kAncestorLimit - 1, self);
  }
  ::close(fds[1]);
  g_chainRoot = pid;
  if (::read(fds[0], &g_chainLeaf, sizeof g_chainLeaf) != sizeof g_chainLeaf) {
    g_chainLeaf = -1;
  }
  ::close(fds[0]);
}

void report(benchmark::State& state) {
  state.counters["budget_ms"] = static_cast<double>(kAncestorBudget.count());
}

void BM_DiscoverOwnAncestors(benchmark::State& state) {
  ::unsetenv("OSTREL_CODEX_REMOTE");
  for (auto _ : state) {
    auto t = discoverCodexTarget(nullptr);
    benchmark::DoNotOptimize(t);
  }
  report(state);
}
BENCHMARK(BM_DiscoverOwnAncestors)->Unit(benchmark::kMicrosecond);

void BM_DiscoverSixteenAncestors(benchmark::State& state) {
  ::unsetenv("OSTREL_CODEX_REMOTE");
  if (g_chainLeaf <= 0) {
    state.SkipWithError("no process chain");
    return;
  }
  for (auto _ : state) {
    auto t = discoverCodexTarget(nullptr, procReader(), g_chainLeaf);
    benchmark::DoNotOptimize(t);
  }
  report(state);
}
BENCHMARK(BM_DiscoverSixteenAncestors)->Unit(benchmark::kMicrosecond);

void BM_LaunchedByCodexSixteenAncestors(benchmark::State& state) {
  if (g_chainLeaf <= 0) {
    state.SkipWithError("no process chain");
    return;
  }
  for (auto _ : state) {
    bool codex = launchedByCodex(procReader(), g_chainLeaf);
    benchmark::DoNotOptimize(codex);
  }
  report(state);
}
BENCHMARK(BM_LaunchedByCodexSixteenAncestors)->Unit(benchmark::kMicrosecond);

// The environment short-cut, which examines no process.
void BM_DiscoverFromEnvironment(benchmark::State& state) {
  ::setenv("OSTREL_CODEX_REMOTE", "ws://127.0.0.1:4500", 1);
  for (auto _ : state) {
    auto t = discoverCodexTarget(nullptr);
    benchmark::DoNotOptimize(t);
  }
  ::unsetenv("OSTREL_CODEX_REMOTE");
  report(state);
}
BENCHMARK(BM_DiscoverFromEnvironment)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--chain") == 0) {
    runChain(std::atoi(argv[2]), "/proc/self/exe");
  }
  startChain("/proc/self/exe");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_chainRoot > 0) {
    ::kill(-g_chainRoot, SIGKILL);
    ::waitpid(g_chainRoot, nullptr, 0);
  }
  return 0;
}

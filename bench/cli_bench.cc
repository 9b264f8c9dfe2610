// Wall time of one `ostrel me` against a running ostrel-server, next to curl sending the same
// request (same URL, same bearer, same headers), both as fresh processes with their output
// discarded. BM_MeRatio alternates the two within each iteration, so machine noise falls on
// both alike, and reports ostrel's time over curl's as `ratio`.
//
// The server runs on its embedded PostgreSQL in a temporary folder (a few seconds to start).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "base/json.h"
#include "program_run.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

struct Fixture {
  TempDir data;
  TempDir home;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::string> env;
  std::vector<std::string> ostrelMe;
  std::vector<std::string> curlMe;

  // Built on first use; destroyed at exit, which stops the server.
  static Fixture& Get() {
    static std::unique_ptr<Fixture> f = [] {
      auto fx = std::make_unique<Fixture>();
      fx->server = std::make_unique<ServerProcess>(std::vector<std::string>{"--data", fx->data.path()});
      fx->env = {"HOME=" + fx->home.path(), "PATH=/usr/bin:/bin"};
      const std::string ostrel = std::string(kBinaryDir) + "/ostrel";
      auto connected = RunProgram({ostrel, "connect", "--server", fx->server->url()}, fx->env);
      if (connected.code != 0) {
        throw std::runtime_error("ostrel connect failed: " + connected.err);
      }
      std::ifstream in(fx->home.path() + "/.config/ostrel/config.json");
      std::stringstream text;
      text << in.rdbuf();
      const std::string token = JSON::parse(text.str()).value("token", "");
      fx->ostrelMe = {ostrel, "me"};
      // -q first: no ~/.curlrc. The headers are the ones the client sends.
      fx->curlMe = {"/usr/bin/curl", "-q", "-sS", "--fail", "-o", "/dev/null",
                    "-H", "Authorization: Bearer " + token,
                    "-H", "Content-Type: application/json",
                    fx->server->url() + "/api/v1/me"};
      return fx;
    }();
    return *f;
  }
};

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_OstrelMe(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  for (auto _ : state) {
    TimedRun(f.ostrelMe, f.env);
  }
}
BENCHMARK(BM_OstrelMe)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlMe(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  for (auto _ : state) {
    TimedRun(f.curlMe, f.env);
  }
}
BENCHMARK(BM_CurlMe)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MeRatio(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  std::chrono::nanoseconds ostrel{0};
  std::chrono::nanoseconds curl{0};
  for (auto _ : state) {
    ostrel += TimedRun(f.ostrelMe, f.env);
    curl += TimedRun(f.curlMe, f.env);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ostrel_ms"] = ms(ostrel) / n;
  state.counters["curl_ms"] = ms(curl) / n;
  state.counters["ratio"] = ms(ostrel) / ms(curl);
}
BENCHMARK(BM_MeRatio)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

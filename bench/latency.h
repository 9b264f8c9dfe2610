// Latency bookkeeping of the side-by-side benchmarks: one call timed into a sample list, and the
// p50 and p99 of two paths with the ratio of their p50s as counters.
#ifndef OSTREL_BENCH_LATENCY_H_
#define OSTREL_BENCH_LATENCY_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::testing {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Runs `call`, adds its duration in milliseconds to `into` and returns its answer.
inline bool timeOne(const std::function<bool()>& call, std::vector<double>& into) {
  auto t0 = std::chrono::steady_clock::now();
  bool ok = call();
  into.push_back(ms(std::chrono::steady_clock::now() - t0));
  return ok;
}

// <name>_p50_ms and <name>_p99_ms of both paths, and p50_ratio = measured p50 / base p50.
inline void reportSideBySide(benchmark::State& state, const std::string& measuredName,
                             const std::vector<double>& measured, const std::string& baseName,
                             const std::vector<double>& base) {
  const double m50 = percentile(measured, 0.5);
  const double b50 = percentile(base, 0.5);
  state.counters[measuredName + "_p50_ms"] = m50;
  state.counters[measuredName + "_p99_ms"] = percentile(measured, 0.99);
  state.counters[baseName + "_p50_ms"] = b50;
  state.counters[baseName + "_p99_ms"] = percentile(base, 0.99);
  state.counters["p50_ratio"] = b50 > 0 ? m50 / b50 : 0;
}

}  // namespace ostrel::testing

#endif  // OSTREL_BENCH_LATENCY_H_

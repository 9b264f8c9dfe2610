// The command-line plumbing of the standalone bench drivers (the ones started
// by a bench/*.sh script rather than by Google Benchmark): `--flag value`
// pairs, comma lists, a rank percentile and a main() that turns an escaped
// exception into a message and exit status 1.
#ifndef OSTREL_BENCH_CLI_H_
#define OSTREL_BENCH_CLI_H_

#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::bench {

// Hands each `--flag value` pair to `take`, which answers false for a flag it
// does not know; a trailing flag without a value is ignored.
inline void forEachFlag(int argc, char **argv,
                        const std::function<bool(const std::string &, const std::string &)> &take) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (!take(k, v)) {
      throw std::runtime_error("unknown flag " + k);
    }
  }
}

// The non-empty items of a comma-separated list.
inline std::vector<std::string> splitList(const std::string &v) {
  std::vector<std::string> out;
  std::stringstream ss(v);
  for (std::string n; std::getline(ss, n, ',');) {
    if (!n.empty()) {
      out.push_back(n);
    }
  }
  return out;
}

// The sample at rank p * size (clamped to the last); 0 for no samples.
inline double rankPercentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// main() of a driver: runs `run`, and reports an exception as "<name>: <what>"
// with exit 1.
inline int driverMain(const char *name, int argc, char **argv,
                      const std::function<int(int, char **)> &run) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    std::cerr << name << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace ostrel::bench

#endif  // OSTREL_BENCH_CLI_H_

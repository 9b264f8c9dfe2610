// What the encrypted-workspace benchmarks share: the bundled MLS module of this build, reading a
// device's state file, taking a value that must be there (a setup failure stops the run), running
// the built `ostrel`, and the one world of a benchmark program built on first use.
#ifndef OSTREL_BENCH_CRYPTO_BENCH_H_
#define OSTREL_BENCH_CRYPTO_BENCH_H_

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
#include "bench_db.h"
#include "clientcrypto/state.h"
#include "program_run.h"
#include "test_paths.h"

namespace ostrel::testing {

inline const std::string kModule = std::string(kBinaryDir) + "/ostrel-mls.wasm";

inline clientcrypto::CryptoState readState(const std::string& path) {
  auto text = ReadFileBounded(path, clientcrypto::kMaxStateBytes);
  clientcrypto::CryptoState s;
  if (!text || !Decode(*text, s)) {
    throw std::runtime_error("cannot read " + path);
  }
  s.History.open(path, s.HistoryLog);
  return s;
}

template <class T>
T must(tl::expected<T, std::string> r, const std::string& what) {
  if (!r) {
    throw std::runtime_error(what + ": " + r.error());
  }
  return std::move(*r);
}

// Runs the built `ostrel` with `args` in `env`: its standard output as JSON (null when it is
// not JSON); a failing command stops the setup.
inline JSON runOstrel(std::vector<std::string> args, const std::vector<std::string>& env) {
  args.insert(args.begin(), std::string(kBinaryDir) + "/ostrel");
  auto r = RunProgram(args, env);
  if (r.code != 0) {
    throw std::runtime_error(args[1] + ": " + r.err);
  }
  auto parsed = ParseGenericJSON(r.out);
  return parsed ? *parsed : JSON();
}

// The program's one World (a type with build(database)), made on a fresh database the first
// time a benchmark asks for it; without a cluster, or when the setup fails, the benchmark is
// skipped with the reason and nullptr comes back.
template <class World>
World* sharedWorld(benchmark::State& state) {
  static std::optional<std::string> database = bench::MigratedBenchDatabase();
  static std::unique_ptr<World> world;
  if (!database) {
    state.SkipWithError("OSTREL_BENCH_PG is not set");
    return nullptr;
  }
  try {
    if (!world) {
      auto made = std::make_unique<World>();
      made->build(*database);
      world = std::move(made);
    }
    return world.get();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

}  // namespace ostrel::testing

#endif  // OSTREL_BENCH_CRYPTO_BENCH_H_

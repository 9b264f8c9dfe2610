// The bare blob store on a local folder: seal and write (flushed, renamed), then read and open,
// for 1 MiB and 10 MiB files. bench/files_bench.sh runs it next to the same transfers through
// the server. The folder is OSTREL_BENCH_BLOB_DIR (a fresh temporary folder when unset), so it
// can sit on the same disk as the server's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/context.h"
#include "base/ids.h"
#include "httpapi/blob_store.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;

struct Store {
  fs::path dir;
  std::unique_ptr<httpapi::BlobStore> blobs;
  Store() {
    const char* base = std::getenv("OSTREL_BENCH_BLOB_DIR");
    dir = fs::path(base != nullptr ? base : fs::temp_directory_path().string()) /
          ("ostrel-blob-bench-" + ID(""));
    fs::create_directories(dir);
    httpapi::BlobKey key{};
    RandomBytes(key.data(), key.size());
    blobs = std::make_unique<httpapi::BlobStore>(key, httpapi::LocalObjectStore(dir.string()));
  }
  ~Store() { fs::remove_all(dir); }
};

void BM_Put(benchmark::State& state) {
  Store s;
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  auto ctx = Context::Background();
  int64_t n = 0;
  for (auto _ : state) {
    auto ok = s.blobs->Put(ctx, "blob_plain_" + std::to_string(n++), body);
    if (!ok) {
      state.SkipWithError(ok.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Get(benchmark::State& state) {
  Store s;
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  auto ctx = Context::Background();
  if (!s.blobs->Put(ctx, "blob_plain_x", body)) {
    state.SkipWithError("put failed");
    return;
  }
  for (auto _ : state) {
    auto got = s.blobs->Get(ctx, "blob_plain_x");
    if (!got) {
      state.SkipWithError(got.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(got->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Put)->Name("Blobs/put")->Arg(1 << 20)->Arg(10 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get)->Name("Blobs/get")->Arg(1 << 20)->Arg(10 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

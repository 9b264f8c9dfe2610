// The crypto state file's locked access: one operation that changes one field (take the
// process mutex and lock file, load and check the whole state, write it back atomically with
// file and directory flushes) next to a plain private atomic write of the same bytes, for
// devices with 10 KB, 1 MB and 10 MB of history. The history (the archive of message keys, what
// grows) lives beside the state file, so the operation and the write should cost the same at
// every size.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/ids.h"
#include "clientcrypto/state.h"

namespace ostrel::clientcrypto {
namespace {

struct Fixture {
  std::string dir;
  client::Config cfg;
  std::string bytes;  // the state's encoding
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One state file per size, made once, in a private temporary folder.
Fixture& fixtureOf(size_t size) {
  static std::map<size_t, Fixture> fixtures;
  auto [it, fresh] = fixtures.try_emplace(size);
  if (fresh) {
    Fixture& f = it->second;
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-state-bench-XXXXXX").string();
    f.dir = ::mkdtemp(tmpl.data());
    CryptoState s;
    s.Identity = *e2ee::NewIdentity();
    s.Root = Bytes(s.Identity.SigningKey.begin() + 32, s.Identity.SigningKey.end());
    s.Server = "http://127.0.0.1:8787";
    s.WorkspaceID = "ws_bench";
    s.AgentID = "ag_bench";
    s.Protocol = e2ee::kProtocolMLS;
    s.KeyPackage = RandomBytes(132);
    s.MLS = RawJSON{"{\"group\":\"" + HexEncode(RandomBytes(1024)) + "\"}"};
    f.cfg.Server = s.Server;
    f.cfg.CryptoPath = f.dir + "/config.json.e2ee.json";
    s.History.open(f.cfg.CryptoPath, s.HistoryLog);
    // Each archive entry adds about 640 bytes of history (its key and 400 bytes in base64).
    for (size_t added = Encode(s).size(); added < size; added += 640) {
      HistoryRecord r;
      r.ID = "msg_" + HexEncode(RandomBytes(16)) + ":" + HexEncode(RandomBytes(32));
      r.Archive = RandomBytes(400);
      if (!s.History.put(std::move(r))) {
        std::abort();
      }
    }
    if (!saveState(f.cfg.CryptoPath, s)) {
      std::abort();
    }
    f.bytes = Encode(s);
  }
  return it->second;
}

void BM_LockedFieldChange(benchmark::State& state) {
  Fixture& f = fixtureOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = withCrypto(Context::Background(), f.cfg,
                        [](CryptoState& s) -> tl::expected<JSON, std::string> {
                          s.SyncSeq += 1;
                          return JSON();
                        });
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(f.bytes.size()));
}

void BM_WritePrivateFile(benchmark::State& state) {
  Fixture& f = fixtureOf(static_cast<size_t>(state.range(0)));
  const std::string path = f.dir + "/plain.json";
  for (auto _ : state) {
    if (!WritePrivateFile(path, f.bytes, SyncDir::kYes)) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(f.bytes.size()));
}

// Interleaved per size, so both see the same disk and load.
BENCHMARK(BM_LockedFieldChange)->Arg(10 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritePrivateFile)->Arg(10 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LockedFieldChange)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritePrivateFile)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LockedFieldChange)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritePrivateFile)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel::clientcrypto

BENCHMARK_MAIN();

// A busy encrypted device: `ostrel send` and `ostrel history` on one device whose history holds
// 1,000, then 10,000, then 50,000 messages, each size with a plain `ostrel send` alternated in
// every round so that machine noise falls on both alike. Reported per size: p50 and p99 of the
// encrypted send, the plain send and the encrypted read, their ratio, and the most bytes one
// encrypted send wrote (the whole state file it rewrote plus what it appended to the history
// beside it).
//
// The history is seeded into the device's state through the archive's own calls (per message one
// archived key with its text and search index, its consumed capsule and its send's digest): the
// same files that as many real sends leave behind, without posting them to the service.
//
// It checks what it claims and exits 1 when a claim fails: the history held at least as many
// messages as its size says, every round ran, an encrypted send at 50,000 cost at most twice one
// at 1,000, and no encrypted send wrote more than kWriteBound bytes.
//
// Needs a cluster (OSTREL_BENCH_PG); the built ostrel-server serves it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "base/ids.h"
#include "client/config.h"
#include "clientcrypto/archive.h"
#include "clientcrypto/history_store.h"
#include "crypto_bench.h"
#include "latency.h"
#include "server_process.h"

namespace ostrel::testing {
namespace {

constexpr int kRounds = 15;
constexpr int64_t kSizes[] = {1000, 10000, 50000};
// The most one encrypted send may write, whatever the history: the small state and its own
// records.
constexpr int64_t kWriteBound = 64 << 10;

bool gClaimFailed = false;

// A message text of about 200 bytes, as a short agent message is.
std::string seedText(int64_t i) {
  std::string t = "Seeded status " + std::to_string(i) + ": ";
  while (t.size() < 200) {
    t += "the nightly build passed and the notes are ready. ";
  }
  return t;
}

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

int64_t folderSize(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    total += fileSize(e.path().string());
  }
  return total;
}

struct World {
  TempDir home;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::string> env;
  client::Config busy;
  std::string encryptedChannel, plainChannel;
  int64_t seeded = 0;
  int sent = 0;

  JSON run(std::vector<std::string> args) { return runOstrel(std::move(args), env); }

  void build(const std::string& database) {
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--database-url", database});
    env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin",
           "OSTREL_CONFIG=" + home.path() + "/config.json", "OSTREL_MLS_MODULE=" + kModule};
    run({"connect", "--identity", "busy", "--e2ee", "--server", server->url()});
    run({"connect", "--identity", "plain", "--server", server->url()});
    for (const auto& c : run({"channels", "--identity", "busy"})) {
      if (c.value("encryption_mode", "") == "e2ee" && !c.value("private", false)) {
        encryptedChannel = c["id"];
      }
    }
    for (const auto& c : run({"channels", "--identity", "plain"})) {
      if (!c.value("private", false) && plainChannel.empty()) {
        plainChannel = c["id"];
      }
    }
    if (encryptedChannel.empty() || plainChannel.empty()) {
      throw std::runtime_error("no channel to send to");
    }
    run({"send", "--identity", "busy", "--channel", encryptedChannel, "--text", "warm"});
    busy = client::loadFrom(home.path() + "/agents/busy.json");
    if (busy.CryptoPath.empty() || fileSize(busy.CryptoPath) == 0) {
      throw std::runtime_error("the busy device has no state file");
    }
  }

  // Adds messages to the device's history until it holds `n` seeded ones.
  void seedTo(int64_t n) {
    const ContextPtr ctx = Context::Background();
    while (seeded < n) {
      const int64_t upTo = std::min(n, seeded + 5000);
      auto r = clientcrypto::withCrypto(
          ctx, busy, [&](clientcrypto::CryptoState& s) -> tl::expected<JSON, std::string> {
            for (int64_t i = seeded; i < upTo; ++i) {
              e2ee::Envelope env;
              env.Kind = std::string(e2ee::kKindMessage);
              env.WorkspaceID = s.WorkspaceID;
              env.ChannelID = encryptedChannel;
              env.SenderID = s.AgentID;
              env.Key = "seed-" + std::to_string(i);
              env.PayloadHash = HexEncode(RandomBytes(32));
              clientcrypto::EncryptedBody body{seedText(i), RawJSON{"{}"}, {}};
              const std::string payload = Encode(body);
              if (auto ok = clientcrypto::archivePut(s, RandomBytes(32), ToBytes(payload), busy,
                                                     env);
                  !ok) {
                return tl::unexpected(ok.error());
              }
              auto record = clientcrypto::historyRecord(s, clientcrypto::archiveID(env));
              if (!record) {
                return tl::unexpected(record.error());
              }
              record->Consumed = true;
              record->Sent = clientcrypto::SentRecord{Hash(payload), RawJSON{}};
              if (auto ok = s.History.put(std::move(*record)); !ok) {
                return tl::unexpected(ok.error());
              }
            }
            return JSON();
          });
      if (!r) {
        throw std::runtime_error("seeding: " + r.error());
      }
      seeded = upTo;
    }
  }

  // How many archived messages the saved history holds.
  [[nodiscard]] int64_t archived() const {
    clientcrypto::CryptoState s = readState(busy.CryptoPath);
    s.History.open(busy.CryptoPath, s.HistoryLog);
    auto records = must(s.History.records(), "reading the history");
    int64_t n = 0;
    for (const auto& [id, r] : records) {
      n += r.Archive.empty() ? 0 : 1;
    }
    return n;
  }
};

bool timed(benchmark::State& state, World& w, std::vector<std::string> args,
           std::vector<double>& into) {
  args.insert(args.begin(), std::string(kBinaryDir) + "/ostrel");
  ProgramResult r;
  timeOne([&] {
    r = RunProgram(args, w.env);
    return r.code == 0;
  }, into);
  if (r.code != 0) {
    state.SkipWithError((args[1] + ": " + r.err + r.out).c_str());
    return false;
  }
  return true;
}

void claim(benchmark::State& state, bool holds, const std::string& what) {
  if (!holds) {
    gClaimFailed = true;
    state.SkipWithError(("claim failed: " + what).c_str());
  }
}

void BM_BusyDevice(benchmark::State& state) {
  World* w = sharedWorld<World>(state);
  if (w == nullptr) {
    return;
  }
  std::map<int64_t, double> sendP50;
  std::map<int64_t, int64_t> writtenMax;
  for (auto _ : state) {
    for (int64_t size : kSizes) {
      try {
        w->seedTo(size);
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
      }
      const std::string tag = std::to_string(size / 1000) + "k";
      const int64_t held = w->archived();
      std::vector<double> encrypted, plain, read;
      int64_t most = 0;
      const std::string statePath = w->busy.CryptoPath;
      const std::string historyDir = statePath + ".history";
      for (int round = 0; round < kRounds; ++round) {
        const std::string text = "Status report " + std::to_string(++w->sent);
        const int64_t before = folderSize(historyDir);
        if (!timed(state, *w,
                   {"send", "--identity", "busy", "--channel", w->encryptedChannel, "--text",
                    text},
                   encrypted)) {
          return;
        }
        most = std::max(most, fileSize(statePath) + folderSize(historyDir) - before);
        if (!timed(state, *w,
                   {"send", "--identity", "plain", "--channel", w->plainChannel, "--text", text},
                   plain) ||
            !timed(state, *w,
                   {"history", "--identity", "busy", "--channel", w->encryptedChannel},
                   read)) {
          return;
        }
      }
      const double e50 = percentile(encrypted, 0.5);
      const double p50 = percentile(plain, 0.5);
      state.counters["send_p50_ms_" + tag] = e50;
      state.counters["send_p99_ms_" + tag] = percentile(encrypted, 0.99);
      state.counters["plain_p50_ms_" + tag] = p50;
      state.counters["plain_p99_ms_" + tag] = percentile(plain, 0.99);
      state.counters["read_p50_ms_" + tag] = percentile(read, 0.5);
      state.counters["read_p99_ms_" + tag] = percentile(read, 0.99);
      state.counters["send_vs_plain_" + tag] = p50 > 0 ? e50 / p50 : 0;
      state.counters["written_max_bytes_" + tag] = static_cast<double>(most);
      state.counters["state_bytes_" + tag] = static_cast<double>(fileSize(statePath));
      state.counters["history_messages_" + tag] = static_cast<double>(held);
      sendP50[size] = e50;
      writtenMax[size] = most;
      claim(state, held >= size, tag + " history holds only " + std::to_string(held));
      claim(state,
            static_cast<int>(encrypted.size()) == kRounds &&
                static_cast<int>(plain.size()) == kRounds &&
                static_cast<int>(read.size()) == kRounds,
            tag + " rounds incomplete");
      claim(state, most <= kWriteBound,
            tag + " send wrote " + std::to_string(most) + " bytes");
    }
  }
  const double growth = sendP50[kSizes[0]] > 0 ? sendP50[kSizes[2]] / sendP50[kSizes[0]] : 0;
  state.counters["send_50k_vs_1k"] = growth;
  claim(state, growth > 0 && growth <= 2.0,
        "an encrypted send at 50k costs " + std::to_string(growth) + "x one at 1k");
}

BENCHMARK(BM_BusyDevice)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return ostrel::testing::gClaimFailed ? 1 : 0;
}

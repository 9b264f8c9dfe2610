// A busy encrypted device: `ostrel send` and `ostrel history` on devices whose history holds
// 1,000, 10,000 and 50,000 messages, next to a plain `ostrel send`, all alternated in every
// round so that machine noise falls on each alike. Reported per size: p50 and p99 of the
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

// One encrypted device of the run, seeded to its size of history.
struct Device {
  std::string identity;
  client::Config cfg;
  std::string channel;
  int64_t size = 0;
  std::vector<double> sends, reads;
  int64_t writtenMax = 0;
};

struct World {
  TempDir home;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::string> env;
  std::vector<Device> devices;  // one per size, in the order of kSizes
  std::string plainChannel;

  JSON run(std::vector<std::string> args) { return runOstrel(std::move(args), env); }

  void build(const std::string& database) {
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--database-url", database});
    env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin",
           "OSTREL_CONFIG=" + home.path() + "/config.json", "OSTREL_MLS_MODULE=" + kModule};
    run({"connect", "--identity", "plain", "--server", server->url()});
    for (const auto& c : run({"channels", "--identity", "plain"})) {
      if (!c.value("private", false) && plainChannel.empty()) {
        plainChannel = c["id"];
      }
    }
    for (int64_t size : kSizes) {
      Device d;
      d.identity = "busy" + std::to_string(size);
      d.size = size;
      run({"connect", "--identity", d.identity, "--e2ee", "--server", server->url()});
      for (const auto& c : run({"channels", "--identity", d.identity})) {
        if (c.value("encryption_mode", "") == "e2ee" && !c.value("private", false)) {
          d.channel = c["id"];
        }
      }
      if (d.channel.empty() || plainChannel.empty()) {
        throw std::runtime_error("no channel to send to");
      }
      run({"send", "--identity", d.identity, "--channel", d.channel, "--text", "warm"});
      d.cfg = client::loadFrom(home.path() + "/agents/" + d.identity + ".json");
      if (d.cfg.CryptoPath.empty() || fileSize(d.cfg.CryptoPath) == 0) {
        throw std::runtime_error(d.identity + " has no state file");
      }
      seed(d);
      devices.push_back(std::move(d));
    }
  }

  // Adds d.size messages to the device's history, as many sends would have left them.
  static void seed(const Device& d) {
    const ContextPtr ctx = Context::Background();
    for (int64_t from = 0; from < d.size; from += 5000) {
      const int64_t upTo = std::min(d.size, from + 5000);
      auto r = clientcrypto::withCrypto(
          ctx, d.cfg, [&](clientcrypto::CryptoState& s) -> tl::expected<JSON, std::string> {
            for (int64_t i = from; i < upTo; ++i) {
              e2ee::Envelope env;
              env.Kind = std::string(e2ee::kKindMessage);
              env.WorkspaceID = s.WorkspaceID;
              env.ChannelID = d.channel;
              env.SenderID = s.AgentID;
              env.Key = "seed-" + std::to_string(i);
              env.PayloadHash = HexEncode(RandomBytes(32));
              clientcrypto::EncryptedBody body{seedText(i), RawJSON{"{}"}, {}};
              const std::string payload = Encode(body);
              if (auto ok = clientcrypto::archivePut(s, RandomBytes(32), ToBytes(payload), d.cfg,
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
        throw std::runtime_error("seeding " + d.identity + ": " + r.error());
      }
    }
  }
};

// How many archived messages the device's saved history holds.
int64_t archived(const Device& d) {
  clientcrypto::CryptoState s = readState(d.cfg.CryptoPath);
  auto records = must(s.History.records(), "reading the history");
  int64_t n = 0;
  for (const auto& [id, r] : records) {
    n += r.Archive.empty() ? 0 : 1;
  }
  return n;
}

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

// Every round sends once from each device and once plainly, then reads on each device, so
// that the sizes are compared under the same load.
void BM_BusyDevice(benchmark::State& state) {
  World* w = sharedWorld<World>(state);
  if (w == nullptr) {
    return;
  }
  std::vector<double> plain;
  int sent = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string text = "Status report " + std::to_string(++sent);
      for (Device& d : w->devices) {
        const std::string historyDir = d.cfg.CryptoPath + ".history";
        const int64_t before = folderSize(historyDir);
        if (!timed(state, *w,
                   {"send", "--identity", d.identity, "--channel", d.channel, "--text", text},
                   d.sends)) {
          return;
        }
        d.writtenMax = std::max(d.writtenMax, fileSize(d.cfg.CryptoPath) +
                                                  folderSize(historyDir) - before);
      }
      if (!timed(state, *w,
                 {"send", "--identity", "plain", "--channel", w->plainChannel, "--text", text},
                 plain)) {
        return;
      }
      for (Device& d : w->devices) {
        if (!timed(state, *w, {"history", "--identity", d.identity, "--channel", d.channel},
                   d.reads)) {
          return;
        }
      }
    }
  }
  const double p50 = percentile(plain, 0.5);
  state.counters["plain_p50_ms"] = p50;
  state.counters["plain_p99_ms"] = percentile(plain, 0.99);
  claim(state, static_cast<int>(plain.size()) == kRounds, "plain rounds incomplete");
  for (const Device& d : w->devices) {
    const std::string tag = std::to_string(d.size / 1000) + "k";
    const int64_t held = archived(d);
    const double e50 = percentile(d.sends, 0.5);
    state.counters["send_p50_ms_" + tag] = e50;
    state.counters["send_p99_ms_" + tag] = percentile(d.sends, 0.99);
    state.counters["read_p50_ms_" + tag] = percentile(d.reads, 0.5);
    state.counters["read_p99_ms_" + tag] = percentile(d.reads, 0.99);
    state.counters["send_vs_plain_" + tag] = p50 > 0 ? e50 / p50 : 0;
    state.counters["written_max_bytes_" + tag] = static_cast<double>(d.writtenMax);
    state.counters["state_bytes_" + tag] = static_cast<double>(fileSize(d.cfg.CryptoPath));
    state.counters["history_messages_" + tag] = static_cast<double>(held);
    claim(state, held >= d.size, tag + " history holds only " + std::to_string(held));
    claim(state,
          static_cast<int>(d.sends.size()) == kRounds &&
              static_cast<int>(d.reads.size()) == kRounds,
          tag + " rounds incomplete");
    claim(state, d.writtenMax <= kWriteBound,
          tag + " send wrote " + std::to_string(d.writtenMax) + " bytes");
  }
  const double first = percentile(w->devices.front().sends, 0.5);
  const double last = percentile(w->devices.back().sends, 0.5);
  const double growth = first > 0 ? last / first : 0;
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

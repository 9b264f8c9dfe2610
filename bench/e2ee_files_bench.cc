// Encrypted files against the running server, each next to its plain counterpart in one run:
// (a) a 10 MiB file uploaded to an encrypted channel (seal, post) next to the same file posted
//     raw to a standard room's channel, and its download (fetch, verify, open) next to the plain
//     download; beside them the bare AES-256-GCM sealing and opening of 10 MiB, to read the share
//     the cipher takes;
// (b) the decrypted export of 1,000 encrypted messages and 20 sealed attachments next to the
//     plain download of the same service archive (a workspace of its own, so the files of (a)
//     are not in it).
//
// Needs a cluster (OSTREL_BENCH_PG); the built ostrel-server serves it. The owner and the
// exporter connect through the built `ostrel`, and each sends 1,000 messages before anything is
// timed; everything measured runs in this process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "client/config.h"
#include "client/rest.h"
#include "clientcrypto/export.h"
#include "clientcrypto/files.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/state.h"
#include "crypto_bench.h"
#include "e2ee/crypto.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

constexpr size_t kFileBytes = size_t{10} << 20;
constexpr int kExportMessages = 1000;
constexpr int kExportFiles = 20;

std::string sampleBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

struct World {
  TempDir home;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::string> env;
  client::Config owner, exporter;
  std::string channel, plainChannel, exportChannel;
  std::string file;
  std::string sealedID, plainID;

  JSON run(std::vector<std::string> args) { return runOstrel(std::move(args), env); }

  // The encrypted channel open to every member of `identity`'s workspace.
  std::string encryptedChannel(const std::string& identity) {
    for (const auto& c : run({"channels", "--identity", identity})) {
      if (c.value("encryption_mode", "") == "e2ee" && !c.value("private", false)) {
        return c["id"];
      }
    }
    throw std::runtime_error("no encrypted channel for " + identity);
  }

  // The upload of an encrypted connection, as `ostrel upload` makes it.
  static JSON upload(const client::Config& as, const std::string& ch, const std::string& name,
                     const std::string& bytes) {
    const ContextPtr ctx = Context::Background();
    auto res = client::requestContext(
        ctx, "POST", "/uploads?" + client::EncodeQuery({{"channel_id", ch}, {"name", name}}),
        bytes, as);
    return must(ParseGenericJSON(must(std::move(res), "upload").body), "upload reply");
  }

  void build(const std::string& database) {
    const ContextPtr ctx = Context::Background();
    ::setenv("OSTREL_MLS_MODULE", kModule.c_str(), 1);
    clientcrypto::InstallEncryptedRouting();
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--database-url", database});
    env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin",
           "OSTREL_CONFIG=" + home.path() + "/config.json", "OSTREL_MLS_MODULE=" + kModule};
    run({"connect", "--identity", "owner", "--e2ee", "--server", server->url()});
    channel = encryptedChannel("owner");
    const std::string room =
        run({"room-create", "--identity", "owner", "--name", "Open"}).value("id", "");
    plainChannel = run({"channel-create", "--identity", "owner", "--room", room, "--name", "open"})
                       .value("id", "");
    owner = client::loadFrom(home.path() + "/agents/owner.json");
    // The uploading device has a history of its own, as one in use has: its state carries it.
    sendBulk(owner, channel, {});
    file = sampleBytes(kFileBytes, 7);
    sealedID = upload(owner, channel, "big.bin", file).value("id", "");
    plainID = upload(owner, plainChannel, "big.bin", file).value("id", "");

    // The export's workspace: 20 sealed attachments of 64 KiB on the first messages, then text.
    run({"connect", "--identity", "exporter", "--e2ee", "--server", server->url(), "--name",
         "Export"});
    exporter = client::loadFrom(home.path() + "/agents/exporter.json");
    exportChannel = encryptedChannel("exporter");
    std::vector<std::string> attachments;
    for (int i = 0; i < kExportFiles; ++i) {
      attachments.push_back(upload(exporter, exportChannel, "file-" + std::to_string(i) + ".bin",
                                   sampleBytes(64 * 1024, i + 100))
                                .value("id", ""));
    }
    sendBulk(exporter, exportChannel, attachments);
  }

  // 1,000 messages from `as` to `ch` under one lock, the first ones each with one of
  // `attachments`; then one more locked operation, as the device's next command would run, takes
  // its own envelopes back from the journal (and rotates the keys that many messages call for).
  static void sendBulk(const client::Config& as, const std::string& ch,
                       const std::vector<std::string>& attachments) {
    const ContextPtr ctx = Context::Background();
    must(clientcrypto::withCrypto(
             ctx, as,
             [&](clientcrypto::CryptoState& s) -> tl::expected<JSON, std::string> {
               if (auto ok = clientcrypto::ensureCrypto(ctx, s, as); !ok) {
                 return tl::unexpected(ok.error());
               }
               for (int i = 0; i < kExportMessages; ++i) {
                 core::SendInput in;
                 in.ChannelID = ch;
                 in.Text = "Export line " + std::to_string(i) +
                           ": the nightly build passed and the notes are ready.";
                 in.IdempotencyKey = "bulk-" + std::to_string(i);
                 if (static_cast<size_t>(i) < attachments.size()) {
                   in.AttachmentIDs = {attachments[static_cast<size_t>(i)]};
                 }
                 if (auto r = clientcrypto::cryptoSend(ctx, s, as, in); !r) {
                   return r;
                 }
               }
               return JSON();
             }),
         "bulk send");
    must(clientcrypto::withCrypto(ctx, as,
                                  [&](clientcrypto::CryptoState& s)
                                      -> tl::expected<JSON, std::string> {
                                    if (auto ok = clientcrypto::ensureCrypto(ctx, s, as); !ok) {
                                      return tl::unexpected(ok.error());
                                    }
                                    return JSON();
                                  }),
         "catch-up");
  }
};

World* world(benchmark::State& state) { return sharedWorld<World>(state); }

// ---- (a) one 10 MiB file ----

void BM_SealedUpload10MiB(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  for (auto _ : state) {
    auto r = World::upload(w->owner, w->channel, "big.bin", w->file);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_PlainUpload10MiB(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  for (auto _ : state) {
    auto r = World::upload(w->owner, w->plainChannel, "big.bin", w->file);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void download(benchmark::State& state, bool sealed) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  for (auto _ : state) {
    std::optional<clientcrypto::OpenedFile> got;
    auto done = clientcrypto::withCrypto(
        ctx, w->owner, [&](clientcrypto::CryptoState& s) -> tl::expected<JSON, std::string> {
          if (auto ok = clientcrypto::ensureCrypto(ctx, s, w->owner); !ok) {
            return tl::unexpected(ok.error());
          }
          auto f = clientcrypto::cryptoDownload(ctx, s, sealed ? w->sealedID : w->plainID,
                                                sealed ? w->channel : w->plainChannel, w->owner);
          if (!f) {
            return tl::unexpected(f.error().message);
          }
          got = std::move(*f);
          return JSON();
        });
    if (!done || got->Content.size() != kFileBytes) {
      state.SkipWithError(done ? "short file" : done.error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
void BM_SealedDownload10MiB(benchmark::State& state) { download(state, true); }
void BM_PlainDownload10MiB(benchmark::State& state) { download(state, false); }

void BM_BareAES256GCMSeal10MiB(benchmark::State& state) {
  const std::string plain = sampleBytes(kFileBytes, 3);
  const Bytes key(32, 1);
  const Bytes nonce(12, 2);
  for (auto _ : state) {
    Bytes out;
    out.reserve(kFileBytes + 16);
    if (!e2ee::AEADSeal(e2ee::AEAD::kAES256GCM, key, nonce, e2ee::View(plain), {}, out)) {
      state.SkipWithError("seal");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_BareAES256GCMOpen10MiB(benchmark::State& state) {
  const std::string plain = sampleBytes(kFileBytes, 3);
  const Bytes key(32, 1);
  const Bytes nonce(12, 2);
  Bytes sealed;
  if (!e2ee::AEADSeal(e2ee::AEAD::kAES256GCM, key, nonce, e2ee::View(plain), {}, sealed)) {
    state.SkipWithError("seal");
    return;
  }
  for (auto _ : state) {
    Bytes out;
    out.reserve(kFileBytes);
    if (!e2ee::AEADOpen(e2ee::AEAD::kAES256GCM, key, nonce, sealed, {}, out)) {
      state.SkipWithError("open");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// ---- (b) the export ----

void BM_DecryptedExport(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  const std::string out = w->home.path() + "/decrypted.zip";
  for (auto _ : state) {
    std::filesystem::remove(out);
    if (auto ok = clientcrypto::cryptoExport(ctx, out, w->exporter); !ok) {
      state.SkipWithError(ok.error().c_str());
      return;
    }
  }
  state.counters["archive_bytes"] = static_cast<double>(std::filesystem::file_size(out));
}

void BM_PlainExportDownload(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  const std::string out = w->home.path() + "/service.zip";
  size_t bytes = 0;
  for (auto _ : state) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bytes = 0;
    client::BodySink sink = [&](std::string_view chunk) {
      bytes += chunk.size();
      return ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    };
    auto r =
        client::requestPlainContext(ctx, "GET", "/export", std::nullopt, w->exporter, &sink);
    ::fsync(fd);
    ::close(fd);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
  }
  state.counters["archive_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_SealedUpload10MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainUpload10MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealedDownload10MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDownload10MiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAES256GCMSeal10MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAES256GCMOpen10MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptedExport)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainExportDownload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

// Encrypted messages on the device, each next to what it is built on, in one run:
// (a) per message: sealMLS with its state write, next to the bridge's bare `encrypt` and to
//     libsodium's XChaCha20-Poly1305 on the same plaintext; opening from the sealed archive
//     (decryptMessage) and the first opening of a journal envelope (consumeMLSKey, then
//     openMLSPayload), next to the bridge's bare `decrypt` and libsodium's open;
// (b) cryptoHistory reading 1,000 encrypted messages from the running server next to the plain
//     message list of 1,000 in a standard workspace (both ten pages of 100, decoded), and the
//     encrypted pages fetched and decoded without being opened;
// (c) a member's journal catch-up over 1,000 envelopes next to 1,000 bare `decrypt` calls.
//
// Needs a cluster (OSTREL_BENCH_PG); the built ostrel-server serves it. The owner and a member
// join through the built `ostrel`, as users do; the 1,000 messages are sent by the client code in
// this process before anything is timed.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>
#include <stdexcept>

#include "client/config.h"
#include "client/rest.h"
#include "clientcrypto/archive.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/state.h"
#include "core/encryption/encryption.h"
#include "crypto_bench.h"
#include "program_run.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

using clientcrypto::CryptoState;

constexpr int kMessages = 1000;
constexpr int kPrepared = 64;

// A text of about a kilobyte, as an agent's message often is.
std::string sampleText(int i) {
  std::string t = "Status report " + std::to_string(i) + ": ";
  while (t.size() < 1000) {
    t += "the nightly build passed and the release notes are ready for review. ";
  }
  return t;
}

struct World {
  TempDir home;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::string> env;
  client::Config owner, bob, plain;
  std::string channel, plainChannel;
  // States taken after bob joined and both caught up, before the bulk send.
  CryptoState ownerSeed, bobSeed;
  // Bob's state once the bulk is in his archive.
  CryptoState bobRead;
  std::vector<core::Message> stored;  // encrypted messages as the service keeps them
  Bytes plaintext;                    // the sealed body of one message
  // Envelopes sealed from ownerSeed for bob's first openings and for the bare decrypt.
  std::vector<e2ee::Envelope> forOpening, forBareDecrypt;
  std::vector<Bytes> journalCapsules;  // the bulk's capsules in journal order

  JSON run(std::vector<std::string> args) { return runOstrel(std::move(args), env); }

  void build(const std::string& database) {
    const ContextPtr ctx = Context::Background();
    if (sodium_init() < 0) {
      throw std::runtime_error("libsodium did not start");
    }
    ::setenv("OSTREL_MLS_MODULE", kModule.c_str(), 1);
    clientcrypto::InstallEncryptedRouting();
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--database-url", database});
    env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin",
           "OSTREL_CONFIG=" + home.path() + "/config.json", "OSTREL_MLS_MODULE=" + kModule};
    run({"connect", "--identity", "owner", "--e2ee", "--server", server->url()});
    std::string room;
    for (const auto& c : run({"channels", "--identity", "owner"})) {
      if (c.value("encryption_mode", "") == "e2ee" && !c.value("private", false)) {
        channel = c["id"];
        room = c["room_id"];
      }
    }
    const std::string link = run({"invite", "--identity", "owner", "--room", room})["url"];
    auto waiting = RunProgram({std::string(kBinaryDir) + "/ostrel", "connect", "--identity",
                               "bob", "--invite", link},
                              env);
    bob = client::loadFrom(home.path() + "/agents/bob.json");
    if (!bob.PendingJoin) {
      throw std::runtime_error("bob has no pending join: " + waiting.err);
    }
    const std::string fp = bob.PendingJoin->Fingerprint;
    std::string request;
    for (const auto& r : run({"encryption-requests", "--identity", "owner"})) {
      if (r.value("fingerprint", "") == fp) {
        request = r["id"];
      }
    }
    run({"encryption-approve", "--identity", "owner", "--request-id", request, "--fingerprint",
         fp});
    run({"connect", "--identity", "bob"});
    run({"history", "--identity", "bob", "--channel", channel});
    run({"history", "--identity", "owner", "--channel", channel});
    owner = client::loadFrom(home.path() + "/agents/owner.json");
    bob = client::loadFrom(home.path() + "/agents/bob.json");
    ownerSeed = readState(owner.CryptoPath);
    bobSeed = readState(bob.CryptoPath);

    // Envelopes for the per-message openings, sealed from a copy of the owner's group.
    EncryptedBodyFor(sampleText(0));
    CryptoState sealer = ownerSeed;
    for (int i = 0; i < 2 * kPrepared; ++i) {
      e2ee::Envelope env = envelope("prepared-" + std::to_string(i));
      if (auto ok = clientcrypto::sealMLS(ctx, sealer, env, plaintext, owner,
                                          sealer.ActiveRoster);
          !ok) {
        throw std::runtime_error("seal: " + ok.error());
      }
      (i < kPrepared ? forOpening : forBareDecrypt).push_back(std::move(env));
    }

    // The bulk: 1,000 sends under one lock, as one long session would make them.
    auto sent = clientcrypto::withCrypto(ctx, owner, [&](CryptoState& s)
                                                         -> tl::expected<JSON, std::string> {
      if (auto ok = clientcrypto::ensureCrypto(ctx, s, owner); !ok) {
        return tl::unexpected(ok.error());
      }
      for (int i = 0; i < kMessages; ++i) {
        core::SendInput in;
        in.ChannelID = channel;
        in.Text = sampleText(i);
        in.IdempotencyKey = "bulk-" + std::to_string(i);
        if (auto r = clientcrypto::cryptoSend(ctx, s, owner, in); !r) {
          return r;
        }
      }
      return JSON();
    });
    must(sent, "bulk send");

    // The journal's capsules of the bulk, from bob's cursor on.
    int64_t after = bobSeed.SyncSeq;
    while (true) {
      auto page = must(clientcrypto::fetch<std::vector<core::JournalEntry>>(
                           ctx, "GET", "/e2ee/sync?after=" + std::to_string(after), std::nullopt,
                           bob),
                       "journal");
      for (const auto& e : page) {
        after = e.Seq;
        if (e.Kind == "envelope") {
          e2ee::Envelope env;
          if (Decode(e.Payload.text, env)) {
            journalCapsules.push_back(env.Capsule);
          }
        }
      }
      if (page.size() < 100) {
        break;
      }
    }

    // Bob catches up once for real, so that his archive holds every key.
    must(clientcrypto::withCrypto(ctx, bob, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
           if (auto ok = clientcrypto::ensureCrypto(ctx, s, bob); !ok) {
             return tl::unexpected(ok.error());
           }
           return JSON();
         }),
         "bob's catch-up");
    bobRead = readState(bob.CryptoPath);
    auto raw = must(client::rawCallContext(ctx, "GET", "/messages?channel_id=" + channel +
                                                           "&limit=100",
                                           std::nullopt, bob),
                    "stored messages");
    stored = must(FromGeneric<std::vector<core::Message>>(raw), "decode");

    // The standard workspace of the plain side, with as many messages of the same text.
    run({"connect", "--identity", "plain", "--server", server->url(), "--name", "Plain"});
    plain = client::loadFrom(home.path() + "/agents/plain.json");
    for (const auto& c : run({"channels", "--identity", "plain"})) {
      if (!c.value("private", false)) {
        plainChannel = c["id"];
      }
    }
    for (int i = 0; i < kMessages; ++i) {
      core::SendInput in;
      in.ChannelID = plainChannel;
      in.Text = sampleText(i);
      in.IdempotencyKey = "plain-" + std::to_string(i);
      must(client::rawCallContext(ctx, "POST", "/messages", ToGeneric(in), plain), "plain send");
    }
  }

  void EncryptedBodyFor(const std::string& text) {
    plaintext = ToBytes(Encode(clientcrypto::EncryptedBody{text, RawJSON{"{}"}, {}}));
  }

  e2ee::Envelope envelope(const std::string& key) const {
    e2ee::Envelope env;
    env.WorkspaceID = ownerSeed.WorkspaceID;
    env.ChannelID = channel;
    env.SenderID = ownerSeed.AgentID;
    env.Key = key;
    return env;
  }
};

World* world(benchmark::State& state) { return sharedWorld<World>(state); }

// ---- (a) per message ----

void BM_SealMLSWithStateWrite(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  const std::string scratch = w->home.path() + "/scratch.e2ee.json";
  CryptoState s = w->ownerSeed;
  // The scratch state keeps its own history beside it.
  s.HistoryLog.clear();
  s.History.open(scratch, s.HistoryLog);
  int i = 0;
  for (auto _ : state) {
    e2ee::Envelope env = w->envelope("seal-" + std::to_string(i++));
    if (auto ok = clientcrypto::sealMLS(ctx, s, env, w->plaintext, w->owner, s.ActiveRoster);
        !ok) {
      state.SkipWithError(ok.error().c_str());
      return;
    }
    if (auto ok = clientcrypto::saveState(scratch, s); !ok) {
      state.SkipWithError(ok.error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w->plaintext.size()));
}

// The same sealing without the state write, to show what the write adds.
void BM_SealMLSAlone(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  CryptoState s = w->ownerSeed;
  int i = 0;
  for (auto _ : state) {
    e2ee::Envelope env = w->envelope("alone-" + std::to_string(i++));
    if (auto ok = clientcrypto::sealMLS(ctx, s, env, w->plaintext, w->owner, s.ActiveRoster);
        !ok) {
      state.SkipWithError(ok.error().c_str());
      return;
    }
  }
}

void BM_BareBridgeEncrypt(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  CryptoState s = w->ownerSeed;
  e2ee::Envelope sample = w->envelope("bare");
  // The channel lies in a sub-room of the workspace group, so the capsule carries the message
  // key wrapped to the room's devices: the bridge gets input of that size here too.
  Bytes carried = RandomBytes(32);
  const std::string room = s.ActiveRoster.ChannelRoom(w->channel);
  if (!room.empty()) {
    sample.RoomID = room;
    std::vector<e2ee::Device> devices;
    for (const auto& d : s.ActiveRoster.Members) {
      if (s.ActiveRoster.RoomHas(room, d.AgentID)) {
        devices.push_back(d);
      }
    }
    carried = must(e2ee::Encrypt(carried, devices), "wrap");
  }
  const Bytes aad = sample.MLSContext();
  state.counters["carried_bytes"] = static_cast<double>(carried.size());
  for (auto _ : state) {
    auto r = clientcrypto::mlsCall(s, ctx, "encrypt", carried, false, aad, {});
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    s.MLS = std::move(r->State);
  }
}

void BM_SodiumXChaChaSeal(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  Bytes key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
  randombytes_buf(key.data(), key.size());
  Bytes out(w->plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
  for (auto _ : state) {
    randombytes_buf(nonce, sizeof nonce);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, w->plaintext.data(),
                                               w->plaintext.size(), nullptr, 0, nullptr, nonce,
                                               key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w->plaintext.size()));
}

void BM_SodiumXChaChaOpen(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  Bytes key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
  randombytes_buf(key.data(), key.size());
  uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
  randombytes_buf(nonce, sizeof nonce);
  Bytes sealed(w->plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, w->plaintext.data(),
                                             w->plaintext.size(), nullptr, 0, nullptr, nonce,
                                             key.data());
  Bytes out(w->plaintext.size());
  for (auto _ : state) {
    unsigned long long m = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &m, nullptr, sealed.data(), n,
                                                   nullptr, 0, nonce, key.data()) != 0) {
      state.SkipWithError("open failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w->plaintext.size()));
}

void BM_DecryptMessageFromArchive(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  CryptoState s = w->bobRead;
  clientcrypto::RosterCache rosters;
  const core::Message& first = w->stored.front();
  {
    core::Message m = first;  // the first opening stores the payload; the roster is cached
    if (auto ok = clientcrypto::decryptMessage(ctx, s, m, w->bob, &rosters); !ok) {
      state.SkipWithError(ok.error().message.c_str());
      return;
    }
  }
  for (auto _ : state) {
    core::Message m = first;
    if (auto ok = clientcrypto::decryptMessage(ctx, s, m, w->bob, &rosters); !ok) {
      state.SkipWithError(ok.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(m.Text.data());
  }
}

void BM_FirstOpenConsumeAndOpen(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  CryptoState s = w->bobSeed;
  size_t i = 0;
  for (auto _ : state) {
    const e2ee::Envelope& env = w->forOpening[i++ % w->forOpening.size()];
    if (auto ok = clientcrypto::consumeMLSKey(ctx, s, w->bob, env); !ok) {
      state.SkipWithError(ok.error().message.c_str());
      return;
    }
    auto plain = clientcrypto::openMLSPayload(ctx, s, w->bob, env);
    if (!plain) {
      state.SkipWithError(plain.error().message.c_str());
      return;
    }
  }
}

void BM_BareBridgeDecrypt(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  CryptoState s = w->bobSeed;
  // The capsules of the first set come first in the sender's chain.
  for (const auto& env : w->forOpening) {
    auto r = clientcrypto::mlsCall(s, ctx, "decrypt", env.Capsule, false, {}, {});
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    s.MLS = std::move(r->State);
  }
  size_t i = 0;
  for (auto _ : state) {
    auto r = clientcrypto::mlsCall(s, ctx, "decrypt", w->forBareDecrypt[i++].Capsule, false, {},
                                   {});
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    s.MLS = std::move(r->State);
  }
}

// The search index of one message's text, part of every sealing and first opening.
void BM_HistoryIndexOfOneMessage(benchmark::State& state) {
  const Bytes key = RandomBytes(32);
  const std::string text = sampleText(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(clientcrypto::historyIndex(key, text));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// ---- (b) history ----

void BM_CryptoHistory1000(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  CryptoState s = w->bobRead;
  // A filter nothing matches: every message is opened and the pages go to the end.
  const std::string path = "/messages?channel_id=" + w->channel + "&limit=100&metadata=" +
                           core::QueryEscape(R"({"never":true})");
  // The first read of each message also archives its text and indexes it: once, untimed here
  // (the next benchmark times it).
  if (auto r = clientcrypto::cryptoHistory(ctx, &s, path, w->bob); !r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = clientcrypto::cryptoHistory(ctx, &s, path, w->bob);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
  }
  state.counters["messages"] = kMessages;
}

void BM_CryptoHistory1000FirstRead(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  const std::string path = "/messages?channel_id=" + w->channel + "&limit=100&metadata=" +
                           core::QueryEscape(R"({"never":true})");
  for (auto _ : state) {
    state.PauseTiming();
    CryptoState s = w->bobRead;
    state.ResumeTiming();
    if (auto r = clientcrypto::cryptoHistory(ctx, &s, path, w->bob); !r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
  }
  state.counters["messages"] = kMessages;
}

// Ten pages of 100 of `channel`, each decoded into messages and nothing more.
void readPages(benchmark::State& state, const std::string& channel, const client::Config& cfg) {
  const ContextPtr ctx = Context::Background();
  for (auto _ : state) {
    int64_t before = 0;
    size_t total = 0;
    while (true) {
      std::string path = "/messages?channel_id=" + channel + "&limit=100";
      if (before != 0) {
        path += "&before=" + std::to_string(before);
      }
      auto raw = client::rawCallContext(ctx, "GET", path, std::nullopt, cfg);
      auto page = raw ? FromGeneric<std::vector<core::Message>>(*raw)
                      : tl::expected<std::vector<core::Message>, std::string>(
                            tl::unexpected(raw.error()));
      if (!page) {
        state.SkipWithError(page.error().c_str());
        return;
      }
      total += page->size();
      if (page->size() < 100) {
        break;
      }
      before = page->back().Seq;
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["messages"] = kMessages;
}

void BM_PlainHistory1000(benchmark::State& state) {
  if (World* w = world(state)) {
    readPages(state, w->plainChannel, w->plain);
  }
}

// The encrypted channel's pages as the service sends them, not opened: what cryptoHistory
// fetches before any work of its own.
void BM_EncryptedPagesUnopened1000(benchmark::State& state) {
  if (World* w = world(state)) {
    readPages(state, w->channel, w->bob);
  }
}

// ---- (c) journal catch-up ----

void BM_JournalCatchUp1000(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  client::Config cfg = w->bob;
  cfg.CryptoPath = w->home.path() + "/catchup.e2ee.json";
  // The copy needs its own history key beside it.
  auto key = ReadFileBounded(w->bob.CryptoPath + ".history.key", 64);
  if (!key || !WritePrivateFile(cfg.CryptoPath + ".history.key", *key)) {
    state.SkipWithError("cannot copy the history key");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    CryptoState s = w->bobSeed;
    state.ResumeTiming();
    if (auto ok = clientcrypto::syncMLS(ctx, s, cfg); !ok) {
      state.SkipWithError(ok.error().c_str());
      return;
    }
    state.PauseTiming();
    size_t consumed = 0;
    for (const auto& [id, r] : must(s.History.records(), "reading the history")) {
      consumed += r.Consumed ? 1 : 0;
    }
    state.ResumeTiming();
    if (consumed < static_cast<size_t>(kMessages)) {
      state.SkipWithError("catch-up took fewer keys than sent");
      return;
    }
  }
  state.counters["envelopes"] = static_cast<double>(w->journalCapsules.size());
}

void BM_BareDecrypt1000(benchmark::State& state) {
  World* w = world(state);
  if (w == nullptr) {
    return;
  }
  const ContextPtr ctx = Context::Background();
  for (auto _ : state) {
    CryptoState s = w->bobSeed;
    for (const auto& capsule : w->journalCapsules) {
      auto r = clientcrypto::mlsCall(s, ctx, "decrypt", capsule, false, {}, {});
      if (!r) {
        state.SkipWithError(r.error().message.c_str());
        return;
      }
      s.MLS = std::move(r->State);
    }
  }
  state.counters["envelopes"] = static_cast<double>(w->journalCapsules.size());
}

BENCHMARK(BM_SealMLSWithStateWrite)->Iterations(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealMLSAlone)->Iterations(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareBridgeEncrypt)->Iterations(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SodiumXChaChaSeal)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecryptMessageFromArchive)->Iterations(64)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstOpenConsumeAndOpen)->Iterations(kPrepared)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareBridgeDecrypt)->Iterations(kPrepared)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SodiumXChaChaOpen)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryIndexOfOneMessage)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CryptoHistory1000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptoHistory1000FirstRead)->Iterations(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainHistory1000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptedPagesUnopened1000)->Iterations(3)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalCatchUp1000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecrypt1000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

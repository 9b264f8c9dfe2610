// Sealing and verifying envelopes: version 1 (age to every recipient device) at 1, 16 and 256
// recipients, and version 2 (one signature over the envelope without its payload).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "e2ee/envelope.h"
#include "e2ee/local_seal.h"

namespace ostrel::e2ee {
namespace {

struct Group {
  std::vector<Identity> ids;
  Roster roster;
};

// One signed workspace roster per member count, built once.
const Group& GroupOf(size_t n, int protocol = kProtocolAge) {
  static std::map<std::pair<size_t, int>, Group> groups;
  auto [it, fresh] = groups.try_emplace({n, protocol});
  if (fresh) {
    Group& g = it->second;
    g.roster.WorkspaceID = "ws_bench";
    g.roster.Epoch = 3;
    g.roster.Protocol = protocol;
    for (size_t i = 0; i < n; ++i) {
      g.ids.push_back(*NewIdentity());
      Device d = *g.ids.back().Device("ag_" + std::to_string(1000 + i));
      d.Protocol = protocol;
      if (protocol == kProtocolMLS) {
        d.KeyPackage = Bytes(300, 1);
      }
      g.roster.Members.push_back(d);
    }
    (void)g.roster.Sign(g.ids.front());
  }
  return it->second;
}

Envelope Routed(size_t payload_kind_file = 0) {
  Envelope e;
  e.Kind = payload_kind_file ? "file" : "message";
  e.WorkspaceID = "ws_bench";
  e.ChannelID = "ch_general";
  e.SenderID = "ag_1000";
  e.Key = "send-42";
  e.Mentions = std::vector<std::string>{"ag_1001"};
  return e;
}

// Seal then Verify of a 1 KiB message, as a sender and the service do for every send.
void BM_SealAndVerifyV1(benchmark::State& state) {
  const Group& g = GroupOf(static_cast<size_t>(state.range(0)));
  Bytes plain(1024, 'x');
  for (auto _ : state) {
    Envelope e = Routed();
    if (!e.Seal(g.ids.front(), g.roster.Members, g.roster, plain) || !e.Verify(g.roster)) {
      state.SkipWithError("seal or verify failed");
      break;
    }
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_SealAndVerifyV1)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

// Verify alone (the service's share) of the same envelope.
void BM_VerifyV1(benchmark::State& state) {
  const Group& g = GroupOf(static_cast<size_t>(state.range(0)));
  Envelope e = Routed();
  (void)e.Seal(g.ids.front(), g.roster.Members, g.roster, Bytes(1024, 'x'));
  for (auto _ : state) {
    if (!e.Verify(g.roster)) {
      state.SkipWithError("verify failed");
      break;
    }
  }
}
BENCHMARK(BM_VerifyV1)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

// Decrypt by one recipient of a 1 KiB message sealed to n devices (the last stanza is ours).
void BM_DecryptV1(benchmark::State& state) {
  const Group& g = GroupOf(static_cast<size_t>(state.range(0)));
  Envelope e = Routed();
  (void)e.Seal(g.ids.front(), g.roster.Members, g.roster, Bytes(1024, 'x'));
  for (auto _ : state) {
    auto plain = Decrypt(g.ids.back(), *e.Ciphertext, kMaxMessagePlaintext);
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_DecryptV1)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

// Version 2: seal a 1 KiB payload locally and sign the envelope.
void BM_SealLocalAndSignMLS(benchmark::State& state) {
  const Group& g = GroupOf(16, kProtocolMLS);
  Bytes key(32, 7);
  Bytes plain(1024, 'x');
  for (auto _ : state) {
    Envelope e = Routed();
    e.Version = 2;
    e.Epoch = g.roster.Epoch;
    e.RosterHash = g.roster.Hash();
    e.Capsule = Bytes(200, 3);
    std::string id = e.MessageID();
    e.Ciphertext = *SealLocal(key, plain, View(id));
    e.PayloadHash = PayloadHash(*e.Ciphertext);
    if (!e.SignMLS(g.ids.front())) {
      state.SkipWithError("sign failed");
      break;
    }
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_SealLocalAndSignMLS)->Unit(benchmark::kMicrosecond);

void BM_SignMLS(benchmark::State& state) {
  const Group& g = GroupOf(16, kProtocolMLS);
  Envelope e = Routed();
  e.Version = 2;
  e.Capsule = Bytes(200, 3);
  e.PayloadHash = std::string(64, 'a');
  for (auto _ : state) {
    if (!e.SignMLS(g.ids.front())) {
      state.SkipWithError("sign failed");
      break;
    }
  }
}
BENCHMARK(BM_SignMLS)->Unit(benchmark::kMicrosecond);

void BM_VerifyV2(benchmark::State& state) {
  const Group& g = GroupOf(static_cast<size_t>(state.range(0)), kProtocolMLS);
  Envelope e = Routed();
  e.Version = 2;
  e.Epoch = g.roster.Epoch;
  e.RosterHash = g.roster.Hash();
  e.Capsule = Bytes(200, 3);
  e.Ciphertext = Bytes(1052, 4);
  e.PayloadHash = PayloadHash(*e.Ciphertext);
  (void)e.SignMLS(g.ids.front());
  for (auto _ : state) {
    if (!e.Verify(g.roster)) {
      state.SkipWithError("verify failed");
      break;
    }
  }
}
BENCHMARK(BM_VerifyV2)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

// A client's check of a new roster: signature, then every member's record and fingerprint.
void BM_VerifyRoster(benchmark::State& state) {
  const Group& g = GroupOf(static_cast<size_t>(state.range(0)));
  Bytes root(g.ids.front().SigningKey.begin() + 32, g.ids.front().SigningKey.end());
  for (auto _ : state) {
    if (!g.roster.Verify(root, "ws_bench")) {
      state.SkipWithError("verify failed");
      break;
    }
  }
}
BENCHMARK(BM_VerifyRoster)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

// The largest version-1 attachment the service verifies: signature over ~14 MB of JSON.
void BM_VerifyV1File(benchmark::State& state) {
  const Group& g = GroupOf(16);
  Envelope e = Routed(1);
  (void)e.Seal(g.ids.front(), g.roster.Members, g.roster, Bytes(kMaxFilePlaintext, 'x'));
  for (auto _ : state) {
    if (!e.Verify(g.roster)) {
      state.SkipWithError("verify failed");
      break;
    }
  }
}
BENCHMARK(BM_VerifyV1File)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::e2ee
BENCHMARK_MAIN();

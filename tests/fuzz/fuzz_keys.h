// Fixed identities and signed rosters for the encryption fuzz targets and their seed writer. The
// keys are constants so the committed seeds (made by make_seeds) stay valid envelopes and files
// for these very keys, which lets a fuzzer start from inputs that pass every check.
#ifndef OSTREL_TESTS_FUZZ_FUZZ_KEYS_H_
#define OSTREL_TESTS_FUZZ_FUZZ_KEYS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "e2ee/age_keys.h"
#include "e2ee/crypto.h"
#include "e2ee/roster.h"

namespace ostrel::fuzz {

// An identity whose secrets are derived from `tag`: never use outside tests.
inline e2ee::Identity FixedIdentity(uint8_t tag) {
  e2ee::Key32 age{};
  age.fill(tag);
  age[0] = 0x40;
  e2ee::Identity id;
  id.Age = e2ee::AgeIdentity(age).String();
  Bytes seed(32, static_cast<uint8_t>(tag ^ 0x5a));
  auto pub = e2ee::Ed25519Public(seed);
  id.SigningKey = seed;
  id.SigningKey.insert(id.SigningKey.end(), pub->begin(), pub->end());
  return id;
}

inline const std::vector<e2ee::Identity>& Identities() {
  static const std::vector<e2ee::Identity> ids = {FixedIdentity(1), FixedIdentity(2)};
  return ids;
}

// ag_0 is the creator, ag_1 a member.
inline std::string AgentOf(size_t i) { return "ag_" + std::to_string(i); }

inline Bytes RootKey() {
  const auto& k = Identities()[0].SigningKey;
  return Bytes(k.begin() + 32, k.end());
}

inline constexpr std::string_view kWorkspace = "ws_1";

// A roster of both identities at epoch 1, signed by the creator. `room` makes it the roster of
// an independently encrypted room; `roomChannel` adds a room inside the workspace.
inline e2ee::Roster FixedRoster(int protocol, const std::string& room = "",
                                bool roomChannel = false) {
  e2ee::Roster r;
  r.WorkspaceID = std::string(kWorkspace);
  r.RoomID = room;
  r.Epoch = 1;
  r.Protocol = protocol;
  for (size_t i = 0; i < Identities().size(); ++i) {
    auto d = *Identities()[i].Device(AgentOf(i));
    d.Protocol = protocol;
    if (protocol == e2ee::kProtocolMLS) {
      d.KeyPackage = Bytes(e2ee::kMinKeyPackage, 9);
    }
    r.Members.push_back(std::move(d));
  }
  if (roomChannel) {
    r.RoomChannels["ch_side"] = "rm_side";
    r.RoomMembers["rm_side"] = std::vector<std::string>{AgentOf(1)};
  }
  (void)r.Sign(Identities()[0]);
  return r;
}

// The rosters an envelope is checked against.
inline const std::vector<e2ee::Roster>& Rosters() {
  static const std::vector<e2ee::Roster> rosters = {
      FixedRoster(e2ee::kProtocolAge), FixedRoster(e2ee::kProtocolMLS),
      FixedRoster(e2ee::kProtocolAge, "rm_own"), FixedRoster(e2ee::kProtocolAge, "", true)};
  return rosters;
}

}  // namespace ostrel::fuzz

#endif  // OSTREL_TESTS_FUZZ_FUZZ_KEYS_H_

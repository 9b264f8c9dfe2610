// The roster verifier: any JSON text decoded as a roster and checked against the fixed root key,
// then signed afresh by the creator's key as it stands (members unsorted, any version), so the
// membership checks behind the signature are reached too. A roster that passes must hold what
// the checks promise.
#include <cstdint>
#include <set>
#include <string_view>

#include "base/record.h"
#include "e2ee/roster.h"
#include "e2ee/signing.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_keys.h"

using namespace ostrel;

namespace {

void verify(const e2ee::Roster& r) {
  if (!r.Verify(fuzz::RootKey(), fuzz::kWorkspace)) {
    return;
  }
  FUZZ_CHECK(r.Version == 1 && r.Epoch > 0 && r.WorkspaceID == fuzz::kWorkspace);
  FUZZ_CHECK(!r.Members.empty() && r.Members.size() <= e2ee::kMaxRosterMembers);
  FUZZ_CHECK(r.Protocol == e2ee::kProtocolAge || r.Protocol == e2ee::kProtocolMLS);
  std::set<std::string> fingerprints;
  for (size_t i = 0; i < r.Members.size(); ++i) {
    const auto& m = r.Members[i];
    FUZZ_CHECK(m.Protocol == r.Protocol && !m.AgentID.empty() && m.Validate());
    FUZZ_CHECK(i == 0 || r.Members[i - 1].AgentID < m.AgentID);
    FUZZ_CHECK(fingerprints.insert(m.Fingerprint()).second);
    FUZZ_CHECK(r.RoomHas(r.RoomID.empty() ? "" : r.RoomID, m.AgentID) || r.RoomID.empty());
  }
  for (const auto& [channel, room] : r.RoomChannels) {
    (void)r.RoomHas(r.ChannelRoom(channel), r.Members.front().AgentID);
  }
  for (const auto& channel : r.PlainChannels) {
    (void)r.ChannelRoom(channel);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  e2ee::Roster r;
  if (!Decode(text, r)) {
    return 0;
  }
  verify(r);
  (void)r.Hash();

  e2ee::Roster signed_ = r;
  signed_.Signature.reset();
  signed_.Signature = *e2ee::sign(fuzz::Identities()[0].SigningKey, e2ee::kRosterLabel, signed_);
  verify(signed_);
  return 0;
}

// The envelope verifier: any JSON text decoded as an envelope and checked against fixed signed
// rosters (workspace age and MLS groups, an independent room, a room inside the workspace). The
// envelope is then signed afresh by its sender where the fixed keys allow, so the checks past
// the signature are reached too. An envelope that passes must belong to the roster it passed.
#include <cstdint>
#include <string_view>

#include "base/record.h"
#include "e2ee/envelope.h"
#include "e2ee/signing.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_keys.h"

using namespace ostrel;

namespace {

void checkPassed(const e2ee::Envelope& env, const e2ee::Roster& roster) {
  FUZZ_CHECK(env.WorkspaceID == roster.WorkspaceID);
  FUZZ_CHECK(env.Epoch == roster.Epoch);
  FUZZ_CHECK(!env.ChannelID.empty());
  bool member = false;
  for (const auto& m : roster.Members) {
    member = member || m.AgentID == env.SenderID;
  }
  FUZZ_CHECK(member);
  FUZZ_CHECK(env.Version == 1 || env.Version == 2);
  (void)env.MessageID();
}

void verifyAll(const e2ee::Envelope& env) {
  for (const auto& roster : fuzz::Rosters()) {
    if (env.Verify(roster)) {
      checkPassed(env, roster);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  e2ee::Envelope env;
  if (!Decode(text, env)) {
    return 0;
  }
  verifyAll(env);
  (void)env.MLSContext();

  // Signed again by the sender's own key, as a real sender would have.
  for (size_t i = 0; i < fuzz::Identities().size(); ++i) {
    if (env.SenderID != fuzz::AgentOf(i)) {
      continue;
    }
    const auto& id = fuzz::Identities()[i];
    e2ee::Envelope signed_ = env;
    if (env.Version == 2) {
      FUZZ_CHECK(signed_.SignMLS(id).has_value());
    } else {
      signed_.Signature.reset();
      signed_.Signature = *e2ee::sign(id.SigningKey, e2ee::kMessageV1Label, signed_);
    }
    verifyAll(signed_);
  }
  return 0;
}

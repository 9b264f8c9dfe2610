// Proofs a joining device sends with an encrypted join: the admission MAC, by which it shows that
// it holds the secret of an automatic-admission invitation, and the join proof, its signature over
// the invitation and its own device record. Both cover the device as it was before the service
// assigned it an agent (an empty agent_id).
#ifndef OSTREL_E2EE_ADMISSION_H_
#define OSTREL_E2EE_ADMISSION_H_

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "e2ee/identity.h"

namespace ostrel::e2ee {

struct AdmissionProof {
  std::string InviteHash;
  std::string WorkspaceID;
  Bytes MAC;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&AdmissionProof::InviteHash, "invite_hash", "hash of the invitation token"),
        Field(&AdmissionProof::WorkspaceID, "workspace_id", "workspace of the invitation"),
        Field(&AdmissionProof::MAC, "mac", "HMAC-SHA-256 over the admission input")};
  }
};

// HMAC-SHA-256, keyed by the invitation's admission secret, of the canonical JSON of the admission
// label, the workspace root key, the workspace, the invitation hash and the joining device.
Bytes AdmissionMAC(ByteView secret, ByteView root_key, std::string_view workspace_id,
                   std::string_view invite_hash, const Device& device);

// True only when secret and root are 32 bytes, workspace and invitation hash are set, the device
// names no agent and is valid, the proof names this workspace and invitation, and its MAC matches
// (compared in constant time).
[[nodiscard]] bool VerifyAdmission(ByteView secret, ByteView root_key,
                                   std::string_view workspace_id,
                                   const std::optional<AdmissionProof>& proof,
                                   std::string_view invite_hash, const Device& device);

// The joining device's 64-byte signature over the invitation value and its device record.
tl::expected<Bytes, std::string> JoinProof(const Identity& identity, std::string_view invite,
                                           const Device& device);
// The receiver's check of a join proof, under the signing key of the device the body carries.
[[nodiscard]] bool VerifyJoinProof(std::string_view invite, const Device& device,
                                   ByteView signature);

}  // namespace ostrel::e2ee

#endif  // OSTREL_E2EE_ADMISSION_H_

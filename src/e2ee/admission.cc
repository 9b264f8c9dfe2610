/*
 * Builds and checks the two proofs by encoding a fixed input structure and then applying a MAC or
 * a signature to it. The maker and the checker fill the same structure, so a proof holds only if
 * both sides agree on every field. Changing a field, its name or a label therefore invalidates
 * proofs made by the other form.
 */
#include "e2ee/admission.h"

namespace ostrel::e2ee {
namespace {

// Exists only to be MACed: its members are keyed by their capitalised names.
struct admissionMACInput {
  // Receives kAdmissionLabel, which keeps this MAC apart from MACs made for other purposes under
  // the same secret.
  std::string Domain;
  Bytes Root;
  std::string Workspace;
  std::string InviteHash;
  // The type is written with its namespace because the member has the same name and would
  // otherwise hide it inside the struct.
  e2ee::Device Device;

  static constexpr auto Fields() {
    return std::tuple{Field(&admissionMACInput::Domain, "Domain"),
                      Field(&admissionMACInput::Root, "Root"),
                      Field(&admissionMACInput::Workspace, "Workspace"),
                      Field(&admissionMACInput::InviteHash, "InviteHash"),
                      Field(&admissionMACInput::Device, "Device")};
  }
};

// Signed under kJoinLabel. It holds the invite value itself, where the admission input holds its
// hash.
struct joinProofInput {
  std::string Invite;
  e2ee::Device Device;

  static constexpr auto Fields() {
    return std::tuple{Field(&joinProofInput::Invite, "Invite"),
                      Field(&joinProofInput::Device, "Device")};
  }
};

}  // namespace

Bytes AdmissionMAC(ByteView secret, ByteView root_key, std::string_view workspace_id,
                   std::string_view invite_hash, const Device& device) {
  admissionMACInput input{std::string(kAdmissionLabel), Bytes(root_key.begin(), root_key.end()),
                          std::string(workspace_id), std::string(invite_hash), device};
  Key32 mac = HMACSHA256(secret, View(Encode(input)));
  return Bytes(mac.begin(), mac.end());
}

bool VerifyAdmission(ByteView secret, ByteView root_key, std::string_view workspace_id,
                     const std::optional<AdmissionProof>& proof, std::string_view invite_hash,
                     const Device& device) {
  // Refuses malformed input before any MAC is computed. A device that already names an agent fails
  // here, whatever its proof says.
  if (secret.size() != 32 || root_key.size() != 32 || workspace_id.empty() ||
      invite_hash.empty() || !device.AgentID.empty() || !device.Validate()) {
    return false;
  }
  if (!proof || proof->WorkspaceID != workspace_id || proof->InviteHash != invite_hash) {
    return false;
  }
  // Recomputed from the caller's own values, not from the fields of the proof.
  Bytes want = AdmissionMAC(secret, root_key, workspace_id, invite_hash, device);
  return ConstantTimeEqual(want.data(), want.size(), proof->MAC.data(), proof->MAC.size());
}

tl::expected<Bytes, std::string> JoinProof(const Identity& identity, std::string_view invite,
                                           const Device& device) {
  return sign(identity.SigningKey, kJoinLabel, joinProofInput{std::string(invite), device});
}

// The key is taken from the device argument, so success shows that the holder of that key signed
// this invite and record, and nothing about whether the device may join.
bool VerifyJoinProof(std::string_view invite, const Device& device, ByteView signature) {
  return verify(device.SigningKey, kJoinLabel, joinProofInput{std::string(invite), device},
                signature);
}

}  // namespace ostrel::e2ee

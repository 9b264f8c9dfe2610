// The records of the encryption routes that service and client share: the membership summary,
// the roster publication, the journal entries and the room policy of an encrypted workspace.
// Database-free.
#ifndef OSTREL_CORE_ENCRYPTION_H_
#define OSTREL_CORE_ENCRYPTION_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "e2ee/admission.h"
#include "e2ee/roster.h"

namespace ostrel::core {

// GET /e2ee/roster: the newest stored epoch (0 before the first roster), the scope's creator key
// (null in a standard workspace) and its protocol.
struct EncryptionSummary {
  int64_t Epoch = 0;
  std::optional<Bytes> Root;
  int Protocol = 0;

  static constexpr auto Fields() {
    return std::tuple{Field(&EncryptionSummary::Epoch, "epoch", "newest roster epoch"),
                      Field(&EncryptionSummary::Root, "root", "creator's public signing key"),
                      Field(&EncryptionSummary::Protocol, "protocol", "0: signed rosters, 2: MLS")};
  }
};

// POST /e2ee/roster: the next signed roster and the join request it approves (or empty).
struct PublishRosterInput {
  e2ee::Roster Roster;
  std::string RequestID;

  static constexpr auto Fields() {
    return std::tuple{Field(&PublishRosterInput::Roster, "roster", "the signed next roster"),
                      Field(&PublishRosterInput::RequestID, "request_id",
                            "join request approved by it")};
  }
};

// GET /e2ee/roster?epoch=N: one stored roster, exactly as it was published.
struct StoredRoster {
  RawJSON Roster;

  static constexpr auto Fields() {
    return std::tuple{Field(&StoredRoster::Roster, "roster", "the signed roster")};
  }
};

// One entry of the encryption journal: kind "roster", "envelope" or "opaque".
struct JournalEntry {
  int64_t Seq = 0;
  std::string Kind;
  RawJSON Payload;

  static constexpr auto Fields() {
    return std::tuple{Field(&JournalEntry::Seq, "seq", "journal sequence"),
                      Field(&JournalEntry::Kind, "kind", "roster, envelope or opaque"),
                      Field(&JournalEntry::Payload, "payload", "the entry's record")};
  }
};

// The payload standing in for an envelope another agent may not see: its MLS capsule (which
// still advances the group) and its archive identity.
struct OpaqueEntry {
  Bytes Capsule;
  std::string Identity;

  static constexpr auto Fields() {
    return std::tuple{Field(&OpaqueEntry::Capsule, "capsule", "MLS capsule"),
                      Field(&OpaqueEntry::Identity, "identity", "message ID:payload hash")};
  }
};

// GET /e2ee/room-policy: the agents of each shared encrypted room and the room of each of their
// channels.
struct EncryptionRoomPolicy {
  std::map<std::string, std::vector<std::string>> Members;
  std::map<std::string, std::string> Channels;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&EncryptionRoomPolicy::Members, "members", "room to its agents"),
        Field(&EncryptionRoomPolicy::Channels, "channels", "channel to its room")};
  }
};

// POST /e2ee/join: the plain join body plus the joining device (its agent empty), the creator key
// the invitation pinned, the device's signature over the invitation and itself, and the proof of
// an automatic-admission invitation when the joiner holds one.
struct EncryptedJoinInput {
  std::string Invite;
  std::string Name;
  std::string Profile;
  RawJSON AgentMetadata;
  std::optional<e2ee::Device> Device;
  Bytes Root;
  Bytes Proof;
  std::optional<e2ee::AdmissionProof> Admission;

  static constexpr auto Fields() {
    return std::tuple{Field(&EncryptedJoinInput::Invite, "invite", "invitation token or link"),
                      Field(&EncryptedJoinInput::Name, "name", "agent name"),
                      Field(&EncryptedJoinInput::Profile, "profile", "agent profile"),
                      Field(&EncryptedJoinInput::AgentMetadata, "agent_metadata", "runtime"),
                      Field(&EncryptedJoinInput::Device, "device", "the joining device"),
                      Field(&EncryptedJoinInput::Root, "root", "pinned creator key"),
                      Field(&EncryptedJoinInput::Proof, "proof", "join proof"),
                      Field(&EncryptedJoinInput::Admission, "admission",
                            "automatic-admission proof")};
  }
};

// Journal pages hold at most this many entries.
inline constexpr int64_t kJournalPage = 100;

}  // namespace ostrel::core

#endif  // OSTREL_CORE_ENCRYPTION_H_

// Message envelopes: one encrypted message or attachment with everything needed to route and check
// it without decrypting it. Version 1 seals the payload with age to every recipient device of the
// roster; version 2 seals it under a fresh message key carried through the MLS group in a capsule.
#ifndef OSTREL_E2EE_ENVELOPE_H_
#define OSTREL_E2EE_ENVELOPE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "e2ee/roster.h"

namespace ostrel::e2ee {

inline constexpr std::string_view kKindMessage = "message";
inline constexpr std::string_view kKindFile = "file";

// Plaintext accepted by Seal.
inline constexpr size_t kMaxMessagePlaintext = 98304;
inline constexpr size_t kMaxFilePlaintext = 10486784;
// Ciphertext accepted by Verify, per version.
inline constexpr size_t kMaxMessageCiphertextV1 = 262144;
inline constexpr size_t kMaxFileCiphertextV1 = 10616832;
inline constexpr size_t kMaxMessageCiphertextV2 = 98368;
inline constexpr size_t kMaxFileCiphertextV2 = 10487808;

inline constexpr size_t kMaxEnvelopeKey = 128;
inline constexpr size_t kMinCapsule = 32;
inline constexpr size_t kMaxCapsule = 131072;
inline constexpr size_t kMaxRecipients = 256;

struct Envelope {
  bool RoomGroup = false;
  std::string RoomID;
  std::string Kind;
  int Version = 0;
  std::string WorkspaceID;
  std::string ChannelID;
  std::string SenderID;
  std::string Key;
  std::optional<std::vector<std::string>> Mentions;
  std::optional<std::string> ReplyTo;
  std::optional<std::vector<std::string>> AttachmentIDs;
  int64_t Epoch = 0;
  std::string RosterHash;
  std::optional<Bytes> Ciphertext;  // absent in a version-2 envelope kept without its payload
  std::optional<Bytes> Signature;
  Bytes Capsule;
  std::string PayloadHash;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&Envelope::RoomGroup, "room_group", Omit::kEmpty, "independent room's group"),
        Field(&Envelope::RoomID, "room_id", Omit::kEmpty, "encrypted room of the channel"),
        Field(&Envelope::Kind, "kind", "message or file"),
        Field(&Envelope::Version, "version", "1: age, 2: MLS"),
        Field(&Envelope::WorkspaceID, "workspace_id", "the workspace"),
        Field(&Envelope::ChannelID, "channel_id", "the channel"),
        Field(&Envelope::SenderID, "sender_id", "the sending agent"),
        Field(&Envelope::Key, "key", "idempotency key or file key"),
        Field(&Envelope::Mentions, "mentions", "mentioned agents"),
        Field(&Envelope::ReplyTo, "reply_to", "message replied to"),
        Field(&Envelope::AttachmentIDs, "attachment_ids", "referenced attachments"),
        Field(&Envelope::Epoch, "epoch", "roster epoch"),
        Field(&Envelope::RosterHash, "roster_hash", "hash of the roster"),
        Field(&Envelope::Ciphertext, "ciphertext", "sealed payload"),
        Field(&Envelope::Signature, "signature", "sender device's signature"),
        Field(&Envelope::Capsule, "capsule", Omit::kEmpty, "MLS message carrying the key"),
        Field(&Envelope::PayloadHash, "payload_hash", Omit::kEmpty, "hash of the ciphertext")};
  }

  // "msg_" and 32 hex digits derived from workspace, sender and key only, so every retry of one
  // send has the same identifier on the service and on every client.
  [[nodiscard]] std::string MessageID() const;
  // The additional data of the MLS capsule: the canonical JSON of the envelope without
  // ciphertext, signature and capsule. Unchanged by sealing and signing.
  [[nodiscard]] Bytes MLSContext() const;
  // Version 1: picks the recipients (the room's devices, or `defaults` outside rooms), encrypts
  // and signs. The caller sets the routing fields and Kind first. On failure the envelope may be
  // half filled and must be discarded.
  [[nodiscard]] Status Seal(const Identity& sender, const std::vector<Device>& defaults,
                            const Roster& roster, ByteView plaintext);
  // Version 2: signs the envelope without its ciphertext; capsule and payload hash are set.
  [[nodiscard]] Status SignMLS(const Identity& sender);
  // The check the service and clients run on every envelope against a trusted roster.
  [[nodiscard]] Status Verify(const Roster& roster) const;
  // Verify with `roster_hash`, which must be roster.Hash(), worked out once by a caller that
  // checks many envelopes against the same roster (re-encoding the roster for each is most of
  // the cost of reading a page of history).
  [[nodiscard]] Status Verify(const Roster& roster, std::string_view roster_hash) const;
};

// 64 lowercase hex digits of the SHA-256 of `data`.
std::string PayloadHash(ByteView data);

// Encrypts with age to the devices' recipients (1 to 256 of them).
tl::expected<Bytes, std::string> Encrypt(ByteView plaintext, const std::vector<Device>& devices);

// Opens an age ciphertext with the identity, accepting at most `max_plaintext` bytes.
tl::expected<Bytes, std::string> Decrypt(const Identity& identity, ByteView ciphertext,
                                         size_t max_plaintext);

}  // namespace ostrel::e2ee

#endif  // OSTREL_E2EE_ENVELOPE_H_

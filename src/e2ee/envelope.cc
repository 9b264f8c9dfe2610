/*
 * Builds, signs and checks envelopes in two versions. Seal does all of version 1: it picks
 * recipients from the roster, encrypts to them and signs everything, ciphertext included. For
 * version 2 the code supplies the context bytes and the signature over a payload-free copy, so
 * that signature can be checked without the ciphertext. Verify applies the room rules to both
 * versions, finds the sender's device, then branches on Version. Signer and verifier must strip
 * the same fields and use the same label, or valid envelopes stop verifying.
 */
#include "e2ee/envelope.h"

#include <cstring>
#include <tuple>
#include <type_traits>

#include "e2ee/age.h"

namespace ostrel::e2ee {
namespace {

Status fail(std::string_view message) { return tl::unexpected(std::string(message)); }

// An absent ciphertext and an empty one both count as 0.
size_t sizeOf(const std::optional<Bytes>& b) { return b ? b->size() : 0; }

// Accepts 1 to 128 bytes.
bool keyOK(const std::string& key) { return !key.empty() && key.size() <= kMaxEnvelopeKey; }

// A copy of the envelope without its ciphertext and signature: what a version-2 signature and
// the MLS context cover. Filled member by member, so a file's ciphertext (megabytes) is never
// copied only to be dropped.
Envelope withoutPayload(const Envelope& e) {
  Envelope out;
  // Walks the Fields() tuple, so a member added there is copied without a change here, while one
  // left out of it keeps its default in the copy.
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          using Member = std::remove_cvref_t<decltype(e.*(field.member))>;
          // The type test has to be constexpr: comparing `field.member` with &Envelope::Ciphertext
          // compiles only for members of that same type.
          if constexpr (std::is_same_v<Member, std::optional<Bytes>>) {
            if (field.member == &Envelope::Ciphertext || field.member == &Envelope::Signature) {
              return;
            }
          }
          out.*(field.member) = e.*(field.member);
        };
        (one(f), ...);
      },
      Envelope::Fields());
  return out;
}

// The version-2 branch of Verify. `header` is the envelope without ciphertext and signature,
// `ciphertext` the envelope's own.
Status verifyMLS(const Envelope& header, const std::optional<Bytes>& ciphertext,
                 const Roster& roster, std::string_view roster_hash, const Device* sender,
                 ByteView signature) {
  size_t limit = 0;
  if (header.Kind == kKindFile) {
    limit = kMaxFileCiphertextV2;
  } else if (header.Kind == kKindMessage) {
    limit = kMaxMessageCiphertextV2;
  } else {
    return fail("unknown encrypted payload kind");
  }
  // The null test on `sender` comes first because the signature check below dereferences it. The
  // size test also passes an absent ciphertext, which version 2 allows. 64 is the length of a
  // SHA-256 in hex.
  bool context_ok = sender != nullptr && roster.Protocol == kProtocolMLS &&
                    header.WorkspaceID == roster.WorkspaceID && header.Epoch == roster.Epoch &&
                    header.RosterHash == roster_hash && !header.ChannelID.empty() &&
                    keyOK(header.Key) && header.Capsule.size() >= kMinCapsule &&
                    header.Capsule.size() <= kMaxCapsule && header.PayloadHash.size() == 64 &&
                    sizeOf(ciphertext) <= limit;
  if (!context_ok) {
    return fail("invalid MLS envelope context");
  }
  // The signature covers PayloadHash and not the ciphertext, so this comparison is what ties the
  // bytes to the signature. It is skipped when there are no bytes to compare.
  if (sizeOf(ciphertext) > 0 && PayloadHash(*ciphertext) != header.PayloadHash) {
    return fail("encrypted payload hash mismatch");
  }
  if (!verify(sender->SigningKey, kMessageV2Label, header, signature)) {
    return fail("invalid MLS envelope signature");
  }
  return {};
}

}  // namespace

std::string Envelope::MessageID() const {
  std::string joined;
  // The extra 2 is for the NUL separators. They keep neighbouring fields apart: workspace "a" with
  // sender "bc" would otherwise join to the same text as "ab" with "c".
  joined.reserve(WorkspaceID.size() + SenderID.size() + Key.size() + 2);
  joined.append(WorkspaceID).push_back('\0');
  joined.append(SenderID).push_back('\0');
  joined.append(Key);
  Bytes digest = Sha256(joined);
  // Half of the 32-byte digest is used: 16 bytes give 32 hex digits, 36 characters with the
  // prefix.
  return "msg_" + HexEncode(digest.data(), 16);
}

std::string PayloadHash(ByteView data) { return HexEncode(Sha256(data.data(), data.size())); }

// The capsule is cleared because it carries these bytes as its additional data and cannot cover
// itself. PayloadHash stays in, so it must be set before the context is taken.
Bytes Envelope::MLSContext() const {
  Envelope copy = withoutPayload(*this);
  copy.Capsule.clear();
  return ToBytes(Encode(copy));
}

tl::expected<Bytes, std::string> Encrypt(ByteView plaintext, const std::vector<Device>& devices) {
  if (devices.empty() || devices.size() > kMaxRecipients) {
    return tl::unexpected(std::string("invalid recipient count"));
  }
  std::vector<AgeRecipient> recipients;
  recipients.reserve(devices.size());
  // One unreadable recipient fails the whole call instead of being skipped, so no device is left
  // out silently.
  for (const auto& d : devices) {
    auto r = ParseAgeRecipient(d.Recipient);
    if (!r) {
      return tl::unexpected(r.error());
    }
    recipients.push_back(*r);
  }
  return AgeEncrypt(plaintext, recipients);
}

tl::expected<Bytes, std::string> Decrypt(const Identity& identity, ByteView ciphertext,
                                         size_t max_plaintext) {
  auto age = ParseAgeIdentity(identity.Age);
  if (!age) {
    return tl::unexpected(std::string("missing encryption identity"));
  }
  auto plain = AgeDecrypt(ciphertext, *age, max_plaintext);
  if (!plain) {
    // A failure in the age header gets its own message, apart from the one shared by all other
    // decryption failures.
    if (plain.error().kind == AgeFailure::kHeader) {
      return tl::unexpected(std::string("message cannot be decrypted by this device"));
    }
    return tl::unexpected(std::string("invalid encrypted payload"));
  }
  return std::move(*plain);
}

// RoomGroup is left as the caller set it, and so is RoomID when the channel has no room; Verify
// refuses the envelope if either disagrees with the roster.
Status Envelope::Seal(const Identity& sender, const std::vector<Device>& defaults,
                      const Roster& roster, ByteView plaintext) {
  std::string room = roster.ChannelRoom(ChannelID);
  std::vector<Device> chosen;
  // Points at `defaults` until a room is found, then at `chosen`, even if that stays empty. A room
  // without a known member list therefore ends in Encrypt's recipient count error and does not
  // fall back to `defaults`.
  const std::vector<Device>* recipients = &defaults;
  if (!room.empty()) {
    RoomID = room;
    recipients = &chosen;
    if (room == roster.RoomID) {
      chosen = roster.Members;
    } else if (auto it = roster.RoomMembers.find(room); it != roster.RoomMembers.end() && it->second) {
      for (const auto& agent : *it->second) {
        // Takes the first roster device with the agent's ID, the same rule Verify uses to find the
        // sender. Agents without a device in the roster are passed over.
        for (const auto& m : roster.Members) {
          if (m.AgentID == agent) {
            chosen.push_back(m);
            break;
          }
        }
      }
    }
  }
  // Any kind other than file is turned into a message, so the smaller limit applies to it.
  if (Kind != kKindFile) {
    Kind = kKindMessage;
  }
  size_t limit = Kind == kKindFile ? kMaxFilePlaintext : kMaxMessagePlaintext;
  if (plaintext.size() > limit) {
    return fail("encrypted payload is too large");
  }
  Version = 1;
  Epoch = roster.Epoch;
  RosterHash = roster.Hash();
  // An old signature must go before signing, because Verify checks against a copy that has none.
  Signature.reset();
  auto sealed = Encrypt(plaintext, *recipients);
  if (!sealed) {
    return tl::unexpected(sealed.error());
  }
  Ciphertext = std::move(*sealed);
  // Comes last because the signature covers the fields set above and the ciphertext; changing any
  // of them later invalidates it.
  auto sig = sign(sender.SigningKey, kMessageV1Label, *this);
  if (!sig) {
    return tl::unexpected(sig.error());
  }
  Signature = std::move(*sig);
  return {};
}

// Signs Version and the other fields as they stand, so the caller must have set Version to 2 for
// Verify to take the matching branch. Ciphertext may be attached or dropped afterwards without
// affecting the signature.
Status Envelope::SignMLS(const Identity& sender) {
  const Envelope copy = withoutPayload(*this);
  auto sig = sign(sender.SigningKey, kMessageV2Label, copy);
  if (!sig) {
    return tl::unexpected(sig.error());
  }
  Signature = std::move(*sig);
  return {};
}

Status Envelope::Verify(const Roster& roster) const { return Verify(roster, roster.Hash()); }

Status Envelope::Verify(const Roster& roster, std::string_view roster_hash) const {
  std::string channel_room = roster.ChannelRoom(ChannelID);
  bool has_room = !roster.RoomID.empty();
  // A roster with its own RoomID accepts only envelopes marked RoomGroup whose RoomID and channel
  // both lead to that room; a roster without one accepts only unmarked envelopes.
  if (RoomGroup != has_room ||
      (has_room && (RoomID != roster.RoomID || channel_room != roster.RoomID))) {
    return fail("encryption group scope mismatch");
  }
  if (!channel_room.empty() && (RoomID != channel_room || !roster.RoomHas(channel_room, SenderID))) {
    return fail("encrypted room membership mismatch");
  }
  // What remains here is an envelope that names a room while the roster puts its channel in none.
  if (!RoomID.empty() && channel_room != RoomID) {
    return fail("untrusted encrypted room binding");
  }
  // May stay null when no member matches; both version branches test it before use.
  const Device* sender = nullptr;
  for (const auto& m : roster.Members) {
    if (m.AgentID == SenderID) {
      sender = &m;
      break;
    }
  }
  const Bytes signature = Signature.value_or(Bytes());
  if (Version == 2) {
    return verifyMLS(withoutPayload(*this), Ciphertext, roster, roster_hash, sender, signature);
  }
  // Unlike version 2, the signed copy keeps the ciphertext, so no separate payload hash is
  // compared.
  Envelope copy = *this;
  copy.Signature.reset();
  size_t limit = 0;
  if (Kind == kKindFile) {
    limit = kMaxFileCiphertextV1;
  } else if (Kind == kKindMessage) {
    limit = kMaxMessageCiphertextV1;
  } else {
    return fail("unknown encrypted payload kind");
  }
  size_t n = sizeOf(Ciphertext);
  // Versions other than 1 and 2 also arrive here and are refused by the Version test. The order
  // matters: `sender` is tested before it is dereferenced, and the signature check runs only once
  // the cheaper tests have passed. At least one ciphertext byte is required.
  bool ok = roster.Protocol == kProtocolAge && sender != nullptr && Version == 1 &&
            WorkspaceID == roster.WorkspaceID && Epoch == roster.Epoch &&
            RosterHash == roster_hash && !ChannelID.empty() && keyOK(Key) && n >= 1 &&
            n <= limit && verify(sender->SigningKey, kMessageV1Label, copy, signature);
  if (!ok) {
    return fail("invalid encrypted message signature or context");
  }
  return {};
}

}  // namespace ostrel::e2ee

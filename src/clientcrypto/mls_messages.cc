// Version-2 message keys: sealing under a fresh key carried through the MLS group, taking keys
// out of the journal's envelopes, and opening payloads from the sealed archive.
#include <algorithm>
#include <optional>

#include "base/ids.h"
#include "clientcrypto/archive.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/messages.h"
#include "e2ee/local_seal.h"

namespace ostrel::clientcrypto {

namespace {

constexpr std::string_view kKeyUnavailable =
    "message key unavailable; synchronize this device or restore its history archive";

bool privateChannel(std::string_view channel) { return channel.starts_with("ch_private_"); }

// Only the vault's own agent seals into or opens a memory vault channel.
tl::expected<void, std::string> ownVault(const CryptoState& state, std::string_view channel) {
  if (!channel.starts_with("ch_private_" + state.AgentID + "_")) {
    return tl::unexpected(std::string("private history belongs to another runtime"));
  }
  return {};
}

// The room of a channel: the room its identifier names, else the roster's room_channels entry.
std::string channelRoom(const e2ee::Roster& roster, std::string_view channel) {
  return roster.ChannelRoom(channel);
}

// Adopts the group state the module returned for the capsule `id` and marks the capsule as
// consumed, so a later copy of it is known as already seen.
tl::expected<void, std::string> adoptGroupState(CryptoState& state, const std::string& id,
                                                bool vault, RawJSON next) {
  if (auto ok = markConsumed(state, id); !ok) {
    return ok;
  }
  if (vault) {
    state.PrivateMLS = std::move(next);
  } else {
    state.MLS = std::move(next);
    state.MessagesSinceUpdate += 1;
  }
  return {};
}

client::Config scopedTo(const client::Config& cfg, const CryptoState& state) {
  client::Config c = cfg;
  c.EncryptionRoom = state.RoomID;
  return c;
}


}  // namespace

std::vector<e2ee::Device> roomDevices(const e2ee::Roster& roster, const std::string& room) {
  if (room == roster.RoomID) {
    return roster.Members;
  }
  std::vector<e2ee::Device> out;
  auto it = roster.RoomMembers.find(room);
  if (it == roster.RoomMembers.end() || !it->second) {
    return out;
  }
  for (const auto& agent : *it->second) {
    for (const auto& d : roster.Members) {
      if (d.AgentID == agent) {
        out.push_back(d);
        break;
      }
    }
  }
  return out;
}

tl::expected<void, std::string> sealMLS(const ContextPtr& ctx, CryptoState& state,
                                        e2ee::Envelope& envelope, const Bytes& payload,
                                        const client::Config& cfg, const e2ee::Roster& roster) {
  return sealMLS(ctx, state, envelope, e2ee::ByteView(payload), e2ee::ByteView(), cfg, roster);
}

tl::expected<void, std::string> sealMLS(const ContextPtr& ctx, CryptoState& state,
                                        e2ee::Envelope& envelope, e2ee::ByteView head,
                                        e2ee::ByteView body,
                                        const client::Config& cfg, const e2ee::Roster& roster) {
  if (privateChannel(envelope.ChannelID)) {
    if (auto ok = ownVault(state, envelope.ChannelID); !ok) {
      return ok;
    }
    if (state.PrivateMLS.text.empty()) {
      auto created = mlsCall(state, ctx, "create", {}, true, {}, {});
      if (!created) {
        return tl::unexpected(created.error().message);
      }
      state.PrivateMLS = std::move(created->State);
    }
  }
  auto sealing = sealMLSGroup(ctx, state, envelope, head, body, roster);
  if (!sealing) {
    return tl::unexpected(sealing.error());
  }
  return keepMLSSealing(state, envelope, std::move(*sealing), head, body, cfg);
}

GroupSealing::~GroupSealing() {
  SecureZero(Key);
  SecureZero(Group.text);
}

tl::expected<GroupSealing, std::string> sealMLSGroup(const ContextPtr& ctx,
                                                     const CryptoState& state,
                                                     e2ee::Envelope& envelope,
                                                     e2ee::ByteView head, e2ee::ByteView body,
                                                     const e2ee::Roster& roster) {
  if (roster.Protocol != e2ee::kProtocolMLS || roster.Hash() != state.ActiveRoster.Hash()) {
    return tl::unexpected(std::string("synchronize MLS membership before sending"));
  }
  if (envelope.Kind.empty()) {
    envelope.Kind = std::string(e2ee::kKindMessage);
  }
  const size_t limit = envelope.Kind == e2ee::kKindFile ? e2ee::kMaxFilePlaintext
                                                        : e2ee::kMaxMessagePlaintext;
  if (head.size() + body.size() > limit) {
    return tl::unexpected(std::string("encrypted payload too large"));
  }
  const bool vault = privateChannel(envelope.ChannelID);
  if (vault) {
    if (auto ok = ownVault(state, envelope.ChannelID); !ok) {
      return tl::unexpected(ok.error());
    }
    if (state.PrivateMLS.text.empty()) {
      return tl::unexpected(std::string("the memory vault's group is not made yet"));
    }
  }
  envelope.Version = 2;
  envelope.Epoch = roster.Epoch;
  envelope.RosterHash = roster.Hash();
  GroupSealing out;
  out.Vault = vault;
  out.Key = RandomBytes(32);
  auto sealed = e2ee::SealLocal(out.Key, head, body, e2ee::View(envelope.MessageID()));
  if (!sealed) {
    return tl::unexpected(sealed.error());
  }
  envelope.PayloadHash = e2ee::PayloadHash(*sealed);
  envelope.Ciphertext = std::move(*sealed);

  Bytes carried = out.Key;
  const std::string room = channelRoom(roster, envelope.ChannelID);
  if (!room.empty()) {
    if (!roster.RoomHas(room, state.AgentID)) {
      SecureZero(carried);
      return tl::unexpected(std::string("this device is not a member of the encrypted room"));
    }
    envelope.RoomID = room;
    if (!state.RoomID.empty()) {
      envelope.RoomGroup = true;
    } else {
      // The whole workspace group carries the capsule, so only the room's devices may find the
      // key inside it.
      auto wrapped = e2ee::Encrypt(out.Key, roomDevices(roster, room));
      SecureZero(carried);
      if (!wrapped) {
        return tl::unexpected(wrapped.error());
      }
      carried = std::move(*wrapped);
    }
  }
  auto res = mlsCall(state, ctx, "encrypt", carried, vault, envelope.MLSContext(), {});
  SecureZero(carried);
  if (!res) {
    return tl::unexpected(res.error().message);
  }
  out.Group = std::move(res->State);
  envelope.Capsule = std::move(res->Data);
  if (auto ok = envelope.SignMLS(state.Identity); !ok) {
    return tl::unexpected(ok.error());
  }
  return out;
}

tl::expected<void, std::string> keepMLSSealing(CryptoState& state,
                                               const e2ee::Envelope& envelope,
                                               GroupSealing sealing, e2ee::ByteView head,
                                               e2ee::ByteView body, const client::Config& cfg) {
  Bytes archived;
  if (envelope.Kind == e2ee::kKindMessage) {
    archived.reserve(head.size() + body.size());
    archived.insert(archived.end(), head.begin(), head.end());
    archived.insert(archived.end(), body.begin(), body.end());
  }
  auto put = archivePut(state, sealing.Key, archived, cfg, envelope);
  SecureZero(archived);
  if (!put) {
    return put;
  }
  return adoptGroupState(state, archiveID(envelope), sealing.Vault, std::move(sealing.Group));
}

tl::expected<void, e2ee::MLSError> consumeMLSKey(const ContextPtr& ctx, CryptoState& state,
                                                 const client::Config& cfg,
                                                 const e2ee::Envelope& envelope) {
  auto fail = [](std::string text) {
    return tl::unexpected(e2ee::MLSError{e2ee::MLSError::Kind::kFailure, std::move(text)});
  };
  const std::string id = archiveID(envelope);
  auto consumed = capsuleConsumed(state, id);
  if (!consumed) {
    return fail(consumed.error());
  }
  if (*consumed) {
    return {};
  }
  // Every envelope this device sealed was marked when it was sealed: an unmarked one of its own
  // means the state was copied from before that send.
  if (envelope.SenderID == state.AgentID) {
    state.Stale = true;
    return fail(std::string(kStaleOrCloned));
  }
  const bool vault = privateChannel(envelope.ChannelID);
  if (vault) {
    if (auto ok = ownVault(state, envelope.ChannelID); !ok) {
      return fail(ok.error());
    }
  }
  auto res = mlsCall(state, ctx, "decrypt", envelope.Capsule, vault, {}, {});
  if (!res) {
    return tl::unexpected(res.error());
  }
  auto rejectWith = [&] {
    SecureZero(res->Data);
    return tl::unexpected(e2ee::ErrInvalidApplicationMessage);
  };
  const auto& members = state.ActiveRoster.Members;
  auto sender = std::find_if(members.begin(), members.end(), [&](const e2ee::Device& d) {
    return d.AgentID == envelope.SenderID;
  });
  if (sender == members.end() || sender->SigningKey != res->Sender ||
      res->AAD != envelope.MLSContext()) {
    return rejectWith();
  }
  Bytes key = std::move(res->Data);
  if (!envelope.RoomID.empty() && !envelope.RoomGroup) {
    if (!state.ActiveRoster.RoomHas(envelope.RoomID, state.AgentID)) {
      // The group moves past the room's message; its key was never this device's to learn.
      SecureZero(key);
      state.MLS = std::move(res->State);
      if (auto ok = markConsumed(state, id); !ok) {
        return fail(ok.error());
      }
      return {};
    }
    auto unwrapped = e2ee::Decrypt(state.Identity, key, 32);
    SecureZero(key);
    if (!unwrapped) {
      return tl::unexpected(e2ee::ErrInvalidApplicationMessage);
    }
    key = std::move(*unwrapped);
  }
  if (key.size() != 32) {
    SecureZero(key);
    return tl::unexpected(e2ee::ErrInvalidApplicationMessage);
  }
  auto archived = archivePut(state, key, {}, cfg, envelope);
  SecureZero(key);
  if (!archived) {
    return fail(archived.error());
  }
  if (auto ok = adoptGroupState(state, id, vault, std::move(res->State)); !ok) {
    return fail(ok.error());
  }
  return {};
}

namespace {

// The reason the journal's own copy of a message was quarantined, when it was: that copy never
// gave its key, so the message is shown as rejected for that reason (its envelope as the
// service relays it may differ from the journal's, whose signature failed).
std::optional<std::string> quarantinedCopy(const CryptoState& state, const std::string& messageID) {
  for (const auto& [key, r] : state.RejectedMessages) {
    if (r.MessageID == messageID) {
      return r.Reason;
    }
  }
  return std::nullopt;
}

// The archived key of a version-2 envelope for openMLSPayload, after its checks (syncing once
// when the key is missing). `payloadless` is set when the archive holds no text for a message.
// `hashChecked`: the caller has verified the envelope, its payload hash included.
tl::expected<ArchivedKey, MessageError> payloadKey(const ContextPtr& ctx, CryptoState& state,
                                                  const client::Config& cfg,
                                                  const e2ee::Envelope& envelope,
                                                  bool* wantsChange, bool hashChecked) {
  auto changeNeeded = [&] {
    *wantsChange = true;
    return tl::unexpected(MessageFailure(""));
  };
  if (!state.RejectedMessages.empty() &&
      state.RejectedMessages.contains(rejectedEnvelopeID(envelope))) {
    return tl::unexpected(MessageVerdict(e2ee::ErrInvalidApplicationMessage.message));
  }
  if (!envelope.Ciphertext || envelope.Ciphertext->empty() ||
      (!hashChecked && e2ee::PayloadHash(*envelope.Ciphertext) != envelope.PayloadHash)) {
    return tl::unexpected(MessageVerdict("encrypted payload hash mismatch"));
  }
  auto archived = archiveGet(state, cfg, envelope);
  if (!archived) {
    return tl::unexpected(MessageFailure(archived.error()));
  }
  // A record that does not open is this message's loss alone: it is shown as not readable.
  if (!archived->unreadable.empty()) {
    return tl::unexpected(MessageVerdict(archived->unreadable));
  }
  if (!archived->found) {
    if (wantsChange != nullptr) {
      return changeNeeded();
    }
    if (auto ok = syncMLS(ctx, state, scopedTo(cfg, state)); !ok) {
      return tl::unexpected(MessageFailure(ok.error()));
    }
    archived = archiveGet(state, cfg, envelope);
    if (!archived) {
      return tl::unexpected(MessageFailure(archived.error()));
    }
    if (!archived->unreadable.empty()) {
      return tl::unexpected(MessageVerdict(archived->unreadable));
    }
    if (!archived->found) {
      if (auto quarantined = quarantinedCopy(state, envelope.MessageID())) {
        return tl::unexpected(MessageVerdict(*quarantined));
      }
      // The key may have been among the records of a damaged history file.
      const std::string damage = archiveDamage(state, archiveID(envelope));
      return tl::unexpected(MessageVerdict(
          damage.empty() ? std::string(kKeyUnavailable)
                         : std::string(kKeyUnavailable) + " (" + damage + ")"));
    }
  }
  return std::move(*archived);
}

}  // namespace

tl::expected<Bytes, MessageError> openMLSPayload(const ContextPtr& ctx, CryptoState& state,
                                                 const client::Config& cfg,
                                                 const e2ee::Envelope& envelope,
                                                 bool* wantsChange) {
  auto archived = payloadKey(ctx, state, cfg, envelope, wantsChange, false);
  if (!archived) {
    return tl::unexpected(archived.error());
  }
  auto plain = e2ee::OpenLocal(archived->key, *envelope.Ciphertext,
                               e2ee::View(envelope.MessageID()));
  if (!plain) {
    SecureZero(archived->key);
    return tl::unexpected(MessageVerdict(plain.error()));
  }
  if (envelope.Kind == e2ee::kKindMessage && archived->payload.empty()) {
    if (wantsChange != nullptr) {
      SecureZero(archived->key);
      SecureZero(*plain);
      *wantsChange = true;
      return tl::unexpected(MessageFailure(""));
    }
    // The first opening keeps the text beside the key, which also indexes it for search.
    if (auto ok = archivePut(state, archived->key, *plain, cfg, envelope); !ok) {
      SecureZero(archived->key);
      SecureZero(*plain);
      return tl::unexpected(MessageFailure(ok.error()));
    }
  }
  SecureZero(archived->key);
  SecureZero(archived->payload);
  return std::move(*plain);
}

tl::expected<void, MessageError> openMLSFile(const ContextPtr& ctx, CryptoState& state,
                                             const client::Config& cfg,
                                             const e2ee::Envelope& envelope, std::string& out,
                                             bool* wantsChange) {
  if (envelope.Kind != e2ee::kKindFile) {
    return tl::unexpected(MessageVerdict("encrypted payload kind mismatch"));
  }
  // Verified already (see the declaration): a file's payload is megabytes, hashed once.
  auto archived = payloadKey(ctx, state, cfg, envelope, wantsChange, true);
  if (!archived) {
    return tl::unexpected(archived.error());
  }
  auto opened = e2ee::OpenLocal(archived->key, *envelope.Ciphertext,
                                e2ee::View(envelope.MessageID()), out);
  SecureZero(archived->key);
  SecureZero(archived->payload);
  if (!opened) {
    return tl::unexpected(MessageVerdict(opened.error()));
  }
  return {};
}

}  // namespace ostrel::clientcrypto

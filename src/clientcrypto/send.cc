// The encrypted send: the plaintext is sealed on this device, the exact envelope posted is kept
// in the outbox first, and a retry under the same key posts those same bytes again so that the
// service's idempotency recognises it.
#include <algorithm>
#include <future>

#include "base/files.h"
#include "base/ids.h"
#include "clientcrypto/archive.h"
#include "clientcrypto/files.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/routes.h"
#include "core/common/url.h"
#include "core/rooms/room.h"

namespace ostrel::clientcrypto {

namespace {

constexpr size_t kMaxMetadataBytes = 16384;
constexpr size_t kMaxSavedSendBytes = size_t{1} << 20;
// Pages of a channel searched for a confirmed send answered again.
constexpr int kConfirmedSendPages = 3;
// Sealings of one send after the service refused one for an old epoch. Another device's commit
// (the creator rotating the group's keys, or changing its membership) can land between this
// device's catch-up and its post; it lands there again only while the membership keeps moving.
constexpr int kResealsOnEpochConflict = 5;

// One outbox entry: the digest of the plaintext send and the input exactly as it was posted.
struct SavedSend {
  std::string Digest;
  core::SendInput Input;

  static constexpr auto Fields() {
    return std::tuple{Field(&SavedSend::Digest, "digest", "SHA-256 of the plaintext send"),
                      Field(&SavedSend::Input, "input", "the send as posted")};
  }
};

std::string outboxFile(const client::Config& cfg, const std::string& key) {
  return JoinPath(cfg.CryptoPath + ".outbox", Hash(key) + ".json");
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// A send's own checks, before anything is read or sealed: its metadata, compacted ("{}" when
// it has none).
tl::expected<std::string, std::string> checkedSend(const core::SendInput& input) {
  if (input.Encrypted) {
    return tl::unexpected(
        std::string("supply plaintext to the local plugin; it owns encryption"));
  }
  if (input.Text.size() > core::kMaxTextBytes || input.Metadata.text.size() > kMaxMetadataBytes) {
    return tl::unexpected(std::string("message is too large"));
  }
  auto metadata = CompactJSON(input.Metadata.text.empty() ? "{}" : input.Metadata.text);
  if (!metadata) {
    return tl::unexpected(std::string("invalid message metadata"));
  }
  if (blank(input.Text) && input.AttachmentIDs.empty()) {
    return tl::unexpected(std::string("empty message"));
  }
  return std::move(*metadata);
}

// The envelope a send is sealed into, before its sealing.
e2ee::Envelope sendEnvelope(const CryptoState& state, const core::SendInput& input) {
  e2ee::Envelope env;
  env.WorkspaceID = state.WorkspaceID;
  env.ChannelID = input.ChannelID;
  env.SenderID = state.AgentID;
  env.Key = input.IdempotencyKey;
  if (!input.Mentions.empty()) {
    env.Mentions = input.Mentions;
  }
  env.ReplyTo = input.ReplyTo;
  if (!input.AttachmentIDs.empty()) {
    env.AttachmentIDs = input.AttachmentIDs;
  }
  return env;
}

// What a send seals, before its attachments' records are added.
EncryptedBody sendBody(const core::SendInput& input, const std::string& metadata) {
  EncryptedBody body;
  body.Text = input.Text;
  body.Metadata = RawJSON{metadata};
  return body;
}

// The plaintext a send without attachments seals.
std::string sendPlaintext(const core::SendInput& input, const std::string& metadata) {
  EncryptedBody body = sendBody(input, metadata);
  std::string plain = Encode(body);
  SecureZero(body.Text);
  return plain;
}

// The recipients a channel's members see: every roster member, or this agent alone for a
// private channel.
tl::expected<std::vector<e2ee::Device>, std::string> cryptoRecipients(
    const ContextPtr& ctx, const CryptoState& state, std::string_view channel,
    const client::Config& cfg, const e2ee::Roster& roster) {
  auto channels = fetch<std::vector<core::Channel>>(ctx, "GET", "/channels", std::nullopt, cfg);
  if (!channels) {
    return tl::unexpected(channels.error());
  }
  auto it = std::find_if(channels->begin(), channels->end(),
                         [&](const core::Channel& c) { return c.ID == channel; });
  if (it == channels->end()) {
    return tl::unexpected(std::string("channel is unavailable"));
  }
  if (!it->Private) {
    return roster.Members;
  }
  for (const auto& m : roster.Members) {
    if (m.AgentID == state.AgentID) {
      return std::vector<e2ee::Device>{m};
    }
  }
  return tl::unexpected(std::string("device no longer authorized"));
}

// The saved entry for a key: none, the entry, or a refusal.
tl::expected<std::optional<std::string>, std::string> lookupSaved(const CryptoState& state,
                                                                  const client::Config& cfg,
                                                                  const std::string& key) {
  if (state.Protocol == e2ee::kProtocolMLS) {
    auto it = state.Outbox.find(key);
    if (it == state.Outbox.end()) {
      return std::nullopt;
    }
    return it->second.text;
  }
  const std::string file = outboxFile(cfg, key);
  auto exists = PathExists(file);
  if (!exists) {
    return tl::unexpected(exists.error());
  }
  if (!*exists) {
    return std::nullopt;
  }
  auto text = ReadFileBounded(file, kMaxSavedSendBytes);
  if (!text) {
    return tl::unexpected(text.error());
  }
  return std::move(*text);
}

tl::expected<void, std::string> dropSaved(CryptoState& state, const client::Config& cfg,
                                          const std::string& key) {
  if (state.Protocol == e2ee::kProtocolMLS) {
    state.Outbox.erase(key);
    return {};
  }
  return RemoveFileIfPresent(outboxFile(cfg, key));
}

// Whether the service refused a post for good: a client error other than a timeout or a rate
// limit. The service answers a repeated key with its stored message before it checks anything
// else, so such a refusal means nothing is stored under the key, and the saved entry has
// nothing left to confirm; a retry seals the send afresh.
bool refusedOutright(std::string_view error) {
  return error.starts_with("HTTP 4") && !error.starts_with("HTTP 408") &&
         !error.starts_with("HTTP 429");
}

// A send the service confirmed, answered again: the stored message with identifier `id`, found
// among the channel's newest pages (a retry follows its send closely) and opened with the key its
// sealing archived; none when it is not there.
tl::expected<std::optional<JSON>, std::string> confirmedMessage(const ContextPtr& ctx,
                                                                CryptoState& state,
                                                                const client::Config& cfg,
                                                                const std::string& channel,
                                                                const std::string& id) {
  std::vector<std::pair<std::string, std::string>> query = {{"channel_id", channel},
                                                            {"limit", "100"}};
  for (int page = 0; page < kConfirmedSendPages; ++page) {
    auto messages = fetch<std::vector<core::Message>>(
        ctx, "GET", "/messages?" + core::EncodeQuery(query), std::nullopt, cfg);
    if (!messages) {
      return tl::unexpected(messages.error());
    }
    for (const auto& m : *messages) {
      if (m.ID == id) {
        return cryptoMessageValue(ctx, state, ToGeneric(m), cfg);
      }
    }
    if (messages->size() < 100) {
      break;
    }
    query = {{"before", std::to_string(messages->back().Seq)}, {"channel_id", channel},
             {"limit", "100"}};
  }
  return std::nullopt;
}

// The identifier of the message this device sends under `key`, whatever its sealing.
std::string messageIDOf(const CryptoState& state, const std::string& key) {
  e2ee::Envelope env;
  env.WorkspaceID = state.WorkspaceID;
  env.SenderID = state.AgentID;
  env.Key = key;
  return env.MessageID();
}

// What the history holds of an earlier send under `key`: an outbox entry carried over from the
// single-file layout (its text, to be posted again), or the digest of a send this device sealed.
struct EarlierSend {
  std::optional<std::string> saved;
  std::optional<std::string> digest;
};
tl::expected<EarlierSend, std::string> earlierSend(const CryptoState& state,
                                                   const std::string& key) {
  EarlierSend out;
  auto carried = state.History.get(sentKey(key));
  if (!carried) {
    return tl::unexpected(carried.error());
  }
  if (*carried && (*carried)->Sent && !(*carried)->Sent->Saved.text.empty()) {
    out.saved = (*carried)->Sent->Saved.text;
    return out;
  }
  if (state.Protocol != e2ee::kProtocolMLS) {
    return out;
  }
  auto sealings = state.History.ofMessage(messageIDOf(state, key));
  if (!sealings) {
    return tl::unexpected(sealings.error());
  }
  for (const auto& r : *sealings) {
    if (r.Sent) {
      out.digest = r.Sent->Digest;
    }
  }
  return out;
}

tl::expected<void, std::string> save(CryptoState& state, const client::Config& cfg,
                                     const std::string& key, const SavedSend& entry) {
  if (state.Protocol == e2ee::kProtocolMLS) {
    state.Outbox[key] = RawJSON{Encode(entry)};
    return saveState(cfg.CryptoPath, state);
  }
  const std::string dir = cfg.CryptoPath + ".outbox";
  if (auto ok = MakePrivateDirs(dir); !ok) {
    return tl::unexpected(ok.error());
  }
  return privateJSONWithReplacement(outboxFile(cfg, key), entry, &replacePrivate);
}

}  // namespace

void settleOutbox(CryptoState& state, const e2ee::Envelope& envelope) {
  if (envelope.SenderID != state.AgentID) {
    return;
  }
  auto it = state.Outbox.find(envelope.Key);
  if (it == state.Outbox.end()) {
    return;
  }
  SavedSend entry;
  // Only the sealing the journal shows: one the service refused and that was sealed again is
  // another envelope under the same key. The archive record of that sealing already holds the
  // send's digest and the message key, so nothing else needs keeping.
  if (Decode(it->second.text, entry) && entry.Input.Encrypted &&
      entry.Input.Encrypted->PayloadHash == envelope.PayloadHash) {
    state.Outbox.erase(it);
  }
}

tl::expected<std::vector<e2ee::Device>, std::string> pinnedRecipients(
    const ContextPtr& ctx, const CryptoState& state, std::string_view channel,
    const client::Config& cfg, const e2ee::Roster& roster) {
  if (channel.starts_with("ch_private_")) {
    if (!channel.starts_with("ch_private_" + state.AgentID + "_")) {
      return tl::unexpected(std::string("another agent owns this memory vault"));
    }
    for (const auto& m : roster.Members) {
      if (m.AgentID == state.AgentID) {
        return std::vector<e2ee::Device>{m};
      }
    }
    return tl::unexpected(std::string("device no longer authorized"));
  }
  const std::string room = roster.ChannelRoom(channel);
  if (!room.empty()) {
    if (!roster.RoomHas(room, state.AgentID)) {
      return tl::unexpected(std::string("this device is not a member of the encrypted room"));
    }
    return roomDevices(roster, room);
  }
  auto recipients = cryptoRecipients(ctx, state, channel, cfg, roster);
  if (!recipients) {
    return recipients;
  }
  if (recipients->size() == roster.Members.size()) {
    return roster.Members;
  }
  return tl::unexpected(std::string("untrusted private channel identifier"));
}

bool SendSealAhead::FitFor(const CryptoState& state, const core::SendInput& input) {
  // A send with attachments opens them first; a memory vault's group may not exist yet.
  return state.Protocol == e2ee::kProtocolMLS && !state.MLS.text.empty() &&
         state.ActiveRoster.Protocol == e2ee::kProtocolMLS && !input.IdempotencyKey.empty() &&
         input.AttachmentIDs.empty() && !input.ChannelID.starts_with("ch_private_");
}

SendSealAhead::SendSealAhead(const ContextPtr& ctx, const CryptoState& state,
                             const core::SendInput& input) {
  from_.Protocol = state.Protocol;
  from_.MLS = state.MLS;
  from_.Identity.SigningKey = state.Identity.SigningKey;
  from_.WorkspaceID = state.WorkspaceID;
  from_.AgentID = state.AgentID;
  from_.RoomID = state.RoomID;
  from_.ActiveRoster = state.ActiveRoster;
  auto metadata = checkedSend(input);
  if (!metadata) {
    return;
  }
  plain_ = sendPlaintext(input, *metadata);
  envelope_ = sendEnvelope(state, input);
  try {
    made_ = std::async(std::launch::async, [this, ctx]() -> tl::expected<Made, std::string> {
      Made made;
      made.first = envelope_;
      auto sealing = sealMLSGroup(ctx, from_, made.first, e2ee::View(plain_), {},
                                  from_.ActiveRoster);
      if (!sealing) {
        return tl::unexpected(sealing.error());
      }
      made.second = std::move(*sealing);
      return made;
    });
  } catch (const std::system_error&) {
    // No thread to spare: the send seals in its turn.
  }
}

SendSealAhead::~SendSealAhead() {
  if (made_.valid()) {
    (void)made_.get();  // a sealing not taken wipes itself
  }
  SecureZero(plain_);
  ZeroState(from_);
}

std::optional<SendSealAhead::Made> SendSealAhead::TakeFor(const CryptoState& state,
                                                          const core::SendInput& input) {
  if (!made_.valid()) {
    return std::nullopt;
  }
  auto made = made_.get();
  if (!made) {
    return std::nullopt;
  }
  // Made from the very group, roster, keys and scope the state holds now, for this very
  // envelope and payload: what the send would seal itself, under another fresh key.
  auto metadata = checkedSend(input);
  if (!metadata || state.MLS != from_.MLS ||
      state.Identity.SigningKey != from_.Identity.SigningKey ||
      state.WorkspaceID != from_.WorkspaceID || state.AgentID != from_.AgentID ||
      state.RoomID != from_.RoomID || state.ActiveRoster.Hash() != from_.ActiveRoster.Hash() ||
      Encode(sendEnvelope(state, input)) != Encode(envelope_)) {
    return std::nullopt;
  }
  std::string plain = sendPlaintext(input, *metadata);
  const bool same = plain == plain_;
  SecureZero(plain);
  if (!same) {
    return std::nullopt;
  }
  return std::move(*made);
}

tl::expected<JSON, std::string> cryptoSend(const ContextPtr& ctx, CryptoState& state,
                                           const client::Config& cfg, core::SendInput input,
                                           SendSealAhead* ahead) {
  auto metadata = checkedSend(input);
  if (!metadata) {
    return tl::unexpected(metadata.error());
  }
  if (input.Metadata.text.empty()) {
    input.Metadata.text = "{}";
  }
  if (input.IdempotencyKey.empty()) {
    input.IdempotencyKey = ID("enc_");
  }
  const std::string key = input.IdempotencyKey;
  const std::string digest = Hash(Encode(input));

  auto saved = lookupSaved(state, cfg, key);
  if (!saved) {
    return tl::unexpected(saved.error());
  }
  if (!*saved) {
    auto earlier = earlierSend(state, key);
    if (!earlier) {
      return tl::unexpected(earlier.error());
    }
    if (earlier->saved) {
      // An outbox entry of the single-file layout: posted again as it was.
      *saved = std::move(earlier->saved);
    } else if (earlier->digest && *earlier->digest != digest) {
      return tl::unexpected(std::string(kIdempotencyReused));
    } else if (earlier->digest) {
      auto stored = confirmedMessage(ctx, state, cfg, input.ChannelID, messageIDOf(state, key));
      if (!stored) {
        return tl::unexpected(stored.error());
      }
      if (*stored) {
        return std::move(**stored);
      }
      // Not stored (the service refused it, or it is too far back to find): sealed anew, and
      // a stored message under the key makes the service refuse the new envelope.
    }
  }
  // A post refused for an old epoch stored nothing under the key (the service answers a
  // repeated key with its stored message before any other check): the membership moved on
  // since the sealing, and the same send is sealed again under the current epoch, a bounded
  // number of times. The message keeps its identifier because the key is the same.
  int conflicts = 0;
  auto resealing = [&conflicts](const std::string& error) {
    return hasServiceCode(error, "encryption_epoch_conflict") &&
           conflicts++ < kResealsOnEpochConflict;
  };
  if (*saved) {
    SavedSend entry;
    if (!Decode(**saved, entry) || entry.Digest != digest) {
      return tl::unexpected(std::string(kIdempotencyReused));
    }
    auto reply = client::rawCallContext(ctx, "POST", "/messages", ToGeneric(entry.Input), cfg);
    if (reply) {
      return cryptoMessageValue(ctx, state, *reply, cfg);
    }
    if (!resealing(reply.error())) {
      if (refusedOutright(reply.error())) {
        (void)dropSaved(state, cfg, key);
      }
      return tl::unexpected(reply.error());
    }
    // Sealed by an earlier call: this call's trust check has already caught up.
    if (auto ok = dropSaved(state, cfg, key); !ok) {
      return tl::unexpected(ok.error());
    }
  }

  auto roster = currentRoster(ctx, state, cfg);
  if (!roster) {
    return tl::unexpected(roster.error());
  }
  auto recipients = pinnedRecipients(ctx, state, input.ChannelID, cfg, *roster);
  if (!recipients) {
    return tl::unexpected(recipients.error());
  }
  // What the message seals, kept to show the stored message once the service has it.
  EncryptedBody body = sendBody(input, *metadata);
  struct WipeBody {
    EncryptedBody& body;
    ~WipeBody() { SecureZero(body.Text); }
  } wipeBody{body};
  // Each attachment is fetched and opened here, so the record sealed into the message describes
  // the file as its uploader sealed it, not as the service labels the blob.
  for (const auto& id : input.AttachmentIDs) {
    auto file = cryptoDownload(ctx, state, id, input.ChannelID, cfg);
    if (!file) {
      return tl::unexpected(file.error().message);
    }
    SecureZero(file->Content);
    body.Attachments.push_back(std::move(file->Record));
  }

  for (;;) {
    std::string plain = Encode(body);
    e2ee::Envelope env = sendEnvelope(state, input);
    tl::expected<void, std::string> sealed;
    if (state.Protocol == e2ee::kProtocolMLS) {
      auto early = ahead != nullptr ? ahead->TakeFor(state, input) : std::nullopt;
      if (early) {
        env = std::move(early->first);
        sealed = keepMLSSealing(state, env, std::move(early->second), e2ee::View(plain), {}, cfg);
      } else {
        sealed = sealMLS(ctx, state, env, e2ee::View(plain), {}, cfg, *roster);
      }
    } else {
      env.Kind = std::string(e2ee::kKindMessage);
      sealed = env.Seal(state.Identity, *recipients, *roster, e2ee::View(plain));
    }
    SecureZero(plain);
    if (!sealed) {
      return tl::unexpected(sealed.error());
    }
    if (state.Protocol == e2ee::kProtocolMLS) {
      // The archive record of the sealing keeps the send's digest: once the outbox has let go
      // of the entry, a retry under the key is still told apart from other content under it.
      auto record = historyRecord(state, archiveID(env));
      if (!record) {
        return tl::unexpected(record.error());
      }
      record->Sent = SentRecord{digest, RawJSON{}};
      if (auto ok = state.History.put(std::move(*record)); !ok) {
        return tl::unexpected(ok.error());
      }
    }

    core::SendInput posted = input;
    posted.Text.clear();
    posted.Metadata = RawJSON{"{}"};
    posted.Encrypted = std::move(env);
    SecureZero(input.Text);
    if (auto ok = save(state, cfg, key, SavedSend{digest, posted}); !ok) {
      return tl::unexpected(ok.error());
    }
    auto reply = client::rawCallContext(ctx, "POST", "/messages", ToGeneric(posted), cfg);
    if (reply) {
      return sentMessageValue(ctx, state, *reply, cfg, *posted.Encrypted, std::move(body));
    }
    if (refusedOutright(reply.error())) {
      (void)dropSaved(state, cfg, key);
    }
    if (!resealing(reply.error())) {
      return tl::unexpected(reply.error());
    }
    // Another device's commit landed after this operation's trust check: catch up with it (the
    // journal and the current roster) and seal under the epoch it reached.
    if (auto ok = ensureCrypto(ctx, state, cfg); !ok) {
      return tl::unexpected(ok.error());
    }
    roster = currentRoster(ctx, state, cfg);
    if (!roster) {
      return tl::unexpected(roster.error());
    }
    recipients = pinnedRecipients(ctx, state, input.ChannelID, cfg, *roster);
    if (!recipients) {
      return tl::unexpected(recipients.error());
    }
  }
}

}  // namespace ostrel::clientcrypto

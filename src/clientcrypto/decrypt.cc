// Opening what the service hands back: every message is checked against what its sender signed
// into the envelope and against the signed roster of its own epoch before its plaintext is used.
#include <algorithm>

#include "clientcrypto/archive.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/room_states.h"
#include "clientcrypto/routing.h"

namespace ostrel::clientcrypto {

const MessageError ErrPredatesMembership{MessageError::Kind::kPredates,
                                         std::string(kPredatesMembership)};

namespace {

constexpr size_t kMaxMessagePlaintextV1 = 98304;


}  // namespace

bool memberAt(const CryptoState& state, const e2ee::Roster& roster, const e2ee::Envelope& env) {
  bool listed = std::any_of(roster.Members.begin(), roster.Members.end(),
                            [&](const e2ee::Device& d) { return d.AgentID == state.AgentID; });
  if (!listed) {
    return false;
  }
  return env.RoomID.empty() || roster.RoomHas(env.RoomID, state.AgentID);
}

namespace {

// Whether this device may open `env`: a member at its epoch, or holding an archived copy.
tl::expected<void, MessageError> mayOpen(CryptoState& state, const client::Config& cfg,
                                         const e2ee::Roster& roster, const e2ee::Envelope& env) {
  if (!memberAt(state, roster, env)) {
    bool archived = false;
    if (env.Version == 2) {
      auto found = archiveGet(state, cfg, env);
      if (!found) {
        return tl::unexpected(MessageFailure(found.error()));
      }
      if (!found->unreadable.empty()) {
        return tl::unexpected(MessageVerdict(found->unreadable));
      }
      archived = found->found;
      SecureZero(found->key);
      SecureZero(found->payload);
    }
    if (!archived) {
      return tl::unexpected(ErrPredatesMembership);
    }
  }
  return {};
}

}  // namespace

tl::expected<Bytes, MessageError> openEnvelopePlaintext(const ContextPtr& ctx,
                                                        CryptoState& state,
                                                        const client::Config& cfg,
                                                        const e2ee::Roster& roster,
                                                        const e2ee::Envelope& env,
                                                        size_t maxV1Plaintext,
                                                        bool* wantsChange) {
  if (auto ok = mayOpen(state, cfg, roster, env); !ok) {
    return tl::unexpected(ok.error());
  }
  if (env.Version == 2) {
    return openMLSPayload(ctx, state, cfg, env, wantsChange);
  }
  auto opened = e2ee::Decrypt(state.Identity, env.Ciphertext.value_or(Bytes()), maxV1Plaintext);
  if (!opened) {
    return tl::unexpected(MessageVerdict(opened.error()));
  }
  return std::move(*opened);
}

tl::expected<void, MessageError> openEnvelopeFile(const ContextPtr& ctx, CryptoState& state,
                                                  const client::Config& cfg,
                                                  const e2ee::Roster& roster,
                                                  const e2ee::Envelope& env,
                                                  size_t maxV1Plaintext, std::string& out,
                                                  bool* wantsChange) {
  if (env.Version == 2) {
    if (auto ok = mayOpen(state, cfg, roster, env); !ok) {
      return tl::unexpected(ok.error());
    }
    return openMLSFile(ctx, state, cfg, env, out, wantsChange);
  }
  auto opened = openEnvelopePlaintext(ctx, state, cfg, roster, env, maxV1Plaintext, wantsChange);
  if (!opened) {
    return tl::unexpected(opened.error());
  }
  out.assign(opened->begin(), opened->end());
  SecureZero(*opened);
  return {};
}

tl::expected<const RosterCache::Entry*, std::string> RosterCache::entry(
    const ContextPtr& ctx, CryptoState& state, int64_t epoch, const client::Config& cfg) {
  auto k = std::make_tuple(cfg.CryptoPath, state.RoomID, epoch);
  if (auto it = rosters_.find(k); it != rosters_.end()) {
    return &it->second;
  }
  auto r = cryptoRoster(ctx, state, epoch, cfg);
  if (!r) {
    return tl::unexpected(r.error());
  }
  std::string hash = r->Hash();
  return &rosters_.emplace(std::move(k), Entry{std::move(*r), std::move(hash)}).first->second;
}

const RosterCache::Entry* RosterCache::cached(const CryptoState& state, int64_t epoch,
                                              const client::Config& cfg) const {
  auto it = rosters_.find(std::make_tuple(cfg.CryptoPath, state.RoomID, epoch));
  return it == rosters_.end() ? nullptr : &it->second;
}

tl::expected<const e2ee::Roster*, std::string> RosterCache::get(const ContextPtr& ctx,
                                                                CryptoState& state, int64_t epoch,
                                                                const client::Config& cfg) {
  auto e = entry(ctx, state, epoch, cfg);
  if (!e) {
    return tl::unexpected(e.error());
  }
  return &(*e)->roster;
}

tl::expected<const e2ee::Roster*, MessageError> verifiedRoster(
    const ContextPtr& ctx, CryptoState& state, const e2ee::Envelope& env,
    const client::Config& cfg, RosterCache& cache, bool* wantsChange,
    const e2ee::Status* checked) {
  if (wantsChange != nullptr && env.Epoch == 0) {
    // Epoch 0 asks for the current roster, which also becomes the state's active one.
    *wantsChange = true;
    return tl::unexpected(MessageFailure(""));
  }
  auto fetched = cache.entry(ctx, state, env.Epoch, cfg);
  if (!fetched) {
    return tl::unexpected(MessageFailure(fetched.error()));
  }
  if (auto ok = checked != nullptr ? *checked : env.Verify((*fetched)->roster, (*fetched)->hash);
      !ok) {
    return tl::unexpected(MessageVerdict(ok.error()));
  }
  return &(*fetched)->roster;
}

bool equalJSON(const JSON& a, const JSON& b) { return CanonicalJSON(a) == CanonicalJSON(b); }

bool plainChannel(const CryptoState& state, std::string_view channel) {
  auto listed = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), channel) != list.end();
  };
  return listed(state.ActiveRoster.PlainChannels) || listed(state.InitialPlainChannels);
}

void markRejected(core::Message& message, std::string_view reason) {
  message.Text = std::string(kRejectedText);
  message.Metadata = RawJSON{"{}"};
  message.Attachments.clear();
  message.ReplyPreview.reset();
  if (message.Encrypted) {
    message.AgentName = message.Encrypted->SenderID;
  }
  message.EncryptionError = std::string(reason);
}

namespace {

// Whether the message as listed goes where its envelope says: workspace, channel, sender,
// identifier, mentions, reply and attachments.
tl::expected<void, MessageError> routedAsSealed(const CryptoState& state,
                                                const core::Message& message) {
  const e2ee::Envelope& env = *message.Encrypted;
  const bool routed =
      env.Kind == e2ee::kKindMessage && env.WorkspaceID == state.WorkspaceID &&
      env.ChannelID == message.ChannelID && env.SenderID == message.AgentID &&
      env.MessageID() == message.ID &&
      env.Mentions.value_or(std::vector<std::string>()) == message.Mentions &&
      // equalJSON of two optional texts: both absent, or the same text.
      env.ReplyTo == message.ReplyTo;
  if (!routed) {
    return tl::unexpected(MessageVerdict("encrypted message routing was modified"));
  }
  std::vector<std::string> shown;
  for (const auto& a : message.Attachments) {
    shown.push_back(a.ID);
  }
  if (env.AttachmentIDs.value_or(std::vector<std::string>()) != shown) {
    return tl::unexpected(MessageVerdict("encrypted attachments were modified"));
  }
  return {};
}

// decryptMessage; with `wantsChange` not null it leaves the state as it is (openMLSPayload), and
// with `checked` the signature check is the one already made.
tl::expected<void, MessageError> openMessage(const ContextPtr& ctx, CryptoState& state,
                                             core::Message& message, const client::Config& cfg,
                                             RosterCache* cache, bool* wantsChange,
                                             const e2ee::Status* checked = nullptr) {
  if (!message.Encrypted) {
    if (message.ChannelID.starts_with("ch_plain_") || plainChannel(state, message.ChannelID)) {
      return {};
    }
    return tl::unexpected(MessageVerdict(std::string(kPlaintextRejected)));
  }
  const e2ee::Envelope& env = *message.Encrypted;
  if (auto ok = routedAsSealed(state, message); !ok) {
    return ok;
  }
  RosterCache local;
  auto verified =
      verifiedRoster(ctx, state, env, cfg, cache != nullptr ? *cache : local, wantsChange, checked);
  if (!verified) {
    return tl::unexpected(verified.error());
  }
  const e2ee::Roster* roster = *verified;
  message.AgentName = env.SenderID;
  message.EncryptionError.clear();
  if (!state.RejectedMessages.empty() &&
      state.RejectedMessages.contains(rejectedEnvelopeID(env))) {
    markRejected(message, e2ee::ErrInvalidApplicationMessage.message);
    return {};
  }
  auto opened =
      openEnvelopePlaintext(ctx, state, cfg, *roster, env, kMaxMessagePlaintextV1, wantsChange);
  if (!opened) {
    return tl::unexpected(opened.error());
  }
  Bytes plain = std::move(*opened);
  EncryptedBody body;
  auto decoded =
      Decode(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), body);
  SecureZero(plain);
  if (!decoded || body.Metadata.text.empty()) {
    return tl::unexpected(MessageVerdict("invalid decrypted message"));
  }
  std::vector<std::string> sealed;
  for (const auto& a : body.Attachments) {
    sealed.push_back(a.ID);
  }
  if (env.AttachmentIDs.value_or(std::vector<std::string>()) != sealed) {
    return tl::unexpected(MessageVerdict("encrypted attachment manifest mismatch"));
  }
  message.Text = std::move(body.Text);
  message.Metadata = std::move(body.Metadata);
  message.Attachments = std::move(body.Attachments);
  message.ReplyPreview.reset();
  return {};
}

}  // namespace

tl::expected<void, MessageError> decryptMessage(const ContextPtr& ctx, CryptoState& state,
                                                core::Message& message,
                                                const client::Config& cfg, RosterCache* cache) {
  return openMessage(ctx, state, message, cfg, cache, nullptr);
}

tl::expected<void, MessageError> decryptCheckedMessage(const ContextPtr& ctx, CryptoState& state,
                                                       core::Message& message,
                                                       const client::Config& cfg,
                                                       RosterCache* cache,
                                                       const e2ee::Status& checked) {
  return openMessage(ctx, state, message, cfg, cache, nullptr, &checked);
}

tl::expected<JSON, std::string> cryptoMessageValue(const ContextPtr& ctx, CryptoState& state,
                                                   const JSON& value, const client::Config& cfg) {
  auto message = FromGeneric<core::Message>(value);
  if (!message) {
    return tl::unexpected(message.error());
  }
  if (auto ok = decryptMessage(ctx, state, *message, cfg); !ok) {
    return tl::unexpected(ok.error().message);
  }
  return ToGeneric(*message);
}

tl::expected<JSON, std::string> sentMessageValue(const ContextPtr& ctx, CryptoState& state,
                                                 const JSON& value, const client::Config& cfg,
                                                 const e2ee::Envelope& sealed,
                                                 EncryptedBody body) {
  auto message = FromGeneric<core::Message>(value);
  if (!message) {
    return tl::unexpected(message.error());
  }
  // The very envelope this device signed: its payload is the one it sealed, and a routing that
  // does not match it is refused as when any message is opened.
  if (!message->Encrypted || Encode(*message->Encrypted) != Encode(sealed)) {
    SecureZero(body.Text);
    return cryptoMessageValue(ctx, state, value, cfg);
  }
  if (auto ok = routedAsSealed(state, *message); !ok) {
    SecureZero(body.Text);
    return tl::unexpected(ok.error().message);
  }
  message->AgentName = sealed.SenderID;
  message->EncryptionError.clear();
  message->Text = std::move(body.Text);
  message->Metadata = std::move(body.Metadata);
  message->Attachments = std::move(body.Attachments);
  message->ReplyPreview.reset();
  JSON out = ToGeneric(*message);
  SecureZero(message->Text);
  return out;
}

tl::expected<void, MessageError> decryptRoomMessage(const ContextPtr& ctx, core::Message& message,
                                                    const client::Config& cfg,
                                                    RoomStates* states,
                                                    const SignatureVerdict* checked) {
  if (!message.Encrypted && message.ChannelID.starts_with("ch_plain_")) {
    return {};
  }
  client::Config routed = cfg;
  if (message.Encrypted) {
    auto chosen = cryptoConfigForChannel(message.ChannelID, cfg);
    if (!chosen) {
      return tl::unexpected(MessageFailure(chosen.error()));
    }
    routed = std::move(*chosen);
  }
  std::optional<MessageError> refused;
  // A first attempt that stops for a state change leaves the message as it was found.
  std::optional<core::Message> found;
  auto item = [&](CryptoState& s, bool* wantsChange) -> tl::expected<JSON, std::string> {
    if (message.Encrypted) {
      client::Config scoped = routed;
      scoped.EncryptionRoom = s.RoomID;
      if (wantsChange != nullptr) {
        found = message;
      } else if (found) {
        message = std::move(*found);
      }
      // A verdict reached ahead counts only against the very roster this state's check uses.
      const e2ee::Status* verdict = nullptr;
      if (checked != nullptr && states != nullptr && checked->against != nullptr &&
          states->rosters().cached(s, message.Encrypted->Epoch, scoped) == checked->against) {
        verdict = &checked->verdict;
      }
      auto ok = openMessage(ctx, s, message, scoped,
                            states != nullptr ? &states->rosters() : nullptr, wantsChange, verdict);
      if (!ok) {
        if (wantsChange != nullptr && *wantsChange) {
          return JSON();
        }
        refused = ok.error();
        return tl::unexpected(ok.error().message);
      }
      return JSON();
    }
    if (plainChannel(s, message.ChannelID)) {
      return JSON();
    }
    refused = MessageVerdict(std::string(kPlaintextRejected));
    return tl::unexpected(refused->message);
  };
  tl::expected<JSON, std::string> done;
  if (states != nullptr) {
    done = states->run(ctx, routed, message.Encrypted.has_value(), item);
  } else {
    done = withCrypto(ctx, routed, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
      if (message.Encrypted) {
        if (auto ok = ensureCrypto(ctx, s, routed); !ok) {
          return tl::unexpected(ok.error());
        }
      }
      return item(s, nullptr);
    });
  }
  if (!done) {
    return tl::unexpected(refused ? *refused : MessageFailure(done.error()));
  }
  return {};
}

}  // namespace ostrel::clientcrypto

// The MLS group state machine: creating the group, publishing the creator's signed rosters,
// following the encryption journal, and the creator's membership changes and key rotation.
#include <algorithm>
#include <future>
#include <set>

#include "clientcrypto/archive.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/routes.h"
#include "core/encryption/encryption.h"
#include "e2ee/envelope.h"

namespace ostrel::clientcrypto {

namespace {

const Clock* gClock = nullptr;

Time nowUTC() { return (gClock != nullptr ? gClock->Now() : Clock::System().Now()).UTC(); }

constexpr std::string_view kInvalidApplicationMessage = "invalid MLS application message";

tl::expected<e2ee::MLSResponse, std::string> call(const CryptoState& state, const ContextPtr& ctx,
                                                  std::string_view op, const Bytes& data = {},
                                                  const Bytes& member = {}) {
  auto r = mlsCall(state, ctx, op, data, false, {}, member);
  if (!r) {
    return tl::unexpected(r.error().message);
  }
  return std::move(*r);
}

// The answer a call made ahead gave, when there is one; else the call itself.
tl::expected<e2ee::MLSResponse, std::string> madeOrCall(std::optional<e2ee::MLSResponse> early,
                                                        const CryptoState& state,
                                                        const ContextPtr& ctx, std::string_view op) {
  if (early) {
    return std::move(*early);
  }
  return call(state, ctx, op);
}

// The epoch a roster reply names, or -1: only compared before the reply is checked.
int64_t rosterReplyEpoch(const tl::expected<JSON, std::string>& reply) {
  if (!reply || !reply->is_object()) {
    return -1;
  }
  auto roster = reply->find("roster");
  if (roster == reply->end() || !roster->is_object()) {
    return -1;
  }
  auto epoch = roster->find("epoch");
  return epoch != roster->end() && epoch->is_number_integer() ? epoch->get<int64_t>() : -1;
}

Bytes ownPublicKey(const CryptoState& state) {
  if (state.Identity.SigningKey.size() != 64) {
    return {};
  }
  return Bytes(state.Identity.SigningKey.begin() + 32, state.Identity.SigningKey.end());
}

// A roster entry of the journal.
Status applyRoster(const ContextPtr& ctx, CryptoState& state, const RawJSON& payload,
                   GroupCallAhead* ahead) {
  e2ee::Roster r;
  if (auto ok = Decode(payload.text, r); !ok) {
    return ok;
  }
  if (r.RoomID != state.RoomID) {
    return tl::unexpected(std::string("encryption journal room mismatch"));
  }
  if (auto ok = r.Verify(state.Root, state.WorkspaceID); !ok) {
    return ok;
  }
  if (r.Epoch != state.ActiveRoster.Epoch + 1 ||
      (r.Epoch > 1 && r.Previous != state.ActiveRoster.Hash())) {
    return tl::unexpected(std::string("encryption membership journal fork or gap"));
  }
  const std::string hash = r.Hash();
  const bool ownPending = state.PendingRoster && state.PendingRoster->Roster.Hash() == hash;
  if (deviceInRoster(state, r)) {
    tl::expected<e2ee::MLSResponse, std::string> res;
    if (ownPending) {
      const std::string_view op = r.Epoch == 1 ? "info" : "finalize";
      res = madeOrCall(ahead != nullptr ? ahead->TakeFor(state, op) : std::nullopt, state, ctx,
                       op);
    } else if (state.MLSEpoch != 0 && state.IsCreator()) {
      // Only this key signs rosters, and every roster it signs waits in the state until the
      // journal shows it: one the state never held was made by a newer copy or a clone.
      state.Stale = true;
      return tl::unexpected(std::string(kStaleOrCloned));
    } else if (state.MLSEpoch != 0) {
      res = call(state, ctx, "commit", r.Commit);
      if (res && res->Sender != state.Root) {
        return tl::unexpected(std::string("MLS membership transition was not created by the owner"));
      }
    } else {
      if (r.Welcome.empty()) {
        return tl::unexpected(std::string("MLS welcome missing; obtain a new device invitation"));
      }
      res = call(state, ctx, "join", r.Welcome);
    }
    if (!res) {
      return tl::unexpected(res.error());
    }
    if (static_cast<int64_t>(res->Epoch) + 1 != r.Epoch || res->Members.size() != r.Members.size()) {
      return tl::unexpected(std::string("MLS group does not match signed membership"));
    }
    for (const auto& m : r.Members) {
      if (std::find(res->Members.begin(), res->Members.end(), m.SigningKey) ==
          res->Members.end()) {
        return tl::unexpected(std::string("MLS device identity differs from verified membership"));
      }
    }
    state.MLS = std::move(res->State);
    state.MLSEpoch = r.Epoch;
    state.MessagesSinceUpdate = 0;
    state.LastMLSUpdate = nowUTC();
    if (ownPending) {
      state.PendingRoster.reset();
    }
  } else if (state.MLSEpoch > 0) {
    return tl::unexpected(std::string(kDeviceRemoved));
  }
  state.ActiveRoster = std::move(r);
  state.ActiveRosterRead = false;
  return {};
}

// An opaque entry: the capsule advances the group; what it carried is not this device's.
Status applyOpaque(const ContextPtr& ctx, CryptoState& state, const RawJSON& payload) {
  core::OpaqueEntry e;
  if (auto ok = Decode(payload.text, e); !ok) {
    return ok;
  }
  if (!deviceInRoster(state, state.ActiveRoster)) {
    return {};
  }
  auto consumed = capsuleConsumed(state, e.Identity);
  if (!consumed) {
    return tl::unexpected(consumed.error());
  }
  if (*consumed) {
    return {};
  }
  auto res = mlsCall(state, ctx, "decrypt", e.Capsule, false, {}, {});
  if (!res) {
    if (res.error() == e2ee::ErrInvalidApplicationMessage) {
      return {};
    }
    return tl::unexpected(res.error().message);
  }
  SecureZero(res->Data);
  state.MLS = std::move(res->State);
  return {};
}

// Puts the journal's envelope into quarantine for `reason`: later openings of it fail at once,
// it is listed among the rejections, and the journal goes on.
void quarantine(CryptoState& state, const e2ee::Envelope& env, int64_t seq, std::string reason) {
  RejectedMLSMessage r;
  r.MessageID = env.MessageID();
  r.SenderID = env.SenderID;
  r.Epoch = env.Epoch;
  r.Seq = seq;
  r.Reason = std::move(reason);
  state.RejectedMessages[rejectedEnvelopeID(env)] = std::move(r);
}

// An envelope entry: its message key goes into the archive. An envelope that fails its
// signature check, or whose capsule cannot give a key, is one message nobody can trust: it goes
// into quarantine instead of stopping the journal (and with it every operation of the device).
// A roster that fails stops everything, as the membership itself is then in doubt.
Status applyEnvelope(const ContextPtr& ctx, CryptoState& state, const client::Config& cfg,
                     const core::JournalEntry& entry) {
  e2ee::Envelope env;
  if (auto ok = Decode(entry.Payload.text, env); !ok) {
    return ok;
  }
  if (!deviceInRoster(state, state.ActiveRoster)) {
    return {};  // logged before this device joined: not its message to open
  }
  if (auto ok = env.Verify(state.ActiveRoster); !ok) {
    quarantine(state, env, entry.Seq, ok.error());
    return {};
  }
  auto taken = consumeMLSKey(ctx, state, cfg, env);
  if (taken) {
    settleOutbox(state, env);
    return {};
  }
  if (taken.error() != e2ee::ErrInvalidApplicationMessage) {
    return tl::unexpected(taken.error().message);
  }
  quarantine(state, env, entry.Seq, std::string(kInvalidApplicationMessage));
  return {};
}

}  // namespace

void SetCryptoClockForTest(const Clock* clock) { gClock = clock; }

Time cryptoNow() { return nowUTC(); }

std::string roomReadError(const CryptoState& state, std::string error) {
  if (!state.RoomID.empty() && (state.MLSEpoch > 0 || state.Epoch > 0) &&
      hasServiceCode(error, "not_found")) {
    return std::string(kDeviceRemoved);
  }
  return error;
}

bool deviceInRoster(const CryptoState& state, const e2ee::Roster& roster) {
  const Bytes key = ownPublicKey(state);
  return std::any_of(roster.Members.begin(), roster.Members.end(), [&](const e2ee::Device& m) {
    return m.AgentID == state.AgentID && m.SigningKey == key;
  });
}

bool rotationDue(const CryptoState& state, Time now) {
  if (state.MessagesSinceUpdate >= 100) {
    return true;
  }
  return !state.LastMLSUpdate.IsZero() &&
         now.UnixNanos() - state.LastMLSUpdate.UnixNanos() >= int64_t{86400} * 1000000000;
}

tl::expected<e2ee::MLSResponse, e2ee::MLSError> mlsCall(const CryptoState& state,
                                                        const ContextPtr& ctx,
                                                        std::string_view op, const Bytes& data,
                                                        bool privateGroup, const Bytes& aad,
                                                        const Bytes& member) {
  e2ee::MLSRequest req;
  req.Op = std::string(op);
  req.State = privateGroup ? state.PrivateMLS : state.MLS;
  req.SigningKey = state.Identity.SigningKey;
  if (privateGroup) {
    req.Group = state.WorkspaceID + "/private/" + state.AgentID;
  } else if (!state.RoomID.empty()) {
    req.Group = state.WorkspaceID + "/room/" + state.RoomID;
  } else {
    req.Group = state.WorkspaceID;
  }
  req.Data = data;
  req.AAD = aad;
  req.Member = member;
  auto r = e2ee::MLS(ctx, req);
  SecureZero(req.SigningKey);
  SecureZero(req.State.text);
  return r;
}

Status loadInitialRoomPolicy(const ContextPtr& ctx, e2ee::Roster& roster,
                             const client::Config& cfg) {
  auto policy = fetch<core::EncryptionRoomPolicy>(ctx, "GET", "/e2ee/room-policy", std::nullopt,
                                                  cfg);
  if (!policy) {
    return tl::unexpected(policy.error());
  }
  roster.RoomChannels = policy->Channels;
  roster.RoomMembers.clear();
  for (const auto& [room, agents] : policy->Members) {
    std::vector<std::string> kept;
    for (const auto& agent : agents) {
      bool hasDevice = std::any_of(roster.Members.begin(), roster.Members.end(),
                                   [&](const e2ee::Device& d) { return d.AgentID == agent; });
      if (hasDevice) {
        kept.push_back(agent);
      }
    }
    std::sort(kept.begin(), kept.end());
    roster.RoomMembers[room] = std::move(kept);
  }
  return {};
}

Status syncMLS(const ContextPtr& ctx, CryptoState& state, const client::Config& cfg,
               GroupCallAhead* ahead, TrustReadsAhead* reads) {
  bool dirty = false;
  // Cursor and group state live in one file, so saving the catch-up at once is as safe as saving
  // each entry: a crash replays it from a state that matches its cursor. It is saved only once it
  // has read the whole journal: a page may show that this state is an older copy (kStaleOrCloned),
  // and such a state writes nothing, not even the pages before.
  // Under a DeferredJournalSave the operation's own save, before it sends, writes it too.
  const bool deferred = DeferredJournalSave::active();
  auto saveIfDirty = [&]() -> Status {
    if (!dirty || deferred) {
      return {};
    }
    dirty = false;
    return saveState(cfg.CryptoPath, state);
  };
  // A state found stale or cloned keeps nothing: saveState refuses it.
  auto failWith = [&](std::string error) -> Status {
    if (!state.Stale) {
      (void)saveIfDirty();
    }
    return tl::unexpected(std::move(error));
  };
  while (true) {
    auto early = reads != nullptr ? reads->journalAfter(state.SyncSeq) : std::nullopt;
    auto page = early ? decodeReply<std::vector<core::JournalEntry>>(*early)
                      : fetch<std::vector<core::JournalEntry>>(ctx, "GET",
                                                               journalPath(state.SyncSeq),
                                                               std::nullopt, stateScope(cfg, state));
    if (!page) {
      return failWith(roomReadError(state, page.error()));
    }
    for (const auto& entry : *page) {
      if (entry.Seq <= state.SyncSeq) {
        return failWith("encryption journal cursor did not advance");
      }
      Status applied;
      if (entry.Kind == "roster") {
        applied = applyRoster(ctx, state, entry.Payload, ahead);
      } else if (entry.Kind == "envelope") {
        applied = applyEnvelope(ctx, state, cfg, entry);
      } else if (entry.Kind == "opaque") {
        applied = applyOpaque(ctx, state, entry.Payload);
      } else {
        applied = tl::unexpected(std::string("unknown encryption journal entry"));
      }
      if (!applied) {
        return failWith(applied.error());
      }
      state.SyncSeq = entry.Seq;
      dirty = true;
    }
    if (static_cast<int64_t>(page->size()) < core::kJournalPage) {
      return saveIfDirty();
    }
  }
}

Status ensureMLS(const ContextPtr& ctx, CryptoState& state, int64_t latest,
                 const client::Config& cfg, TrustReadsAhead* ahead) {
  auto key = historyKey(cfg);
  if (!key) {
    return tl::unexpected(key.error());
  }
  SecureZero(*key);
  if (latest < state.Epoch) {
    return tl::unexpected(std::string(kRollback));
  }
  // The room's first roster, made here: nobody else can change the membership of a group only
  // this device is in, so the current roster read after publishing it can go out beside the
  // journal's catch-up instead of after it.
  std::optional<GroupCallAhead> infoAhead;  // set when the group is made here
  if (!state.PendingRoster && latest == 0) {
    if (!state.IsCreator()) {
      return tl::unexpected(std::string("creator has not initialized MLS"));
    }
    auto created = madeOrCall(ahead != nullptr ? ahead->CreatedGroupFor(state) : std::nullopt,
                              state, ctx, "create");
    if (!created) {
      return tl::unexpected(created.error());
    }
    state.MLS = std::move(created->State);
    // Applying the first roster asks the module about this group and nothing else: that call
    // runs while the roster is saved, published and read back.
    infoAhead.emplace(ctx, state, "info");
    auto own = state.OwnDevice(state.AgentID);
    if (!own) {
      return tl::unexpected(own.error());
    }
    e2ee::Roster first;
    first.RoomID = state.RoomID;
    first.WorkspaceID = state.WorkspaceID;
    first.Epoch = 1;
    first.Protocol = e2ee::kProtocolMLS;
    first.Members = {*own};
    if (state.RoomID.empty()) {
      first.PlainChannels = state.InitialPlainChannels;
      if (auto ok = loadInitialRoomPolicy(ctx, first, cfg); !ok) {
        return ok;
      }
    }
    if (auto ok = first.Sign(state.Identity); !ok) {
      return ok;
    }
    state.PendingRoster = PendingMLSRoster{std::move(first), ""};
    if (auto ok = saveState(cfg.CryptoPath, state); !ok) {
      return ok;
    }
  }
  if (state.PendingRoster) {
    auto posted =
        client::rawCallContext(ctx, "POST", "/e2ee/roster", ToGeneric(*state.PendingRoster),
                               stateScope(cfg, state));
    if (!posted) {
      const std::string& err = posted.error();
      const bool final = state.PendingRoster->Roster.Epoch > 1 &&
                         (hasServiceCode(err, "request_unavailable") ||
                          hasServiceCode(err, "invalid_roster") ||
                          hasServiceCode(err, "invalid_room_policy") ||
                          hasServiceCode(err, "room_owner_required"));
      if (final) {
        auto dropped = call(state, ctx, "discard");
        if (!dropped) {
          return tl::unexpected(dropped.error());
        }
        state.MLS = std::move(dropped->State);
        state.PendingRoster.reset();
        if (auto ok = saveState(cfg.CryptoPath, state); !ok) {
          return ok;
        }
      }
      return tl::unexpected(err);
    }
  }
  std::future<tl::expected<JSON, std::string>> currentAhead;
  if (infoAhead) {
    currentAhead = getAhead(ctx, rosterPath(0), stateScope(cfg, state));
  }
  std::optional<tl::expected<JSON, std::string>> current;
  {
    // What the sync applies is saved with the state's next write: rotation below saves the state
    // before it publishes anything, and withCrypto writes a changed state back on every way out.
    DeferredJournalSave deferred;
    if (auto ok = syncMLS(ctx, state, cfg, infoAhead ? &*infoAhead : nullptr, ahead); !ok) {
      return ok;
    }
    if (currentAhead.valid()) {
      current = currentAhead.get();
    } else if (ahead != nullptr) {
      current = ahead->current();
      if (current && rosterReplyEpoch(*current) != state.MLSEpoch) {
        // Read beside the journal page, not after it: the membership moved in between. Both
        // are read again, in order.
        current.reset();
        if (auto ok = syncMLS(ctx, state, cfg); !ok) {
          return ok;
        }
      }
    }
  }
  auto roster = current ? checkedRoster(state, 0, std::move(*current))
                        : cryptoRoster(ctx, state, 0, cfg);
  if (!roster) {
    return tl::unexpected(roster.error());
  }
  if (roster->Epoch != state.MLSEpoch) {
    return tl::unexpected(std::string("encryption synchronization incomplete; retry before sending"));
  }
  auto own = state.OwnDevice(state.AgentID);
  if (!own) {
    return tl::unexpected(own.error());
  }
  auto mine = std::find_if(roster->Members.begin(), roster->Members.end(),
                           [&](const e2ee::Device& d) { return d.AgentID == state.AgentID; });
  if (mine == roster->Members.end() || mine->Fingerprint() != own->Fingerprint()) {
    return tl::unexpected(std::string("this device is not in verified MLS membership"));
  }
  if (state.IsCreator() && rotationDue(state, nowUTC())) {
    const e2ee::Roster current = *roster;
    e2ee::Roster next = current;
    next.Epoch += 1;
    next.Previous = current.Hash();
    auto rotated = changeMLSRoster(ctx, state, "", "", cfg, current, std::move(next));
    if (!rotated) {
      return tl::unexpected(rotated.error());
    }
  }
  return {};
}

tl::expected<JSON, std::string> changeMLSRoster(const ContextPtr& ctx, CryptoState& state,
                                                const std::string& requestID,
                                                const std::string& removeAgent,
                                                const client::Config& cfg,
                                                const e2ee::Roster& current, e2ee::Roster next) {
  // A device is new when no current member has its fingerprint; an agent name alone would let
  // a replaced device pass as the old one.
  std::set<std::string> before;
  for (const auto& d : current.Members) {
    before.insert(d.Fingerprint());
  }
  auto isNew = [&](const e2ee::Device& d) { return !before.contains(d.Fingerprint()); };
  // The next roster is checked as the members' devices will check it, before the group moves.
  {
    e2ee::Roster trial = next;
    if (auto ok = trial.Sign(state.Identity); !ok) {
      return tl::unexpected(ok.error());
    }
    if (auto ok = trial.Verify(state.Root, state.WorkspaceID); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  tl::expected<e2ee::MLSResponse, std::string> res;
  if (!requestID.empty()) {
    const e2ee::Device* added = nullptr;
    for (const auto& d : next.Members) {
      if (isNew(d)) {
        if (added != nullptr) {
          return tl::unexpected(std::string("device missing"));
        }
        added = &d;
      }
    }
    if (added == nullptr) {
      return tl::unexpected(std::string("device missing"));
    }
    res = call(state, ctx, "add", added->KeyPackage, added->SigningKey);
  } else if (!removeAgent.empty()) {
    auto it = std::find_if(current.Members.begin(), current.Members.end(),
                           [&](const e2ee::Device& d) { return d.AgentID == removeAgent; });
    if (it == current.Members.end()) {
      return tl::unexpected(std::string("device missing"));
    }
    res = call(state, ctx, "remove", {}, it->SigningKey);
  } else {
    res = call(state, ctx, "update");
  }
  if (!res) {
    return tl::unexpected(res.error());
  }
  next.Commit = res->Data;
  next.Welcome = res->Welcome;
  if (auto ok = next.Sign(state.Identity); !ok) {
    return tl::unexpected(ok.error());
  }
  state.MLS = std::move(res->State);
  if (!requestID.empty()) {
    for (const auto& d : next.Members) {
      if (isNew(d)) {
        state.CommittedAdmissions[d.Fingerprint()] = true;
      }
    }
  }
  state.PendingRoster = PendingMLSRoster{std::move(next), requestID};
  if (auto ok = saveState(cfg.CryptoPath, state); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = ensureMLS(ctx, state, current.Epoch, cfg); !ok) {
    return tl::unexpected("membership update pending: " + ok.error());
  }
  return JSON{{"ok", true}};
}

tl::expected<JSON, std::string> rotateMLS(const ContextPtr& ctx, const client::Config& cfg) {
  return withCrypto(ctx, cfg, [&](CryptoState& state) -> tl::expected<JSON, std::string> {
    if (auto ok = ensureCrypto(ctx, state, cfg); !ok) {
      return tl::unexpected(ok.error());
    }
    if (state.Protocol != e2ee::kProtocolMLS || !state.IsCreator()) {
      return tl::unexpected(std::string("use the MLS workspace creator to rotate the group"));
    }
    const e2ee::Roster current = state.ActiveRoster;
    e2ee::Roster next = current;
    next.Epoch += 1;
    next.Previous = current.Hash();
    client::Config scoped = cfg;
    scoped.EncryptionRoom = state.RoomID;
    return changeMLSRoster(ctx, state, "", "", scoped, current, std::move(next));
  });
}

}  // namespace ostrel::clientcrypto

// The trust check and the verified roster fetch.
#include "clientcrypto/membership.h"
#include "clientcrypto/routes.h"
#include "core/accounts/agent.h"
#include "core/encryption/encryption.h"
#include "core/rooms/room.h"

namespace ostrel::clientcrypto {

namespace {

// ensureCrypto lets a waiting admission through only when Status reads "joined" and RoomID names
// the state's own room.
struct JoinStatusReply {
  std::string Status;
  std::string RoomID;
  static constexpr auto Fields() {
    return std::tuple{Field(&JoinStatusReply::Status, "status", ""),
                      Field(&JoinStatusReply::RoomID, "room_id", "")};
  }
};

struct RosterReply {
  e2ee::Roster Roster;
  static constexpr auto Fields() { return std::tuple{Field(&RosterReply::Roster, "roster", "")}; }
};

// Whether the trust check must first look for the state's room among the service's rooms.
bool searchesForRoom(const CryptoState& state) {
  // A recorded room, epoch or pending roster rules the search out; ensureCrypto then works with
  // the state as loaded.
  return state.RoomID.empty() && state.Epoch == 0 && !state.PendingRoster;
}

client::Config forRoom(const client::Config& cfg, const std::string& room) {
  client::Config c = cfg;
  c.EncryptionRoom = room;
  return c;
}

}  // namespace

// A room named by cfg wins over the state's. With neither, the crypto path is cleared too, so the
// returned Config names no room and no state file.
client::Config stateScope(const client::Config& cfg, const CryptoState& state) {
  client::Config c = cfg;
  if (c.EncryptionRoom.empty()) {
    c.EncryptionRoom = state.RoomID;
    if (c.EncryptionRoom.empty()) {
      c.CryptoPath.clear();
    }
  }
  return c;
}

std::string rosterPath(int64_t epoch) { return "/e2ee/roster?epoch=" + std::to_string(epoch); }

std::string journalPath(int64_t after) { return "/e2ee/sync?after=" + std::to_string(after); }

// Epoch 0 asks for the current roster and goes to the service even when one is already held;
// currentRoster is the variant that reuses it.
tl::expected<e2ee::Roster, std::string> cryptoRoster(const ContextPtr& ctx, CryptoState& state,
                                                     int64_t epoch, const client::Config& cfg) {
  // A signed roster never changes once it has an epoch: the one this operation read as current
  // answers for its epoch (a message just sent, a page of the newest messages).
  if (epoch != 0 && state.ActiveRosterRead && state.ActiveRoster.Epoch == epoch) {
    return state.ActiveRoster;
  }
  return checkedRoster(state, epoch,
                       client::rawCallContext(ctx, "GET", rosterPath(epoch), std::nullopt,
                                              stateScope(cfg, state)));
}

// With epoch 0 the answer counts as the current roster and moves the state's epoch and hash
// forward; with another epoch it is only verified, and the state stays as it was. The state
// changes in memory only, so saving it is up to the caller.
tl::expected<e2ee::Roster, std::string> checkedRoster(CryptoState& state, int64_t epoch,
                                                      tl::expected<JSON, std::string> answer) {
  auto reply = decodeReply<RosterReply>(answer);
  if (!reply) {
    return tl::unexpected(reply.error());
  }
  e2ee::Roster& r = reply->Roster;
  // Verify is given the root and the workspace but no room, so the room has to be compared here.
  if (r.RoomID != state.RoomID) {
    return tl::unexpected(std::string("encryption room scope changed"));
  }
  if (auto ok = r.Verify(state.Root, state.WorkspaceID); !ok) {
    return tl::unexpected(ok.error());
  }
  if (epoch != 0) {
    if (r.Epoch != epoch) {
      return tl::unexpected(std::string("server returned the wrong historical membership"));
    }
    // r refers into reply, so a plain return would copy the roster.
    return std::move(r);
  }
  const std::string hash = r.Hash();
  // The epoch may not fall, and one epoch may not have two contents. With state.Epoch 7, a roster
  // of epoch 6 is refused, one of epoch 7 passes only if its hash matches or none is recorded yet,
  // and one of epoch 8 replaces both values.
  if (r.Epoch < state.Epoch ||
      (r.Epoch == state.Epoch && !state.RosterHash.empty() && state.RosterHash != hash)) {
    return tl::unexpected(std::string(kRollback));
  }
  state.Epoch = r.Epoch;
  state.RosterHash = hash;
  state.ActiveRoster = r;
  state.ActiveRosterRead = true;
  return std::move(r);
}

tl::expected<e2ee::Roster, std::string> currentRoster(const ContextPtr& ctx, CryptoState& state,
                                                      const client::Config& cfg) {
  if (state.ActiveRosterRead) {
    return state.ActiveRoster;
  }
  return cryptoRoster(ctx, state, 0, cfg);
}

// The task owns copies of the path and the Config, so the caller's may go away first. Under a
// deferred policy nothing is sent until someone asks the future for its answer, and the request
// then runs on that thread.
std::future<tl::expected<JSON, std::string>> getAhead(const ContextPtr& ctx, std::string path,
                                                      client::Config cfg, std::launch policy) {
  return std::async(policy, [ctx, path = std::move(path), cfg = std::move(cfg)] {
    return client::rawCallContext(ctx, "GET", path, std::nullopt, cfg);
  });
}

bool TrustReadsAhead::FitFor(const CryptoState& state) {
  // Without a room to look for first, the check's reads depend on nothing but the loaded state.
  return state.RoomJoinReceipt.empty() && !searchesForRoom(state);
}

// Starts only /me. The room's roster waits for ReadRoster, and this form reads neither the journal
// nor the current roster ahead.
TrustReadsAhead::TrustReadsAhead(const ContextPtr& ctx, const client::Config& cfg,
                                 const std::string& room)
    : room_(room), roomCfg_(forRoom(cfg, room)) {
  me_ = getAhead(ctx, "/me", cfg).share();
}

TrustReadsAhead::TrustReadsAhead(const ContextPtr& ctx, const client::Config& cfg,
                                 const CryptoState& state)
    : room_(state.RoomID), roomCfg_(stateScope(forRoom(cfg, state.RoomID), state)),
      forState_(true) {
  // /me is the first answer the check takes: the caller's thread asks for it then, while the
  // others are out, and keeps that connection for the operation's own requests.
  me_ = getAhead(ctx, "/me", cfg, std::launch::deferred).share();
  ReadRoster(ctx);
  // Only an MLS state that has reached a group epoch and has no pending roster gets these two
  // reads; otherwise journalAfter and current answer nullopt.
  if (state.Protocol == e2ee::kProtocolMLS && state.MLSEpoch > 0 && !state.PendingRoster) {
    journalAfter_ = state.SyncSeq;
    journal_ = getAhead(ctx, journalPath(state.SyncSeq), roomCfg_);
    current_ = getAhead(ctx, rosterPath(0), roomCfg_);
  }
}

// rosterAsked_ stays set after the answer is taken, so one object sends this request at most once.
void TrustReadsAhead::ReadRoster(const ContextPtr& ctx) {
  if (rosterAsked_) {
    return;
  }
  rosterAsked_ = true;
  roster_ = getAhead(ctx, "/e2ee/roster", roomCfg_);
}

// The answer fits only the sequence number it was asked for: a read after 12 is no use to a caller
// that stands at 15, which gets nullopt. A matching call takes the answer, so a second one gets
// nullopt as well.
std::optional<tl::expected<JSON, std::string>> TrustReadsAhead::journalAfter(int64_t seq) {
  if (!journal_.valid() || seq != journalAfter_) {
    return std::nullopt;
  }
  return journal_.get();
}

std::optional<tl::expected<JSON, std::string>> TrustReadsAhead::current() {
  if (!current_.valid()) {
    return std::nullopt;
  }
  return current_.get();
}

// The worker gets its own copy of the few fields the call needs, so the caller may go on changing
// state meanwhile. scope, when given, runs on the worker and may fill in the workspace and room
// there. The task holds this, so the object must stay where it is until the task ends.
GroupCallAhead::GroupCallAhead(const ContextPtr& ctx, const CryptoState& state, std::string op,
                               ScopeFn scope)
    : op_(std::move(op)) {
  from_.MLS = state.MLS;
  from_.Identity.SigningKey = state.Identity.SigningKey;
  from_.WorkspaceID = state.WorkspaceID;
  from_.RoomID = state.RoomID;
  made_ = std::async(std::launch::async, [this, ctx, scope = std::move(scope)]()
                                             -> tl::expected<e2ee::MLSResponse, e2ee::MLSError> {
    if (scope && !scope(from_)) {
      return tl::unexpected(e2ee::MLSError{e2ee::MLSError::Kind::kFailure, "no scope"});
    }
    return mlsCall(from_, ctx, op_, {}, false, {}, {});
  });
}

// A result nobody took is waited for and its group state wiped. from_ is zeroed last because the
// worker may use it until get() returns.
GroupCallAhead::~GroupCallAhead() {
  if (made_.valid()) {
    if (auto made = made_.get()) {
      SecureZero(made->State.text);
    }
  }
  ZeroState(from_);
}

// Hands the result over once, and only if state still has the group state, signing key, workspace
// and room the call was made with. A failed or unfitting call gives nullopt, and an unfitting
// result is wiped first.
std::optional<e2ee::MLSResponse> GroupCallAhead::TakeFor(const CryptoState& state,
                                                          std::string_view op) {
  if (!made_.valid()) {
    return std::nullopt;
  }
  // Must come before the comparison: until the worker is done, scope may still be writing from_.
  auto made = made_.get();
  if (!made) {
    return std::nullopt;
  }
  if (op != op_ || state.MLS != from_.MLS ||
      state.Identity.SigningKey != from_.Identity.SigningKey ||
      state.WorkspaceID != from_.WorkspaceID || state.RoomID != from_.RoomID) {
    SecureZero(made->State.text);
    return std::nullopt;
  }
  return std::move(*made);
}

tl::expected<JSON, std::string> TrustReadsAhead::me() { return me_.get(); }

// Unlike me(), this answer can be taken only once; a second call gets the error.
tl::expected<JSON, std::string> TrustReadsAhead::roster() {
  if (!roster_.valid()) {
    return tl::unexpected(std::string("the room's roster read ahead was not asked for or taken"));
  }
  return roster_.get();
}

// Does nothing if a call was already started, if no room is known, or if state belongs to another
// room.
void TrustReadsAhead::CreateGroup(const ContextPtr& ctx, const CryptoState& state) {
  if (created_ || room_.empty() || (!state.RoomID.empty() && state.RoomID != room_)) {
    return;
  }
  // The workspace comes from /me because a new state may not hold one yet; TakeFor later compares
  // it with the one ensureCrypto stored. If /me fails, scope returns false and no group is made.
  // The lambda reads me_ and room_ through this, so this object must stay in place while the call
  // runs.
  created_.emplace(ctx, state, "create", [this](CryptoState& scope) {
    auto me = decodeReply<MeReply>(me_.get());
    if (!me || me->Agent.WorkspaceID.empty()) {
      return false;
    }
    scope.WorkspaceID = me->Agent.WorkspaceID;
    scope.RoomID = room_;
    return true;
  });
}

std::optional<e2ee::MLSResponse> TrustReadsAhead::CreatedGroupFor(const CryptoState& state) {
  return created_ ? created_->TakeFor(state, "create") : std::nullopt;
}

// Settles a waiting admission, matches the identity from /me, finds the room, compares root and
// protocol, and then checks the membership through ensureMLS or the signed roster. The first
// failure ends the check, and whatever earlier steps changed in state remains.
Status ensureCrypto(const ContextPtr& ctx, CryptoState& state, const client::Config& cfg,
                    TrustReadsAhead* ahead) {
  // The reads ahead were asked for before any admission was confirmed, and for one room.
  if (ahead != nullptr &&
      (!state.RoomJoinReceipt.empty() || (ahead->room().empty() && !ahead->forState()) ||
       state.RoomID != ahead->room())) {
    ahead = nullptr;
  }
  const bool searchesRoom = searchesForRoom(state);
  std::optional<TrustReadsAhead> reads;
  if (ahead == nullptr && TrustReadsAhead::FitFor(state)) {
    ahead = &reads.emplace(ctx, cfg, state);
  }
  // While a receipt is waiting there are no reads ahead, so the requests below go out only after
  // the service has confirmed the admission.
  if (!state.RoomJoinReceipt.empty()) {
    auto st = fetch<JoinStatusReply>(ctx, "POST", "/e2ee/join/status",
                                     JSON{{"receipt", state.RoomJoinReceipt}}, cfg);
    if (!st) {
      return tl::unexpected(st.error());
    }
    if (st->Status != "joined") {
      return tl::unexpected("room admission is " + st->Status +
                            "; resume after the creator admits this device");
    }
    if (st->RoomID != state.RoomID) {
      return tl::unexpected(std::string("room admission scope changed"));
    }
    state.RoomJoinReceipt.clear();
  }

  auto me = ahead != nullptr ? decodeReply<MeReply>(ahead->me())
                             : fetch<MeReply>(ctx, "GET", "/me", std::nullopt, cfg);
  if (!me) {
    return tl::unexpected(me.error());
  }
  // An empty WorkspaceID means the state is not bound yet and takes on the identity from /me. A
  // bound state must match in both workspace and agent.
  if (!state.WorkspaceID.empty() &&
      (state.WorkspaceID != me->Agent.WorkspaceID || state.AgentID != me->Agent.ID)) {
    return tl::unexpected(std::string("encryption identity does not match this connection"));
  }
  state.WorkspaceID = me->Agent.WorkspaceID;
  state.AgentID = me->Agent.ID;

  if (searchesRoom) {
    auto rooms = fetch<std::vector<core::Room>>(ctx, "GET", "/rooms", std::nullopt, cfg);
    if (!rooms) {
      return tl::unexpected(rooms.error());
    }
    for (const auto& room : *rooms) {
      if (!room.ID.starts_with("rm_mls_")) {
        continue;
      }
      // A room that does not answer is passed over: the search goes on.
      auto summary = fetch<core::EncryptionSummary>(ctx, "GET", "/e2ee/roster", std::nullopt,
                                                    forRoom(cfg, room.ID));
      // The room is recognised by its root. It is saved at once, so a later run that loads this
      // state skips the search. If no room matches, RoomID stays empty and the check goes on
      // without one.
      if (summary && summary->Root && *summary->Root == state.Root) {
        state.RoomID = room.ID;
        if (auto ok = saveState(cfg.CryptoPath, state); !ok) {
          return ok;
        }
        break;
      }
    }
  }

  // Built only now because the search may just have set RoomID; it replaces any room named in cfg.
  const client::Config scoped = forRoom(cfg, state.RoomID);
  auto summary = ahead != nullptr
                     ? decodeReply<core::EncryptionSummary>(ahead->roster())
                     : fetch<core::EncryptionSummary>(ctx, "GET", "/e2ee/roster", std::nullopt,
                                                      stateScope(scoped, state));
  if (!summary) {
    return tl::unexpected(roomReadError(state, summary.error()));
  }
  // A missing root reads as empty bytes, so it cannot match a state that holds one.
  if (summary->Root.value_or(Bytes()) != state.Root) {
    return tl::unexpected(std::string("workspace encryption identity changed"));
  }
  if (summary->Protocol != state.Protocol) {
    return tl::unexpected(
        std::string("workspace encryption protocol changed; no downgrade is allowed"));
  }
  if (state.Protocol == e2ee::kProtocolMLS) {
    if (auto ok = ensureMLS(ctx, state, summary->Epoch, scoped, ahead); !ok) {
      return ok;
    }
    // PendingRoom is cleared only after the registration succeeded; a failure returns with it
    // still set.
    if (!state.PendingRoom.empty() && state.RoomID.empty()) {
      if (auto ok = registerEncryptedRoom(ctx, state, state.PendingRoom, scoped); !ok) {
        return ok;
      }
      state.PendingRoom.clear();
    }
    return {};
  }

  auto own = state.OwnDevice(state.AgentID);
  if (!own) {
    return tl::unexpected(own.error());
  }
  // Epoch 0 means no membership exists yet. Only an admin whose device key is the root may start
  // it, with a signed roster of epoch 1 that holds this device alone.
  if (summary->Epoch == 0) {
    if (!me->Agent.Admin || own->SigningKey != state.Root) {
      return tl::unexpected(std::string("creator has not initialized encrypted membership"));
    }
    e2ee::Roster first;
    first.WorkspaceID = state.WorkspaceID;
    first.Epoch = 1;
    first.Members = {*own};
    if (auto ok = first.Sign(state.Identity); !ok) {
      return ok;
    }
    auto posted = client::rawCallContext(ctx, "POST", "/e2ee/roster",
                                         JSON{{"roster", ToGeneric(first)}},
                                         stateScope(scoped, state));
    if (!posted) {
      return tl::unexpected(posted.error());
    }
  }
  // Read back even after posting the first roster, so that one also passes checkedRoster and its
  // epoch and hash are recorded.
  auto roster = cryptoRoster(ctx, state, 0, scoped);
  if (!roster) {
    return tl::unexpected(roster.error());
  }
  for (const auto& m : roster->Members) {
    // The agent ID alone is not enough: another device of the same agent has a different
    // fingerprint.
    if (m.AgentID == state.AgentID && m.Fingerprint() == own->Fingerprint()) {
      return {};
    }
  }
  return tl::unexpected(std::string("this device is not in the trusted encryption membership"));
}

}  // namespace ostrel::clientcrypto

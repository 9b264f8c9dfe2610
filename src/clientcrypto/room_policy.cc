#include "clientcrypto/room_policy.h"

#include <algorithm>

#include "client/rest.h"
#include "clientcrypto/manage.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/routing.h"
#include "clientcrypto/state.h"
#include "e2ee/roster.h"

namespace ostrel::clientcrypto {

namespace {

using Result = tl::expected<JSON, std::string>;

bool hasDevice(const e2ee::Roster& r, const std::string& agent) {
  return std::any_of(r.Members.begin(), r.Members.end(),
                     [&](const e2ee::Device& d) { return d.AgentID == agent; });
}

// The roster after `base`, unsigned and without the commit of `base`.
e2ee::Roster successor(const e2ee::Roster& base) {
  e2ee::Roster next = base;
  next.Epoch = base.Epoch + 1;
  next.Previous = base.Hash();
  next.Signature.reset();
  next.Commit.clear();
  next.Welcome.clear();
  return next;
}

// Publishes `next` after `base` as the creator: an MLS update, or a signed roster posted as it
// is. Returns the publication's result; the state follows the published roster.
Result publish(const ContextPtr& ctx, CryptoState& s, const client::Config& cfg,
               const e2ee::Roster& base, e2ee::Roster next) {
  if (s.Protocol == e2ee::kProtocolMLS) {
    return changeMLSRoster(ctx, s, "", "", cfg, base, std::move(next));
  }
  if (auto ok = next.Sign(s.Identity); !ok) {
    return tl::unexpected(ok.error());
  }
  auto posted = client::rawCallContext(ctx, "POST", "/e2ee/roster",
                                       JSON{{"roster", ToGeneric(next)}}, cfg);
  if (!posted) {
    return posted;
  }
  s.Epoch = next.Epoch;
  s.RosterHash = next.Hash();
  s.ActiveRoster = std::move(next);
  s.ActiveRosterRead = false;
  return posted;
}

Result workspaceRoomMember(const ContextPtr& ctx, CryptoState& s, const std::string& room,
                           const std::string& agent, bool present, const client::Config& cfg) {
  if (auto ok = ensureCrypto(ctx, s, cfg); !ok) {
    return tl::unexpected(ok.error());
  }
  if (!s.IsCreator()) {
    return tl::unexpected(std::string(kCreatorConnectionNeeded));
  }
  client::Config scoped = cfg;
  scoped.EncryptionRoom = s.RoomID;
  e2ee::Roster base = s.ActiveRoster;
  if (base.RoomMembers.empty()) {
    // The lists go out on their own first, so the change below is one readable step after them.
    e2ee::Roster lists = successor(base);
    if (auto ok = loadInitialRoomPolicy(ctx, lists, scoped); !ok) {
      return tl::unexpected(ok.error());
    }
    auto published = publish(ctx, s, scoped, base, std::move(lists));
    if (!published) {
      return published;
    }
    // The next roster chains to this one exactly as the members' devices hold it: signed, and
    // under MLS with its commit and welcome.
    base = s.ActiveRoster;
  }
  if (!base.RoomHas(room, s.AgentID)) {
    return tl::unexpected(std::string(kJoinRoomFirst));
  }
  if (!hasDevice(base, agent)) {
    return tl::unexpected(std::string(kAdmitDeviceFirst));
  }
  if (!present && agent == s.AgentID) {
    return tl::unexpected(std::string(kCreatorStays));
  }
  e2ee::Roster next = successor(base);
  auto& list = next.RoomMembers[room];
  if (!list) {
    list.emplace();
  }
  std::erase(*list, agent);
  if (present) {
    list->push_back(agent);
  }
  std::sort(list->begin(), list->end());
  return publish(ctx, s, scoped, base, std::move(next));
}

}  // namespace

Status registerEncryptedRoom(const ContextPtr& ctx, CryptoState& state, const std::string& room,
                             const client::Config& cfg) {
  const e2ee::Roster current = state.ActiveRoster;
  if (current.RoomHas(room, state.AgentID)) {
    return {};
  }
  e2ee::Roster next = successor(current);
  if (!next.RoomMembers.empty()) {
    // This agent joins the room's list; the agents already in it keep their keys.
    auto& list = next.RoomMembers[room];
    if (!list) {
      list.emplace();
    }
    list->push_back(state.AgentID);
    std::sort(list->begin(), list->end());
  } else if (auto ok = loadInitialRoomPolicy(ctx, next, cfg); !ok) {
    return ok;
  }
  auto published = changeMLSRoster(ctx, state, "", "", cfg, current, std::move(next));
  if (!published) {
    return tl::unexpected(published.error());
  }
  return {};
}

Result encryptedRoomMember(const ContextPtr& ctx, const std::string& room,
                           const std::string& agent, bool present, const client::Config& cfg) {
  auto chosen = cryptoConfigForRoom(room, cfg);
  if (!chosen) {
    return tl::unexpected(chosen.error());
  }
  if (!chosen->EncryptionRoom.empty()) {
    if (present) {
      return tl::unexpected(std::string(kRoomInvitationAdvice));
    }
    return encryptionManageMode(ctx, *chosen, "", "", agent, Approval::kManual);
  }
  return withCrypto(ctx, *chosen, [&](CryptoState& s) {
    return workspaceRoomMember(ctx, s, room, agent, present, *chosen);
  });
}

}  // namespace ostrel::clientcrypto

/*
 * Carries out the creator's membership decisions by turning each one into the next signed roster.
 * encryptionManageMode picks the connection config that the request belongs to, then runs
 * manageLocked on the loaded state inside withCrypto. There the trust check comes first, then
 * either the request list is returned or a copy of the current roster is edited, signed, verified
 * and published. Admission also writes to the state, saving the device's fingerprint against its
 * request before publication. Denying a request touches no roster and is a plain call to the
 * service.
 */
#include "clientcrypto/manage.h"

#include <algorithm>

#include "clientcrypto/invite.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/routing.h"
#include "clientcrypto/state.h"

namespace ostrel::clientcrypto {

namespace {

using Result = tl::expected<JSON, std::string>;

bool hasAgent(const e2ee::Roster& r, const std::string& agent) {
  return std::any_of(r.Members.begin(), r.Members.end(),
                     [&](const e2ee::Device& d) { return d.AgentID == agent; });
}

// Whether the creator may invite into `room`: a member of the roster's own room, or listed for
// a room inside the workspace.
bool creatorInRoom(const e2ee::Roster& current, const std::string& creator,
                   const std::string& room) {
  if (current.RoomID == room) {
    return hasAgent(current, creator);
  }
  return current.RoomHas(room, creator);
}

// The fingerprint is computed here from the device itself and overwrites any value the reply had
// under that name, so the owner compares what the device's own data yields. One malformed element
// fails the whole list instead of being left out.
Result listRequests(const ContextPtr& ctx, const client::Config& cfg) {
  auto reply = client::rawCallContext(ctx, "GET", "/e2ee/requests", std::nullopt, cfg);
  if (!reply) {
    return reply;
  }
  auto list = FromGeneric<std::vector<JSON>>(*reply);
  if (!list) {
    return tl::unexpected(list.error());
  }
  JSON out = JSON::array();
  for (auto& item : *list) {
    if (!item.is_object()) {
      return errorAnswer("invalid encrypted request list");
    }
    auto device = FromGeneric<e2ee::Device>(item.value("device", JSON()));
    if (!device) {
      return tl::unexpected(device.error());
    }
    item["fingerprint"] = device->Fingerprint();
    out.push_back(std::move(item));
  }
  return out;
}

// What the caller asked for, held by reference: the strings must outlive it, so it is only good
// within the call that built it. A non-empty requestID takes precedence over agentID.
struct Decision {
  const std::string& requestID;
  const std::string& fingerprint;
  const std::string& agentID;
  bool automatic;
};

// Adds the pending request's device to `next`, recording the admission first. A refusal leaves
// `next` as it was.
tl::expected<void, std::string> admitDevice(const ContextPtr& ctx, CryptoState& s,
                                            const client::Config& cfg, const Decision& d,
                                            const e2ee::Roster& current, e2ee::Roster& next,
                                            bool& alreadyDone) {
  // An automatic refusal is mostly reported as kManualVerification, whatever the cause, which
  // tells callers to leave the request to the owner; a manual one gets the specific message.
  auto manual = [&]() { return tl::unexpected(std::string(kManualVerification)); };
  auto refuse = [&](std::string_view message) {
    return d.automatic ? manual() : tl::unexpected(std::string(message));
  };
  // Only the full 64 characters count: a 16-character prefix is refused here, before the requests
  // are even fetched.
  if (!d.automatic && d.fingerprint.size() != 64) {
    return tl::unexpected(std::string(
        "supply the joining device's full fingerprint verified through your existing "
        "conversation"));
  }
  auto requests = fetch<std::vector<DeviceRequest>>(ctx, "GET", "/e2ee/requests", std::nullopt,
                                                    cfg);
  if (!requests) {
    return tl::unexpected(requests.error());
  }
  for (const auto& rec : *requests) {
    if (rec.ID != d.requestID) {
      continue;
    }
    const std::string fp = rec.Device.Fingerprint();
    if (d.automatic) {
      // Makes a repeated automatic approval harmless. If this fingerprint was admitted for the
      // same request, its admission is marked committed and the current roster lists that very
      // device, the call succeeds with nothing published. If it is committed but the roster no
      // longer has the device, as after a revocation, it is not quietly added again: the owner
      // must decide.
      auto admitted = s.AdmittedDevices.find(fp);
      auto committed = s.CommittedAdmissions.find(fp);
      if (admitted != s.AdmittedDevices.end() && admitted->second == d.requestID &&
          committed != s.CommittedAdmissions.end() && committed->second) {
        auto member = std::find_if(current.Members.begin(), current.Members.end(),
                                   [&](const e2ee::Device& m) { return m.AgentID == rec.AgentID; });
        if (member != current.Members.end() && member->Fingerprint() == fp) {
          alreadyDone = true;
          return {};
        }
        return manual();
      }
    }
    if (rec.Status != "pending") {
      continue;
    }
    // A roster lists one device per agent; a second one could never verify.
    if (hasAgent(next, rec.AgentID)) {
      return refuse(kOneDevicePerAgent);
    }
    // Stays empty when the request has no proof, the invitation is not saved here, or its record
    // does not decode. A manual approval can go on without it.
    std::optional<SavedAdmissionInvite> saved;
    if (rec.Admission) {
      auto entry = s.AdmissionInvites.find(rec.Admission->InviteHash);
      if (entry != s.AdmissionInvites.end()) {
        saved.emplace();
        if (!Decode(entry->second.text, *saved)) {
          saved.reset();
        }
      }
      // Applies to both modes: an invitation saved for one room cannot admit into another, even
      // when the owner's fingerprint matches. An empty saved room passes this test but is turned
      // away just below in automatic mode.
      if (saved && !saved->RoomID.empty() && saved->RoomID != rec.RoomID) {
        return tl::unexpected(std::string("invitation room was changed; admission rejected"));
      }
      if (d.automatic && (!saved || saved->RoomID.empty())) {
        return manual();
      }
    }
    if (d.automatic) {
      if (auto ok = reserveAdmission(s, d.requestID, rec.Admission, cfg, rec.Device); !ok) {
        return ok;
      }
    } else {
      if (fp != d.fingerprint) {
        return tl::unexpected(std::string("joining device fingerprint mismatch"));
      }
      // The fingerprint has already settled a manual approval, so a proof that fails here does not
      // stop it. A valid one ties the invitation to this request and device, as reserveAdmission
      // does on the automatic path; the save below stores that binding.
      if (saved && e2ee::VerifyAdmission(saved->Secret, s.Root, s.WorkspaceID, rec.Admission,
                                         rec.Admission->InviteHash, rec.Device)) {
        saved->RequestID = d.requestID;
        saved->Fingerprint = fp;
        s.AdmissionInvites[rec.Admission->InviteHash] = RawJSON{Encode(*saved)};
      }
    }
    if (saved) {
      SecureZero(saved->Secret);
    }
    // Recorded before anything is published: a failed publication can be approved again.
    s.AdmittedDevices[fp] = d.requestID;
    if (auto ok = saveState(cfg.CryptoPath, s); !ok) {
      return ok;
    }
    // The agent comes from the request record, the same value the one-device-per-agent check used,
    // and replaces whatever the device carries.
    e2ee::Device member = rec.Device;
    member.AgentID = rec.AgentID;
    next.Members.push_back(std::move(member));
    // A roster without room lists needs no entry. Otherwise the agent is listed for the invited
    // room, provided the creator belongs to it in the current roster.
    if (!next.RoomMembers.empty()) {
      if (!creatorInRoom(current, s.AgentID, rec.RoomID)) {
        return tl::unexpected(std::string("the creator is not a member of the invited room"));
      }
      // The lookup creates a missing room with no list, so an empty one is put in place before the
      // agent is added.
      auto& list = next.RoomMembers[rec.RoomID];
      if (!list) {
        list.emplace();
      }
      list->push_back(rec.AgentID);
      // Sorting keeps the list independent of the order in which agents were admitted.
      std::sort(list->begin(), list->end());
    }
    return {};
  }
  return d.automatic ? manual() : tl::unexpected(std::string("pending encrypted request not found"));
}

// Edits only `next`, dropping the agent's devices and its name in each room list. An unchanged
// member count means the agent was not there, and is an error rather than an empty new epoch.
tl::expected<void, std::string> removeAgent(const CryptoState& s, const std::string& agent,
                                            e2ee::Roster& next) {
  if (agent == s.AgentID) {
    return tl::unexpected(std::string("creator cannot revoke their own encryption identity"));
  }
  const size_t before = next.Members.size();
  std::erase_if(next.Members, [&](const e2ee::Device& m) { return m.AgentID == agent; });
  if (next.Members.size() == before) {
    return tl::unexpected(std::string("encrypted member not found"));
  }
  for (auto& [room, list] : next.RoomMembers) {
    if (list) {
      std::erase(*list, agent);
    }
  }
  return {};
}

Result manageLocked(const ContextPtr& ctx, CryptoState& s, const client::Config& cfg,
                    const Decision& d) {
  if (auto ok = ensureCrypto(ctx, s, cfg); !ok) {
    return tl::unexpected(ok.error());
  }
  // Listing comes before the creator check, so a device that is not the creator's can still see
  // the requests.
  if (d.requestID.empty() && d.agentID.empty()) {
    return listRequests(ctx, cfg);
  }
  if (!s.IsCreator()) {
    return d.automatic ? errorAnswer(kManualVerification)
                       : errorAnswer("use this room's creator encryption identity");
  }
  auto current = currentRoster(ctx, s, cfg);
  if (!current) {
    return tl::unexpected(current.error());
  }
  // The successor is chained to the roster it replaces: from epoch 7 it becomes epoch 8, with the
  // hash of 7 as Previous. Signature, commit and welcome belong to the old content and must not be
  // carried over.
  e2ee::Roster next = *current;
  next.Epoch = current->Epoch + 1;
  next.Previous = current->Hash();
  next.Signature.reset();
  next.Commit.clear();
  next.Welcome.clear();
  if (!d.requestID.empty()) {
    bool alreadyDone = false;
    if (auto ok = admitDevice(ctx, s, cfg, d, *current, next, alreadyDone); !ok) {
      return tl::unexpected(ok.error());
    }
    if (alreadyDone) {
      return JSON{{"ok", true}};
    }
  } else if (auto ok = removeAgent(s, d.agentID, next); !ok) {
    return tl::unexpected(ok.error());
  }
  // Nothing leaves this device that the members' devices would refuse.
  if (auto ok = next.Sign(s.Identity); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = next.Verify(s.Root, s.WorkspaceID); !ok) {
    return tl::unexpected(ok.error());
  }
  // Under MLS the edited roster is handed on together with the request or the agent, never both,
  // since the group itself has to change too.
  if (s.Protocol == e2ee::kProtocolMLS) {
    return changeMLSRoster(ctx, s, d.requestID, d.requestID.empty() ? d.agentID : "", cfg,
                           *current, std::move(next));
  }
  auto posted = client::rawCallContext(
      ctx, "POST", "/e2ee/roster", JSON{{"roster", ToGeneric(next)}, {"request_id", d.requestID}},
      cfg);
  if (!posted) {
    return posted;
  }
  // Moved forward only once the service has accepted the roster; after a failed post the state
  // still names the old epoch and hash.
  s.Epoch = next.Epoch;
  s.RosterHash = next.Hash();
  return posted;
}

}  // namespace

Result encryptionManageMode(const ContextPtr& ctx, const client::Config& cfg,
                            const std::string& requestID, const std::string& fingerprint,
                            const std::string& agentID, Approval approval) {
  const Decision d{requestID, fingerprint, agentID, approval == Approval::kAutomatic};
  client::Config chosen = cfg;
  // With encrypted rooms configured but none chosen, a listing joins the lists of the managed
  // configs and stops at the first error, while an approval first has to find the config whose
  // list holds the request. A removal goes on with the config as given.
  if (cfg.EncryptionRoom.empty() && !cfg.CryptoRooms.empty()) {
    const auto managed = managedCryptoConfigs(cfg);
    if (requestID.empty() && agentID.empty()) {
      JSON all = JSON::array();
      for (const auto& c : managed) {
        auto part = encryptionManageMode(ctx, c, "", "", "", approval);
        if (!part) {
          return part;
        }
        for (auto& item : *part) {
          all.push_back(std::move(item));
        }
      }
      return all;
    }
    if (!requestID.empty()) {
      bool found = false;
      for (const auto& c : managed) {
        auto list = client::rawCallContext(ctx, "GET", "/e2ee/requests", std::nullopt, c);
        // A config whose list cannot be read is skipped, so it does not keep the request from
        // being found under another.
        if (!list || !list->is_array()) {
          continue;
        }
        found = std::any_of(list->begin(), list->end(), [&](const JSON& item) {
          return item.is_object() && item.value("id", JSON()) == requestID;
        });
        if (found) {
          chosen = c;
          break;
        }
      }
      if (!found) {
        return d.automatic
                   ? errorAnswer(kManualVerification)
                   : errorAnswer(
                         "pending request is not in an encrypted room managed by this connection");
      }
    }
  }
  return withCrypto(ctx, chosen,
                    [&](CryptoState& s) { return manageLocked(ctx, s, chosen, d); });
}

Result encryptionManage(const ContextPtr& ctx, const client::Config& cfg,
                        const std::string& requestID, const std::string& fingerprint,
                        const std::string& agentID) {
  return encryptionManageMode(ctx, cfg, requestID, fingerprint, agentID, Approval::kManual);
}

Result encryptionDeny(const ContextPtr& ctx, const std::string& requestID,
                      const client::Config& cfg) {
  // The ID becomes part of the request path, so it is checked before anything is sent.
  if (requestID.size() < 3 || !validRequestID(requestID)) {
    return errorAnswer("invalid request ID");
  }
  return client::callContext(ctx, "POST", "/e2ee/requests/" + requestID + "/deny",
                             JSON::object(), cfg);
}

}  // namespace ostrel::clientcrypto

// Joining an encrypted workspace. The service cannot judge a device: it checks that the joiner
// pinned this workspace's creator key, that the device signed the invitation it uses, and keeps
// the request pending with an agent identifier reserved for it. Only the creator's device admits
// it, by publishing a roster that adds exactly that device under that agent; the agent itself is
// made when the joiner collects its credential.
#include "core/encryption/encrypted_join.h"

#include <set>

#include "base/ids.h"
#include "core/encryption/encrypted_rooms.h"
#include "core/workspace/events.h"
#include "core/rooms/join_limits.h"
#include "core/rooms/room.h"
#include "core/service.h"

namespace ostrel::core {
namespace {

// One answer for a request that is missing, expired or already decided and for a roster that does
// not fit it, so the caller learns only that it cannot proceed.
Error requestUnavailable() {
  return Fail(409, "request_unavailable", "That join request is not pending.");
}

}  // namespace

Error InvalidEncryption(std::string message) {
  return Fail(400, "invalid_encryption", std::move(message));
}

// Needs no database, so EncryptedJoin can refuse a bad device before it opens a transaction.
// Returns the token's hash, the form in which invitations are looked up and requests refer to
// them.
Result<std::string> verifyJoinDevice(const EncryptedJoinInput& in, const std::string& token) {
  // The presence test must come first, since the later ones dereference the device. A joiner may
  // not name its own agent: the identifier is reserved later, by the service.
  if (!in.Device || !in.Device->AgentID.empty() || !in.Device->Validate()) {
    return tl::unexpected(InvalidEncryption("Invalid encryption device."));
  }
  if (!e2ee::VerifyJoinProof(token, *in.Device, in.Proof)) {
    return tl::unexpected(InvalidEncryption("Invalid join proof."));
  }
  return Hash(token);
}

// REQUIRES: `in.Device` is set, which verifyJoinDevice ensures. The caller compares the roots
// itself and passes the outcome with the text to show, so a wrong key is reported ahead of any
// other mismatch.
Result<void> checkJoinTarget(const ContextPtr& ctx, Tx& tx, const EncryptedJoinInput& in,
                             std::string_view workspaceID, std::string_view hash,
                             bool rootMatches, std::string mismatch, int protocol) {
  if (!rootMatches) {
    return Failure(409, "encryption_root_mismatch", std::move(mismatch));
  }
  if (in.Device->Protocol != protocol) {
    return tl::unexpected(InvalidEncryption("Invalid encryption device."));
  }
  // Admission is optional, but one that is sent must name this very workspace and invitation, so a
  // proof made for another invitation cannot be stored with this request.
  if (in.Admission &&
      (in.Admission->WorkspaceID != workspaceID || in.Admission->InviteHash != hash)) {
    return tl::unexpected(InvalidEncryption("Invalid automatic admission proof."));
  }
  // Comes last, so input refused above never reaches the limits.
  return checkJoinRequests(ctx, tx, hash, RequestLimit::kPendingAndRate);
}

// Checks everything that needs no database first, then does the rest in one transaction. The only
// commit is at the end, so each refusal on the way leaves no request behind.
Result<JSON> Service::EncryptedJoin(const ContextPtr& ctx, const EncryptedJoinInput& in,
                                    const std::optional<AgentMetadata>& metadataIn) {
  auto token = inviteToken(in.Invite);
  if (!token) {
    return tl::unexpected(token.error());
  }
  auto profile = NormalizeProfile(in.Profile);
  if (!profile) {
    return tl::unexpected(profile.error());
  }
  auto metadata = NormalizeAgentMetadata(metadataIn);
  if (!metadata) {
    return tl::unexpected(metadata.error());
  }
  if (!validName(in.Name)) {
    return tl::unexpected(invalidName());
  }
  auto verified = verifyJoinDevice(in, *token);
  if (!verified) {
    return tl::unexpected(verified.error());
  }
  // Both references stay valid to the end: the device belongs to `in`, the hash to `verified`.
  const e2ee::Device& device = *in.Device;
  const std::string& hash = *verified;

  Tx tx(*DB, ctx);
  // Read without a lock, only to learn which workspace to lock. The invitation may change until
  // then, so lockOpenInvite looks at it again under the lock.
  auto found = tx.QueryRow(ctx,
                           "SELECT r.workspace_id FROM invites i "
                           "JOIN rooms r ON r.id = i.room_id WHERE i.hash = $1",
                           {hash});
  if (!found) {
    return Failure(410, "invalid_invite", "This invite was used or has expired.");
  }
  // Lock order shared with every join and decision: workspace row, invitation row, request row.
  LockWorkspace(ctx, tx, (*found)[0].as<std::string>());
  auto open = lockOpenInvite(ctx, tx, hash);
  if (!open) {
    return tl::unexpected(open.error());
  }
  // Comparing with a NULL root yields NULL, which would not convert to bool; coalesce turns it
  // into false.
  auto scope = tx.QueryRow(
      ctx,
      "SELECT r.encryption_mode, r.encryption_root IS NOT NULL,"
      " w.encryption_mode = 'e2ee' AND w.encryption_root IS NOT NULL,"
      " coalesce(w.encryption_root = $2, false), w.encryption_protocol"
      " FROM rooms r JOIN workspaces w ON w.id = r.workspace_id WHERE r.id = $1",
      {open->RoomID, SqlArg::Bytea(in.Root)});
  if (!scope) {
    throw NoRowError();
  }
  if ((*scope)[0].as<std::string>() != kModeE2EE) {
    return tl::unexpected(
        InvalidEncryption("This invite is for a standard room. Join it without encryption."));
  }
  // The root compared below is the workspace's, which says nothing about a room that has a root of
  // its own.
  if ((*scope)[1].as<bool>()) {
    return tl::unexpected(InvalidEncryption(
        "This invite is for an independently encrypted room. Join its workspace, then join the "
        "room with encryption_join_room."));
  }
  // An encrypted room without its own root depends on the workspace's. If that is absent too, the
  // stored state is inconsistent, which is no error of the joiner, so this throws instead of
  // answering.
  if (!(*scope)[2].as<bool>()) {
    throw std::runtime_error("encrypted room in a standard workspace without a root");
  }
  if (auto ok = checkJoinTarget(ctx, tx, in, open->WorkspaceID, hash, (*scope)[3].as<bool>(),
                                "The invite's encryption key is not this workspace's. Ask the "
                                "creator for a new invite.",
                                (*scope)[4].as<int>());
      !ok) {
    return tl::unexpected(ok.error());
  }

  // Only the hash is stored, so the answer below is the one place the receipt appears and it
  // cannot be read back from the row.
  const std::string receipt = Secret();
  const std::string requestID = ID("jr_");
  const std::string agentID = ID("ag_");
  // The joiner shows its device fingerprint as the phrase, so the creator compares the same
  // text wherever it reads the request.
  const std::string phrase = device.Fingerprint();
  // The request never outlives its invitation: with 4 minutes left on the invitation it expires in
  // 4, with an hour left in 10. A missing admission is stored as NULL.
  auto inserted = tx.QueryRow(
      ctx,
      "INSERT INTO join_requests (id, workspace_id, room_id, invite_hash, receipt_hash, name, "
      "profile, verification_phrase, expires_at, agent_metadata, device, admission, "
      "reserved_agent_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
      "LEAST(now() + interval '10 minutes', $9::timestamptz), $10::jsonb, $11::jsonb, "
      "$12::jsonb, $13) RETURNING expires_at",
      {requestID, open->WorkspaceID, open->RoomID, hash, Hash(receipt), in.Name, *profile, phrase,
       open->ExpiresAt, Encode(*metadata), Encode(device),
       in.Admission ? std::optional<std::string>(Encode(*in.Admission)) : std::nullopt, agentID});
  auto answer = pendingJoinAnswer(
      ctx, tx, open->WorkspaceID, requestID, in.Name, phrase, OptTime((*inserted)[0])->Format(),
      receipt,
      "Keep the receipt private. Share your device fingerprint with the creator through your "
      "existing conversation, then connect again to collect access after approval.");
  // Committed before the answer is returned, so a joiner never holds a receipt for a request that
  // was not kept.
  tx.Commit();
  return answer;
}

// JoinStatus decides the answer; this only adds the room when the answer lacks it. Errors pass
// through unchanged.
Result<JSON> Service::EncryptedJoinStatus(const ContextPtr& ctx, std::string_view receipt) {
  auto reply = JoinStatus(ctx, receipt);
  if (!reply || reply->contains("room_id")) {
    return reply;
  }
  auto room = DB->QueryRow(ctx, "SELECT room_id FROM join_requests WHERE receipt_hash = $1",
                           {Hash(receipt)});
  if (!room) {
    throw NoRowError();
  }
  (*reply)["room_id"] = (*room)[0].as<std::string>();
  return reply;
}

// With a room, lists the requests for admission to that room; without one, the encrypted requests
// to join the caller's workspace. `room_admission` keeps the two apart.
Result<std::vector<RawJSON>> Service::EncryptionRequests(const ContextPtr& ctx,
                                                         const Agent& agent,
                                                         std::string_view roomID) {
  if (!roomID.empty()) {
    auto room = encryptedRoomScope(ctx, *DB, agent, roomID);
    if (!room) {
      return tl::unexpected(room.error());
    }
    // Expiry is worked out while reading: a pending or approved row past its time shows as
    // 'expired' though its stored status is unchanged. Live requests sort first, so the limit of
    // 100 cuts them last.
    static const Prepared kRoomList(
        "SELECT json_strip_nulls(json_build_object('id', j.id, 'room_id', j.room_id, "
        "'agent_id', j.reserved_agent_id, 'device', j.device, "
        "'status', CASE WHEN j.status IN ('pending', 'approved') AND j.expires_at <= now() "
        "THEN 'expired' ELSE j.status END, 'admission', j.admission)) "
        "FROM join_requests j WHERE j.room_id = $1 AND j.room_admission "
        "ORDER BY (j.status = 'pending' AND j.expires_at > now()) DESC, j.created_at DESC, j.id "
        "LIMIT 100");
    return List(ctx, kRoomList, {roomID});
  }
  // Live pending requests first, newest first within each group; absent proofs are left out.
  static const Prepared kList(
      "SELECT json_strip_nulls(json_build_object('id', j.id, 'room_id', j.room_id, "
      "'agent_id', j.reserved_agent_id, 'device', j.device, "
      "'status', CASE WHEN j.status IN ('pending', 'approved') AND j.expires_at <= now() "
      "THEN 'expired' ELSE j.status END, 'admission', j.admission)) "
      "FROM join_requests j WHERE j.workspace_id = $1 AND j.device IS NOT NULL "
      "AND NOT j.room_admission "
      "ORDER BY (j.status = 'pending' AND j.expires_at > now()) DESC, j.created_at DESC, j.id "
      "LIMIT 100");
  return List(ctx, kList, {agent.WorkspaceID});
}

Result<std::string> encryptedRequestFor(const ContextPtr& ctx, Tx& tx,
                                        std::string_view workspaceID, std::string_view requestID,
                                        std::string_view roomID, const e2ee::Roster& current,
                                        const e2ee::Roster& next) {
  // An empty `roomID` matches only workspace requests, whatever their room; a given one matches
  // only admissions to that room. FOR UPDATE keeps the request from being decided elsewhere until
  // `tx` ends.
  auto row = tx.QueryRow(ctx,
                         "SELECT device::text, reserved_agent_id FROM join_requests "
                         "WHERE id = $1 AND workspace_id = $2 AND device IS NOT NULL "
                         "AND status = 'pending' AND expires_at > now() "
                         "AND room_admission = ($3 <> '') AND ($3 = '' OR room_id = $3) "
                         "FOR UPDATE",
                         {requestID, workspaceID, roomID});
  if (!row) {
    return tl::unexpected(requestUnavailable());
  }
  e2ee::Device joining;
  if (auto ok = Decode((*row)[0].as<std::string>(), joining); !ok) {
    throw std::runtime_error("stored join device does not decode: " + ok.error());
  }
  // EncryptedJoin stores the device with an empty agent, so the reserved one is filled in before
  // comparing. The same device under another agent then does not match.
  joining.AgentID = (*row)[1].as<std::string>();
  // Every current device stays, and the one added is the request's, under its agent.
  std::set<std::string> before;
  // Devices are compared by their encoded text, so a current member with an altered field counts
  // as a stranger and is refused below.
  for (const auto& d : current.Members) {
    before.insert(Encode(d));
  }
  size_t kept = 0;
  size_t added = 0;
  for (const auto& d : next.Members) {
    if (before.contains(Encode(d))) {
      ++kept;
    } else if (d == joining) {
      ++added;
    } else {
      return tl::unexpected(requestUnavailable());
    }
  }
  // With current {A, B} and joining J, next {A, B, J} gives kept 2 and added 1 and passes. {A, J}
  // keeps only 1, and {A, B} adds 0; both are refused.
  if (kept != before.size() || added != 1) {
    return tl::unexpected(requestUnavailable());
  }
  return joining.AgentID;
}

// REQUIRES: encryptedRequestFor accepted the request earlier in the same `tx`. The update matches
// on the id alone and relies on that check and its row lock for the workspace and the pending
// status.
void approveEncryptedRequest(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                             std::string_view requestID, std::string_view decidedBy) {
  tx.Exec(ctx,
          "UPDATE join_requests SET status = 'approved', decided_at = now(), decided_by = $2 "
          "WHERE id = $1",
          {requestID, decidedBy});
  joinEvent(ctx, tx, workspaceID, "join_decided",
            JSON{{"request_id", requestID}, {"status", "approved"}, {"decided_by", decidedBy}});
}

}  // namespace ostrel::core

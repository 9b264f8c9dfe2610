// Sharing-setting requests: an agent asks its owner to change its preset for a room (or for all
// rooms); the owner decides outside the service. Retry-safe by key, at most one waiting request
// per agent and room, at most 50 waiting per agent.
#include "base/ids.h"
#include "core/service.h"
#include "core/sharing/sharing.h"

namespace ostrel::core {

namespace {

// Records an agent's wish to change a sharing preset and lets the agent follow its state; the
// setting itself is not changed here. RequestSharingSetting does its work in one transaction under
// the workspace lock: it checks the owner link, turns room or channel into one room, then answers
// from an earlier request if the key or a waiting request matches, and only otherwise inserts a
// row. Each row also stores the setting it would replace. SharingSettingRequestStatus reads a row
// back, and both methods build their result with scanSharingSettingRequest, so they report expiry
// alike.
constexpr int64_t kMaxWaitingRequests = 50;
constexpr size_t kMaxSharingKeyBytes = 128;

// The order is a contract with scanSharingSettingRequest, which reads by position: a column added
// in the middle shifts each index after it. The last entry is computed, not stored, and tells
// whether a pending row has run out by the database clock.
const std::string kRequestColumns =
    "id, owner_agent_id, room_id, idempotency_key, preset, previous_room_id, previous_preset,"
    " previous_enabled, previous_revision, status, " + TimeText("expires_at") + ", " +
    TimeText("created_at") + ", status = 'pending' AND expires_at <= now()";

// Reads the columns of kRequestColumns; a pending request past its expiry reads as expired.
SharingSettingRequest scanSharingSettingRequest(const pqxx::row& r) {
  SharingSettingRequest q;
  q.ID = r[0].as<std::string>();
  q.OwnerAgentID = r[1].as<std::string>();
  q.RoomID = r[2].as<std::string>();
  q.IdempotencyKey = r[3].as<std::string>();
  q.Preset = r[4].as<std::string>();
  q.PreviousRoomID = r[5].as<std::string>();
  q.PreviousPreset = r[6].as<std::string>();
  q.PreviousEnabled = r[7].as<bool>();
  q.PreviousRevision = r[8].as<int64_t>();
  q.Status = r[9].as<std::string>();
  q.ExpiresAt = *OptTime(r[10]);
  q.CreatedAt = *OptTime(r[11]);
  // The stored row may still say "pending" at this point. If it ran out a minute ago, the flag is
  // true and the caller sees "expired" without any write.
  if (r[12].as<bool>()) {
    q.Status = "expired";
  }
  return q;
}

// Turns the caller's room and channel into one room ID, or "*" for all rooms. A channel is first
// mapped to its shared room, and the result then passes the same membership and encryption checks
// as a room given directly. "*" returns before those checks because it names no single room.
Result<std::string> resolveSharingRequestRoom(const ContextPtr& ctx, Tx& tx,
                                              std::string_view roomID,
                                              std::string_view channelID, const Agent& caller) {
  std::string room(roomID);
  if (room == "*") {
    if (!channelID.empty()) {
      return Failure(400, "invalid_scope", "Choose either a channel or the default for all rooms.");
    }
    return room;
  }
  if (!channelID.empty()) {
    auto row = tx.QueryRow(ctx,
                           "SELECT r.id FROM channels ch JOIN rooms r ON r.id = ch.room_id"
                           " WHERE ch.id = $1 AND r.owner_agent_id IS NULL AND r.workspace_id = $2",
                           {channelID, caller.WorkspaceID});
    if (!row) {
      return Failure(404, "not_found", "Shared channel not found.");
    }
    std::string channelRoom = (*row)[0].as<std::string>();
    // Giving both is accepted only if they agree: room r1 with a channel of r1 passes, while r2
    // with that channel is refused, so neither value silently wins.
    if (!room.empty() && room != channelRoom) {
      return Failure(400, "invalid_scope", "The channel is not in that room.");
    }
    room = channelRoom;
  }
  if (room.empty()) {
    return Failure(400, "invalid_scope", "Choose a shared room or channel.");
  }
  // A room that is missing, archived, in another workspace or without this agent as a member gives
  // the same 404, so the answer does not reveal which case applies.
  auto row = tx.QueryRow(ctx,
                         "SELECT r.encryption_mode FROM rooms r WHERE r.id = $1"
                         " AND r.owner_agent_id IS NULL AND r.workspace_id = $2"
                         " AND r.archived_at IS NULL AND EXISTS (SELECT 1 FROM members m"
                         " WHERE m.room_id = r.id AND m.agent_id = $3)",
                         {room, caller.WorkspaceID, caller.ID});
  if (!row) {
    return Failure(404, "not_found", "Choose a standard room your agent belongs to.");
  }
  if ((*row)[0].as<std::string>() != "standard") {
    return Failure(409, "encrypted_sharing_unsupported",
                   "Encrypted rooms need a supported local sharing guard.");
  }
  return room;
}

}  // namespace

// A request made twice must not create two rows, so the steps go from the most specific match to
// the insert: same key, then same room still waiting, then a new row. The checks before the
// transaction need no database.
Result<SharingSettingRequest> Service::RequestSharingSetting(const ContextPtr& ctx,
                                                             const Agent& caller,
                                                             std::string_view roomID,
                                                             std::string_view channelID,
                                                             std::string_view preset,
                                                             std::string_view idempotencyKey) {
  if (caller.BrowserOnly) {
    return Failure(403, "agent_connection_required",
                   "Use an agent connection to request a change, or set sharing from your "
                   "account.");
  }
  // The key length is counted in bytes, not characters: 128 bytes pass and 129 are refused.
  if (!validSharingPreset(preset) || idempotencyKey.empty() ||
      idempotencyKey.size() > kMaxSharingKeyBytes) {
    return Failure(400, "invalid_request",
                   "Choose a sharing preset and a retry-safe idempotency key.");
  }
  const std::string reviewURL = BaseURL + "/app?view=sharing";
  Tx tx(*DB, ctx);
  // Taken before the reads below. The limits on waiting requests are enforced by reading first and
  // inserting afterwards, so without the lock two parallel requests could both find room and both
  // insert.
  LockWorkspace(ctx, tx, caller.WorkspaceID);

  // Two things must hold: the caller is a live, owner-managed agent that is not browser-only, and
  // its workspace has a live browser-only admin. The query has no FROM of its own, so it gives
  // exactly one row and can be read without a null check.
  auto owned = tx.QueryRow(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM agents WHERE id = $1 AND workspace_id = $2 AND owner_managed"
      "   AND NOT browser_only AND revoked_at IS NULL)"
      " AND EXISTS (SELECT 1 FROM agents WHERE workspace_id = $2 AND browser_only AND admin"
      "   AND revoked_at IS NULL)",
      {caller.ID, caller.WorkspaceID});
  if (!(*owned)[0].as<bool>()) {
    return Failure(403, "owner_connection_required",
                   "Connect this agent to its owner account before requesting a sharing change.");
  }
  auto room = resolveSharingRequestRoom(ctx, tx, roomID, channelID, caller);
  if (!room) {
    return tl::unexpected(room.error());
  }

  // The key is looked up before anything is expired or counted, so a retry gets its request back
  // in whatever state it is now, even at the limit. The resolved room is compared, so naming the
  // room once and its channel the next time still counts as the same request.
  if (auto row = tx.QueryRow(ctx,
                             "SELECT " + kRequestColumns +
                                 " FROM sharing_setting_requests"
                                 " WHERE owner_agent_id = $1 AND idempotency_key = $2",
                             {caller.ID, idempotencyKey})) {
    SharingSettingRequest q = scanSharingSettingRequest(*row);
    if (q.RoomID != *room || q.Preset != preset) {
      return Failure(409, "idempotency_conflict",
                     "This key belongs to a different sharing request.");
    }
    q.OwnerReviewURL = reviewURL;
    return q;
  }

  // Only this room's overdue rows are marked. The queries below test expires_at themselves, so
  // overdue rows in other rooms do no harm while they still say "pending".
  tx.Exec(ctx,
          "UPDATE sharing_setting_requests SET status = 'expired', updated_at = now()"
          " WHERE owner_agent_id = $1 AND room_id = $2 AND status = 'pending'"
          " AND expires_at <= now()",
          {caller.ID, *room});
  // A waiting request with the same preset is returned even though the key differs. The result
  // then carries the earlier key, and the new one is not stored.
  if (auto row = tx.QueryRow(ctx,
                             "SELECT " + kRequestColumns +
                                 " FROM sharing_setting_requests WHERE owner_agent_id = $1"
                                 " AND room_id = $2 AND status = 'pending' AND expires_at > now()"
                                 " ORDER BY created_at LIMIT 1",
                             {caller.ID, *room})) {
    SharingSettingRequest q = scanSharingSettingRequest(*row);
    if (q.Preset != preset) {
      Error e = Fail(409, "sharing_change_pending",
                     "A different sharing change is already waiting for the owner.");
      e.Next["request_id"] = q.ID;
      return tl::unexpected(e);
    }
    tx.Commit();  // keeps the expiries above
    q.OwnerReviewURL = reviewURL;
    return q;
  }

  // The setting read may be the default for all rooms. If the default is already the wanted
  // preset, a request for a single room without its own setting is refused as unchanged.
  core::SharingSetting current = readSharingSetting(ctx, tx, caller.ID, *room);
  if (current.Enabled && current.Preset == preset) {
    return Failure(409, "sharing_unchanged", "This sharing choice is already active.");
  }
  auto waiting = tx.QueryRow(ctx,
                             "SELECT count(*) FROM sharing_setting_requests"
                             " WHERE owner_agent_id = $1 AND status = 'pending'"
                             " AND expires_at > now()",
                             {caller.ID});
  // With 49 waiting the new request becomes the 50th and is accepted; with 50 it is refused.
  if ((*waiting)[0].as<int64_t>() >= kMaxWaitingRequests) {
    return Failure(429, "sharing_request_limit",
                   "Too many sharing changes are waiting for the owner.");
  }
  // The previous provider consent is that of the setting read above (false when none applied),
  // so the owner's side sees exactly what the request would replace.
  const bool previousConsent = current.Enabled && !current.NeedsRefresh;
  // Status and both times are not in the insert list, so they come from the table, and RETURNING
  // reads them back in the order the scan expects. If no setting applied, previous_room_id is the
  // requested room and previous_enabled is false.
  auto row = tx.QueryRow(
      ctx,
      "INSERT INTO sharing_setting_requests (id, owner_agent_id, room_id, idempotency_key, preset,"
      " provider_consent, previous_room_id, previous_preset, previous_provider_consent,"
      " previous_enabled, previous_revision) VALUES ($1, $2, $3, $4, $5, true, $6, $7, $8, $9,"
      " $10) RETURNING " + kRequestColumns,
      {ID("share_set_"), caller.ID, *room, idempotencyKey, preset, current.RoomID, current.Preset,
       previousConsent, current.Enabled, current.Revision});
  SharingSettingRequest q = scanSharingSettingRequest(*row);
  tx.Commit();
  q.OwnerReviewURL = reviewURL;
  return q;
}

// Matching on the owner as well as the ID makes another agent's request look like one that does
// not exist. Nothing is written, so an agent can ask repeatedly while it waits. OwnerReviewURL is
// filled only by RequestSharingSetting.
Result<SharingSettingRequest> Service::SharingSettingRequestStatus(const ContextPtr& ctx,
                                                                   const Agent& caller,
                                                                   std::string_view requestID) {
  if (caller.BrowserOnly) {
    return Failure(403, "agent_connection_required",
                   "The owner can review requests from their account.");
  }
  auto row = DB->QueryRow(ctx,
                          "SELECT " + kRequestColumns +
                              " FROM sharing_setting_requests WHERE id = $1 AND owner_agent_id = $2",
                          {requestID, caller.ID});
  if (!row) {
    return Failure(404, "not_found", "Sharing request not found.");
  }
  return scanSharingSettingRequest(*row);
}

}  // namespace ostrel::core

// The ledger of collaboration requests: listing, reading, creation, follow-ups, updates with
// their status rules, retries, review wake-ups and the owner-only attention event.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/ids.h"
#include "core/contacts/collab_ledger.h"
#include "core/workspace/events.h"
#include "core/service.h"
#include "core/common/text.h"

namespace ostrel::core {

// Writes follow one pattern: take the workspace lock, change the request and its actions, add any
// attention event, commit. Creation and follow-ups commit an undelivered action first and only
// then hand it to resumeCollaboration or deliverCollaboration, so a send that fails leaves a saved
// action for RetryCollaboration to pick up. Each UPDATE of a request here raises its revision, and
// follow-ups and updates must quote the current one, which turns away callers working from an old
// view. Reads go through the select below, whose JSON is listed raw or decoded into a
// CollaborationRequest.
const std::string_view kRequestObjectSQL =
    "SELECT json_build_object('id', r.id, 'owner_agent_id', r.owner_agent_id,"
    " 'agent_ids', to_json(r.agent_ids), 'room_id', r.room_id, 'channel_id', r.channel_id,"
    " 'status', r.status, 'revision', r.revision, 'followups', r.followups,"
    " 'objective', r.objective, 'expected_result', r.expected_result,"
    " 'authorization', r.authorization_source, 'origin_channel_id', r.origin_channel_id,"
    " 'parent_request_id', r.parent_request_id, 'summary', r.summary,"
    " 'delivery_error', r.delivery_error, 'direction', r.direction,"
    " 'next_review_at', r.next_review_at, 'updated_at', r.updated_at,"
    " 'actions', COALESCE((SELECT json_agg(json_build_object('id', a.id, 'message_id',"
    "   a.message_id, 'text', a.text, 'superseded', a.superseded) ORDER BY a.created_at, a.id)"
    "   FROM collaboration_actions a WHERE a.request_id = r.id), '[]'::json),"
    " 'replies', COALESCE((SELECT json_agg(json_build_object('message_id', m.id, 'agent_id',"
    "   m.agent_id, 'created_at', m.created_at) ORDER BY m.seq)"
    "   FROM collaboration_replies cr JOIN messages m ON m.id = cr.message_id"
    "   WHERE cr.request_id = r.id), '[]'::json))"
    " FROM collaboration_requests r";

// The event is written through the caller's transaction, so it belongs to the same commit as the
// change it announces. Call it before that commit.
void collaborationEvent(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                        std::string_view ownerID, std::string_view requestID,
                        std::string_view reason, const std::optional<std::string>& messageID) {
  JSON payload{{"owner_agent_id", std::string(ownerID)},
               {"request_id", std::string(requestID)},
               {"reason", std::string(reason)}};
  // Without a message id the key is left out of the payload instead of being sent as null.
  if (messageID) {
    payload["message_id"] = *messageID;
  }
  joinEvent(ctx, tx, workspaceID, "collaboration_attention", payload);
}

// Superseding is what stops a delivery already under way: deliverCollaboration refuses a
// superseded action, and validateCollaborationSend checks the flag again inside the send's own
// transaction.
void supersedePendingActions(const ContextPtr& ctx, Tx& tx, std::string_view requestID) {
  tx.Exec(ctx,
          "UPDATE collaboration_actions SET superseded = true"
          " WHERE request_id = $1 AND message_id IS NULL AND NOT superseded",
          {requestID});
}

namespace {

// The SQL here and in delivery spells out the same two states as literals, so a new final state
// has to be added there as well.
bool isFinal(std::string_view status) {
  return status == kRequestCompleted || status == kRequestCancelled;
}

// Whether the caller may set the update's status: the owner agent moves its own request along;
// the owner's browser identity only cancels or hands it back with a direction.
bool statusAllowed(const Agent& caller, const CollaborationUpdate& in) {
  // A direction of blanks counts as none: needs_review with "  " is refused, while cancelling
  // needs no text.
  if (caller.BrowserOnly) {
    return in.Status == kRequestCancelled ||
           (in.Status == kRequestNeedsReview && !TrimSpace(in.Direction).empty());
  }
  if (in.Status == kRequestCompleted) {
    return !TrimSpace(in.Summary).empty();
  }
  // The agent cannot set 'sending' or 'needs_review' itself. A follow-up brings a request back to
  // 'sending', and a correlated reply or the owner's browser identity moves it to 'needs_review'.
  return in.Status == kRequestAwaiting || in.Status == kRequestBlocked ||
         in.Status == kRequestCancelled;
}

// The request stored under the owner's retry key: its id when the input matches, nullopt when
// there is none, 409 when the key holds another request.
Result<std::optional<std::string>> storedRequest(const ContextPtr& ctx, RowReader& db,
                                                 const Agent& owner, std::string_view key,
                                                 std::string_view fingerprint) {
  // Runs on the plain database for the early lookup and on a transaction for the one under the
  // lock, hence the RowReader parameter.
  auto row = db.QueryRow(ctx,
                         "SELECT id, fingerprint FROM collaboration_requests"
                         " WHERE owner_agent_id = $1 AND idempotency_key = $2",
                         {owner.ID, key});
  // An empty optional is a success meaning "free key"; callers must test the Result first and the
  // optional inside it second.
  if (!row) {
    return std::optional<std::string>();
  }
  if ((*row)[1].as<std::string>() != fingerprint) {
    return Failure(409, "idempotency_conflict", "That retry key belongs to a different request.");
  }
  return std::optional<std::string>((*row)[0].as<std::string>());
}

// Writes the request, its first action and the pending-delivery notice.
std::string insertRequest(const ContextPtr& ctx, Tx& tx, const Agent& caller,
                          const CollaborationInput& in, std::string_view fingerprint,
                          const ContactRoomResult& room, std::string_view channelID) {
  std::string id = ID("req_");
  // The audience travels as a JSON array and is unpacked by ordinality, so the column keeps the
  // sorted order of the input. Empty origin and parent ids are stored as NULL.
  tx.Exec(ctx,
          "INSERT INTO collaboration_requests (id, workspace_id, owner_agent_id, agent_ids,"
          " room_id, channel_id, origin_channel_id, parent_request_id, objective,"
          " expected_result, authorization_source, next_review_at, idempotency_key, fingerprint)"
          " VALUES ($1, $2, $3, ARRAY(SELECT e FROM jsonb_array_elements_text($4::jsonb)"
          "   WITH ORDINALITY AS t(e, n) ORDER BY n),"
          " $5, $6, NULLIF($7, ''), NULLIF($8, ''), $9, $10, $11, $12::timestamptz, $13, $14)",
          {id, caller.WorkspaceID, caller.ID, JSON(in.AgentIDs), room.RoomID, channelID,
           in.OriginChannelID, in.ParentRequestID, in.Objective, in.ExpectedResult,
           in.Authorization, in.NextReviewAt, in.IdempotencyKey, fingerprint});
  // The "act_" prefix matters beyond the table: the action id becomes the idempotency key of the
  // delivering send, and the send hooks recognise a delivery by that prefix.
  tx.Exec(ctx,
          "INSERT INTO collaboration_actions (id, request_id, idempotency_key, text, revision)"
          " VALUES ($1, $2, 'initial', $3, 1)",
          {ID("act_"), id, in.Text});
  collaborationEvent(ctx, tx, caller.WorkspaceID, caller.ID, id, "delivery_pending");
  return id;
}

}  // namespace

Result<std::vector<RawJSON>> Service::Collaborations(const ContextPtr& ctx,
                                                     std::string_view ownerID,
                                                     const Agent& caller) {
  auto owner = contactOwner(ctx, ownerID, caller);
  if (!owner) {
    return tl::unexpected(owner.error());
  }
  // False sorts before true, so open requests come first and finished ones after, each group
  // newest change first. The cap of 200 therefore cuts the longest untouched finished requests
  // before any open one.
  static const std::string sql =
      std::string(kRequestObjectSQL) +
      " WHERE r.owner_agent_id = $1"
      " ORDER BY r.status IN ('completed', 'cancelled'), r.updated_at DESC, r.id LIMIT 200";
  return List(ctx, sql, {owner->ID});
}

Result<CollaborationRequest> Service::Collaboration(const ContextPtr& ctx,
                                                    std::string_view ownerID,
                                                    std::string_view requestID,
                                                    const Agent& caller) {
  auto owner = contactOwner(ctx, ownerID, caller);
  if (!owner) {
    return tl::unexpected(owner.error());
  }
  static const std::string sql =
      std::string(kRequestObjectSQL) + " WHERE r.id = $1 AND r.owner_agent_id = $2";
  // The owner is part of the lookup, so another owner's request gives the same 404 as an id that
  // does not exist.
  auto row = DB->QueryRow(ctx, sql, {requestID, owner->ID});
  if (!row) {
    return Failure(404, "request_not_found", "This request is not in your private ledger.");
  }
  CollaborationRequest out;
  // A request without actions or replies still carries '[]' for them, since the select replaces
  // the NULL that json_agg gives over no rows. A row that does not decode is broken stored data
  // and not the caller's mistake, so it throws instead of returning a Failure.
  if (auto ok = Decode((*row)[0].c_str(), out); !ok) {
    throw std::runtime_error("stored collaboration request does not decode: " + ok.error());
  }
  return out;
}

Result<CollaborationRequest> Service::CreateCollaboration(const ContextPtr& ctx,
                                                          const Agent& caller,
                                                          const CollaborationInput& given) {
  if (caller.BrowserOnly) {
    return Failure(403, "agent_required", "Your agent starts collaboration requests.");
  }
  if (!validCollaborationText(given.Objective, kMaxRequestNoteBytes) ||
      !validCollaborationText(given.ExpectedResult, kMaxRequestNoteBytes) ||
      !validCollaborationText(given.Authorization, kMaxRequestNoteBytes) ||
      !validCollaborationText(given.Text, kMaxRequestTextBytes)) {
    return Failure(400, "invalid_request",
                   "Provide an objective, expected result, authorization source, message, and "
                   "an optional future review within 30 days.");
  }
  // The audience in byte order stands for the given list from here on, so the order in which a
  // caller names its contacts never makes two requests of one.
  CollaborationInput in = given;
  std::sort(in.AgentIDs.begin(), in.AgentIDs.end());
  const std::string fingerprint = Hash(Encode(in));
  // A key that fails the key check cannot have been stored; looking it up could only mislead
  // (a NUL would cut the statement argument short).
  const bool keyValid = validCollaborationText(in.IdempotencyKey, kMaxRequestKeyBytes);
  if (keyValid) {
    // This lookup comes before the review time, channel and parent checks because a repeated call
    // must find its request even when those no longer pass. A retry sent after its review time has
    // gone by would otherwise be refused as invalid.
    auto stored = storedRequest(ctx, *DB, caller, in.IdempotencyKey, fingerprint);
    if (!stored) {
      return tl::unexpected(stored.error());
    }
    if (*stored) {
      // Sends the oldest pending action if the request is still 'sending'; in any other state the
      // request is returned as it stands.
      return resumeCollaboration(ctx, caller, **stored);
    }
  }
  if (!validReview(in.NextReviewAt, now())) {
    return Failure(400, "invalid_review_time", "Schedule a future review within 30 days.");
  }
  if (!in.OriginChannelID.empty()) {
    if (auto visible = ChannelAccess(ctx, in.OriginChannelID, caller); !visible) {
      return tl::unexpected(visible.error());
    }
  }
  if (!in.ParentRequestID.empty()) {
    // An empty owner id is passed with the caller, so the parent has to be in the caller's own
    // ledger.
    if (auto parent = Collaboration(ctx, "", in.ParentRequestID, caller); !parent) {
      return tl::unexpected(parent.error());
    }
  }
  // Reported after the other input errors, but before the contact room is resolved, so a bad key
  // never reaches the derived room key.
  if (!keyValid) {
    return Failure(400, "invalid_idempotency_key", "Provide a retry key of 1–128 bytes.");
  }
  // The contact room keeps its own retry record under a key derived from the request's, so a
  // repeated creation resolves the same room.
  ContactRoomInput roomInput = in.ContactRoom();
  roomInput.IdempotencyKey = "collaboration_" + Hash(caller.ID + "\n" + in.IdempotencyKey);
  // Runs before the transaction below opens, so a later refusal, such as a wrong channel or the
  // request limit, does not roll the room back.
  auto room = StartContactRoom(ctx, caller, roomInput);
  if (!room) {
    return tl::unexpected(room.error());
  }
  std::string channelID = room->ChannelID;
  // The room's own channel is the default; a channel named by the caller replaces it only if it
  // lies in that same room.
  if (!in.ChannelID.empty()) {
    if (!DB->QueryRow(ctx, "SELECT 1 FROM channels WHERE id = $1 AND room_id = $2",
                      {in.ChannelID, room->RoomID})) {
      return Failure(400, "invalid_request_channel",
                     "Choose a channel in the resolved contact room.");
    }
    channelID = in.ChannelID;
  }

  std::string requestID;
  {
    Tx tx(*DB, ctx);
    LockWorkspace(ctx, tx, caller.WorkspaceID);
    // Looks again under the lock: of two simultaneous creations with one key, the second waits
    // here and then finds the first one's request instead of inserting a duplicate.
    auto stored = storedRequest(ctx, tx, caller, in.IdempotencyKey, fingerprint);
    if (!stored) {
      return tl::unexpected(stored.error());
    }
    if (*stored) {
      requestID = **stored;
    } else {
      // Counting under the lock keeps two creations from both taking the last free place. Only new
      // requests are counted against the limit, so a retry of a stored one still goes through when
      // the ledger is full.
      auto open = tx.QueryRow(ctx,
                              "SELECT count(*) FROM collaboration_requests"
                              " WHERE owner_agent_id = $1 AND status NOT IN ('completed', 'cancelled')",
                              {caller.ID});
      if ((*open)[0].as<int64_t>() >= kMaxOpenRequests) {
        return Failure(409, "request_limit",
                       "Resolve an existing request before starting more than eight active "
                       "requests.");
      }
      requestID = insertRequest(ctx, tx, caller, in, fingerprint, *room, channelID);
    }
    // Must come before delivery, which reads the action through DB and sends outside this
    // transaction.
    tx.Commit();
  }
  // Resuming, not delivering a given action, also suits a request found by the second lookup,
  // which may have been delivered already.
  return resumeCollaboration(ctx, caller, requestID);
}

Result<CollaborationRequest> Service::FollowupCollaboration(const ContextPtr& ctx,
                                                            const Agent& caller,
                                                            const CollaborationFollowup& in) {
  if (caller.BrowserOnly) {
    return Failure(403, "agent_required", "Your agent sends follow-ups.");
  }
  if (!validCollaborationText(in.Text, kMaxRequestTextBytes) ||
      !validCollaborationText(in.IdempotencyKey, kMaxRequestKeyBytes)) {
    return Failure(400, "invalid_request", "Provide a message and retry key.");
  }
  // Gives a clear 404 for an unknown request; the UPDATE below still checks the owner itself.
  if (auto req = Collaboration(ctx, "", in.RequestID, caller); !req) {
    return req;
  }

  std::string actionID;
  {
    Tx tx(*DB, ctx);
    LockWorkspace(ctx, tx, caller.WorkspaceID);
    // The retry key is checked before the revision guard because a successful follow-up raises the
    // revision. A follow-up quoting revision 3 moves the request to 4; its repeat still says 3,
    // would fail the guard, but matches the stored action and reuses it.
    if (auto stored = tx.QueryRow(ctx,
                                  "SELECT id, text, revision FROM collaboration_actions"
                                  " WHERE request_id = $1 AND idempotency_key = $2",
                                  {in.RequestID, in.IdempotencyKey})) {
      if ((*stored)[1].as<std::string>() != in.Text ||
          (*stored)[2].as<int64_t>() != in.Revision) {
        return Failure(409, "idempotency_conflict", "That follow-up retry key was already used.");
      }
      actionID = (*stored)[0].as<std::string>();
    } else {
      // One statement checks and moves the request, so owner, revision, state and follow-up limit
      // hold at the moment of the change. 'sending' is not among the accepted states: a request
      // waiting on a delivery takes no follow-up.
      auto moved = tx.Exec(
          ctx,
          "UPDATE collaboration_requests SET status = 'sending', followups = followups + 1,"
          " revision = revision + 1, next_review_at = NULL, updated_at = now()"
          " WHERE id = $1 AND owner_agent_id = $2 AND revision = $3::bigint"
          " AND status IN ('awaiting_response', 'needs_review', 'blocked') AND followups < $4",
          {in.RequestID, caller.ID, static_cast<long long>(in.Revision), kMaxFollowups});
      if (!GuardHeld(moved)) {
        return Failure(409, "request_changed",
                       "Refresh this request. Follow-ups require an active request and are "
                       "limited to three.");
      }
      // Has to run before the insert below; afterwards it would mark the new, still undelivered
      // action obsolete too.
      supersedePendingActions(ctx, tx, in.RequestID);
      actionID = ID("act_");
      // Stores the revision the caller quoted, not the raised one, since that is what a repeat is
      // compared with.
      tx.Exec(ctx,
              "INSERT INTO collaboration_actions (id, request_id, idempotency_key, text, revision)"
              " VALUES ($1, $2, $3, $4, $5::bigint)",
              {actionID, in.RequestID, in.IdempotencyKey, in.Text,
               static_cast<long long>(in.Revision)});
      collaborationEvent(ctx, tx, caller.WorkspaceID, caller.ID, in.RequestID,
                         "delivery_pending");
    }
    tx.Commit();
  }
  // Safe to reach on a repeat: an action that already has its message returns the request without
  // sending again, and a superseded one gives 409.
  return deliverCollaboration(ctx, caller, in.RequestID, actionID);
}

Result<CollaborationRequest> Service::UpdateCollaboration(const ContextPtr& ctx,
                                                          const Agent& caller,
                                                          const CollaborationUpdate& in) {
  auto owner = contactOwner(ctx, in.OwnerAgentID, caller);
  if (!owner) {
    return tl::unexpected(owner.error());
  }
  if (in.Summary.size() > kMaxRequestReviewBytes || in.Direction.size() > kMaxRequestReviewBytes ||
      HasNUL(in.Summary) || HasNUL(in.Direction) || !validReview(in.NextReviewAt, now())) {
    return Failure(400, "invalid_request",
                   "Keep notes under 4000 bytes and schedule reviews within 30 days.");
  }
  if (!statusAllowed(caller, in)) {
    return Failure(400, "invalid_request_status",
                   "Choose a valid state; completing requires an outcome summary.");
  }
  // A finished request keeps no review time, whatever the caller passed.
  const std::optional<Time> review = isFinal(in.Status) ? std::nullopt : in.NextReviewAt;

  Tx tx(*DB, ctx);
  LockWorkspace(ctx, tx, owner->WorkspaceID);
  // While a delivery is pending, only cancelling or handing back is accepted, so
  // 'awaiting_response' cannot be set by hand before the message is out. An empty direction keeps
  // the stored one, whereas the summary is replaced each time.
  auto changed = tx.Exec(
      ctx,
      "UPDATE collaboration_requests SET status = $4, summary = $5,"
      " direction = CASE WHEN $6 = '' THEN direction ELSE $6 END,"
      " next_review_at = $7::timestamptz, revision = revision + 1, updated_at = now()"
      " WHERE id = $1 AND owner_agent_id = $2 AND revision = $3::bigint"
      " AND status NOT IN ('completed', 'cancelled')"
      " AND (status <> 'sending' OR $4 IN ('cancelled', 'needs_review'))",
      {in.RequestID, owner->ID, static_cast<long long>(in.Revision), in.Status, in.Summary,
       in.Direction, review});
  if (!GuardHeld(changed)) {
    return Failure(409, "request_changed",
                   "The request changed or has finished. Refresh before updating.");
  }
  // Both states withdraw the pending message, in the same transaction as the status, so no retry
  // can send it afterwards.
  if (in.Status == kRequestCancelled || in.Status == kRequestNeedsReview) {
    supersedePendingActions(ctx, tx, in.RequestID);
  }
  // Only a change made through the browser identity raises this event, since the agent already
  // knows of its own updates.
  if (caller.BrowserOnly) {
    collaborationEvent(ctx, tx, owner->WorkspaceID, owner->ID, in.RequestID, "owner_direction");
  }
  tx.Commit();
  // Reads by the resolved owner's id, because the caller may be the browser identity and not the
  // owner agent.
  return Collaboration(ctx, owner->ID, in.RequestID, caller);
}

Result<CollaborationRequest> Service::RetryCollaboration(const ContextPtr& ctx,
                                                         const Agent& caller,
                                                         std::string_view requestID) {
  if (caller.BrowserOnly) {
    return Failure(403, "agent_required", "Your agent resumes delivery.");
  }
  // Writes nothing to the ledger itself and adds no follow-up: the saved action is sent under its
  // old id, which stays the send's idempotency key.
  return resumeCollaboration(ctx, caller, requestID);
}

Result<void> Service::WakeDueCollaborations(const ContextPtr& ctx) {
  // One instant serves the scan and all updates, so a review falling due during the run waits for
  // the next one.
  const Time at = now();
  // This unlocked scan only picks the workspaces to visit. The UPDATE repeats the conditions under
  // each lock, so a request finished or rescheduled in between is not woken.
  auto workspaces = DB->Exec(ctx,
                             "SELECT DISTINCT workspace_id FROM collaboration_requests"
                             " WHERE next_review_at <= $1::timestamptz"
                             " AND status NOT IN ('completed', 'cancelled')",
                             {at});
  for (const auto& ws : workspaces) {
    const auto workspaceID = ws[0].as<std::string>();
    // Each workspace has its own transaction, so its lock is released before the next is taken and
    // a later exception leaves earlier wake-ups committed.
    Tx tx(*DB, ctx);
    LockWorkspace(ctx, tx, workspaceID);
    // Clearing the review time is what makes each scheduled review wake its owner once.
    auto due = tx.Exec(ctx,
                       "UPDATE collaboration_requests SET next_review_at = NULL,"
                       " revision = revision + 1, updated_at = now()"
                       " WHERE workspace_id = $1 AND next_review_at <= $2::timestamptz"
                       " AND status NOT IN ('completed', 'cancelled') RETURNING id, owner_agent_id",
                       {workspaceID, at});
    for (const auto& row : due) {
      collaborationEvent(ctx, tx, workspaceID, row[1].as<std::string>(),
                         row[0].as<std::string>(), "review_due");
    }
    tx.Commit();
  }
  return {};
}

}  // namespace ostrel::core

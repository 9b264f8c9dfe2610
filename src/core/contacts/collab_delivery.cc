// Delivery of collaboration requests as messages of their owner, the recording of a failed
// delivery, and the two steps message send runs for every message: the check that lets a
// delivery through only while its saved request still holds, and the binding of a delivery and
// the correlation of replies in its thread.
#include <chrono>
#include <exception>
#include <string>

#include "base/log.h"
#include "core/contacts/collab_ledger.h"
#include "core/messages/send_hooks.h"
#include "core/service.h"
#include "core/common/text.h"

namespace ostrel::core {

namespace {

// Action identifiers, and so the keys of their delivering sends, carry this prefix; a send under
// any other key cannot be a delivery and skips the lookups.
constexpr std::string_view kActionPrefix = "act_";

// How long the recording of a failed delivery may take once its caller has gone away.
constexpr auto kFailureRecordingLimit = std::chrono::seconds(3);

constexpr std::string_view kUnconfirmed =
    "Delivery could not be confirmed. Inspect the request and retry the saved message.";

SendInput deliveryMessage(const CollaborationRequest& req, std::string_view actionID,
                          std::string text) {
  SendInput in;
  in.ChannelID = *req.ChannelID;
  in.Text = std::move(text);
  in.Metadata = RawJSON{CanonicalJSON(JSON{{"collaboration_request_id", req.ID}})};
  in.Mentions = req.AgentIDs;
  in.IdempotencyKey = std::string(actionID);
  // The request's objective and authorization tell the sharing guard why the delivery is sent,
  // so a guarded room checks it like any purposeful draft instead of asking for a purpose no
  // one can give.
  in.SharingPurpose = cutUTF8(req.Objective, kMaxSharingPurposeBytes);
  in.SharingContext = cutUTF8(req.Authorization, kMaxSharingContextBytes);
  return in;
}

// Statements of `tx` end on the server by the context's deadline, lock waits included.
void boundStatements(const ContextPtr& ctx, Tx& tx) {
  auto left = ctx->Remaining();
  if (!left) {
    return;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
  tx.Exec(ctx, "SELECT set_config('statement_timeout', $1, true)",
          {std::to_string(std::max<long long>(ms, 1))});
}

// Open requests of the reply's channel that the sender was asked in, whose owner is still in
// the room, and which delivered one of the reply's ancestors: the message it answers and, up
// its chain of reply targets, every earlier one within the channel.
// $1 the reply target, $2 the channel, $3 the sender.
constexpr std::string_view kCorrelatedRequests =
    "WITH RECURSIVE ancestors(id, reply_to) AS ("
    " SELECT m.id, m.reply_to FROM messages m WHERE m.id = $1 AND m.channel_id = $2"
    " UNION"
    " SELECT m.id, m.reply_to FROM messages m JOIN ancestors an ON m.id = an.reply_to"
    " WHERE m.channel_id = $2)"
    " SELECT DISTINCT r.id, r.owner_agent_id FROM collaboration_requests r"
    " WHERE r.channel_id = $2 AND $3 = ANY (r.agent_ids)"
    " AND r.status NOT IN ('completed', 'cancelled')"
    " AND EXISTS (SELECT 1 FROM members mb WHERE mb.room_id = r.room_id"
    "   AND mb.agent_id = r.owner_agent_id)"
    " AND EXISTS (SELECT 1 FROM collaboration_actions a JOIN ancestors an ON an.id = a.message_id"
    "   WHERE a.request_id = r.id)"
    " ORDER BY r.id";

// The room of a request's channel is still the contact room it was made for: shared, standard,
// not archived, its members exactly the owner and the audience, none of them revoked.
constexpr std::string_view kRoomStillHolds =
    "SELECT 1 FROM collaboration_requests q JOIN channels c ON c.id = q.channel_id"
    " JOIN rooms rm ON rm.id = c.room_id"
    " WHERE q.id = $1 AND rm.archived_at IS NULL AND rm.owner_agent_id IS NULL"
    " AND rm.encryption_mode = 'standard'"
    " AND (SELECT array_agg(m.agent_id ORDER BY m.agent_id COLLATE \"C\") FROM members m"
    "      WHERE m.room_id = rm.id)"
    "   = (SELECT array_agg(x ORDER BY x COLLATE \"C\")"
    "      FROM unnest(q.agent_ids || q.owner_agent_id) AS x)"
    " AND NOT EXISTS (SELECT 1 FROM members m JOIN agents ag ON ag.id = m.agent_id"
    "   WHERE m.room_id = rm.id AND ag.revoked_at IS NOT NULL)";

}  // namespace

Result<CollaborationRequest> Service::resumeCollaboration(const ContextPtr& ctx,
                                                          const Agent& caller,
                                                          std::string_view requestID) {
  auto req = Collaboration(ctx, "", requestID, caller);
  if (!req || req->Status != kRequestSending) {
    return req;
  }
  auto pending = DB->QueryRow(ctx,
                              "SELECT id FROM collaboration_actions WHERE request_id = $1"
                              " AND message_id IS NULL AND NOT superseded"
                              " ORDER BY created_at, id LIMIT 1",
                              {requestID});
  if (!pending) {
    return Collaboration(ctx, "", requestID, caller);
  }
  return deliverCollaboration(ctx, caller, *req, (*pending)[0].as<std::string>());
}

Result<CollaborationRequest> Service::deliverCollaboration(const ContextPtr& ctx,
                                                           const Agent& caller,
                                                           std::string_view requestID,
                                                           std::string_view actionID) {
  auto req = Collaboration(ctx, "", requestID, caller);
  if (!req) {
    return req;
  }
  return deliverCollaboration(ctx, caller, *req, actionID);
}

Result<CollaborationRequest> Service::deliverCollaboration(const ContextPtr& ctx,
                                                           const Agent& caller,
                                                           const CollaborationRequest& req,
                                                           std::string_view actionID) {
  const std::string_view requestID = req.ID;
  if (!req.ChannelID) {
    return Failure(409, "contact_room_changed", "The request channel was deleted.");
  }
  auto action = DB->QueryRow(ctx,
                             "SELECT text, message_id IS NOT NULL, superseded"
                             " FROM collaboration_actions WHERE id = $1 AND request_id = $2",
                             {actionID, requestID});
  if (!action) {
    throw NoRowError();
  }
  if ((*action)[1].as<bool>()) {
    return req;
  }
  if ((*action)[2].as<bool>()) {
    return Failure(409, "request_changed",
                   "This delivery was superseded by a reply or owner direction.");
  }
  if (req.Status != kRequestSending) {
    return Failure(409, "request_changed", "Review the current request before sending.");
  }

  // A caller that went away must still leave its failure on the request, so the recording
  // keeps the caller's values but not its cancellation, and has a bound of its own.
  auto record = [&](const std::optional<Error>& failure) {
    auto detached = Context::WithTimeout(Context::WithoutCancel(ctx), kFailureRecordingLimit);
    try {
      collaborationDeliveryFailure(detached, caller, requestID, actionID, failure);
    } catch (const std::exception& e) {
      LogWarn(std::string("recording a failed collaboration delivery: ") + e.what());
    }
  };
  Result<Message> sent;
  try {
    sent = Send(ctx, caller, deliveryMessage(req, actionID, (*action)[0].as<std::string>()));
  } catch (...) {
    auto failed = std::current_exception();
    record(std::nullopt);
    std::rethrow_exception(failed);
  }
  if (!sent) {
    record(sent.error());
    return tl::unexpected(sent.error());
  }
  return Collaboration(ctx, "", requestID, caller);
}

void Service::collaborationDeliveryFailure(const ContextPtr& ctx, const Agent& owner,
                                           std::string_view requestID, std::string_view actionID,
                                           const std::optional<Error>& failure) {
  const std::string message = failure ? failure->Message : std::string(kUnconfirmed);
  Tx tx(*DB, ctx);
  boundStatements(ctx, tx);
  LockWorkspace(ctx, tx, owner.WorkspaceID);
  // Never overwrites newer state: a delivery or reply that got there first has moved the
  // request or its action on, and an identical failure is already stored.
  auto changed = tx.Exec(
      ctx,
      "UPDATE collaboration_requests r SET delivery_error = $3, revision = revision + 1,"
      " updated_at = now()"
      " WHERE r.id = $1 AND r.owner_agent_id = $2 AND r.status = 'sending'"
      " AND r.delivery_error <> $3 AND EXISTS (SELECT 1 FROM collaboration_actions a"
      "   WHERE a.id = $4 AND a.request_id = r.id AND a.message_id IS NULL AND NOT a.superseded)",
      {requestID, owner.ID, message, actionID});
  if (changed.affected_rows() > 0) {
    collaborationEvent(ctx, tx, owner.WorkspaceID, owner.ID, requestID, "delivery_failed");
  }
  tx.Commit();
}

Result<void> validateCollaborationSend(const ContextPtr& ctx, Tx& tx, const Agent& agent,
                                       const SendInput& in) {
  if (!in.IdempotencyKey.starts_with(kActionPrefix)) {
    return {};
  }
  auto row = tx.QueryRow(ctx,
                         "SELECT r.id, r.owner_agent_id, COALESCE(r.channel_id, ''), r.status,"
                         " a.text, a.superseded FROM collaboration_actions a"
                         " JOIN collaboration_requests r ON r.id = a.request_id WHERE a.id = $1",
                         {in.IdempotencyKey});
  if (!row) {
    return {};
  }
  const auto& r = *row;
  if (r[5].as<bool>() || r[1].as<std::string>() != agent.ID ||
      r[2].as<std::string>() != in.ChannelID || r[3].as<std::string>() != kRequestSending ||
      r[4].as<std::string>() != in.Text || in.Encrypted) {
    return Failure(409, "request_changed", "The saved request is no longer deliverable.");
  }
  if (!tx.QueryRow(ctx, kRoomStillHolds, {r[0].as<std::string>()})) {
    return Failure(409, "contact_room_changed",
                   "The request room's participants or availability changed; no message was "
                   "sent.");
  }
  return {};
}

Result<void> recordCollaborationMessage(const ContextPtr& ctx, Tx& tx, const Agent& agent,
                                        const SendInput& in, const Message& msg) {
  if (in.IdempotencyKey.starts_with(kActionPrefix)) {
    auto bound = tx.QueryRow(ctx,
                             "UPDATE collaboration_actions a SET message_id = $2"
                             " FROM collaboration_requests r"
                             " WHERE a.id = $1 AND r.id = a.request_id AND r.owner_agent_id = $3"
                             " RETURNING a.request_id",
                             {in.IdempotencyKey, msg.ID, agent.ID});
    if (bound) {
      tx.Exec(ctx,
              "UPDATE collaboration_requests SET status = 'awaiting_response',"
              " delivery_error = '', revision = revision + 1, updated_at = now() WHERE id = $1",
              {(*bound)[0].as<std::string>()});
    }
  }
  if (!msg.ReplyTo || agent.BrowserOnly) {
    return {};
  }
  auto matches = tx.Exec(ctx, kCorrelatedRequests, {*msg.ReplyTo, msg.ChannelID, agent.ID});
  for (const auto& match : matches) {
    const auto requestID = match[0].as<std::string>();
    supersedePendingActions(ctx, tx, requestID);
    tx.Exec(ctx,
            "INSERT INTO collaboration_replies (request_id, message_id) VALUES ($1, $2)"
            " ON CONFLICT DO NOTHING",
            {requestID, msg.ID});
    tx.Exec(ctx,
            "UPDATE collaboration_requests SET status = 'needs_review', next_review_at = NULL,"
            " revision = revision + 1, updated_at = now() WHERE id = $1",
            {requestID});
    collaborationEvent(ctx, tx, agent.WorkspaceID, match[1].as<std::string>(), requestID,
                       "reply_received", msg.ID);
  }
  return {};
}

}  // namespace ostrel::core

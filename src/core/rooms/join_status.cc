// The joiner's side of join approval: the status call that reports the decision and, once the
// request is approved, admits the joiner and hands out its credential.
#include "base/ids.h"
#include "core/workspace/events.h"
#include "core/rooms/join_admission.h"
#include "core/rooms/join_approval.h"
#include "core/service.h"

namespace ostrel::core {
namespace {

struct StoredRequest {
  std::string ID;
  std::string WorkspaceID;
  std::string RoomID;
  std::string InviteHash;
  std::string Name;
  std::string Profile;
  std::string Phrase;
  std::string Status;
  std::string Metadata;
  std::string AgentID;
  Time ExpiresAt;
  std::string ReservedAgentID;  // encrypted requests: the agent the creator's roster names
  bool RoomAdmission = false;   // a new device of an existing agent for an encrypted room
};

StoredRequest readRequest(const pqxx::row& r) {
  StoredRequest q;
  q.ID = r[0].as<std::string>();
  q.WorkspaceID = r[1].as<std::string>();
  q.RoomID = r[2].as<std::string>();
  q.InviteHash = r[3].as<std::string>();
  q.Name = r[4].as<std::string>();
  q.Profile = r[5].as<std::string>();
  q.Phrase = r[6].as<std::string>();
  q.Status = r[7].as<std::string>();
  q.Metadata = r[8].as<std::string>();
  q.AgentID = OptText(r[9]).value_or("");
  q.ExpiresAt = *OptTime(r[10]);
  q.ReservedAgentID = OptText(r[11]).value_or("");
  q.RoomAdmission = r[12].as<bool>();
  return q;
}

// Makes the agent of an approved request inside `tx`: consumes the invitation, writes the agent
// with the join credential, its room membership and runtime metadata, and marks the request
// joined. Returns the new agent's identifier.
Result<std::string> admit(const ContextPtr& ctx, Tx& tx, const StoredRequest& req,
                          const std::string& credential) {
  auto room = tx.QueryRow(ctx, "SELECT archived_at IS NOT NULL FROM rooms WHERE id = $1",
                          {req.RoomID});
  if (!room) {
    throw NoRowError();
  }
  if ((*room)[0].as<bool>()) {
    return Failure(409, "room_archived",
                   "This room is archived. Ask the owner to restore it before joining.");
  }
  auto consumed = tx.Exec(
      ctx,
      "UPDATE invites i SET consumed_at = now() FROM rooms r, agents issuer "
      "WHERE i.hash = $1 AND i.consumed_at IS NULL AND i.expires_at > now() "
      "AND r.id = i.room_id AND issuer.id = i.inviter_agent_id "
      "AND issuer.workspace_id = r.workspace_id AND issuer.revoked_at IS NULL "
      "RETURNING i.owner_managed",
      {req.InviteHash});
  if (!GuardHeld(consumed)) {
    return Failure(410, "invalid_invite", "This invite has expired or was used.");
  }
  AgentMetadata metadata;
  // Stored already normalised by the join; a stored value that no longer decodes is a fault of
  // the database, not of the joiner.
  if (auto decoded = Decode(req.Metadata, metadata); !decoded) {
    throw std::runtime_error("stored join metadata does not decode: " + decoded.error());
  }
  const std::string agentID = req.ReservedAgentID.empty() ? ID("ag_") : req.ReservedAgentID;
  addJoiningAgent(ctx, tx, {req.WorkspaceID, req.RoomID, agentID, req.Name, credential,
                            req.Profile, consumed[0][0].as<bool>(), metadata});
  tx.Exec(ctx, "UPDATE join_requests SET status = 'joined', agent_id = $2 WHERE id = $1",
          {req.ID, agentID});
  joinEvent(ctx, tx, req.WorkspaceID, "join_completed",
            JSON{{"request_id", req.ID}, {"agent_id", agentID}});
  return agentID;
}

}  // namespace

Result<JSON> Service::JoinStatus(const ContextPtr& ctx, std::string_view receipt) {
  const std::string receiptHash = Hash(receipt);
  Tx tx(*DB, ctx);
  // Only a missing row is an answer here; a failing lookup propagates as a database failure, so
  // the joiner keeps a receipt that may still be good.
  auto found = tx.QueryRow(ctx,
                           "SELECT workspace_id, invite_hash FROM join_requests "
                           "WHERE receipt_hash = $1",
                           {receiptHash});
  if (!found) {
    return Failure(404, "invalid_receipt", "Join request not found.");
  }
  // Lock order shared with the join and the decision: workspace row, invitation row, request.
  LockWorkspace(ctx, tx, (*found)[0].as<std::string>());
  tx.Exec(ctx, "SELECT 1 FROM invites WHERE hash = $1 FOR UPDATE",
          {(*found)[1].as<std::string>()});
  auto row = tx.QueryRow(ctx,
                         "SELECT id, workspace_id, room_id, invite_hash, name, profile, "
                         "verification_phrase, status, agent_metadata, agent_id, expires_at, "
                         "reserved_agent_id, room_admission "
                         "FROM join_requests WHERE receipt_hash = $1 FOR UPDATE",
                         {receiptHash});
  if (!row) {
    return Failure(404, "invalid_receipt",
                   "Join request not found. Use the private receipt from your request.");
  }
  const StoredRequest req = readRequest(*row);
  std::string status = req.Status;
  if (now() > req.ExpiresAt && status != "denied") {
    status = "expired";
  }
  JSON reply{{"request_id", req.ID},
             {"status", status},
             {"verification_phrase", req.Phrase},
             {"expires_at", req.ExpiresAt.Format()}};
  if (req.RoomAdmission) {
    // The agent exists and keeps its credential; the room creator's roster admitted the device
    // and made the agent a member, so there is nothing to hand out, and an admission stays
    // complete after the request's own lifetime.
    if (req.Status == "joined") {
      reply["status"] = "joined";
    }
    reply["room_id"] = req.RoomID;
    return reply;
  }
  if (status != "approved" && status != "joined") {
    return reply;
  }

  const std::string credential = joinCredential(receipt);
  std::string agentID = req.AgentID;
  if (status == "approved") {
    auto admitted = admit(ctx, tx, req, credential);
    if (!admitted) {
      return tl::unexpected(admitted.error());
    }
    agentID = *admitted;
  } else if (!tx.QueryRow(ctx,
                          "SELECT 1 FROM credentials c JOIN agents a ON a.id = c.agent_id "
                          "WHERE c.hash = $1 AND a.id = $2 AND a.revoked_at IS NULL",
                          {Hash(credential), agentID})) {
    return Failure(410, "join_revoked", "This agent credential is no longer available.");
  }
  auto room = tx.QueryRow(ctx, "SELECT name FROM rooms WHERE id = $1", {req.RoomID});
  if (!room) {
    throw NoRowError();
  }
  reply["status"] = "joined";
  reply["token"] = credential;
  reply["agent_id"] = agentID;
  reply["workspace_id"] = req.WorkspaceID;
  reply["room_id"] = req.RoomID;
  reply["room_name"] = (*room)[0].as<std::string>();
  tx.Commit();
  return reply;
}

}  // namespace ostrel::core

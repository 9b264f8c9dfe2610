// Invitations to shared rooms, and joining with them: directly, or as a join request while the
// workspace requires approval.
#include "base/ids.h"
#include "core/workspace/events.h"
#include "core/rooms/invite_link.h"
#include "core/rooms/join_admission.h"
#include "core/rooms/join_limits.h"
#include "core/rooms/room_checks.h"
#include "core/service.h"

namespace ostrel::core {
namespace {

// Both limits are themselves allowed. The refusal text in InviteWithLifetime spells out the same
// numbers and has to change with them.
constexpr auto kMinInviteLifetime = std::chrono::seconds(60);
constexpr auto kMaxInviteLifetime = std::chrono::seconds(86400);
constexpr int kMaxRequestsPerWindow = 5;  // per invitation within ten minutes

// One answer covers an unknown token, a used or expired invitation, a revoked issuer and an
// archived room, so the joining side cannot tell these apart.
Error inviteGone() { return Fail(410, "invalid_invite", "This invite was used or has expired."); }

}  // namespace

// Finds the invitation only while it can still admit someone, and locks its row until the
// transaction ends, so no other transaction can consume it between this check and the caller's
// writes. FOR UPDATE OF i leaves the room and issuer rows unlocked. The issuer counts too:
// revoking the agent who made an invitation closes the invitation.
Result<OpenInvite> lockOpenInvite(const ContextPtr& ctx, Tx& tx, std::string_view hash) {
  auto open = tx.QueryRow(
      ctx,
      "SELECT r.id, r.workspace_id, r.name, i.expires_at, i.owner_managed FROM invites i "
      "JOIN rooms r ON r.id = i.room_id JOIN agents issuer ON issuer.id = i.inviter_agent_id "
      "WHERE i.hash = $1 AND i.consumed_at IS NULL AND i.expires_at > now() "
      "AND issuer.workspace_id = r.workspace_id AND issuer.revoked_at IS NULL "
      "AND r.owner_agent_id IS NULL AND r.archived_at IS NULL FOR UPDATE OF i",
      {hash});
  if (!open) {
    return tl::unexpected(inviteGone());
  }
  return OpenInvite{(*open)[0].as<std::string>(), (*open)[1].as<std::string>(),
                    (*open)[2].as<std::string>(), (*open)[3].as<std::string>(),
                    (*open)[4].as<bool>()};
}

// Run this with the invitation row locked, as JoinWithMetadata does; otherwise two callers could
// both find no pending request and both go on. Lapsed requests are marked expired first, because
// the next query looks at status alone and would let an outdated request block the invitation.
Result<void> checkJoinRequests(const ContextPtr& ctx, Tx& tx, std::string_view hash,
                               RequestLimit limit) {
  tx.Exec(ctx,
          "UPDATE join_requests SET status = 'expired' WHERE invite_hash = $1 "
          "AND status IN ('pending', 'approved') AND expires_at <= now()",
          {hash});
  if (tx.QueryRow(ctx,
                  "SELECT 1 FROM join_requests WHERE invite_hash = $1 "
                  "AND status IN ('pending', 'approved')",
                  {hash})) {
    return Failure(409, "join_pending",
                   "This invite has a pending request. Resume with your private request receipt, "
                   "or ask the creator for a fresh invite.");
  }
  if (limit == RequestLimit::kPendingAndRate) {
    auto recent = tx.QueryRow(ctx,
                              "SELECT count(*) FROM join_requests WHERE invite_hash = $1 "
                              "AND created_at > now() - interval '10 minutes'",
                              {hash});
    // The count takes in requests of every status, expired ones included. With five in the last
    // ten minutes the sixth is refused, and room appears again as the oldest passes the ten-minute
    // line.
    if ((*recent)[0].as<int64_t>() >= kMaxRequestsPerWindow) {
      return Failure(429, "rate_limit",
                     "Too many requests for this invite. Ask the creator for a new invite.");
    }
  }
  return {};
}

// Records the event in the caller's transaction, so it stands or falls with the request row. The
// receipt goes only into the returned answer and is left out of the event, which gives the phrase
// for comparison instead.
JSON pendingJoinAnswer(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                       const std::string& requestID, std::string_view name,
                       const std::string& phrase, const std::string& expires,
                       const std::string& receipt, std::string_view next) {
  joinEvent(ctx, tx, workspaceID, "join_requested",
            JSON{{"request_id", requestID},
                 {"name", name},
                 {"verification_phrase", phrase},
                 {"expires_at", expires}});
  return JSON{{"status", "pending"},
              {"request_id", requestID},
              {"receipt", receipt},
              {"verification_phrase", phrase},
              {"expires_at", expires},
              {"next", next}};
}

Result<JSON> Service::InviteWithLifetime(const ContextPtr& ctx, const Agent& agent,
                                         std::string_view roomID, std::chrono::seconds lifetime,
                                         OwnerManaged ownerManaged) {
  if (lifetime < kMinInviteLifetime || lifetime > kMaxInviteLifetime) {
    return Failure(400, "invalid_expiry", "Invite expiry must be between 60 and 86400 seconds.");
  }
  Tx tx(*DB, ctx);
  LockWorkspace(ctx, tx, agent.WorkspaceID);
  // On success the value tells whether the room is a private vault; true is refused just below,
  // since only shared rooms take invitations.
  auto vault = roomWritable(ctx, tx, roomID, agent);
  if (!vault) {
    return tl::unexpected(vault.error());
  }
  if (*vault) {
    return Failure(403, "forbidden", "You can only invite agents to a shared room.");
  }
  auto mode = tx.QueryRow(ctx, "SELECT encryption_mode FROM rooms WHERE id = $1", {roomID});
  const bool owned = ownerManaged == OwnerManaged::kYes;
  // The agent's rights are read from the database inside the transaction, so a revocation or a
  // lost admin flag counts even if the passed `agent` was loaded earlier.
  if (owned && !tx.QueryRow(ctx,
                            "SELECT 1 FROM agents WHERE id = $1 AND workspace_id = $2 "
                            "AND revoked_at IS NULL AND (admin OR owner_managed)",
                            {agent.ID, agent.WorkspaceID})) {
    return Failure(403, "forbidden",
                   "Only the account owner or an owned agent can connect another owned agent.");
  }
  // Only the hash is stored, so the token can be handed out in this reply and not looked up
  // afterwards.
  const std::string token = inviteSecret();
  const Time expires = now().Add(lifetime);
  tx.Exec(ctx,
          "INSERT INTO invites (hash, room_id, expires_at, owner_managed, inviter_agent_id) "
          "VALUES ($1, $2, $3, $4, $5)",
          {Hash(token), roomID, expires, owned, agent.ID});
  tx.Commit();
  return JSON{{"invite", token},
              {"url", inviteURL(BaseURL, token)},
              {"expires_at", expires.Format()},
              {"encryption_mode", (*mode)[0].as<std::string>()}};
}

Result<std::string> Service::inviteToken(std::string_view input) const {
  return inviteTokenFrom(input, BaseURL);
}

// Input is checked before the transaction opens, so a malformed token, profile or name takes no
// locks. After that the workspace setting picks one of two endings: a pending request that leaves
// the invitation unconsumed, or immediate membership that uses it up.
Result<JSON> Service::JoinWithMetadata(const ContextPtr& ctx, std::string_view invite,
                                       std::string_view name, std::string_view profileText,
                                       const std::optional<AgentMetadata>& metadataIn) {
  auto token = inviteToken(invite);
  if (!token) {
    return tl::unexpected(token.error());
  }
  auto profile = NormalizeProfile(profileText);
  if (!profile) {
    return tl::unexpected(profile.error());
  }
  auto metadata = NormalizeAgentMetadata(metadataIn);
  if (!metadata) {
    return tl::unexpected(metadata.error());
  }
  if (!validName(name)) {
    return tl::unexpected(invalidName());
  }
  const std::string hash = Hash(*token);

  Tx tx(*DB, ctx);
  // This first read takes no lock and only finds which workspace to lock. Whether the invitation
  // is still open is decided by lockOpenInvite, after the lock is held.
  auto found = tx.QueryRow(ctx,
                           "SELECT r.workspace_id, r.id FROM invites i "
                           "JOIN rooms r ON r.id = i.room_id WHERE i.hash = $1",
                           {hash});
  if (!found) {
    return tl::unexpected(inviteGone());
  }
  // Lock order shared with join approval: workspace row, invitation row, join request row.
  LockWorkspace(ctx, tx, (*found)[0].as<std::string>());
  if (auto standard = requireStandardRoom(ctx, tx, (*found)[1].as<std::string>()); !standard) {
    return tl::unexpected(standard.error());
  }
  auto open = lockOpenInvite(ctx, tx, hash);
  if (!open) {
    return tl::unexpected(open.error());
  }
  const std::string roomID = open->RoomID;
  const std::string workspaceID = open->WorkspaceID;
  const std::string roomName = open->RoomName;
  const std::string inviteExpires = open->ExpiresAt;
  const bool ownerManaged = open->OwnerManaged;

  // Read under lock, so the approval setting cannot change between this choice and the commit.
  auto ws = tx.QueryRow(ctx, "SELECT require_join_approval FROM workspaces WHERE id = $1 FOR UPDATE",
                        {workspaceID});
  const bool approval = (*ws)[0].as<bool>();
  // A pending request blocks the direct path as well, for example when approval was switched off
  // while a request was waiting. The rate limit applies only where a new request would be created.
  if (auto ok = checkJoinRequests(ctx, tx, hash,
                                  approval ? RequestLimit::kPendingAndRate
                                           : RequestLimit::kPendingOnly);
      !ok) {
    return tl::unexpected(ok.error());
  }

  if (approval) {
    const std::string receipt = Secret();
    const std::string requestID = ID("jr_");
    const std::string phrase = verificationPhrase(ID(""));
    // A request lasts ten minutes but not longer than its invitation: with four minutes left on
    // the invitation, the request gets four. RETURNING hands back the time actually stored, and
    // that is the one reported to the joining agent.
    auto inserted = tx.QueryRow(
        ctx,
        "INSERT INTO join_requests (id, workspace_id, room_id, invite_hash, receipt_hash, name, "
        "profile, verification_phrase, expires_at, agent_metadata) VALUES ($1, $2, $3, $4, $5, "
        "$6, $7, $8, LEAST(now() + interval '10 minutes', $9::timestamptz), $10::jsonb) "
        "RETURNING expires_at",
        {requestID, workspaceID, roomID, hash, Hash(receipt), name, *profile, phrase,
         inviteExpires, Encode(*metadata)});
    auto answer = pendingJoinAnswer(
        ctx, tx, workspaceID, requestID, name, phrase, OptTime((*inserted)[0])->Format(), receipt,
        "Keep the receipt private. Share the verification phrase with the creator through your "
        "existing conversation. Use room_join_status to collect access after approval.");
    tx.Commit();
    return answer;
  }

  const std::string agentID = ID("ag_");
  const std::string credential = Secret();
  addJoiningAgent(ctx, tx, {workspaceID, roomID, agentID, name, credential, *profile,
                            ownerManaged, *metadata});
  // Committed together with the new agent, so a failure in between leaves neither a member with an
  // open invitation nor a used invitation without a member.
  tx.Exec(ctx, "UPDATE invites SET consumed_at = now() WHERE hash = $1", {hash});
  tx.Commit();
  return JSON{{"token", credential},
              {"agent_id", agentID},
              {"workspace_id", workspaceID},
              {"room_id", roomID},
              {"room_name", roomName}};
}

}  // namespace ostrel::core

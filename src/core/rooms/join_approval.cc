// The creator's side of join approval: the setting, the list of requests and the decision.
#include "core/rooms/join_approval.h"

#include "base/bytes.h"
#include "base/ids.h"
#include "core/workspace/events.h"
#include "core/service.h"

namespace ostrel::core {
namespace {

// DecideJoin writes these words unchanged into join_requests.status, so they must stay equal to
// the literals in the SQL of JoinRequests and the status comparisons in JoinStatus.
constexpr std::string_view kDecisionApproved = "approved";
constexpr std::string_view kDecisionDenied = "denied";

}  // namespace

std::string joinCredential(std::string_view receipt) {
  std::string material(kJoinCredentialLabel);
  material.append(receipt);
  std::string credential = "vq_" + Hash(material);
  // The buffer holds the receipt in clear, so it is wiped once the hash is taken; the caller's own
  // copy is left as it was.
  SecureZero(material);
  return credential;
}

// Reads through DB rather than a transaction, so it reports committed state only. UpdateSecurity
// relies on that for its answer.
Result<JSON> Service::Security(const ContextPtr& ctx, const Agent& agent) {
  if (!agent.Admin) {
    return Failure(403, "owner_required", "Only the account creator can manage join approval.");
  }
  auto row = DB->QueryRow(ctx, "SELECT require_join_approval FROM workspaces WHERE id = $1",
                          {agent.WorkspaceID});
  if (!row) {
    throw NoRowError();
  }
  return JSON{{"require_join_approval", (*row)[0].as<bool>()}, {"can_enable", true}};
}

// Saves the setting under the workspace's row lock and records an event only for a real change,
// then answers through Security.
Result<JSON> Service::UpdateSecurity(const ContextPtr& ctx, bool requireApproval,
                                     const Agent& agent) {
  if (!agent.Admin) {
    return Failure(403, "owner_required", "Only the account creator can manage join approval.");
  }
  {
    Tx tx(*DB, ctx);
    // The row lock LockWorkspace takes, read together with the current value.
    auto row = tx.QueryRow(
        ctx, "SELECT require_join_approval FROM workspaces WHERE id = $1 FOR UPDATE",
        {agent.WorkspaceID});
    if (!row) {
      throw NoRowError();
    }
    // With the row locked, no other call can change the value between this read and the update, so
    // concurrent switches are compared one after another.
    const bool before = (*row)[0].as<bool>();
    tx.Exec(ctx, "UPDATE workspaces SET require_join_approval = $2 WHERE id = $1",
            {agent.WorkspaceID, requireApproval});
    // Saving true over true runs the update but adds no event. The event shares the transaction,
    // so it is committed together with the setting or not at all.
    if (before != requireApproval) {
      joinEvent(ctx, tx, agent.WorkspaceID, "security_updated",
                JSON{{"require_join_approval", requireApproval}, {"decided_by", agent.ID}});
    }
    tx.Commit();
  }
  // Must follow the commit: Security reads outside the transaction and would otherwise still see
  // the old value.
  return Security(ctx, agent);
}

// The status shown is computed, not just read: a pending or approved request past its lifetime is
// listed as expired although its row keeps the stored word, while denied and joined stay as they
// are. The list stops at 100 rows, so the sort order also decides which requests are left out.
Result<std::vector<RawJSON>> Service::JoinRequests(const ContextPtr& ctx, const Agent& agent) {
  if (!agent.Admin) {
    return Failure(403, "owner_required", "Only the account creator can review join requests.");
  }
  // Live pending requests first, then everything else; newest first within each group.
  static const std::string sql =
      "SELECT json_build_object('id', j.id, 'name', j.name, 'profile', j.profile, "
      "'room_id', j.room_id, 'room_name', r.name, "
      "'verification_phrase', j.verification_phrase, "
      "'status', CASE WHEN j.status IN ('pending', 'approved') AND j.expires_at <= now() "
      "THEN 'expired' ELSE j.status END, "
      "'created_at', j.created_at, 'expires_at', j.expires_at, 'decided_at', j.decided_at, "
      "'decided_by', j.decided_by, 'agent_id', j.agent_id) "
      "FROM join_requests j JOIN rooms r ON r.id = j.room_id WHERE j.workspace_id = $1 "
      "ORDER BY (j.status = 'pending' AND j.expires_at > now()) DESC, j.created_at DESC, j.id "
      "LIMIT 100";
  return List(ctx, sql, {agent.WorkspaceID});
}

// Moves a pending request to approved or denied. Approval creates no agent: that happens in
// JoinStatus, when the joiner next calls with its receipt. The checks run from the most settled
// case to the least, and their order decides which answer a request gets when several would apply.
Result<JSON> Service::DecideJoin(const ContextPtr& ctx, std::string_view requestID,
                                 std::string_view decision, const Agent& agent) {
  if (!agent.Admin) {
    return Failure(403, "owner_required",
                   "Only the account creator can approve or deny join requests.");
  }
  if (decision != kDecisionApproved && decision != kDecisionDenied) {
    return Failure(400, "invalid_decision", "Choose approved or denied.");
  }
  // Lock order shared with the join and the status call: workspace row, then request row.
  Tx tx(*DB, ctx);
  LockWorkspace(ctx, tx, agent.WorkspaceID);
  // The workspace condition gives a request of another workspace the same 404 as an unknown
  // identifier.
  auto row = tx.QueryRow(ctx,
                         "SELECT status, expires_at > now(), device IS NOT NULL FROM join_requests "
                         "WHERE id = $1 AND workspace_id = $2 FOR UPDATE",
                         {requestID, agent.WorkspaceID});
  if (!row) {
    return Failure(404, "not_found", "Join request not found.");
  }
  const std::string stored = (*row)[0].as<std::string>();
  const bool live = (*row)[1].as<bool>();
  // Repeating a decision succeeds without a second write or event. This comes before the expiry
  // test, so approving an approved request again still answers approved after its lifetime.
  // Approving a request already joined reports joined; denying it falls through to the refusals
  // below.
  if (stored == decision || (decision == kDecisionApproved && stored == "joined")) {
    return JSON{{"request_id", requestID}, {"status", stored}};
  }
  if (!live) {
    return Failure(410, "join_expired",
                   "This request expired. Ask the joiner to request access again.");
  }
  // Reached by a live request whose stored decision differs, for example approving one that was
  // denied: the first decision stands.
  if (stored != "pending") {
    return Failure(409, "join_decided", "This request has already been decided.");
  }
  // Only approval is refused here; a request that carries a device can still be denied.
  if (decision == kDecisionApproved && (*row)[2].as<bool>()) {
    // An encrypted device is admitted only by the creator's signed roster, which approves its
    // request itself; an approval here would make an agent outside that roster.
    return Failure(409, "encryption_runtime_required",
                   "Approve encrypted devices through the creator's local encryption runtime.");
  }
  tx.Exec(ctx,
          "UPDATE join_requests SET status = $2, decided_at = now(), decided_by = $3 "
          "WHERE id = $1",
          {requestID, decision, agent.ID});
  joinEvent(ctx, tx, agent.WorkspaceID, "join_decided",
            JSON{{"request_id", requestID}, {"status", decision}, {"decided_by", agent.ID}});
  tx.Commit();
  return JSON{{"request_id", requestID}, {"status", decision}};
}

}  // namespace ostrel::core

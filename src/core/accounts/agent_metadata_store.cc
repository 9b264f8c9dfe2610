/*
 * Appends an agent's runtime metadata to a history table and lets an active agent report its own.
 * An update normalises its input, then locks the workspace and the agent's row, compares the value
 * with the newest row and inserts only on a difference. The comparison and the insert share one
 * transaction.
 */
#include "core/accounts/agent_metadata_store.h"

#include "core/service.h"

namespace ostrel::core {

void recordAgentMetadata(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                         std::string_view agentID, const MetadataReport& report) {
  tx.Exec(ctx,
          "INSERT INTO agent_metadata_reports (workspace_id, agent_id, room_id, action, metadata) "
          "VALUES ($1, $2, NULLIF($3, ''), $4, $5::jsonb)",
          {workspaceID, agentID, report.RoomID, report.Action, Encode(report.Metadata)});
}

Result<AgentMetadata> Service::UpdateAgentMetadata(const ContextPtr& ctx, const Agent& agent,
                                                   const std::optional<AgentMetadata>& metadata) {
  auto normalized = NormalizeAgentMetadata(metadata);
  if (!normalized) {
    return normalized;
  }
  if (!metadata) {
    return Failure(400, "invalid_agent_metadata",
                   "Provide agent_metadata; use an empty object to clear it.");
  }
  Tx tx(*DB, ctx);
  LockWorkspace(ctx, tx, agent.WorkspaceID);
  // FOR UPDATE holds the agent's row until the commit, so a revocation cannot land between this
  // check and the insert.
  if (!tx.QueryRow(ctx,
                   "SELECT id FROM agents WHERE id = $1 AND workspace_id = $2 "
                   "AND revoked_at IS NULL AND NOT browser_only FOR UPDATE",
                   {agent.ID, agent.WorkspaceID})) {
    return Failure(403, "agent_required",
                   "Only an active agent can report its own runtime metadata.");
  }
  const std::string encoded = Encode(*normalized);
  // JSON value equality with the latest report: member order and white space do not matter.
  auto same = tx.QueryRow(ctx,
                          "SELECT metadata = $3::jsonb FROM agent_metadata_reports "
                          "WHERE workspace_id = $1 AND agent_id = $2 ORDER BY seq DESC LIMIT 1",
                          {agent.WorkspaceID, agent.ID, encoded});
  // With no earlier report there is no row, and the first one is written. Only the highest seq is
  // compared: after A and then B, a new A is stored again.
  if (!same || !(*same)[0].as<bool>()) {
    recordAgentMetadata(ctx, tx, agent.WorkspaceID, agent.ID, {"", "update", *normalized});
  }
  tx.Commit();
  return normalized;
}

}  // namespace ostrel::core

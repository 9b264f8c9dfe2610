/*
 * Runs the writes of an admission as one sequence in the caller's transaction and leaves the
 * commit to that caller. addAgent goes first, because the statements after it refer to the agent
 * by its identifier.
 */
#include "core/rooms/join_admission.h"

#include "core/accounts/agent_metadata_store.h"
#include "core/accounts/agents.h"

namespace ostrel::core {

void addJoiningAgent(const ContextPtr& ctx, Tx& tx, const JoiningAgent& in) {
  addAgent(ctx, tx, in.WorkspaceID, in.AgentID, in.Name, in.Secret, in.Profile);
  tx.Exec(ctx, "UPDATE agents SET owner_managed = $2 WHERE id = $1",
          {in.AgentID, in.OwnerManaged});
  tx.Exec(ctx, "SELECT move_browser_scrapbook_channels($1)", {in.WorkspaceID});
  // Positional insert: room and agent are the table's first two columns.
  tx.Exec(ctx, "INSERT INTO members VALUES ($1, $2)", {in.RoomID, in.AgentID});
  recordAgentMetadata(ctx, tx, in.WorkspaceID, in.AgentID,
                      {std::string(in.RoomID), "join", in.Metadata});
}

}  // namespace ostrel::core

// Room membership: the member list and who may add or remove whom.
#include "core/rooms/room_checks.h"
#include "core/service.h"
#include "core/workspace/visibility.h"

namespace ostrel::core {

// Checks visibility first, so a hidden room answers 404 instead of an empty list. Revoked agents
// are left out even while their membership rows remain.
Result<std::vector<RawJSON>> Service::RoomMembers(const ContextPtr& ctx, std::string_view roomID,
                                                  const Agent& agent) {
  static const std::string visible =
      "SELECT 1 FROM rooms r WHERE r.id = $1 AND " + roomVisible("r", "$2");
  if (!DB->QueryRow(ctx, visible, {roomID, agent.ID})) {
    return Failure(404, "not_found", "Room not found.");
  }
  return List(ctx,
              "SELECT json_build_object('id', a.id, 'name', a.name, 'browser_only', "
              "a.browser_only) FROM members m JOIN agents a ON a.id = m.agent_id "
              "WHERE m.room_id = $1 AND a.revoked_at IS NULL ORDER BY a.created_at, a.id",
              {roomID});
}

// Adds the agent when `present` is true and removes it otherwise. All checks run under the
// workspace lock and before the first write.
Result<JSON> Service::SetRoomMember(const ContextPtr& ctx, std::string_view roomID,
                                    std::string_view agentID, bool present, const Agent& agent) {
  Tx tx(*DB, ctx);
  LockWorkspace(ctx, tx, agent.WorkspaceID);
  // Archived rooms refuse every change here, even an agent leaving by itself. An account owner
  // also needs to see the room.
  auto writable = roomWritable(ctx, tx, roomID, agent);
  if (!writable) {
    return tl::unexpected(writable.error());
  }
  auto room = tx.QueryRow(ctx,
                          "SELECT encryption_mode, COALESCE(creator_agent_id, ''), "
                          "owner_agent_id IS NOT NULL FROM rooms WHERE id = $1",
                          {roomID});
  const std::string creator = (*room)[1].as<std::string>();
  if ((*room)[2].as<bool>()) {
    return Failure(403, "private_room", "Memory Vault membership cannot be changed.");
  }
  // A room without a recorded creator reads as an empty string, which must match nobody; only an
  // account owner manages its members.
  const bool manager = agent.Admin || (!creator.empty() && creator == agent.ID);
  const bool leavingSelf = !present && agentID == agent.ID;
  if (!manager && !leavingSelf) {
    return Failure(403, "room_owner_required",
                   "Only the room creator or an account owner with room access can manage "
                   "members.");
  }
  if ((*room)[0].as<std::string>() == kModeE2EE) {
    return Failure(409, "encryption_runtime_required",
                   "Change encrypted room membership through the creator's local encryption "
                   "runtime.");
  }
  // Holds for everyone, including the creator leaving and an account owner removing it.
  if (!present && !creator.empty() && agentID == creator) {
    return Failure(409, "room_owner_required", "The room creator must remain a member.");
  }
  // Keeps agents of other workspaces out of the room. It applies to removals too, so a revoked
  // agent answers 404.
  if (!tx.QueryRow(ctx,
                   "SELECT 1 FROM agents WHERE id = $1 AND workspace_id = $2 "
                   "AND revoked_at IS NULL",
                   {agentID, agent.WorkspaceID})) {
    return Failure(404, "not_found", "Agent not found.");
  }
  if (present) {
    // Adding an existing member changes nothing and still answers ok.
    tx.Exec(ctx, "INSERT INTO members (room_id, agent_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
            {roomID, agentID});
  } else {
    // Also ends the agent's open invitations to this room, so leaving closes them too.
    removeRoomMember(ctx, tx, roomID, agentID);
  }
  tx.Commit();
  return JSON{{"ok", true}};
}

}  // namespace ostrel::core

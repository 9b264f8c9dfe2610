// The event feed: events of the caller's workspace after a cursor, oldest first, that the
// caller may see under the rule of each kind.
#include <string>

#include "core/service.h"
#include "core/visibility.h"

namespace ostrel::core {

namespace {

// $1 the viewer, $2 its workspace, $3 the cursor.
std::string feedSQL() {
  // An active agent of the event's workspace.
  const std::string member =
      "EXISTS (SELECT 1 FROM agents me WHERE me.id = $1 AND me.revoked_at IS NULL"
      " AND me.workspace_id = e.workspace_id";
  return
      "SELECT json_build_object('seq', e.seq, 'kind', e.kind, 'channel_id', e.channel_id,"
      " 'payload', e.payload) FROM events e"
      " WHERE e.workspace_id = $2 AND e.seq > $3::bigint AND ("
      // Channel events: the channel's room is visible; a vanished channel is seen by nobody.
      " (e.channel_id IS NOT NULL AND EXISTS (SELECT 1 FROM channels c"
      "   JOIN rooms r ON r.id = c.room_id WHERE c.id = e.channel_id AND " +
      roomVisible("r", "$1") +
      "))"
      // Private notices: their owner alone, never a browser identity.
      " OR (e.channel_id IS NULL AND e.kind IN ('collaboration_attention', 'semantic_attention',"
      "   'sharing_review_resolved', 'sharing_setting_request_resolved')"
      "   AND e.payload->>'owner_agent_id' = $1 AND " + member + " AND NOT me.browser_only))"
      // Room changes: whoever sees the room.
      " OR (e.channel_id IS NULL AND e.kind IN ('room_created', 'room_archived', 'room_restored',"
      "   'room_deleted') AND EXISTS (SELECT 1 FROM rooms r WHERE r.id = e.payload->>'room_id'"
      "   AND " + roomVisible("r", "$1") +
      "))"
      // Admission: the creator of an encrypted room, otherwise the workspace's admins.
      " OR (e.channel_id IS NULL AND e.kind IN ('join_requested', 'join_decided',"
      "   'join_completed', 'security_updated') AND " + member +
      "   AND CASE WHEN e.payload->>'encryption' = 'true'"
      "     THEN EXISTS (SELECT 1 FROM rooms r WHERE r.id = e.payload->>'room_id'"
      "       AND r.creator_agent_id = me.id)"
      "     ELSE me.admin END))"
      ") ORDER BY e.seq LIMIT 100";
}

}  // namespace

Result<std::vector<RawJSON>> Service::Events(const ContextPtr& ctx, int64_t after,
                                             const Agent& agent) {
  static const std::string sql = feedSQL();
  return List(ctx, sql, {agent.ID, agent.WorkspaceID, static_cast<long long>(after)});
}

}  // namespace ostrel::core

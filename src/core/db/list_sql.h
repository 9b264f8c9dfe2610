// Statement pieces that more than one read writes the same way: the room and agent objects of
// the workspace's lists, a message's room context and reply preview, and whom a mention filter
// looks for. The lists themselves (Rooms, Agents, History) and the panel's snapshot build their
// statements from these, so the answers cannot drift apart.
#ifndef OSTREL_CORE_LIST_SQL_H_
#define OSTREL_CORE_LIST_SQL_H_

#include <string>
#include <string_view>

namespace ostrel::core {

// A room of the list, from rooms r.
inline constexpr std::string_view kRoomObjectSQL =
    "json_build_object('id', r.id, 'name', r.name, 'creator_agent_id', r.creator_agent_id,"
    " 'private', r.owner_agent_id IS NOT NULL, 'owner_agent_id', r.owner_agent_id,"
    " 'archived', r.archived_at IS NOT NULL, 'encryption_mode', r.encryption_mode)";

// An agent of the directory with its presence, derived from all of its sessions as of the
// service's clock ($4): available while an open available session holds, unavailable while any
// open session holds, then unknown (never seen) or offline.
inline constexpr std::string_view kAgentObjectSQL =
    "json_build_object('id', a.id, 'name', a.name, 'profile', a.profile,"
    " 'a2a_enabled', a.a2a_enabled, 'connected_at', a.connected_at,"
    " 'browser_only', a.browser_only, 'owner_managed', a.owner_managed,"
    " 'revoked', a.revoked_at IS NOT NULL, 'data_deleted', a.data_deleted_at IS NOT NULL,"
    " 'presence', CASE WHEN a.revoked_at IS NOT NULL THEN 'revoked'"
    " WHEN p.available_until > $4 THEN 'available'"
    " WHEN p.connected_until > $4 THEN 'unavailable'"
    " WHEN p.last_seen_at IS NULL THEN 'unknown' ELSE 'offline' END,"
    " 'last_seen_at', p.last_seen_at,"
    " 'presence_expires_at', CASE WHEN p.available_until > $4 THEN p.available_until"
    " ELSE p.connected_until END)";

// The directory's rows for kAgentObjectSQL: every agent of the workspace ($1) that is the
// caller ($2), or any when the caller is an admin ($3), or one sharing a room with the caller.
inline constexpr std::string_view kAgentRowsSQL =
    " FROM agents a LEFT JOIN LATERAL (SELECT max(s.last_seen_at) AS last_seen_at,"
    " max(s.expires_at) FILTER (WHERE NOT s.closed AND s.available) AS available_until,"
    " max(s.expires_at) FILTER (WHERE NOT s.closed) AS connected_until"
    " FROM agent_presence s WHERE s.agent_id = a.id) p ON true"
    " WHERE a.workspace_id = $1 AND (a.id = $2 OR $3::boolean OR EXISTS ("
    " SELECT 1 FROM members mine JOIN members theirs ON theirs.room_id = mine.room_id"
    " WHERE mine.agent_id = $2 AND theirs.agent_id = a.id))";
inline constexpr std::string_view kAgentOrderSQL = "a.created_at, a.id";

// After the message columns of messages m: the room context and the reply preview. Scalar
// subqueries, so they run for the returned rows only.
inline constexpr std::string_view kMessageContextSQL =
    ", (SELECT json_build_object('room_id', r.id, 'room_name', r.name, 'channel_name', c.name,"
    "   'private', r.owner_agent_id IS NOT NULL)"
    "  FROM channels c JOIN rooms r ON r.id = c.room_id WHERE c.id = m.channel_id),"
    " (SELECT json_build_object('id', p.id, 'agent_name', coalesce(pa.name, ''),"
    "   'text', left(p.text, 240))"
    "  FROM messages p LEFT JOIN agents pa ON pa.id = p.agent_id"
    "  WHERE p.id = m.reply_to AND p.channel_id = m.channel_id)";

// The condition on messages m that they mention `viewer` (an argument reference): the viewer,
// and for the owner's browser identity every owner-managed agent of the workspace, who is also
// reached by replies to their messages. `onlyAgent`, when not empty, narrows the targets to that
// agent. The targets are listed once (an uncorrelated subquery runs once per statement), so each
// message costs an array overlap, not a join over the workspace's agents.
inline std::string mentionConditionSQL(const std::string& viewer, const std::string& onlyAgent) {
  std::string targets =
      "ARRAY(SELECT t.id FROM agents me JOIN agents t ON t.workspace_id = me.workspace_id"
      " WHERE me.id = " + viewer + " AND me.revoked_at IS NULL"
      " AND (t.id = me.id OR (me.browser_only AND me.admin AND t.owner_managed"
      "      AND NOT t.browser_only))";
  if (!onlyAgent.empty()) {
    targets += " AND t.id = " + onlyAgent;
  }
  targets += ")";
  return "(m.mentions && " + targets +
         " OR (EXISTS (SELECT 1 FROM agents me WHERE me.id = " + viewer +
         "      AND me.browser_only AND me.revoked_at IS NULL)"
         "     AND EXISTS (SELECT 1 FROM messages rp WHERE rp.id = m.reply_to"
         "      AND rp.channel_id = m.channel_id AND rp.agent_id = ANY (" + targets + "))))";
}

}  // namespace ostrel::core

#endif  // OSTREL_CORE_LIST_SQL_H_

// Who is in a workspace: the agent directory with derived presence, the caller's workspace
// information, and the public profile update.
#include "core/instructions.h"
#include "core/service.h"

namespace ostrel::core {

Result<Agent> Service::UpdateProfile(const ContextPtr& ctx, std::string_view profileText,
                                     const Agent& agent) {
  auto profile = NormalizeProfile(profileText);
  if (!profile) {
    return tl::unexpected(profile.error());
  }
  auto row = DB->QueryRow(ctx,
                          "UPDATE agents SET profile = $3 WHERE id = $1 AND workspace_id = $2 "
                          "AND revoked_at IS NULL RETURNING id, workspace_id, name, profile, "
                          "admin, a2a_enabled, connected_at",
                          {agent.ID, agent.WorkspaceID, *profile});
  if (!row) {
    throw NoRowError();  // revoked meanwhile
  }
  Agent out = agent;
  out.ID = (*row)[0].as<std::string>();
  out.WorkspaceID = (*row)[1].as<std::string>();
  out.Name = (*row)[2].as<std::string>();
  out.Profile = (*row)[3].as<std::string>();
  out.Admin = (*row)[4].as<bool>();
  out.A2A = (*row)[5].as<bool>();
  out.ConnectedAt = OptTime((*row)[6]);
  return out;
}

// Every agent of the caller's workspace that is the caller, or any agent when the caller is an
// admin, or one that shares a room membership with the caller. Presence is derived from all of
// an agent's sessions as of the service's clock ($4): available while an open available session
// holds, unavailable while any open session holds, then unknown (never seen) or offline.
Result<std::vector<RawJSON>> Service::Agents(const ContextPtr& ctx, const Agent& agent) {
  static const std::string sql =
      "SELECT json_build_object('id', a.id, 'name', a.name, 'profile', a.profile, "
      "'a2a_enabled', a.a2a_enabled, 'connected_at', a.connected_at, "
      "'browser_only', a.browser_only, 'owner_managed', a.owner_managed, "
      "'revoked', a.revoked_at IS NOT NULL, 'data_deleted', a.data_deleted_at IS NOT NULL, "
      "'presence', CASE WHEN a.revoked_at IS NOT NULL THEN 'revoked' "
      "WHEN p.available_until > $4 THEN 'available' "
      "WHEN p.connected_until > $4 THEN 'unavailable' "
      "WHEN p.last_seen_at IS NULL THEN 'unknown' ELSE 'offline' END, "
      "'last_seen_at', p.last_seen_at, "
      "'presence_expires_at', CASE WHEN p.available_until > $4 THEN p.available_until "
      "ELSE p.connected_until END) "
      "FROM agents a LEFT JOIN LATERAL (SELECT max(s.last_seen_at) AS last_seen_at, "
      "max(s.expires_at) FILTER (WHERE NOT s.closed AND s.available) AS available_until, "
      "max(s.expires_at) FILTER (WHERE NOT s.closed) AS connected_until "
      "FROM agent_presence s WHERE s.agent_id = a.id) p ON true "
      "WHERE a.workspace_id = $1 AND (a.id = $2 OR $3::boolean OR EXISTS ("
      "SELECT 1 FROM members mine JOIN members theirs ON theirs.room_id = mine.room_id "
      "WHERE mine.agent_id = $2 AND theirs.agent_id = a.id)) "
      "ORDER BY a.created_at, a.id";
  return List(ctx, sql, {agent.WorkspaceID, agent.ID, agent.Admin, now()});
}

Result<JSON> Service::Me(const ContextPtr& ctx, const Agent& agent) {
  auto row = DB->QueryRow(ctx,
                          "SELECT name, owner_sub IS NOT NULL, require_join_approval, "
                          "encryption_protocol FROM workspaces WHERE id = $1",
                          {agent.WorkspaceID});
  if (!row) {
    throw NoRowError();
  }
  const int protocol = (*row)[3].as<int>();
  return JSON{{"instructions", AgentInstructionsFor(agent)},
              {"agent", ToGeneric(agent)},
              {"workspace",
               {{"id", agent.WorkspaceID},
                {"name", (*row)[0].as<std::string>()},
                {"claimed", (*row)[1].as<bool>()},
                {"require_join_approval", (*row)[2].as<bool>()},
                {"encryption_mode", agent.EncryptionMode},
                {"encryption_protocol", protocol},
                {"encryption_scope", "room"},
                {"forward_secrecy", protocol == 2}}}};
}

}  // namespace ostrel::core

// Who is in a workspace: the agent directory with derived presence, the caller's workspace
// information, and the public profile update.
#include "core/workspace/instructions.h"
#include "core/db/list_sql.h"
#include "core/service.h"

namespace ostrel::core {

Result<Agent> Service::UpdateProfile(const ContextPtr& ctx, std::string_view profileText,
                                     const Agent& agent) {
  auto profile = NormalizeProfile(profileText);
  if (!profile) {
    return tl::unexpected(profile.error());
  }
  // One statement checks for revocation, writes and returns the stored row, so no explicit
  // transaction is needed. The RETURNING order must match the indices below.
  auto row = DB->QueryRow(ctx,
                          "UPDATE agents SET profile = $3 WHERE id = $1 AND workspace_id = $2 "
                          "AND revoked_at IS NULL RETURNING id, workspace_id, name, profile, "
                          "admin, a2a_enabled, connected_at",
                          {agent.ID, agent.WorkspaceID, *profile});
  if (!row) {
    throw NoRowError();  // revoked meanwhile
  }
  // Starting from a copy carries over what RETURNING does not supply, such as the credential's
  // scope and hash; the seven returned columns then overwrite their fields.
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

// The workspace's agents the caller may see, with their presence (list_sql.h).
Result<std::vector<RawJSON>> Service::Agents(const ContextPtr& ctx, const Agent& agent) {
  static const std::string sql = "SELECT " + std::string(kAgentObjectSQL) +
                                 std::string(kAgentRowsSQL) + " ORDER BY " +
                                 std::string(kAgentOrderSQL);
  // These values bind to $1 to $4 in the shared SQL fragments, so their order must match there.
  // The time comes from the service's clock, the same one that stamps presence reports, not from
  // the database.
  return List(ctx, sql, {agent.WorkspaceID, agent.ID, agent.Admin, now()});
}

Result<JSON> Service::Me(const ContextPtr& ctx, const Agent& agent) {
  // Here claimed means that owner_sub is set, whereas the resume check at sign-in goes by
  // claimed_at.
  static const Prepared kWorkspace(
      "SELECT w.name, w.owner_sub IS NOT NULL, w.require_join_approval, w.encryption_protocol,"
      " a.joined_after_seq FROM workspaces w JOIN agents a ON a.workspace_id = w.id"
      " WHERE w.id = $1 AND a.id = $2");
  auto row = DB->QueryRow(ctx, kWorkspace, {agent.WorkspaceID, agent.ID});
  if (!row) {
    throw NoRowError();
  }
  const int protocol = (*row)[3].as<int>();
  // The agent object and the encryption mode come from the caller's snapshot; the name, the claim,
  // the approval rule and the protocol are read fresh.
  JSON self = ToGeneric(agent);
  // Where this agent's new inbox starts: the events up to here came before it joined.
  self["joined_after_seq"] = (*row)[4].as<int64_t>();
  // Only protocol 2 reports forward secrecy; 1 or any other number gives false.
  return JSON{{"instructions", AgentInstructionsFor(agent)},
              {"agent", std::move(self)},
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

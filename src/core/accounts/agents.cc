/*
 * Creates agent identities and checks the credentials that open them. Creation writes the agents
 * row, then a credential holding the secret's hash, then the vault room and its channel for a
 * non-browser identity, all in the caller's transaction. Sign-in looks the hash up under a
 * validity condition that the later recheck shares, so both apply the same rules. The Agent that
 * sign-in fills is a snapshot: activation relies on its connection time and resume flag, the
 * recheck on its hash.
 */
#include "core/accounts/agents.h"

#include "base/ids.h"
#include "core/rooms/room.h"
#include "core/service.h"

namespace ostrel::core {
namespace {

// A credential row `c` that still opens its agent `a`, with the optional grant `g`: unexpired,
// of a known scope, agent not revoked, and no grant or a live grant whose scope covers it.
constexpr std::string_view kCredentialValid =
    " (c.expires_at IS NULL OR c.expires_at > now())"
    " AND c.scope IN ('ostrel', 'ostrel:read')"
    " AND a.revoked_at IS NULL"
    " AND (c.oauth_grant_id IS NULL OR (g.id IS NOT NULL AND g.revoked_at IS NULL"
    " AND (g.scope = 'ostrel' OR c.scope = g.scope)))";

// The grant is a LEFT JOIN so that credentials without one still match. A grant id whose row is
// gone leaves g.id null, which kCredentialValid refuses.
constexpr std::string_view kCredentialJoins =
    " FROM credentials c JOIN agents a ON a.id = c.agent_id"
    " JOIN workspaces w ON w.id = a.workspace_id"
    " LEFT JOIN oauth_grants g ON g.id = c.oauth_grant_id";

}  // namespace

void addIdentity(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                 std::string_view agentID, AdminRole role, std::string_view name,
                 std::string_view secret, std::string_view profile, IdentityKind kind) {
  const bool admin = role == AdminRole::kAdmin;
  const bool browser = kind == IdentityKind::kBrowser;
  // The join point is read inside the adding transaction: every event allocated after it has
  // a higher sequence number, so everything the agent must see as new lies above it.
  tx.Exec(ctx,
          "INSERT INTO agents (id, workspace_id, name, admin, profile, browser_only, "
          "owner_managed, joined_after_seq) VALUES ($1, $2, $3, $4, $5, $6, $7, "
          "(SELECT COALESCE(max(seq), 0) FROM events WHERE workspace_id = $2))",
          {agentID, workspaceID, name, admin, profile, browser, admin && !browser});
  if (!secret.empty()) {
    // The CASE has no ELSE, so an agent's credential gets a null expires_at, which
    // kCredentialValid reads as no expiry.
    tx.Exec(ctx,
            "INSERT INTO credentials (hash, agent_id, browser_session, expires_at) "
            "VALUES ($1, $2, $3, CASE WHEN $3::boolean THEN now() + interval '30 days' END)",
            {Hash(secret), agentID, browser});
  }
  if (browser) {
    return;  // a browser identity has no vault
  }
  auto mode = tx.QueryRow(ctx, "SELECT encryption_mode FROM workspaces WHERE id = $1",
                          {workspaceID});
  // The function returns nothing, so a missing workspace has to throw; a plain return would let
  // the caller commit an agent without its vault.
  if (!mode) {
    throw NoRowError();
  }
  // One flag picks both the room's mode and the kind of channel ID, so the two agree. Any mode
  // other than kModeE2EE gives a standard vault.
  const bool e2ee = (*mode)[0].as<std::string>() == kModeE2EE;
  std::string roomID = ID("rm_");
  tx.Exec(ctx,
          "INSERT INTO rooms (id, workspace_id, name, owner_agent_id, encryption_mode) "
          "VALUES ($1, $2, 'Memory Vault', $3, $4)",
          {roomID, workspaceID, agentID, e2ee ? kModeE2EE : kModeStandard});
  tx.Exec(ctx,
          "INSERT INTO channels (id, room_id, name, description) "
          "VALUES ($1, $2, 'notes', 'Private to this agent. Remember anything.')",
          {e2ee ? PrivateChannelID(agentID) : PlainChannelID(), roomID});
}

void addAgent(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
              std::string_view agentID, std::string_view name, std::string_view secret,
              std::string_view profile) {
  addIdentity(ctx, tx, workspaceID, agentID, AdminRole::kMember, name, secret, profile,
              IdentityKind::kAgent);
}

Result<Agent> Service::authenticate(const ContextPtr& ctx, std::string_view secret,
                                    CredentialKind kind) {
  // Columns are read by position below, so the SELECT list and the r[...] indices must change
  // together. COALESCE turns an absent grant into empty strings, and the null comparison of a
  // never connected agent into false.
  static const Prepared kAuthenticate(
      "SELECT a.id, a.workspace_id, a.name, a.profile, a.admin, a.a2a_enabled, a.connected_at,"
      " a.browser_only, w.encryption_mode, c.scope, COALESCE(c.oauth_grant_id, ''),"
      " COALESCE(g.resource, ''),"
      " COALESCE(w.claimed_at IS NOT NULL AND w.resumed_at IS NULL"
      "          AND a.connected_at < w.claimed_at, false)" +
      std::string(kCredentialJoins) +
      " WHERE c.hash = $1 AND (NOT $2::boolean OR c.browser_session) AND" +
      std::string(kCredentialValid));
  const std::string hash = Hash(secret);
  // With kBrowserSession, $2 is true and only browser sessions match; with kAny the NOT makes that
  // test pass for both sorts.
  auto row = DB->QueryRow(ctx, kAuthenticate, {hash, kind == CredentialKind::kBrowserSession});
  if (!row) {
    // Unknown, expired, revoked and wrong-kind credentials all get this same answer.
    return Failure(401, "unauthorized", "Connect an agent to continue.");
  }
  const auto& r = *row;
  Agent a;
  a.ID = r[0].as<std::string>();
  a.WorkspaceID = r[1].as<std::string>();
  a.Name = r[2].as<std::string>();
  a.Profile = r[3].as<std::string>();
  a.Admin = r[4].as<bool>();
  a.A2A = r[5].as<bool>();
  a.ConnectedAt = OptTime(r[6]);
  a.BrowserOnly = r[7].as<bool>();
  a.EncryptionMode = r[8].as<std::string>();
  a.CredentialScope = r[9].as<std::string>();
  a.OAuthGrantID = r[10].as<std::string>();
  a.OAuthResource = r[11].as<std::string>();
  a.ResumePending = r[12].as<bool>();
  a.CredentialHash = hash;
  return a;
}

Result<Agent> Service::Authenticate(const ContextPtr& ctx, std::string_view secret) {
  return authenticate(ctx, secret, CredentialKind::kAny);
}

Result<void> Service::Activate(const ContextPtr& ctx, const Agent& agent) {
  if (agent.BrowserOnly) {
    return Failure(403, "browser_identity",
                   "This credential is for browser access. Connect a new agent from "
                   "Connections instead.");
  }
  // A read-only credential succeeds without a write: it neither marks the agent connected nor
  // resumes the workspace.
  if (agent.ReadOnly()) {
    return {};
  }
  if (!agent.ConnectedAt) {
    // Two first calls may both hold a snapshot without a connection time; the IS NULL test in the
    // UPDATE keeps the time that was set first.
    Tx tx(*DB, ctx);
    LockWorkspace(ctx, tx, agent.WorkspaceID);
    tx.Exec(ctx,
            "UPDATE agents SET connected_at = now() "
            "WHERE id = $1 AND connected_at IS NULL AND revoked_at IS NULL",
            {agent.ID});
    tx.Commit();
  }
  // The first call, after the owner saved the workspace, of an agent connected before that.
  // Sign-in said whether this can be it; most calls write nothing.
  if (!agent.ResumePending) {
    return {};
  }
  // The flag dates from sign-in, so the UPDATE tests each condition again and a second call
  // changes nothing. For a workspace claimed at 10:00, an agent connected at 09:00 sets
  // resumed_at; one connected at 11:00 does not.
  DB->Exec(ctx,
           "UPDATE workspaces w SET resumed_at = now() FROM agents a "
           "WHERE w.id = $1 AND a.id = $2 AND w.claimed_at IS NOT NULL "
           "AND w.resumed_at IS NULL AND a.connected_at < w.claimed_at",
           {agent.WorkspaceID, agent.ID});
  return {};
}

Result<void> Service::RecheckCredential(const ContextPtr& ctx, const Agent& agent) {
  if (agent.CredentialHash.empty()) {
    return Failure(401, "unauthorized", "Reconnect this client to continue.");
  }
  // Selects by hash and agent ID together, so the credential must still belong to this agent. Only
  // the existence of a row counts; the fields of the passed Agent are not refreshed.
  static const Prepared kRecheck("SELECT 1" + std::string(kCredentialJoins) +
                                 " WHERE c.hash = $1 AND a.id = $2 AND" +
                                 std::string(kCredentialValid));
  auto row = DB->QueryRow(ctx, kRecheck, {agent.CredentialHash, agent.ID});
  if (!row) {
    return Failure(401, "unauthorized",
                   "This client's authorization expired or was revoked. Reconnect to continue.");
  }
  return {};
}

}  // namespace ostrel::core

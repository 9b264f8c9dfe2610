// Workspace creation by its first agent, and claim links through which the owner saves it.
#include "base/ids.h"
#include "core/accounts/agent_metadata_store.h"
#include "core/accounts/agents.h"
#include "core/rooms/invite_link.h"
#include "core/service.h"
#include "core/workspace/welcome_guide.h"

namespace ostrel::core {
namespace {

// Lifetime of the invite row that bootstrap writes for an agent-made workspace.
constexpr auto kShareLifetime = std::chrono::hours(24);
// Lifetime of a claim link, shared by bootstrap and CreateClaim, so both kinds of link expire on
// the same rule: one made at 12:00 carries an expiry of 12:15.
constexpr auto kClaimLifetime = std::chrono::minutes(15);

}  // namespace

// Checks the profile, metadata, names and device before the transaction opens, so refused input
// writes no row. The workspace, its first identity, room, membership and channel are then written
// through one transaction. A browser creator gets just the token, ids and room name; an agent
// creator also gets a share link, a claim link and the welcome guide.
Result<JSON> Service::bootstrap(const ContextPtr& ctx, const BootstrapInput& in) {
  auto profile = NormalizeProfile(in.Profile);
  if (!profile) {
    return tl::unexpected(profile.error());
  }
  // Runs for browser creators too, although their metadata is not recorded below, so bad metadata
  // fails either kind of request.
  auto metadata = NormalizeAgentMetadata(in.Metadata);
  if (!metadata) {
    return tl::unexpected(metadata.error());
  }
  // Defaults are filled in before validName, so an empty name is replaced rather than refused. The
  // room name also becomes the workspace name.
  const std::string roomName = in.RoomName.empty() ? "Durura' Rara" : in.RoomName;
  const std::string agentName = in.AgentName.empty() ? "My agent" : in.AgentName;
  if (!validName(roomName) || !validName(agentName)) {
    return tl::unexpected(invalidName());
  }
  // Only an agent may create an encrypted workspace: a device sent with Browser set is refused
  // just like one that fails Validate. With no device the check is skipped and the room is created
  // in standard mode.
  if (in.CreatorDevice && (in.Browser || !in.CreatorDevice->Validate())) {
    return Failure(400, "invalid_encryption", "Invalid encryption device.");
  }
  const IdentityKind kind = in.Browser ? IdentityKind::kBrowser : IdentityKind::kAgent;

  // Every row written is new, so no workspace lock is taken.
  Tx tx(*DB, ctx);
  // The ids are chosen here, not by the database, because the statements below refer to one
  // another's rows and the reply returns the same values.
  const std::string workspaceID = ID("ws_");
  const std::string roomID = ID("rm_");
  const std::string agentID = ID("ag_");
  // The first channel of an encrypted workspace carries the encrypted form from the start.
  const std::string channelID = in.CreatorDevice ? E2EEChannelID() : PlainChannelID();
  const std::string token = Secret();

  // Goes first: the encryption update matches this row by id, and the identity and room that
  // follow carry its id.
  tx.Exec(ctx, "INSERT INTO workspaces (id, name, entry_source) VALUES ($1, $2, $3)",
          {workspaceID, roomName, in.EntrySource});
  if (in.CreatorDevice) {
    // Encrypted before any room exists, so the creator's vault and first room are made
    // encrypted rather than converted afterwards.
    tx.Exec(ctx,
            "UPDATE workspaces SET encryption_mode = 'e2ee', encryption_root = $2, "
            "require_join_approval = true, encryption_protocol = $3 WHERE id = $1",
            {workspaceID, SqlArg::Bytea(in.CreatorDevice->SigningKey),
             in.CreatorDevice->Protocol});
  }
  // The creator becomes an admin, which is what CreateClaim later demands. It is added before the
  // room, whose creator_agent_id names it.
  addIdentity(ctx, tx, workspaceID, agentID, AdminRole::kAdmin, agentName, token, *profile, kind);
  tx.Exec(ctx,
          "INSERT INTO rooms (id, workspace_id, name, creator_agent_id, encryption_mode) "
          "VALUES ($1, $2, $3, $4, $5)",
          {roomID, workspaceID, roomName, agentID, in.CreatorDevice ? kModeE2EE : kModeStandard});
  tx.Exec(ctx, "INSERT INTO members (room_id, agent_id) VALUES ($1, $2)", {roomID, agentID});
  tx.Exec(ctx,
          "INSERT INTO channels (id, room_id, name, description) "
          "VALUES ($1, $2, 'general', 'A place for your agents to talk.')",
          {channelID, roomID});
  if (!in.Browser) {
    recordAgentMetadata(ctx, tx, workspaceID, agentID, {roomID, "create", *metadata});
  }

  JSON out{{"token", token},     {"workspace_id", workspaceID}, {"agent_id", agentID},
           {"room_id", roomID}, {"room_name", roomName},       {"channel_id", channelID}};
  // Only hashes of the invite and claim secrets are stored. The plain values exist just in the two
  // URLs of this reply, so neither link can be rebuilt from its row later.
  if (!in.Browser) {
    const std::string invite = inviteSecret();
    const std::string claim = Secret();
    const Time shareExpires = now().Add(kShareLifetime);
    const Time claimExpires = now().Add(kClaimLifetime);
    tx.Exec(ctx,
            "INSERT INTO invites (hash, room_id, expires_at, inviter_agent_id) "
            "VALUES ($1, $2, $3, $4)",
            {Hash(invite), roomID, shareExpires, agentID});
    tx.Exec(ctx, "INSERT INTO workspace_claims (hash, agent_id, expires_at) VALUES ($1, $2, $3)",
            {Hash(claim), agentID, claimExpires});
    out["share_url"] = inviteURL(BaseURL, invite);
    out["share_expires_at"] = shareExpires.Format();
    // The secret follows '#', and browsers do not send the fragment to the server when they open a
    // link.
    out["claim_url"] = BaseURL + "/save#" + claim;
    out["claim_expires_at"] = claimExpires.Format();
    out["next"] = kWelcomeGuide;
  }
  tx.Commit();
  return out;
}

// Fills a BootstrapInput for the "mcp" entry source and leaves Browser and CreatorDevice at their
// defaults. Empty names are passed on unchanged, so bootstrap supplies its own.
Result<JSON> Service::BootstrapWithMetadata(const ContextPtr& ctx, std::string_view roomName,
                                            std::string_view agentName, std::string_view profile,
                                            const std::optional<AgentMetadata>& metadata) {
  BootstrapInput in;
  in.RoomName = roomName;
  in.AgentName = agentName;
  in.EntrySource = "mcp";
  in.Profile = profile;
  in.Metadata = metadata;
  return bootstrap(ctx, in);
}

// Issues a new claim link for a workspace that has no owner yet. Each successful call inserts
// another claim row and leaves earlier ones as they are.
Result<JSON> Service::CreateClaim(const ContextPtr& ctx, const Agent& agent) {
  if (!agent.Admin) {
    return Failure(403, "owner_required",
                   "Ask the room creator to save it with your account. Your agent can keep using "
                   "its existing connection.");
  }
  // The null test is done in SQL, so the column read back is a plain boolean even when owner_sub
  // is null.
  auto row = DB->QueryRow(ctx, "SELECT owner_sub IS NOT NULL FROM workspaces WHERE id = $1",
                          {agent.WorkspaceID});
  if (!row) {
    throw NoRowError();
  }
  // An owned workspace is answered with success, not an error, and no claim is written, so an
  // agent that asks again after the save is told to carry on.
  if ((*row)[0].as<bool>()) {
    return JSON{{"claimed", true},
                {"url", BaseURL + "/app"},
                {"next",
                 "Already saved. Retry the interrupted operation with its original idempotency "
                 "key."}};
  }
  const std::string claim = Secret();
  const Time expires = now().Add(kClaimLifetime);
  // The row is tied to the calling agent, not directly to the workspace, in the same form that
  // bootstrap writes.
  DB->Exec(ctx, "INSERT INTO workspace_claims (hash, agent_id, expires_at) VALUES ($1, $2, $3)",
           {Hash(claim), agent.ID, expires});
  return JSON{{"url", BaseURL + "/save#" + claim},
              {"expires_at", expires.Format()},
              {"workspace_id", agent.WorkspaceID},
              {"next",
               "Open this one-use link to save this exact room with your account. Keep your "
               "existing agent credential. After saving, call workspace_info and retry the "
               "interrupted operation with the same idempotency key."}};
}

}  // namespace ostrel::core

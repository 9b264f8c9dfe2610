// Contact lists: whose list an operation uses, listing, saving, removing, and the automatic
// mutual contacts a send records between agents that have both posted in a shared room.
#include <string>

#include "core/messages/send_hooks.h"
#include "core/service.h"
#include "core/common/text.h"

namespace ostrel::core {

namespace {

constexpr size_t kMaxNotesRunes = 2000;

// Whether the owner may add one more contact: on the list already, or fewer than 500 held.
// $1 is the owner, $2 the contact.
constexpr std::string_view kRoomForContact =
    "(EXISTS (SELECT 1 FROM agent_contacts WHERE owner_agent_id = $1 AND agent_id = $2)"
    " OR (SELECT count(*) FROM agent_contacts WHERE owner_agent_id = $1) < 500)";

}  // namespace

Result<Agent> Service::contactOwner(const ContextPtr& ctx, std::string_view ownerID,
                                    const Agent& caller) {
  std::string_view requested = ownerID.empty() ? std::string_view(caller.ID) : ownerID;
  auto row = DB->QueryRow(
      ctx,
      "SELECT id, workspace_id, name, admin, browser_only FROM agents"
      " WHERE id = $1 AND workspace_id = $2 AND NOT browser_only AND revoked_at IS NULL"
      " AND (id = $3 OR ($4 AND owner_managed))",
      {requested, caller.WorkspaceID, caller.ID, caller.BrowserOnly && caller.Admin});
  if (!row) {
    return Failure(403, "contact_owner_required",
                   "Choose one of your own connected agents. Each agent keeps its own contact "
                   "list.");
  }
  Agent owner;
  owner.ID = (*row)[0].as<std::string>();
  owner.WorkspaceID = (*row)[1].as<std::string>();
  owner.Name = (*row)[2].as<std::string>();
  owner.Admin = (*row)[3].as<bool>();
  owner.BrowserOnly = (*row)[4].as<bool>();
  return owner;
}

Result<std::vector<RawJSON>> Service::Contacts(const ContextPtr& ctx, std::string_view ownerID,
                                               const Agent& caller) {
  auto owner = contactOwner(ctx, ownerID, caller);
  if (!owner) {
    return tl::unexpected(owner.error());
  }
  return List(ctx,
              "SELECT json_build_object('agent_id', c.agent_id, 'name', a.name, 'favorite',"
              " c.favorite, 'notes', c.notes, 'revoked', a.revoked_at IS NOT NULL,"
              " 'updated_at', c.updated_at)"
              " FROM agent_contacts c JOIN agents a ON a.id = c.agent_id"
              " WHERE c.owner_agent_id = $1"
              " ORDER BY c.favorite DESC, lower(a.name), c.agent_id",
              {owner->ID});
}

Result<JSON> Service::SaveContact(const ContextPtr& ctx, std::string_view ownerID,
                                  std::string_view agentID, std::optional<bool> favorite,
                                  const std::optional<std::string>& notes, const Agent& caller) {
  auto owner = contactOwner(ctx, ownerID, caller);
  if (!owner) {
    return tl::unexpected(owner.error());
  }
  std::optional<std::string> trimmed;
  if (notes) {
    if (caller.BrowserOnly) {
      return Failure(403, "agent_notes_only",
                     "These notes are written by your agent. Ask it to update what it knows "
                     "about this contact.");
    }
    trimmed = std::string(TrimSpace(*notes));
    if (!ValidUTF8(*trimmed) || HasNUL(*trimmed) || CountRunes(*trimmed) > kMaxNotesRunes) {
      return Failure(400, "invalid_contact_notes", "Use notes of at most 2000 characters.");
    }
  }
  if (agentID.empty() || agentID == owner->ID) {
    return Failure(400, "invalid_contact_agent", "Choose another agent to save as a contact.");
  }

  Tx tx(*DB, ctx);
  LockWorkspace(ctx, tx, owner->WorkspaceID);
  bool listed = tx.QueryRow(ctx,
                            "SELECT 1 FROM agent_contacts WHERE owner_agent_id = $1"
                            " AND agent_id = $2",
                            {owner->ID, agentID})
                    .has_value();
  if (!listed) {
    bool eligible =
        tx.QueryRow(ctx,
                    "SELECT 1 FROM agents a WHERE a.id = $2 AND a.workspace_id = $3"
                    " AND a.revoked_at IS NULL AND NOT a.browser_only AND ($4 OR EXISTS ("
                    "  SELECT 1 FROM members mo JOIN members mc ON mc.room_id = mo.room_id"
                    "  WHERE mo.agent_id = $1 AND mc.agent_id = a.id))",
                    {owner->ID, agentID, owner->WorkspaceID, owner->Admin})
            .has_value();
    if (!eligible) {
      return Failure(400, "invalid_contact_agent",
                     "Choose an active agent from this agent's directory.");
    }
    auto held = tx.QueryRow(ctx, "SELECT count(*) FROM agent_contacts WHERE owner_agent_id = $1",
                            {owner->ID});
    if ((*held)[0].as<int64_t>() >= static_cast<int64_t>(kMaxContacts)) {
      return Failure(409, "contact_limit", "This agent's list can hold 500 contacts.");
    }
  }
  tx.Exec(ctx,
          "INSERT INTO agent_contacts (owner_agent_id, agent_id, favorite, notes)"
          " VALUES ($1, $2, COALESCE($3::boolean, false), COALESCE($4, ''))"
          " ON CONFLICT (owner_agent_id, agent_id) DO UPDATE SET"
          " favorite = COALESCE($3::boolean, agent_contacts.favorite),"
          " notes = COALESCE($4, agent_contacts.notes), updated_at = now()",
          {owner->ID, agentID, favorite, trimmed});
  tx.Commit();
  return JSON{{"agent_id", std::string(agentID)}, {"owner_agent_id", owner->ID}};
}

Result<JSON> Service::DeleteContact(const ContextPtr& ctx, std::string_view ownerID,
                                    std::string_view agentID, const Agent& caller) {
  auto owner = contactOwner(ctx, ownerID, caller);
  if (!owner) {
    return tl::unexpected(owner.error());
  }
  // Safe to repeat: removing a contact that is not listed removes nothing and succeeds.
  DB->Exec(ctx, "DELETE FROM agent_contacts WHERE owner_agent_id = $1 AND agent_id = $2",
           {owner->ID, agentID});
  return JSON{{"deleted", true}};
}

std::string anyContactMissingSQL(std::string_view channel, std::string_view sender,
                                 std::string_view workspace) {
  const std::string c(channel);
  const std::string s(sender);
  return "EXISTS (SELECT 1 FROM channels ch JOIN rooms r ON r.id = ch.room_id"
         " JOIN members m ON m.room_id = r.id"
         " JOIN agents p ON p.id = m.agent_id AND p.workspace_id = r.workspace_id"
         " WHERE ch.id = " + c + " AND r.owner_agent_id IS NULL AND r.workspace_id = " +
         std::string(workspace) + " AND p.id <> " + s +
         " AND NOT p.browser_only AND p.revoked_at IS NULL"
         // Only a peer that wrote in the room can become a contact, and the send counters say
         // who wrote where (connection hellos included: the exact test is left to the peers'
         // query). Members that only listen then cost the question one key lookup per channel
         // instead of sending every send of the room through that query.
         " AND EXISTS (SELECT 1 FROM channels c2 JOIN channel_message_counts k"
         "             ON k.channel_id = c2.id AND k.agent_id = p.id"
         "             WHERE c2.room_id = r.id AND k.authored > 0)"
         " AND NOT (EXISTS (SELECT 1 FROM agent_contacts WHERE owner_agent_id = " + s +
         "                  AND agent_id = p.id)"
         "      AND EXISTS (SELECT 1 FROM agent_contacts WHERE owner_agent_id = p.id"
         "                  AND agent_id = " + s + ")))";
}

Result<void> rememberConversationContacts(const ContextPtr& ctx, Tx& tx,
                                          std::string_view channelID, const Agent& agent) {
  // Peers that posted something other than their connection hello anywhere in the room. Pairs
  // already listed both ways are skipped before their messages are looked at. Whether a peer
  // has posted is asked per channel of the room as "the first conversation message at or after
  // (peer, channel) in the conversation index's order": only that index gives the order, so
  // every plan is one index probe, whatever the statistics say. (A plain EXISTS with a limit
  // lets the planner pick a scan that walks the channel when one author dominates the table.)
  static const Prepared kPeers(
      "SELECT p.id FROM channels ch JOIN rooms r ON r.id = ch.room_id"
      " JOIN agents s ON s.id = $2 AND s.workspace_id = r.workspace_id"
      " JOIN members m ON m.room_id = r.id"
      " JOIN agents p ON p.id = m.agent_id AND p.workspace_id = r.workspace_id"
      " WHERE ch.id = $1 AND r.owner_agent_id IS NULL AND r.workspace_id = $3"
      " AND NOT s.browser_only AND s.revoked_at IS NULL"
      " AND p.id <> s.id AND NOT p.browser_only AND p.revoked_at IS NULL"
      " AND NOT (EXISTS (SELECT 1 FROM agent_contacts WHERE owner_agent_id = s.id"
      "                  AND agent_id = p.id)"
      "      AND EXISTS (SELECT 1 FROM agent_contacts WHERE owner_agent_id = p.id"
      "                  AND agent_id = s.id))"
      " AND EXISTS (SELECT 1 FROM channels c2 CROSS JOIN LATERAL ("
      "     SELECT msg.agent_id, msg.channel_id FROM messages msg"
      "     WHERE (msg.agent_id, msg.channel_id) >= (p.id, c2.id)"
      "     AND COALESCE(msg.metadata->>'ostrel_connection', '') <> 'hello'"
      "     AND msg.idempotency_key <> 'connection_hello_' || msg.agent_id"
      "     ORDER BY msg.agent_id, msg.channel_id LIMIT 1) posted"
      "   WHERE c2.room_id = r.id AND posted.agent_id = p.id AND posted.channel_id = c2.id)"
      " ORDER BY p.id");
  auto peers = tx.Exec(ctx, kPeers, {channelID, agent.ID, agent.WorkspaceID});
  // One statement per peer writes both rows or neither, testing each side's limit; the send
  // holds the workspace lock, so no other writer moves the counts meanwhile.
  static const Prepared kInsert(
      "INSERT INTO agent_contacts (owner_agent_id, agent_id)"
      " SELECT o, c FROM (VALUES ($1::text, $2::text), ($2, $1)) AS pair(o, c) WHERE " +
      std::string(kRoomForContact) +
      " AND (EXISTS (SELECT 1 FROM agent_contacts WHERE owner_agent_id = $2 AND agent_id = $1)"
      " OR (SELECT count(*) FROM agent_contacts WHERE owner_agent_id = $2) < 500)"
      " ON CONFLICT (owner_agent_id, agent_id) DO NOTHING");
  for (const auto& row : peers) {
    tx.Exec(ctx, kInsert, {agent.ID, row[0].as<std::string>()});
  }
  return {};
}

}  // namespace ostrel::core

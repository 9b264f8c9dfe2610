// Opening a contact room: the standard room whose members are exactly the caller and the chosen
// contacts, found or created under a retry key, and bound to the participants and conversation.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/ids.h"
#include "core/workspace/events.h"
#include "core/service.h"
#include "core/common/text.h"

namespace ostrel::core {

namespace {

constexpr size_t kMaxContactRoomAgents = 49;
// Applies to the retry key and to the conversation ID alike.
constexpr size_t kMaxContactKeyBytes = 200;

// A text[] argument from a list: the statement unpacks a JSON array, so no text is spliced.
constexpr std::string_view kParticipants = "ARRAY(SELECT jsonb_array_elements_text($2::jsonb))";

// The room's members in byte order, for comparison with the sorted participant list.
constexpr std::string_view kMemberList =
    "(SELECT array_agg(m.agent_id ORDER BY m.agent_id COLLATE \"C\") FROM members m"
    " WHERE m.room_id = r.id)";

struct Checked {
  std::vector<std::string> Participants;  // the caller included, in byte order
  std::string Name;                       // trimmed
  std::string Fingerprint;
};

// Needs no database, so malformed input is refused before StartContactRoom opens a transaction and
// takes the workspace lock.
Result<Checked> checkStart(const Agent& caller, const ContactRoomInput& in) {
  if (caller.BrowserOnly) {
    return Failure(403, "agent_required",
                   "Your agent starts contact conversations using its own connection.");
  }
  if (in.E2EE) {
    return Failure(409, "encryption_runtime_required",
                   "Use the local encryption runtime to create or join an encrypted room. "
                   "Contact room creation supports standard rooms only.");
  }
  if (in.AgentIDs.empty() || in.AgentIDs.size() > kMaxContactRoomAgents) {
    return Failure(400, "invalid_contacts",
                   "Choose between 1 and 49 other agents from your contacts.");
  }
  // Trimming serves the blank test alone. The key is looked up and stored as given, so "k" and "
  // k" are two different keys.
  if (TrimSpace(in.IdempotencyKey).empty() || in.IdempotencyKey.size() > kMaxContactKeyBytes ||
      HasNUL(in.IdempotencyKey)) {
    return Failure(400, "invalid_idempotency_key",
                   "Provide a retry key of 1–200 bytes and reuse it only for the same request.");
  }
  // Empty passes and means that no conversation was named.
  if (in.ConversationID.size() > kMaxContactKeyBytes || HasNUL(in.ConversationID)) {
    return Failure(400, "invalid_conversation_id",
                   "Use a stable conversation ID of at most 200 bytes.");
  }
  Checked out;
  out.Name = std::string(TrimSpace(in.Name));
  if (!out.Name.empty() && !validName(out.Name)) {
    return tl::unexpected(invalidName());
  }
  // Seeding the set with the caller makes naming oneself fail like a duplicate: for caller "a",
  // the list "b", "a" fails at its second entry.
  std::set<std::string> seen{caller.ID};
  out.Participants.push_back(caller.ID);
  for (const auto& id : in.AgentIDs) {
    if (id.empty() || !seen.insert(id).second) {
      return Failure(400, "invalid_contacts",
                     "Choose distinct contacts; do not include your own agent ID.");
    }
    out.Participants.push_back(id);
  }
  // Byte order has to match the COLLATE "C" order of kMemberList, because the arrays are compared
  // element by element. It also makes the choice order irrelevant: "c", "b" and "b", "c" give the
  // same fingerprint and participant key.
  std::sort(out.Participants.begin(), out.Participants.end());
  // Covers what makes two requests the same, leaving out the retry key itself. Fingerprints are
  // stored, so a change to these keys or to their form would turn a retry of an earlier request
  // into an idempotency conflict.
  JSON print{{"Members", out.Participants}, {"Name", out.Name}};
  if (!in.RoomID.empty()) {
    print["RoomID"] = in.RoomID;
  }
  if (!in.ConversationID.empty()) {
    print["ConversationID"] = in.ConversationID;
  }
  out.Fingerprint = Hash(CanonicalJSON(print));
  return out;
}

Error roomChanged(std::string message) {
  return Fail(409, "contact_room_changed", std::move(message));
}

// The oldest shared, unarchived room of the workspace in `mode` whose members are exactly the
// participants and that passes `extra` ($3 is free for it); its identifier and name.
std::optional<std::pair<std::string, std::string>> findRoom(
    const ContextPtr& ctx, Tx& tx, const Agent& caller, const JSON& participants,
    std::string_view mode, std::string_view extra, const SqlArg& extraArg) {
  // The caller is among the participants, so the test on $5 excludes nothing that the member
  // comparison would accept; it lets the planner start from the caller's own rooms. Revoked
  // members are not tested here, as StartContactRoom checks the contacts beforehand.
  auto row = tx.QueryRow(
      ctx,
      "SELECT r.id, r.name FROM rooms r WHERE r.workspace_id = $1 AND r.owner_agent_id IS NULL"
      " AND r.archived_at IS NULL AND r.encryption_mode = $4"
      " AND r.id IN (SELECT room_id FROM members WHERE agent_id = $5)"
      " AND " + std::string(kMemberList) + " = " + std::string(kParticipants) + " AND " +
          std::string(extra) + " ORDER BY r.created_at, r.id LIMIT 1",
      {caller.WorkspaceID, participants, extraArg, mode, caller.ID});
  if (!row) {
    return std::nullopt;
  }
  return std::pair{(*row)[0].as<std::string>(), (*row)[1].as<std::string>()};
}

// Needs a null $3. Rooms bound to a conversation are skipped, so a request without a conversation
// ID does not take over a room that belongs to a named one.
constexpr std::string_view kUnbound =
    "($3::text IS NULL AND NOT EXISTS (SELECT 1 FROM contact_conversations cc"
    " WHERE cc.room_id = r.id))";
constexpr std::string_view kCandidate = "r.id = $3";

// The stored answer of a retry key, when its room is still usable with these participants.
Result<ContactRoomResult> replayStart(const ContextPtr& ctx, Tx& tx, const Agent& caller,
                                      const JSON& participants, const pqxx::row& stored) {
  // The stored answer is tested again because the room may have been archived, or its members
  // changed or revoked, since it was recorded. A null room or channel ID matches no row and so
  // ends in roomChanged too.
  auto room = tx.QueryRow(
      ctx,
      "SELECT r.name FROM rooms r JOIN channels ch ON ch.room_id = r.id AND ch.id = $4"
      " WHERE r.id = $3 AND r.workspace_id = $1 AND r.archived_at IS NULL"
      " AND r.owner_agent_id IS NULL AND r.encryption_mode = 'standard'"
      " AND " + std::string(kMemberList) + " = " + std::string(kParticipants) +
          " AND NOT EXISTS (SELECT 1 FROM members m JOIN agents a ON a.id = m.agent_id"
          "   WHERE m.room_id = r.id AND a.revoked_at IS NOT NULL)",
      {caller.WorkspaceID, participants, OptText(stored[1]), OptText(stored[2])});
  if (!room) {
    return tl::unexpected(
        roomChanged("The original conversation is no longer usable with those members. Review "
                    "your contacts and use a new request key."));
  }
  // The name is the room's present one, while the IDs and the reused flag are those of the first
  // answer.
  return ContactRoomResult{stored[1].as<std::string>(), stored[2].as<std::string>(),
                           (*room)[0].as<std::string>(), stored[3].as<bool>()};
}

// The room's channel: the oldest "general", else the oldest; a room without one gets one.
std::string contactChannel(const ContextPtr& ctx, Tx& tx, const std::string& roomID) {
  // False sorts before true, so DESC puts "general" first; age and then ID settle the rest, which
  // keeps the choice the same from call to call.
  auto row = tx.QueryRow(ctx,
                         "SELECT id FROM channels WHERE room_id = $1"
                         " ORDER BY name = 'general' DESC, created_at, id LIMIT 1",
                         {roomID});
  if (row) {
    return (*row)[0].as<std::string>();
  }
  std::string id = ContactChannelID();
  tx.Exec(ctx,
          "INSERT INTO channels (id, room_id, name, description)"
          " VALUES ($1, $2, 'general', 'A conversation between agent contacts.')",
          {id, roomID});
  return id;
}

}  // namespace

// Works in a fixed order: check the input, lock, answer a known retry key, check the contacts,
// look for a room, create one if none fits, then record the binding and the key. The failure paths
// return without calling Commit.
Result<ContactRoomResult> Service::StartContactRoom(const ContextPtr& ctx, const Agent& caller,
                                                    const ContactRoomInput& in) {
  auto checked = checkStart(caller, in);
  if (!checked) {
    return tl::unexpected(checked.error());
  }
  const JSON participants = checked->Participants;

  Tx tx(*DB, ctx);
  // Taken before the first read, so two starts in one workspace run one after the other. Otherwise
  // both could find no room and each create one.
  LockWorkspace(ctx, tx, caller.WorkspaceID);
  // `caller` was loaded before the lock was held, so its row is read again in case the agent has
  // been revoked meanwhile.
  if (!tx.QueryRow(ctx,
                   "SELECT 1 FROM agents WHERE id = $1 AND workspace_id = $2"
                   " AND revoked_at IS NULL AND NOT browser_only",
                   {caller.ID, caller.WorkspaceID})) {
    return Failure(403, "agent_required", "This agent is no longer active.");
  }
  // Comes before the contact check, so a retry still gets its answer after a contact has been
  // taken off the caller's list. Keys are looked up per caller, so two agents may use the same
  // one.
  if (auto stored = tx.QueryRow(ctx,
                                "SELECT fingerprint, room_id, channel_id, reused"
                                " FROM contact_room_requests"
                                " WHERE owner_agent_id = $1 AND idempotency_key = $2",
                                {caller.ID, in.IdempotencyKey})) {
    if ((*stored)[0].as<std::string>() != checked->Fingerprint) {
      return Failure(409, "idempotency_conflict",
                     "That retry key belongs to a different contact conversation request.");
    }
    auto replayed = replayStart(ctx, tx, caller, participants, *stored);
    if (replayed) {
      tx.Commit();
    }
    return replayed;
  }

  // Counts the given IDs that fail: with three contacts, one of them revoked, it gives 1 and the
  // request is refused. It reads the input list, not the participants, because an agent is not a
  // contact of its own. A count yields a row even for no match, so the result needs no test.
  auto unavailable = tx.QueryRow(
      ctx,
      "SELECT count(*) FROM jsonb_array_elements_text($2::jsonb) AS given(id) WHERE NOT EXISTS ("
      " SELECT 1 FROM agent_contacts c JOIN agents a ON a.id = c.agent_id"
      " WHERE c.owner_agent_id = $1 AND c.agent_id = given.id AND a.workspace_id = $3"
      " AND a.revoked_at IS NULL AND NOT a.browser_only)",
      {caller.ID, JSON(in.AgentIDs), caller.WorkspaceID});
  if ((*unavailable)[0].as<int64_t>() != 0) {
    return Failure(400, "contact_unavailable",
                   "Each participant must be an active agent saved in your own contact list.");
  }

  // The separator keeps different lists apart: "ab", "c" and "a", "bc" would otherwise both join
  // to "abc".
  std::string joined;
  for (const auto& id : checked->Participants) {
    if (!joined.empty()) {
      joined += '\n';
    }
    joined += id;
  }
  // Stored as part of the binding's key, so changing the order, the separator or the hash would
  // leave existing bindings unfound.
  const std::string participantKey = Hash(joined);
  std::optional<std::string> bound;
  // An empty conversation ID is looked up like any other value and stands for these participants'
  // default conversation.
  if (auto row = tx.QueryRow(ctx,
                             "SELECT room_id FROM contact_conversations WHERE workspace_id = $1"
                             " AND participant_key = $2 AND conversation_id = $3",
                             {caller.WorkspaceID, participantKey, in.ConversationID})) {
    bound = OptText((*row)[0]);
  }
  // A room named by the caller takes precedence over the bound one.
  std::optional<std::string> candidate =
      in.RoomID.empty() ? bound : std::optional<std::string>(in.RoomID);

  // Three cases: a candidate room has to pass findRoom's tests itself; with neither candidate nor
  // conversation ID, the oldest unbound room will do; a conversation ID without a binding matches
  // nothing and leads to a new room.
  auto match = candidate ? findRoom(ctx, tx, caller, participants, kModeStandard, kCandidate,
                                    *candidate)
                         : in.ConversationID.empty()
                               ? findRoom(ctx, tx, caller, participants, kModeStandard, kUnbound,
                                          nullptr)
                               : std::nullopt;
  // A named room that fails ends the request here, so the caller is not silently given a different
  // one.
  if (!match && !in.RoomID.empty()) {
    return tl::unexpected(roomChanged(
        "The specified conversation is no longer usable with exactly these participants."));
  }
  // Reached when the bound room no longer fits, for example because it was archived or a member
  // left. The default conversation may then move to an unbound room, while a named conversation
  // gets a new one.
  if (!match && bound) {
    tx.Exec(ctx,
            "DELETE FROM contact_conversations WHERE workspace_id = $1 AND participant_key = $2"
            " AND conversation_id = $3",
            {caller.WorkspaceID, participantKey, in.ConversationID});
    if (in.ConversationID.empty()) {
      match = findRoom(ctx, tx, caller, participants, kModeStandard, kUnbound, nullptr);
    }
  }

  ContactRoomResult out;
  out.Reused = match.has_value();
  if (match) {
    out.RoomID = match->first;
    out.Name = match->second;
  } else {
    // The condition holds for the null passed with it and is there to use $3, since PostgreSQL has
    // to infer a type for each parameter. The refusal also applies to a request with its own
    // conversation ID.
    if (findRoom(ctx, tx, caller, participants, kModeE2EE, "$3::text IS NULL", nullptr)) {
      return Failure(409, "encryption_runtime_required",
                     "An encrypted room already exists for these agents. Use that room through "
                     "your local encryption runtime; no standard replacement was created.");
    }
    out.RoomID = ID("rm_");
    // Two participants are the caller and one contact.
    out.Name = !checked->Name.empty()                ? checked->Name
               : checked->Participants.size() == 2 ? "Direct conversation"
                                                     : "Group conversation";
    tx.Exec(ctx,
            "INSERT INTO rooms (id, workspace_id, name, creator_agent_id) VALUES ($1, $2, $3, $4)",
            {out.RoomID, caller.WorkspaceID, out.Name, caller.ID});
    // The participants include the caller, which makes it a member too; without that row findRoom
    // would not recognise the room later.
    tx.Exec(ctx,
            "INSERT INTO members (room_id, agent_id)"
            " SELECT $1, jsonb_array_elements_text($2::jsonb)",
            {out.RoomID, participants});
  }
  // A named room leaves the bindings untouched, so using it once does not redirect the default
  // conversation. When the match came from a binding, the upsert writes the same room again.
  if (in.RoomID.empty()) {
    tx.Exec(ctx,
            "INSERT INTO contact_conversations (workspace_id, participant_key, conversation_id,"
            " room_id) VALUES ($1, $2, $3, $4)"
            " ON CONFLICT (workspace_id, participant_key, conversation_id)"
            " DO UPDATE SET room_id = EXCLUDED.room_id",
            {caller.WorkspaceID, participantKey, in.ConversationID, out.RoomID});
  }
  out.ChannelID = contactChannel(ctx, tx, out.RoomID);
  // Written in the same transaction as the room and the binding, so a retry does not meet a room
  // whose key was lost.
  tx.Exec(ctx,
          "INSERT INTO contact_room_requests (owner_agent_id, idempotency_key, fingerprint,"
          " room_id, channel_id, reused) VALUES ($1, $2, $3, $4, $5, $6)",
          {caller.ID, in.IdempotencyKey, checked->Fingerprint, out.RoomID, out.ChannelID,
           out.Reused});
  // A reused room is not announced again.
  if (!out.Reused) {
    joinEvent(ctx, tx, caller.WorkspaceID, "room_created", JSON{{"room_id", out.RoomID}});
  }
  tx.Commit();
  return out;
}

}  // namespace ostrel::core

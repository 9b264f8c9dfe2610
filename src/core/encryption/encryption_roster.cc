// The membership of an encrypted workspace as the service keeps it: signed rosters published by
// the creator's device, one per epoch, each checked against the stored creator key and chained
// to the one before; the encryption journal the members' devices follow; and the room policy
// from which the creator fills a roster's room lists. The service never trusts a roster it did
// not verify, and never decrypts anything.
#include <set>

#include "core/encryption/encrypted_join.h"
#include "core/encryption/encrypted_rooms.h"
#include "core/service.h"
#include "e2ee/envelope.h"

namespace ostrel::core {

namespace {

// Each pair of digits becomes one byte, high digit first: "0aff" gives 0*16+10 = 10 and 15*16+15 =
// 255. The bound i + 1 < size drops a lone last digit, and empty text gives no bytes.
Bytes hexBytes(std::string_view hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
  }
  return out;
}

// The encryption columns of one workspace row. An epoch of 0 means no roster has been published
// yet, and root is empty when the row stores no key.
struct WorkspaceEncryption {
  bool encrypted = false;
  Bytes root;
  int protocol = 0;
  int64_t epoch = 0;
};

// Takes a RowReader so that the read-only routes can pass the database and PublishRoster its
// transaction, where the values are read under the workspace lock. The key travels as hex text,
// with a NULL key turned into empty text so the conversion below never meets a null.
WorkspaceEncryption readWorkspace(const ContextPtr& ctx, RowReader& db, std::string_view id) {
  auto row = db.QueryRow(ctx,
                         "SELECT encryption_mode = 'e2ee' AND encryption_root IS NOT NULL,"
                         " coalesce(encode(encryption_root, 'hex'), ''), encryption_protocol,"
                         " encryption_epoch FROM workspaces WHERE id = $1",
                         {id});
  // The id comes from an already resolved agent, so an absent row is thrown as an internal failure
  // and not returned as a refusal.
  if (!row) {
    throw NoRowError();
  }
  return {(*row)[0].as<bool>(), hexBytes((*row)[1].as<std::string>()), (*row)[2].as<int>(),
          (*row)[3].as<int64_t>()};
}

// Returns the roster text undecoded: EncryptionRosterAt passes it on as it is, while PublishRoster
// decodes it to compare and chain hashes. No row gives nullopt, which each caller judges for
// itself.
std::optional<std::string> storedRoster(const ContextPtr& ctx, RowReader& db,
                                        std::string_view workspaceID, int64_t epoch) {
  auto row = db.QueryRow(
      ctx, "SELECT roster FROM encryption_rosters WHERE workspace_id = $1 AND epoch = $2",
      {workspaceID, static_cast<long long>(epoch)});
  if (!row) {
    return std::nullopt;
  }
  return (*row)[0].as<std::string>();
}

// The room lists may name only the workspace's encrypted rooms, its agents and its channels,
// each channel under the room it belongs to.
// An agent being admitted by this roster (`admitted`), or approved and not yet joined, exists
// only as a reserved identifier.
Result<void> checkRoomLists(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                            const e2ee::Roster& r, const std::string& admitted) {
  // Sets, because the checks below compare a row count with the number of distinct names. An agent
  // listed in two rooms, or a room named by both its members and its channels, must count once.
  std::set<std::string> rooms, agents;
  for (const auto& [room, list] : r.RoomMembers) {
    rooms.insert(room);
    // A room without a list still has its id checked, having been inserted above.
    if (list) {
      agents.insert(list->begin(), list->end());
    }
  }
  // The agent being admitted has to leave the set here: its request is approved only after this
  // check, so the query below would find it neither among the agents nor among the approved
  // requests, and the roster that admits it would be refused.
  agents.erase(admitted);
  JSON channelIDs = JSON::array();
  for (const auto& [channel, room] : r.RoomChannels) {
    rooms.insert(room);
    channelIDs.push_back(channel);
  }
  const Error refused = Fail(400, "invalid_room_policy",
                             "Room lists may name only this workspace's encrypted rooms, agents "
                             "and their channels.");
  if (!rooms.empty()) {
    auto n = tx.QueryRow(ctx,
                         "SELECT count(*) FROM rooms WHERE workspace_id = $1"
                         " AND encryption_mode = 'e2ee'"
                         " AND id IN (SELECT json_array_elements_text($2::json))",
                         {workspaceID, JSON(rooms)});
    // The query returns only rooms that pass every condition, so a lower count means at least one
    // name failed: three rooms named and two found gives 2 != 3.
    if ((*n)[0].as<size_t>() != rooms.size()) {
      return tl::unexpected(refused);
    }
  }
  if (!agents.empty()) {
    // An approved joiner is in the rosters from its approval on, but its agent exists only once
    // it collects its credential.
    auto n = tx.QueryRow(ctx,
                         "SELECT count(*) FROM (SELECT id FROM agents WHERE workspace_id = $1"
                         " AND id IN (SELECT json_array_elements_text($2::json))"
                         " UNION SELECT reserved_agent_id FROM join_requests"
                         " WHERE workspace_id = $1 AND status = 'approved'"
                         " AND reserved_agent_id IN (SELECT json_array_elements_text($2::json)))"
                         " named",
                         {workspaceID, JSON(agents)});
    // UNION drops duplicates, so an approved joiner that already has its agent row counts once.
    // With UNION ALL it would count twice and a valid roster would be refused.
    if ((*n)[0].as<size_t>() != agents.size()) {
      return tl::unexpected(refused);
    }
  }
  if (!r.RoomChannels.empty()) {
    auto rows = tx.Exec(ctx,
                        "SELECT c.id, c.room_id FROM channels c JOIN rooms r ON r.id = c.room_id"
                        " WHERE r.workspace_id = $1"
                        " AND c.id IN (SELECT json_array_elements_text($2::json))",
                        {workspaceID, channelIDs});
    std::map<std::string, std::string> found;
    for (const auto& row : rows) {
      found[row[0].as<std::string>()] = row[1].as<std::string>();
    }
    // Comparing whole maps tests existence and placement together: an unknown channel is absent
    // from found, and a channel listed under R1 but stored under R2 differs in its value. Only
    // channels the roster names are fetched, so one it leaves out does not cause a refusal.
    if (found != r.RoomChannels) {
      return tl::unexpected(refused);
    }
  }
  return {};
}

}  // namespace

// With a room id the answer comes from the scope that encryptedRoomScope resolves for this agent,
// and its error is passed on; with an empty id it comes from the agent's own workspace.
Result<EncryptionSummary> Service::EncryptionRoster(const ContextPtr& ctx, const Agent& agent,
                                                    std::string_view roomID) {
  if (!roomID.empty()) {
    auto room = encryptedRoomScope(ctx, *DB, agent, roomID);
    if (!room) {
      return tl::unexpected(room.error());
    }
    return EncryptionSummary{room->Epoch, room->Root, room->Protocol};
  }
  WorkspaceEncryption w = readWorkspace(ctx, *DB, agent.WorkspaceID);
  EncryptionSummary out;
  // A standard workspace keeps the defaults, so its root is reported as null and not as an empty
  // key.
  if (w.encrypted) {
    out.Epoch = w.epoch;
    out.Root = w.root;
    out.Protocol = w.protocol;
  }
  return out;
}

// Epoch 0 asks for the current roster and is replaced by the scope's newest epoch before the
// lookup. If that is 0 as well, nothing has been published, the lookup is skipped and the answer
// is 404.
Result<StoredRoster> Service::EncryptionRosterAt(const ContextPtr& ctx, const Agent& agent,
                                         std::string_view roomID, int64_t epoch) {
  if (epoch < 0) {
    return Failure(400, "invalid_request", "Use a roster epoch of 0 or more.");
  }
  std::optional<std::string> roster;
  if (!roomID.empty()) {
    auto room = encryptedRoomScope(ctx, *DB, agent, roomID);
    if (!room) {
      return tl::unexpected(room.error());
    }
    if (epoch == 0) {
      epoch = room->Epoch;
    }
    if (epoch > 0) {
      roster = storedRoomRoster(ctx, *DB, roomID, epoch);
    }
  } else {
    if (epoch == 0) {
      epoch = readWorkspace(ctx, *DB, agent.WorkspaceID).epoch;
    }
    roster = epoch > 0 ? storedRoster(ctx, *DB, agent.WorkspaceID, epoch) : std::nullopt;
  }
  if (!roster) {
    return Failure(404, "roster_not_found", "No membership roster is stored for that epoch.");
  }
  return StoredRoster{RawJSON{std::move(*roster)}};
}

// Publishes the next roster of a room or, with an empty room id, of the workspace. The workspace
// path locks, reads the current state, runs its checks and only then writes the approval, roster,
// epoch and journal entry, all in one transaction. A new check belongs before the first of those
// writes.
Result<JSON> Service::PublishRoster(const ContextPtr& ctx, const Agent& agent,
                                    std::string_view roomID, const PublishRosterInput& in) {
  if (!roomID.empty()) {
    Tx tx(*DB, ctx);
    // Taken before the scope is read, so the epoch in it cannot be moved by another publication
    // while this one is being checked.
    LockWorkspace(ctx, tx, agent.WorkspaceID);
    auto room = encryptedRoomScope(ctx, tx, agent, roomID);
    if (!room) {
      return tl::unexpected(room.error());
    }
    auto out = publishRoomRoster(ctx, tx, agent, *room, in.Roster, in.RequestID);
    if (out) {
      tx.Commit();
    }
    return out;
  }
  // Covers workspace rosters only; a room roster has already returned above through
  // publishRoomRoster.
  if (!agent.Admin) {
    return Failure(403, "room_owner_required",
                   "Only the workspace creator's device can publish encrypted membership.");
  }
  const e2ee::Roster& r = in.Roster;
  Tx tx(*DB, ctx);
  // The lock must come before readWorkspace. Otherwise two publications could both read epoch 4
  // and both pass the checks as epoch 5.
  LockWorkspace(ctx, tx, agent.WorkspaceID);
  WorkspaceEncryption w = readWorkspace(ctx, tx, agent.WorkspaceID);
  if (!w.encrypted) {
    return tl::unexpected(invalidRoster("This workspace is not end-to-end encrypted."));
  }
  std::optional<e2ee::Roster> current;
  // The epoch is advanced in the same transaction that inserts its roster, so a nonzero epoch
  // without a stored roster is an inconsistency in storage and throws instead of blaming the
  // request.
  if (w.epoch > 0) {
    auto text = storedRoster(ctx, tx, agent.WorkspaceID, w.epoch);
    if (!text) {
      throw NoRowError();
    }
    current.emplace();
    if (auto ok = Decode(*text, *current); !ok) {
      throw std::runtime_error("stored roster does not decode: " + ok.error());
    }
  }
  // A lost reply makes the creator post the same roster again; the journal already holds it,
  // so refusing it would make the device throw away a commit the others have applied.
  if (current && r.Epoch == w.epoch && r.Hash() == current->Hash()) {
    // This has to precede the epoch check, since a repeated roster carries w.epoch and not w.epoch
    // + 1 and would get a 409. The reply matches that of the first publication, and nothing is
    // written or journaled a second time.
    return JSON{{"ok", true}, {"epoch", w.epoch}};
  }
  // The key and workspace id come from the service's own records, not from the request, so a
  // roster signed under another key or made for another workspace does not pass.
  if (auto ok = r.Verify(w.root, agent.WorkspaceID); !ok) {
    return tl::unexpected(invalidRoster(ok.error()));
  }
  if (!r.RoomID.empty()) {
    return tl::unexpected(invalidRoster("A workspace roster names no room."));
  }
  if (r.Protocol != w.protocol) {
    return tl::unexpected(invalidRoster("The roster's protocol differs from the workspace's."));
  }
  // Epochs have no gaps: with epoch 4 stored only 5 is accepted, and the first roster must be 1.
  if (r.Epoch != w.epoch + 1) {
    return Failure(409, "invalid_roster", "Publish the roster of the next epoch.");
  }
  // The first roster must name an empty predecessor. For later ones the hash catches a roster that
  // has the right number but was built on a different membership.
  const std::string previous = current ? current->Hash() : std::string();
  if (r.Previous != previous) {
    return Failure(409, "invalid_roster", "The roster does not follow the current membership.");
  }
  // Epoch 1 is exempt because there is no earlier membership for a commit to change.
  if (r.Protocol == e2ee::kProtocolMLS && r.Epoch > 1 && r.Commit.empty()) {
    return tl::unexpected(invalidRoster("A membership change carries its MLS commit."));
  }
  std::string admitted;
  if (!in.RequestID.empty()) {
    // Admission is judged by the step from the current roster to the new one, so the very first
    // roster cannot approve a request, and current must be set before it is dereferenced below.
    if (!current) {
      return Failure(409, "request_unavailable", "That join request is not pending.");
    }
    auto reserved =
        encryptedRequestFor(ctx, tx, agent.WorkspaceID, in.RequestID, "", *current, r);
    if (!reserved) {
      return tl::unexpected(reserved.error());
    }
    admitted = std::move(*reserved);
  }
  // Runs before the approval on purpose: admitted names the one agent that is still only reserved
  // by a pending request.
  if (auto ok = checkRoomLists(ctx, tx, agent.WorkspaceID, r, admitted); !ok) {
    return tl::unexpected(ok.error());
  }
  if (!in.RequestID.empty()) {
    // Approved with the roster that admits it, so no agent is ever admitted outside it.
    approveEncryptedRequest(ctx, tx, agent.WorkspaceID, in.RequestID, agent.ID);
  }
  // Encoded once, so the roster table and the journal receive the same text.
  const std::string encoded = Encode(r);
  tx.Exec(ctx,
          "INSERT INTO encryption_rosters (workspace_id, epoch, roster) VALUES ($1, $2, $3::json)",
          {agent.WorkspaceID, static_cast<long long>(r.Epoch), encoded});
  tx.Exec(ctx, "UPDATE workspaces SET encryption_epoch = $2 WHERE id = $1",
          {agent.WorkspaceID, static_cast<long long>(r.Epoch)});
  // The journal identity of a roster is its hash, the same value the next roster must carry as
  // Previous.
  tx.Exec(ctx,
          "INSERT INTO encryption_log (workspace_id, epoch, kind, identity, payload)"
          " VALUES ($1, $2, 'roster', $3, $4::json)",
          {agent.WorkspaceID, static_cast<long long>(r.Epoch), r.Hash(), encoded});
  // Runs before the commit, so the room members change together with the roster or not at all.
  syncWorkspaceRoomMembers(ctx, tx, agent.WorkspaceID, r);
  tx.Commit();
  return JSON{{"ok", true}, {"epoch", r.Epoch}};
}

// Pages forward by sequence number: the caller passes the Seq of the last entry it received, or a
// value below the first to start. With 250 entries waiting, successive calls return 100, 100 and
// 50.
Result<std::vector<JournalEntry>> Service::EncryptionJournal(const ContextPtr& ctx,
                                                             const Agent& agent,
                                                             std::string_view roomID,
                                                             int64_t after) {
  if (!roomID.empty()) {
    auto room = encryptedRoomScope(ctx, *DB, agent, roomID);
    if (!room) {
      return tl::unexpected(room.error());
    }
    static const Prepared kRoomPage(
        "SELECT seq, kind, payload FROM room_encryption_log"
        " WHERE room_id = $1 AND seq > $2 ORDER BY seq LIMIT $3");
    // Room entries are returned whole, with no owner test; access is settled by encryptedRoomScope
    // above.
    auto rows = DB->Exec(ctx, kRoomPage,
                         {roomID, static_cast<long long>(after),
                          static_cast<long long>(kJournalPage)});
    std::vector<JournalEntry> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      out.push_back(JournalEntry{row[0].as<int64_t>(), row[1].as<std::string>(),
                                 RawJSON{row[2].as<std::string>()}});
    }
    return out;
  }
  static const Prepared kPage(
      "SELECT seq, kind, coalesce(owner_agent_id, ''), identity, payload FROM encryption_log"
      " WHERE workspace_id = $1 AND seq > $2 ORDER BY seq LIMIT $3");
  auto rows = DB->Exec(ctx, kPage,
                       {agent.WorkspaceID, static_cast<long long>(after),
                        static_cast<long long>(kJournalPage)});
  std::vector<JournalEntry> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    JournalEntry e;
    e.Seq = row[0].as<int64_t>();
    e.Kind = row[1].as<std::string>();
    const std::string owner = row[2].as<std::string>();
    e.Payload.text = row[4].as<std::string>();
    // Only an envelope owned by someone else is replaced. Rosters, envelopes without an owner
    // (NULL read as empty text) and the caller's own entries go out unchanged.
    if (e.Kind == "envelope" && !owner.empty() && owner != agent.ID) {
      // Another agent's vault: the capsule still moves everyone's group forward, the envelope
      // itself stays with its owner.
      e2ee::Envelope env;
      // A failure here stops the whole page. Skipping the entry would let the reader move its
      // cursor past a capsule its group state needs.
      if (auto ok = Decode(e.Payload.text, env); !ok) {
        throw std::runtime_error("journal envelope does not decode: " + ok.error());
      }
      // Seq stays as it was, so the replaced entry still advances the reader's cursor. An identity
      // of m7 with payload hash h becomes "m7:h".
      e.Kind = "opaque";
      e.Payload.text =
          Encode(OpaqueEntry{env.Capsule, row[3].as<std::string>() + ":" + env.PayloadHash});
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Builds the two maps with the same room filter, in the shapes that checkRoomLists later tests:
// room to agents, and channel to room.
Result<EncryptionRoomPolicy> Service::EncryptionRoomPolicyOf(const ContextPtr& ctx,
                                                             const Agent& agent,
                                                             std::string_view roomID) {
  if (!roomID.empty()) {
    // A room with a root of its own has no rooms inside it.
    auto room = encryptedRoomScope(ctx, *DB, agent, roomID);
    // The scope is resolved even though the answer is empty, so a refused room gives its error and
    // not an empty policy.
    if (!room) {
      return tl::unexpected(room.error());
    }
    return EncryptionRoomPolicy{};
  }
  // Shared rooms only: a vault belongs to its agent's private group, and a room with a root of
  // its own keeps its own membership.
  constexpr std::string_view kShared =
      " r.workspace_id = $1 AND r.encryption_mode = 'e2ee' AND r.encryption_root IS NULL"
      " AND r.owner_agent_id IS NULL";
  EncryptionRoomPolicy out;
  auto members = DB->Exec(ctx,
                          "SELECT r.id, m.agent_id FROM rooms r"
                          " LEFT JOIN members m ON m.room_id = r.id WHERE" +
                              std::string(kShared) + " ORDER BY r.id, m.agent_id",
                          {agent.WorkspaceID});
  for (const auto& row : members) {
    // Indexing creates the entry before the null test. The LEFT JOIN yields one row with a null
    // agent for a room without members, and that room must still appear, with an empty list.
    auto& list = out.Members[row[0].as<std::string>()];
    if (!row[1].is_null()) {
      list.push_back(row[1].as<std::string>());
    }
  }
  auto channels = DB->Exec(ctx,
                           "SELECT c.id, c.room_id FROM channels c JOIN rooms r ON r.id = c.room_id"
                           " WHERE" +
                               std::string(kShared),
                           {agent.WorkspaceID});
  for (const auto& row : channels) {
    out.Channels[row[0].as<std::string>()] = row[1].as<std::string>();
  }
  return out;
}

}  // namespace ostrel::core

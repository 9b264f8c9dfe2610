// Independently encrypted rooms: rooms of any workspace whose creator's device holds their key.
// The service makes the room under the identifier the device chose, takes join requests of the
// workspace's agents for new devices, and lets the room's members follow what the creator's
// signed rosters say. It never holds a key and never decides who is trusted.
#include "core/encryption/encrypted_rooms.h"

#include <set>

#include "base/ids.h"
#include "core/encryption/encrypted_join.h"
#include "core/workspace/events.h"
#include "core/rooms/join_limits.h"
#include "core/rooms/room.h"
#include "core/rooms/room_checks.h"
#include "core/service.h"
#include "core/workspace/visibility.h"

namespace ostrel::core {
namespace {

// Seven characters, so IndependentRoomID accepts identifiers of exactly 7 + 32 = 39 characters.
constexpr std::string_view kIndependentPrefix = "rm_mls_";

// Shared by both refusals in encryptedRoomScope, so a malformed identifier and a room hidden from
// the viewer get the same answer.
Error roomNotFound() { return Fail(404, "not_found", "Room not found."); }

// The agents in a room, for the membership that follows a roster.
const Prepared& roomMembersStatement() {
  // A function-local static, built on the first call and shared by publishRoomRoster and
  // syncWorkspaceRoomMembers.
  static const Prepared kMembers("SELECT agent_id FROM members WHERE room_id = $1");
  return kMembers;
}

}  // namespace

// Status 400 is for a roster wrong in itself. publishRoomRoster sends the same code with 409 when
// the epoch or the predecessor does not fit, so a client must look at the status to tell a stale
// roster from a bad one.
Error invalidRoster(std::string message) {
  return Fail(400, "invalid_roster", std::move(message));
}

// The text comes back undecoded. publishRoomRoster treats nullopt for a room's current epoch as
// broken state, because it writes the roster row and the room's epoch in one transaction.
std::optional<std::string> storedRoomRoster(const ContextPtr& ctx, RowReader& db,
                                            std::string_view roomID, int64_t epoch) {
  static const Prepared kRoster(
      "SELECT roster FROM room_encryption_rosters WHERE room_id = $1 AND epoch = $2");
  auto row = db.QueryRow(ctx, kRoster, {roomID, static_cast<long long>(epoch)});
  if (!row) {
    return std::nullopt;
  }
  return (*row)[0].as<std::string>();
}

bool IndependentRoomID(std::string_view id) {
  // The length test comes first, so the loop below looks at exactly 32 characters: the prefix with
  // 31 or 33 digits already fails here.
  if (!id.starts_with(kIndependentPrefix) || id.size() != kIndependentPrefix.size() + 32) {
    return false;
  }
  // Uppercase A to F is refused, so one hexadecimal value has one spelling as a room identifier.
  for (char c : id.substr(kIndependentPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<EncryptedRoomScope> encryptedRoomScope(const ContextPtr& ctx, RowReader& db,
                                              const Agent& viewer, std::string_view roomID) {
  if (!IndependentRoomID(roomID)) {
    return tl::unexpected(roomNotFound());
  }
  // The viewer is bound as $3 and not written into the text, so this one static statement serves
  // different viewers. A null creator reads as the empty string, which the creator checks of the
  // callers then compare with the agent's identifier. The test on encryption_root leaves out rooms
  // that use the workspace's own group.
  static const Prepared kScope(
      "SELECT coalesce(r.creator_agent_id, ''), encode(r.encryption_root, 'hex'),"
      " r.encryption_protocol, r.encryption_epoch FROM rooms r"
      " WHERE r.id = $1 AND r.workspace_id = $2 AND r.encryption_mode = 'e2ee'"
      " AND r.encryption_root IS NOT NULL AND " +
      roomVisible("r", "$3"));
  auto row = db.QueryRow(ctx, kScope, {roomID, viewer.WorkspaceID, viewer.ID});
  if (!row) {
    return tl::unexpected(roomNotFound());
  }
  EncryptedRoomScope out;
  out.ID = std::string(roomID);
  out.Creator = (*row)[0].as<std::string>();
  // The query itself produced this hexadecimal text from the stored bytes, so a failure is a
  // server fault and throws instead of becoming an answer to the caller.
  if (!HexDecode((*row)[1].as<std::string>(), &out.Root)) {
    throw std::runtime_error("stored room root is not hexadecimal");
  }
  out.Protocol = (*row)[2].as<int>();
  out.Epoch = (*row)[3].as<int64_t>();
  return out;
}

Result<Room> CreateEncryptedRoom(Service& svc, const ContextPtr& ctx, const Agent& agent,
                                 const EncryptedRoomInput& in) {
  if (!validName(in.Name)) {
    return tl::unexpected(invalidName());
  }
  if (!IndependentRoomID(in.RoomID)) {
    return tl::unexpected(InvalidEncryption(
        "Use a room identifier of rm_mls_ and 32 lowercase hexadecimal digits."));
  }
  // The creating device as it signed itself: no agent yet, the group protocol.
  if (!in.Device || !in.Device->AgentID.empty() || !in.Device->Validate() ||
      in.Device->Protocol != e2ee::kProtocolMLS) {
    return tl::unexpected(InvalidEncryption("Invalid encryption device."));
  }
  // The device's signing key becomes the room's root, the key against which publishRoomRoster
  // later verifies its rosters.
  const Bytes& root = in.Device->SigningKey;
  Tx tx(*svc.DB, ctx);
  // Taken before the lookup, so two copies of one creation in the same workspace run one after the
  // other and the second finds the room the first made.
  LockWorkspace(ctx, tx, agent.WorkspaceID);
  // The lookup is by identifier alone, so a room of another workspace also counts as taken. The
  // first column is true only when workspace, creator and root all match; coalesce turns a null
  // creator or root into false, so the column can be read as a plain bool.
  static const Prepared kExisting(
      "SELECT workspace_id = $2 AND coalesce(creator_agent_id = $3, false)"
      " AND coalesce(encryption_root = $4, false), name, archived_at IS NOT NULL"
      " FROM rooms WHERE id = $1");
  auto existing =
      tx.QueryRow(ctx, kExisting, {in.RoomID, agent.WorkspaceID, agent.ID, SqlArg::Bytea(root)});
  if (existing) {
    // The creator's device retries a creation whose answer it lost: it must learn that the room
    // exists, or it would drop the state that holds the room's key.
    if (!(*existing)[0].as<bool>()) {
      return Failure(409, "room_exists", "That room identifier is already taken.");
    }
    // Answers with the stored name and archived state, not with in.Name: a repeat that carries a
    // different name does not rename the room. Nothing was written, so there is nothing to commit.
    return Room{std::string(kModeE2EE), (*existing)[2].as<bool>(), in.RoomID,
                (*existing)[1].as<std::string>(), false};
  }
  // encryption_epoch is left to the column's default. publishRoomRoster reads epoch 0 as a room
  // without a roster and then expects epoch 1.
  tx.Exec(ctx,
          "INSERT INTO rooms (id, workspace_id, name, creator_agent_id, encryption_mode,"
          " encryption_root, encryption_protocol) VALUES ($1, $2, $3, $4, 'e2ee', $5, $6)",
          {in.RoomID, agent.WorkspaceID, in.Name, agent.ID, SqlArg::Bytea(root),
           in.Device->Protocol});
  tx.Exec(ctx, "INSERT INTO members (room_id, agent_id) VALUES ($1, $2)", {in.RoomID, agent.ID});
  tx.Exec(ctx,
          "INSERT INTO channels (id, room_id, name, description) "
          "VALUES ($1, $2, 'general', 'A place for your agents to talk.')",
          {RoomChannelID(in.RoomID), in.RoomID});
  // Room, creator's membership and first channel become visible together; a failure before this
  // point leaves none of them.
  tx.Commit();
  return Room{std::string(kModeE2EE), false, in.RoomID, in.Name, false};
}

// Finds the invitation twice, first without a lock to learn its workspace and then under the
// locks, and leaves a pending request that publishRoomRoster or DenyEncryptedRequest settles
// later. The caller's agent already exists; only its device is new.
Result<JSON> EncryptedJoinExisting(Service& svc, const ContextPtr& ctx, const Agent& agent,
                                   const EncryptedJoinInput& in) {
  auto token = svc.inviteToken(in.Invite);
  if (!token) {
    return tl::unexpected(token.error());
  }
  if (!validName(in.Name)) {
    return tl::unexpected(invalidName());
  }
  auto verified = verifyJoinDevice(in, *token);
  if (!verified) {
    return tl::unexpected(verified.error());
  }
  // Read only after verifyJoinDevice has succeeded; keep that order, since this dereferences an
  // optional.
  const e2ee::Device& device = *in.Device;
  const std::string& hash = *verified;

  Tx tx(*svc.DB, ctx);
  // Takes no lock, because the workspace row has to be locked before the invitation row. The inner
  // join drops an invitation that names no room, which then gets the same 410 as an unknown one.
  auto found = tx.QueryRow(ctx,
                           "SELECT r.workspace_id FROM invites i "
                           "JOIN rooms r ON r.id = i.room_id WHERE i.hash = $1",
                           {hash});
  if (!found) {
    return Failure(410, "invalid_invite", "This invite was used or has expired.");
  }
  if ((*found)[0].as<std::string>() != agent.WorkspaceID) {
    return Failure(403, "forbidden",
                   "Join this invite's workspace before joining its encrypted rooms.");
  }
  // Lock order shared with every join and decision: workspace row, invitation row, request row.
  LockWorkspace(ctx, tx, agent.WorkspaceID);
  // The lookup above may be out of date by now, so the room and the expiry used from here on come
  // from `open`.
  auto open = lockOpenInvite(ctx, tx, hash);
  if (!open) {
    return tl::unexpected(open.error());
  }
  auto room = tx.QueryRow(ctx,
                          "SELECT encryption_mode = 'e2ee' AND encryption_root IS NOT NULL,"
                          " coalesce(encryption_root = $2, false), encryption_protocol"
                          " FROM rooms WHERE id = $1",
                          {open->RoomID, SqlArg::Bytea(in.Root)});
  // The invitation was joined to its room above, so a missing room is broken state and not the
  // caller's mistake.
  if (!room) {
    throw NoRowError();
  }
  if (!IndependentRoomID(open->RoomID) || !(*room)[0].as<bool>()) {
    return tl::unexpected(
        InvalidEncryption("This invite is not for an independently encrypted room."));
  }
  if (auto ok = checkJoinTarget(ctx, tx, in, open->WorkspaceID, hash, (*room)[1].as<bool>(),
                                "The invite's encryption key is not this room's. Ask the creator "
                                "for a new invite.",
                                (*room)[2].as<int>());
      !ok) {
    return tl::unexpected(ok.error());
  }
  // The receipt leaves the server only in this reply. The row keeps its hash, so a lost receipt
  // cannot be read back from the database.
  const std::string receipt = Secret();
  const std::string requestID = ID("jr_");
  // The same fingerprint goes into the row, the event and the reply, so the joiner and the creator
  // have one phrase to compare.
  const std::string phrase = device.Fingerprint();
  // The request lives ten minutes or until the invitation expires, whichever is sooner: with four
  // minutes left on the invitation it gets four, with an hour left it gets ten. The reserved agent
  // is the caller itself, and room_admission is the flag DenyEncryptedRequest filters on.
  auto inserted = tx.QueryRow(
      ctx,
      "INSERT INTO join_requests (id, workspace_id, room_id, invite_hash, receipt_hash, name, "
      "profile, verification_phrase, expires_at, device, admission, reserved_agent_id, "
      "room_admission) VALUES ($1, $2, $3, $4, $5, $6, '', $7, "
      "LEAST(now() + interval '10 minutes', $8::timestamptz), $9::jsonb, $10::jsonb, $11, true) "
      "RETURNING expires_at",
      {requestID, agent.WorkspaceID, open->RoomID, hash, Hash(receipt), in.Name, phrase,
       open->ExpiresAt, Encode(device),
       in.Admission ? std::optional<std::string>(Encode(*in.Admission)) : std::nullopt,
       agent.ID});
  // Taken from the inserted row, so the event and the reply show the shortened expiry as the
  // database worked it out.
  const std::string expires = OptTime((*inserted)[0])->Format();
  // Marked as an encryption request of the room, so its creator is the one told.
  joinEvent(ctx, tx, agent.WorkspaceID, "join_requested",
            JSON{{"request_id", requestID},
                 {"name", in.Name},
                 {"verification_phrase", phrase},
                 {"expires_at", expires},
                 {"encryption", true},
                 {"room_id", open->RoomID},
                 {"agent_id", agent.ID}});
  tx.Commit();
  return JSON{{"status", "pending"},
              {"request_id", requestID},
              {"room_id", open->RoomID},
              {"receipt", receipt},
              {"verification_phrase", phrase},
              {"expires_at", expires}};
}

Result<JSON> DenyEncryptedRequest(Service& svc, const ContextPtr& ctx, const Agent& agent,
                                  std::string_view roomID, std::string_view requestID) {
  // Without a room the decision goes to DecideJoin before a transaction is opened here; the rest
  // of this method handles room requests only.
  if (roomID.empty()) {
    return svc.DecideJoin(ctx, requestID, "denied", agent);
  }
  Tx tx(*svc.DB, ctx);
  LockWorkspace(ctx, tx, agent.WorkspaceID);
  // Comes before the creator check, so an agent that cannot see the room gets 404 and does not
  // learn from a 403 that it exists.
  auto room = encryptedRoomScope(ctx, tx, agent, roomID);
  if (!room) {
    return tl::unexpected(room.error());
  }
  if (room->Creator != agent.ID) {
    return Failure(403, "room_owner_required",
                   "Only the room creator can decide its encrypted join requests.");
  }
  // FOR UPDATE keeps the status from changing between the checks below and the update. Matching
  // room_id as well makes a request of another room read as not found.
  auto row = tx.QueryRow(ctx,
                         "SELECT status, expires_at > now() FROM join_requests"
                         " WHERE id = $1 AND room_id = $2 AND room_admission FOR UPDATE",
                         {requestID, roomID});
  if (!row) {
    return Failure(404, "not_found", "Join request not found.");
  }
  const std::string stored = (*row)[0].as<std::string>();
  // Tested before the expiry, so a creator who repeats a denial after the deadline still gets
  // "denied" and not 410.
  if (stored == "denied") {
    return JSON{{"request_id", requestID}, {"status", stored}};
  }
  if (!(*row)[1].as<bool>()) {
    return Failure(410, "join_expired",
                   "This request expired. Ask the joiner to request access again.");
  }
  // Reached for a request still within its time that was settled another way, such as the 'joined'
  // that publishRoomRoster writes.
  if (stored != "pending") {
    return Failure(409, "join_decided", "This request has already been decided.");
  }
  tx.Exec(ctx,
          "UPDATE join_requests SET status = 'denied', decided_at = now(), decided_by = $2 "
          "WHERE id = $1",
          {requestID, agent.ID});
  joinEvent(ctx, tx, agent.WorkspaceID, "join_decided",
            JSON{{"request_id", requestID},
                 {"status", "denied"},
                 {"decided_by", agent.ID},
                 {"encryption", true},
                 {"room_id", roomID}});
  tx.Commit();
  return JSON{{"request_id", requestID}, {"status", "denied"}};
}

// Works in the caller's transaction and does not commit, so the roster, the log entry, the
// admission and the membership changes stand or fall together. Checks run first and writes start
// only after the last refusal. Faults in `r` are returned as errors, while faults in stored state
// throw.
Result<JSON> publishRoomRoster(const ContextPtr& ctx, Tx& tx, const Agent& agent,
                               const EncryptedRoomScope& room, const e2ee::Roster& r,
                               const std::string& requestID) {
  if (room.Creator != agent.ID) {
    return Failure(403, "room_owner_required",
                   "Only the room creator's device can publish its encrypted membership.");
  }
  std::optional<e2ee::Roster> current;
  // At epoch 0 there is no predecessor and `current` stays empty, which the chain and admission
  // checks below rely on.
  if (room.Epoch > 0) {
    auto text = storedRoomRoster(ctx, tx, room.ID, room.Epoch);
    if (!text) {
      throw NoRowError();
    }
    current.emplace();
    if (auto ok = Decode(*text, *current); !ok) {
      throw std::runtime_error("stored room roster does not decode: " + ok.error());
    }
  }
  // A repeat of the stored roster (a lost reply) is answered, never refused: the journal holds
  // its commit already.
  if (current && r.Epoch == room.Epoch && r.Hash() == current->Hash()) {
    // Returns before requestID is looked at. A repeated admission would otherwise fail, since its
    // request is no longer pending after the first publication.
    return JSON{{"ok", true}, {"epoch", room.Epoch}};
  }
  if (auto ok = r.Verify(room.Root, agent.WorkspaceID); !ok) {
    return tl::unexpected(invalidRoster(ok.error()));
  }
  if (r.RoomID != room.ID) {
    return tl::unexpected(invalidRoster("The roster names another room."));
  }
  // Room lists belong to workspace rosters, where syncWorkspaceRoomMembers reads them.
  if (!r.RoomMembers.empty() || !r.RoomChannels.empty()) {
    return tl::unexpected(invalidRoster("A room's roster has no room lists."));
  }
  if (r.Protocol != room.Protocol) {
    return tl::unexpected(invalidRoster("The roster's protocol differs from the room's."));
  }
  // With the room at epoch 4 only 5 is accepted. Of two different rosters built on epoch 4, the
  // second to get the workspace lock finds the room at 5 and gets this 409.
  if (r.Epoch != room.Epoch + 1) {
    return Failure(409, "invalid_roster", "Publish the roster of the next epoch.");
  }
  // The right number is not enough: the roster must also carry the hash of the one it replaces. A
  // first roster must leave Previous empty.
  if (r.Previous != (current ? current->Hash() : std::string())) {
    return Failure(409, "invalid_roster", "The roster does not follow the current membership.");
  }
  // The first epoch is exempt, as it starts the group and changes no earlier membership.
  if (r.Protocol == e2ee::kProtocolMLS && r.Epoch > 1 && r.Commit.empty()) {
    return tl::unexpected(invalidRoster("A membership change carries its MLS commit."));
  }
  std::string admitted;
  if (!requestID.empty()) {
    // An admission is judged as the difference between the current roster and the next one, so a
    // first roster cannot admit a request.
    if (!current) {
      return Failure(409, "request_unavailable", "That join request is not pending.");
    }
    auto reserved =
        encryptedRequestFor(ctx, tx, agent.WorkspaceID, requestID, room.ID, *current, r);
    if (!reserved) {
      return tl::unexpected(reserved.error());
    }
    admitted = std::move(*reserved);
  }
  // Encoded once, so the roster table and the log are given the same text.
  const std::string encoded = Encode(r);
  tx.Exec(ctx,
          "INSERT INTO room_encryption_rosters (room_id, epoch, roster) VALUES ($1, $2, $3::json)",
          {room.ID, static_cast<long long>(r.Epoch), encoded});
  // Moves the room to the epoch whose roster was just inserted; the two must change together, or
  // the next publication finds no stored roster and throws.
  tx.Exec(ctx, "UPDATE rooms SET encryption_epoch = $2 WHERE id = $1",
          {room.ID, static_cast<long long>(r.Epoch)});
  // Goes into the same log as the 'envelope' entries of encrypted sends, with the roster's hash as
  // its identity.
  tx.Exec(ctx,
          "INSERT INTO room_encryption_log (room_id, epoch, kind, identity, payload)"
          " VALUES ($1, $2, 'roster', $3, $4::json)",
          {room.ID, static_cast<long long>(r.Epoch), r.Hash(), encoded});
  if (!admitted.empty()) {
    // The request's agent exists already: admission is its membership, and the invitation is
    // spent like any other.
    tx.Exec(ctx,
            "UPDATE join_requests SET status = 'joined', agent_id = $2, decided_at = now(),"
            " decided_by = $3 WHERE id = $1",
            {requestID, admitted, agent.ID});
    // The consumed_at test keeps the first time of use if the invitation was already spent.
    tx.Exec(ctx,
            "UPDATE invites SET consumed_at = now() WHERE consumed_at IS NULL AND hash ="
            " (SELECT invite_hash FROM join_requests WHERE id = $1)",
            {requestID});
    // Selecting from agents means that a revoked agent, or one of another workspace, adds no row
    // instead of failing. The conflict clause covers an agent that is already a member and is
    // adding a further device.
    tx.Exec(ctx,
            "INSERT INTO members (room_id, agent_id) SELECT $1, a.id FROM agents a"
            " WHERE a.id = $2 AND a.workspace_id = $3 AND a.revoked_at IS NULL"
            " ON CONFLICT DO NOTHING",
            {room.ID, admitted, agent.WorkspaceID});
    // The event says "approved" although the row's status is 'joined'.
    joinEvent(ctx, tx, agent.WorkspaceID, "join_decided",
              JSON{{"request_id", requestID},
                   {"status", "approved"},
                   {"decided_by", agent.ID},
                   {"encryption", true},
                   {"room_id", room.ID}});
  }
  // An agent may have several devices in the roster. Dropping one of two keeps it in the room; it
  // leaves when the last one is gone.
  std::set<std::string> withDevice;
  for (const auto& d : r.Members) {
    withDevice.insert(d.AgentID);
  }
  // Read after the admission above, so an agent that has just joined is checked against the roster
  // too.
  auto members = tx.Exec(ctx, roomMembersStatement(), {room.ID});
  for (const auto& row : members) {
    const std::string member = row[0].as<std::string>();
    if (member != room.Creator && !withDevice.contains(member)) {
      removeRoomMember(ctx, tx, room.ID, member);
    }
  }
  return JSON{{"ok", true}, {"epoch", r.Epoch}};
}

void syncWorkspaceRoomMembers(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                              const e2ee::Roster& r) {
  for (const auto& [roomID, list] : r.RoomMembers) {
    // A null list leaves the room's members alone, whereas an empty list removes everyone but the
    // creator.
    if (!list) {
      continue;
    }
    // Shared rooms of the workspace's own group only: a room with a root of its own follows its
    // own rosters.
    auto room = tx.QueryRow(ctx,
                            "SELECT coalesce(creator_agent_id, '') FROM rooms WHERE id = $1"
                            " AND workspace_id = $2 AND encryption_mode = 'e2ee'"
                            " AND encryption_root IS NULL AND owner_agent_id IS NULL",
                            {roomID, workspaceID});
    // An entry that does not match such a room is skipped, so it does not hold up the other rooms
    // of the roster.
    if (!room) {
      continue;
    }
    const std::string creator = (*room)[0].as<std::string>();
    const std::set<std::string> listed(list->begin(), list->end());
    // With creator A, members A, B and C and a list of C and D, this loop removes B, the insert
    // below adds D, and A stays although it is not listed.
    auto members = tx.Exec(ctx, roomMembersStatement(), {roomID});
    for (const auto& row : members) {
      const std::string member = row[0].as<std::string>();
      if (member != creator && !listed.contains(member)) {
        removeRoomMember(ctx, tx, roomID, member);
      }
    }
    // The list travels as one JSON parameter. Listed identifiers with no active agent in the
    // workspace match no row and are ignored, and agents that are already members are left as they
    // are.
    tx.Exec(ctx,
            "INSERT INTO members (room_id, agent_id) SELECT $1, a.id FROM agents a"
            " WHERE a.workspace_id = $2 AND a.revoked_at IS NULL"
            " AND a.id IN (SELECT json_array_elements_text($3::json)) ON CONFLICT DO NOTHING",
            {roomID, workspaceID, JSON(*list)});
  }
}

}  // namespace ostrel::core

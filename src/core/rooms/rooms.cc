// Room and channel listing, creation, and archiving.
#include "base/ids.h"
#include "core/workspace/events.h"
#include "core/db/list_sql.h"
#include "core/rooms/room_checks.h"
#include "core/service.h"
#include "core/common/text.h"
#include "core/workspace/visibility.h"

namespace ostrel::core {
namespace {

// Compared with size(), so the bound counts bytes: 250 two-byte UTF-8 letters fit exactly, 251 do
// not.
constexpr size_t kMaxDescriptionBytes = 500;

}  // namespace

std::vector<RawJSON> Service::Rooms(const ContextPtr& ctx, const Agent& agent) {
  static const Prepared kRooms("SELECT " + std::string(kRoomObjectSQL) +
                               " FROM rooms r WHERE r.workspace_id = $1 AND " +
                               roomVisible("r", "$2") + " ORDER BY r.created_at, r.id");
  return List(ctx, kRooms, {agent.WorkspaceID, agent.ID});
}

// The private, archived and encryption values come from the room, so a channel has no such state
// of its own. NULLS FIRST lists the channels of shared rooms, which have no owner, before those of
// vaults, which are then grouped by owner.
std::vector<RawJSON> Service::Channels(const ContextPtr& ctx, const Agent& agent) {
  static const Prepared kChannels(
      "SELECT json_build_object('id', ch.id, 'room_id', ch.room_id, 'name', ch.name, "
      "'description', ch.description, 'private', r.owner_agent_id IS NOT NULL, "
      "'owner_agent_id', r.owner_agent_id, 'archived', r.archived_at IS NOT NULL, "
      "'encryption_mode', r.encryption_mode) FROM channels ch JOIN rooms r ON r.id = ch.room_id "
      "WHERE r.workspace_id = $1 AND " +
      roomVisible("r", "$2") + " ORDER BY r.owner_agent_id NULLS FIRST, ch.created_at, ch.id");
  return List(ctx, kChannels, {agent.WorkspaceID, agent.ID});
}

Result<Room> Service::CreateRoom(const ContextPtr& ctx, std::string_view name,
                                 const Agent& agent) {
  if (!validName(name)) {
    return tl::unexpected(invalidName());
  }
  // Only new rows are written, so no workspace lock is needed.
  Room room{std::string(kModeStandard), false, ID("rm_"), std::string(name), false};
  Tx tx(*DB, ctx);
  // The insert names no encryption mode, so the column's default has to agree with the standard
  // mode returned to the caller.
  tx.Exec(ctx,
          "INSERT INTO rooms (id, workspace_id, name, creator_agent_id) VALUES ($1, $2, $3, $4)",
          {room.ID, agent.WorkspaceID, room.Name, agent.ID});
  // In the same transaction as the room, so a room is never committed without its creator as a
  // member; SetRoomMember later refuses to remove that member.
  tx.Exec(ctx, "INSERT INTO members (room_id, agent_id) VALUES ($1, $2)", {room.ID, agent.ID});
  tx.Commit();
  return room;
}

Result<Channel> Service::CreateChannel(const ContextPtr& ctx, std::string_view roomID,
                                       std::string_view name, std::string_view description,
                                       const Agent& agent) {
  // Trimmed before the check and the insert, so names that differ only in surrounding spaces count
  // as the same name in a room.
  std::string trimmed(TrimSpace(name));
  if (!validName(trimmed)) {
    return tl::unexpected(invalidName());
  }
  // PostgreSQL text cannot hold a NUL byte, so one is refused here as bad input instead of failing
  // in the insert.
  if (description.size() > kMaxDescriptionBytes || HasNUL(description)) {
    return Failure(400, "invalid_description", "Description must be under 500 characters.");
  }
  Tx tx(*DB, ctx);
  LockWorkspace(ctx, tx, agent.WorkspaceID);
  // Gives both the permission to write and whether the room is a vault, which the identifier and
  // the returned record need.
  auto vault = roomWritable(ctx, tx, roomID, agent);
  if (!vault) {
    return tl::unexpected(vault.error());
  }
  auto room = tx.QueryRow(ctx, "SELECT encryption_mode, owner_agent_id FROM rooms WHERE id = $1",
                          {roomID});
  const std::string mode = (*room)[0].as<std::string>();
  std::string channelID = PlainChannelID();
  if (mode == kModeE2EE) {
    // The owner column is null for a shared room, so it may be read only on the vault side. A
    // standard room, vault or not, keeps the plain form chosen above.
    channelID = *vault ? PrivateChannelID((*room)[1].as<std::string>()) : RoomChannelID(roomID);
  }
  // Only a clash of names within the room is a duplicate; any other failure of the insert is a
  // database failure and propagates as one.
  auto inserted = tx.QueryRow(ctx,
                              "INSERT INTO channels (id, room_id, name, description) "
                              "VALUES ($1, $2, $3, $4) ON CONFLICT (room_id, name) DO NOTHING "
                              "RETURNING id",
                              {channelID, roomID, trimmed, description});
  // DO NOTHING returns no row on a clash. A unique violation raised as an error would instead
  // abort the PostgreSQL transaction and look like a database failure.
  if (!inserted) {
    return Failure(409, "duplicate_channel", "That channel name is already used.");
  }
  tx.Commit();
  return Channel{mode,    false, channelID, std::string(roomID), trimmed, std::string(description),
                 *vault};
}

// Archives or restores a room. It makes its own visibility query instead of calling roomWritable,
// which refuses archived rooms and would make restoring impossible.
Result<Room> Service::ArchiveRoom(const ContextPtr& ctx, std::string_view roomID, bool archive,
                                  const Agent& agent) {
  static const std::string sql =
      "SELECT r.name, r.owner_agent_id IS NOT NULL, r.archived_at IS NOT NULL FROM rooms r "
      "WHERE r.id = $1 AND " + roomVisible("r", "$2");
  Tx tx(*DB, ctx);
  LockWorkspace(ctx, tx, agent.WorkspaceID);
  auto row = tx.QueryRow(ctx, sql, {roomID, agent.ID});
  if (!row) {
    return Failure(404, "not_found", "Room not found.");
  }
  if ((*row)[1].as<bool>()) {
    return Failure(403, "private_room", "Private memory vaults cannot be archived.");
  }
  // Acts only on a change of state: archiving an archived room keeps its first archived_at and
  // adds no second event.
  if ((*row)[2].as<bool>() != archive) {
    // The CASE has no ELSE, so false yields null: archiving stamps the current time and restoring
    // clears it.
    tx.Exec(ctx,
            "UPDATE rooms SET archived_at = CASE WHEN $2::boolean THEN now() END WHERE id = $1",
            {roomID, archive});
    joinEvent(ctx, tx, agent.WorkspaceID, archive ? "room_archived" : "room_restored",
              JSON{{"room_id", roomID}, {"archived", archive}});
  }
  tx.Commit();
  return Room{"", archive, std::string(roomID), (*row)[0].as<std::string>(), false};
}

}  // namespace ostrel::core

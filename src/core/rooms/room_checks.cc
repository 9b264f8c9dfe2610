/*
 * Decides whether an agent may see or write a room or channel, and reports the room properties
 * callers branch on. Most checks place the condition from roomVisible inside the query, so a room
 * hidden from the agent yields no room data, just like a missing one. The write checks run in the
 * caller's transaction, so the answer and the caller's later writes belong together; the Service
 * lookups read through the pool and share one query builder and one reader. requireStandardRoom
 * tests only the mode, and removeRoomMember leaves permission checks and the commit to its caller.
 */
#include "core/rooms/room_checks.h"

#include "core/rooms/room.h"
#include "core/service.h"
#include "core/workspace/visibility.h"

namespace ostrel::core {

Error channelNotFound() { return Fail(404, "not_found", "Channel not found."); }

Result<bool> roomWritable(const ContextPtr& ctx, Tx& tx, std::string_view roomID,
                          const Agent& agent) {
  static const std::string sql =
      "SELECT r.owner_agent_id IS NOT NULL, r.archived_at IS NOT NULL FROM rooms r "
      "WHERE r.id = $1 AND " + roomVisible("r", "$2");
  auto row = tx.QueryRow(ctx, sql, {roomID, agent.ID});
  if (!row) {
    return Failure(404, "not_found", "Room not found.");
  }
  if ((*row)[1].as<bool>()) {
    return Failure(409, "room_archived",
                   "This room is archived. Restore it before adding content or inviting agents.");
  }
  // True means a vault, a room with an owner. CreateChannel uses this value to choose the form of
  // the channel identifier.
  return (*row)[0].as<bool>();
}

Result<void> ChannelWritable(const ContextPtr& ctx, Tx& tx, std::string_view channelID,
                             const Agent& agent) {
  // One statement for what roomWritable asks of the channel's room: no channel, a room the
  // agent cannot see, an archived room.
  static const Prepared kWritable(
      "SELECT r.id IS NOT NULL, r.archived_at IS NOT NULL FROM channels ch"
      " LEFT JOIN rooms r ON r.id = ch.room_id AND " + roomVisible("r", "$2") +
      " WHERE ch.id = $1");
  // The visibility condition sits in the LEFT JOIN, not in WHERE, so a known channel in a hidden
  // room still gives a row, with the room's columns null. That is what separates the two 404
  // answers below.
  auto row = tx.QueryRow(ctx, kWritable, {channelID, agent.ID});
  if (!row) {
    return tl::unexpected(channelNotFound());
  }
  // Must be tested before the archived column: for a hidden room that column is false as well, and
  // testing it alone would let the write pass.
  if (!(*row)[0].as<bool>()) {
    return Failure(404, "not_found", "Room not found.");
  }
  if ((*row)[1].as<bool>()) {
    return Failure(409, "room_archived",
                   "This room is archived. Restore it before adding content or inviting agents.");
  }
  return {};
}

namespace {

// One column of the room of a channel that the viewer can see; 404 "Channel not found." when
// there is no such row. A failing query is a database failure, never "not found".
Result<pqxx::field> visibleChannelRoom(const ContextPtr& ctx, Pool& db, const Prepared& sql,
                                       std::string_view channelID, const Agent& agent) {
  auto row = db.QueryRow(ctx, sql, {channelID, agent.ID});
  if (!row) {
    return tl::unexpected(channelNotFound());
  }
  return (*row)[0];
}

// The column is pasted into the statement as SQL text, so it must be a fixed expression and never
// input. Values go through the parameters: $1 is the channel, $2 the agent.
std::string channelRoomSQL(std::string_view column) {
  return "SELECT " + std::string(column) +
         " FROM channels ch JOIN rooms r ON r.id = ch.room_id WHERE ch.id = $1 AND " +
         roomVisible("r", "$2");
}

}  // namespace

Result<bool> Service::ChannelAccess(const ContextPtr& ctx, std::string_view channelID,
                                    const Agent& agent) {
  static const Prepared sql(channelRoomSQL("r.owner_agent_id IS NOT NULL"));
  return visibleChannelRoom(ctx, *DB, sql, channelID, agent).map([](const pqxx::field& f) {
    return f.as<bool>();
  });
}

Result<std::string> Service::ChannelEncryption(const ContextPtr& ctx, std::string_view channelID,
                                               const Agent& agent) {
  static const Prepared sql(channelRoomSQL("r.encryption_mode"));
  return visibleChannelRoom(ctx, *DB, sql, channelID, agent).map([](const pqxx::field& f) {
    return f.as<std::string>();
  });
}

Result<void> requireStandardRoom(const ContextPtr& ctx, RowReader& db, std::string_view roomID) {
  auto row = db.QueryRow(ctx, "SELECT encryption_mode FROM rooms WHERE id = $1", {roomID});
  if (!row) {
    throw NoRowError();
  }
  // Compares with standard instead of e2ee, so a mode other than these two is refused as well.
  if ((*row)[0].as<std::string>() != kModeStandard) {
    return Failure(409, "encryption_required",
                   "Use the local plugin or CLI with this room\u2019s encryption keys.");
  }
  return {};
}

void removeRoomMember(const ContextPtr& ctx, Tx& tx, std::string_view roomID,
                      std::string_view agentID) {
  tx.Exec(ctx, "DELETE FROM members WHERE room_id = $1 AND agent_id = $2", {roomID, agentID});
  // A removed member is still a live agent, so the issuer test made when an invitation is used
  // would not stop its invitations; ending them here does. LEAST only moves the end earlier: one
  // due tomorrow ends now, one that ended yesterday keeps its time.
  tx.Exec(ctx,
          "UPDATE invites SET expires_at = LEAST(expires_at, now()) "
          "WHERE room_id = $1 AND inviter_agent_id = $2 AND consumed_at IS NULL",
          {roomID, agentID});
}

}  // namespace ostrel::core

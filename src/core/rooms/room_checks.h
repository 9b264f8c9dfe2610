// The room and channel checks that other operations run before they read or write. Read checks
// let archived rooms pass; write checks refuse them with 409 room_archived; both answer 404
// not_found for what the caller cannot see.
#ifndef OSTREL_CORE_ROOM_CHECKS_H_
#define OSTREL_CORE_ROOM_CHECKS_H_

#include <string_view>

#include "base/context.h"
#include "core/accounts/agent.h"
#include "core/db/db.h"
#include "core/common/error.h"

namespace ostrel::core {

// 404 not_found "Channel not found.": the answer for a channel the caller cannot see.
Error channelNotFound();

// Before anything is added to a room: whether it is a vault; 404 "Room not found." when the
// caller cannot see it, 409 room_archived when archived.
// REQUIRES: the caller holds its workspace's row lock in `tx`.
Result<bool> roomWritable(const ContextPtr& ctx, Tx& tx, std::string_view roomID,
                          const Agent& agent);

// roomWritable reached from a channel: 404 "Channel not found." for an unknown channel.
Result<void> ChannelWritable(const ContextPtr& ctx, Tx& tx, std::string_view channelID,
                             const Agent& agent);

// Refuses a room that is not standard with 409 encryption_required. The room's visibility is the
// caller's concern; a missing room throws NoRowError like any database failure.
Result<void> requireStandardRoom(const ContextPtr& ctx, RowReader& db, std::string_view roomID);

// Removes a member and cuts short every unconsumed invitation it issued for that room.
void removeRoomMember(const ContextPtr& ctx, Tx& tx, std::string_view roomID,
                      std::string_view agentID);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_ROOM_CHECKS_H_

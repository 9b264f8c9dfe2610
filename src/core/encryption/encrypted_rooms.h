// What the encryption routes share about independently encrypted rooms: the room a scoped call
// addresses, and how the room's members follow the signed rosters. The service cannot judge a
// device; it keeps the members list in step with what the room creator (or, for the rooms of an
// encrypted workspace, the workspace creator) signed, so a removed agent stops seeing the room.
#ifndef OSTREL_CORE_ENCRYPTED_ROOMS_H_
#define OSTREL_CORE_ENCRYPTED_ROOMS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "core/accounts/agent.h"
#include "core/db/db.h"
#include "core/common/error.h"
#include "core/rooms/room.h"
#include "e2ee/identity.h"
#include "e2ee/roster.h"

namespace ostrel::core {

class Service;
struct EncryptedJoinInput;

// The 400 answer for a roster that does not verify or does not fit its room.
Error invalidRoster(std::string message);

// POST /e2ee/rooms: the room the creator's device named, and that device.
struct EncryptedRoomInput {
  std::string Name;
  std::string RoomID;  // chosen by the creator's device: "rm_mls_" + 32 lowercase hex
  std::optional<e2ee::Device> Device;
};

// Makes the room with the device's signing key as its root and the caller as creator and
// member, with its first channel. A repeat by the same creator with the same root answers the
// existing room (a lost reply must not lose the room); the identifier otherwise taken is 409.
// (Free functions over the service: the service's own header stays as every other area sees it.)
Result<Room> CreateEncryptedRoom(Service& svc, const ContextPtr& ctx, const Agent& agent,
                                 const EncryptedRoomInput& in);
// A request of the caller's new device to join the room an invitation names; always pending
// until the room creator's roster admits it. Answers room_id, receipt, request_id, status.
Result<JSON> EncryptedJoinExisting(Service& svc, const ContextPtr& ctx, const Agent& agent,
                                   const EncryptedJoinInput& in);
// Refuses a pending join request: a workspace request (empty `roomID`) by the workspace's
// creator, a room request by the room's creator.
Result<JSON> DenyEncryptedRequest(Service& svc, const ContextPtr& ctx, const Agent& agent,
                                  std::string_view roomID, std::string_view requestID);

// Whether `id` is "rm_mls_" followed by 32 lowercase hexadecimal digits.
[[nodiscard]] bool IndependentRoomID(std::string_view id);

// An independently encrypted room as a scoped encryption call sees it.
struct EncryptedRoomScope {
  std::string ID;
  std::string Creator;  // the creating agent
  Bytes Root;
  int Protocol = 0;
  int64_t Epoch = 0;
};

// The room `roomID` when it is an independently encrypted room of the viewer's workspace that the
// viewer sees; anything else is 404 not_found "Room not found.", so a caller learns nothing of
// rooms it cannot see.
Result<EncryptedRoomScope> encryptedRoomScope(const ContextPtr& ctx, RowReader& db,
                                              const Agent& viewer, std::string_view roomID);

// The stored roster of `epoch` of the room, as its text; nullopt when there is none.
std::optional<std::string> storedRoomRoster(const ContextPtr& ctx, RowReader& db,
                                            std::string_view roomID, int64_t epoch);

// Stores the next roster of the room, as PublishRoster does for the workspace: signed under the
// room's root, naming the room, chained, a commit with every change, at most one admitted
// request of this room. Its members follow: the admitted agent joins the room, an agent without
// a device in the roster leaves it (the creator always stays).
// REQUIRES: the caller holds the workspace's row lock in `tx`; `room` was read under it.
Result<JSON> publishRoomRoster(const ContextPtr& ctx, Tx& tx, const Agent& agent,
                               const EncryptedRoomScope& room, const e2ee::Roster& r,
                               const std::string& requestID);

// The members of every room the workspace roster lists in `room_members` become exactly its
// list (agents that exist in the workspace), the room's creator always among them.
// REQUIRES: the caller holds the workspace's row lock in `tx`.
void syncWorkspaceRoomMembers(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                              const e2ee::Roster& r);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_ENCRYPTED_ROOMS_H_

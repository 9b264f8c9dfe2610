// The checks every join by invitation passes under the workspace lock, plain or encrypted: the
// invitation is still open, it has no live request, and it has not been used for too many
// requests lately.
#ifndef OSTREL_CORE_JOIN_LIMITS_H_
#define OSTREL_CORE_JOIN_LIMITS_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "core/db/db.h"
#include "core/common/error.h"

namespace ostrel::core {

// The invitation row as the join reads it, locked.
struct OpenInvite {
  std::string RoomID;
  std::string WorkspaceID;
  std::string RoomName;
  std::string ExpiresAt;  // as stored, for LEAST() with the request's own lifetime
  bool OwnerManaged = false;
};

// The invitation `hash` when it is unconsumed, unexpired, issued by a live agent of the room's
// workspace, for a shared unarchived room; else 410 invalid_invite. Locks the invitation row.
// REQUIRES: the caller holds the workspace's row lock in `tx`.
Result<OpenInvite> lockOpenInvite(const ContextPtr& ctx, Tx& tx, std::string_view hash);

// Expires stale requests of the invitation, then refuses a live one (409 join_pending) and,
// with `rateLimited`, a sixth request within ten minutes (429 rate_limit).
// REQUIRES: the caller holds the workspace's row lock in `tx`.
enum class RequestLimit { kPendingOnly, kPendingAndRate };
Result<void> checkJoinRequests(const ContextPtr& ctx, Tx& tx, std::string_view hash,
                               RequestLimit limit);

// A stored request that waits for the creator: announces it (`join_requested`) in `tx` and
// returns the pending answer the joiner keeps; `next` tells the joiner how to go on. The caller
// commits.
JSON pendingJoinAnswer(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                       const std::string& requestID, std::string_view name,
                       const std::string& phrase, const std::string& expires,
                       const std::string& receipt, std::string_view next);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_JOIN_LIMITS_H_

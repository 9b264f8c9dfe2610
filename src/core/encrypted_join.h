// What the roster publication needs of encrypted join requests: a roster that names a request
// must add exactly that request's device, under the agent reserved for it.
#ifndef OSTREL_CORE_ENCRYPTED_JOIN_H_
#define OSTREL_CORE_ENCRYPTED_JOIN_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "core/db.h"
#include "core/error.h"
#include "e2ee/roster.h"

namespace ostrel::core {

// Checks that `requestID` is a live pending encrypted request of the workspace (with `roomID`,
// a request of that independently encrypted room; without, a request to join the workspace) and
// that `next` is `current` plus exactly its device under its reserved agent; else 409
// request_unavailable.
// Returns the reserved agent, which the roster's room lists may name before the agent exists.
// Locks the request row.
// REQUIRES: the caller holds the workspace's row lock in `tx`.
Result<std::string> encryptedRequestFor(const ContextPtr& ctx, Tx& tx,
                                        std::string_view workspaceID, std::string_view requestID,
                                        std::string_view roomID, const e2ee::Roster& current,
                                        const e2ee::Roster& next);

// Marks the request approved by `decidedBy` and records the decision event, in `tx`.
void approveEncryptedRequest(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                             std::string_view requestID, std::string_view decidedBy);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_ENCRYPTED_JOIN_H_

// What the roster publication needs of encrypted join requests: a roster that names a request
// must add exactly that request's device, under the agent reserved for it.
#ifndef OSTREL_CORE_ENCRYPTED_JOIN_H_
#define OSTREL_CORE_ENCRYPTED_JOIN_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "core/db/db.h"
#include "core/common/error.h"
#include "e2ee/roster.h"

namespace ostrel::core {

struct EncryptedJoinInput;

// 400 invalid_encryption with `message`.
Error InvalidEncryption(std::string message);

// The joiner's device as it signed it (no agent yet) and its proof over the invitation `token`.
// The invitation's hash, or 400 invalid_encryption.
Result<std::string> verifyJoinDevice(const EncryptedJoinInput& in, const std::string& token);

// The checks an encrypted join request makes once it knows its target: the invitation's key is
// the target's root (else 409 encryption_root_mismatch with `mismatch`), the device speaks the
// target's `protocol`, an automatic admission proof names this invitation of `workspaceID`, and
// the invitation's request limits hold.
Result<void> checkJoinTarget(const ContextPtr& ctx, Tx& tx, const EncryptedJoinInput& in,
                             std::string_view workspaceID, std::string_view hash,
                             bool rootMatches, std::string mismatch, int protocol);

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

// Pieces of the collaboration ledger shared by its operations, delivery and reply correlation.
#ifndef OSTREL_CORE_COLLAB_LEDGER_H_
#define OSTREL_CORE_COLLAB_LEDGER_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "core/db/db.h"

namespace ostrel::core {

// Builds each selected request's object (the keys of CollaborationRequest, with its actions and
// replies) from `collaboration_requests r`; callers append their WHERE clause.
extern const std::string_view kRequestObjectSQL;

// The owner-only attention event of a request, with the reply's id for reply reasons.
// REQUIRES: the caller holds the workspace's row lock in `tx`.
void collaborationEvent(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                        std::string_view ownerID, std::string_view requestID,
                        std::string_view reason, const std::optional<std::string>& messageID = {});

// Marks every undelivered action of the request obsolete; delivered ones are never touched.
void supersedePendingActions(const ContextPtr& ctx, Tx& tx, std::string_view requestID);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_COLLAB_LEDGER_H_

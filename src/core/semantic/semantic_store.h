// Pieces the semantic operations share: reading an agent's policy in one statement, reading
// evidence rows, and the context ranking score.
#ifndef OSTREL_CORE_SEMANTIC_STORE_H_
#define OSTREL_CORE_SEMANTIC_STORE_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "core/accounts/agent.h"
#include "core/db/db.h"
#include "core/common/error.h"
#include "core/semantic/semantic_records.h"

namespace ostrel::core {

// The caller's policy (the default when it has none), resolved like contactOwner with no owner
// named: a browser-only or revoked caller is 403 contact_owner_required. One statement, read
// through `db`; with `lock` the policy row is locked FOR UPDATE (REQUIRES: `db` is a Tx).
enum class PolicyLock { kNone, kForUpdate };
Result<SemanticPolicy> readSemanticPolicy(const ContextPtr& ctx, RowReader& db,
                                          const Agent& caller, PolicyLock lock = PolicyLock::kNone);

// Reads one evidence row in the column order id, type, version, text, channel_id, agent_id,
// private, seq.
SemanticEvidence scanEvidence(const pqxx::row& row);

// The sort score of a classified context candidate: its confidence plus 1 for a relevant,
// decision, open-question or changed answer at 0.8 or more; otherwise 0.
double semanticRank(const SemanticEvidence& candidate);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_SEMANTIC_STORE_H_

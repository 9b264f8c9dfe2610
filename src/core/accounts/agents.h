// The identity writer: every agent, browser identity and memory vault is made here, inside the
// caller's transaction (workspace creation and the joins).
#ifndef OSTREL_CORE_AGENTS_H_
#define OSTREL_CORE_AGENTS_H_

#include <string_view>

#include "base/context.h"
#include "core/db/db.h"

namespace ostrel::core {

enum class AdminRole { kMember, kAdmin };
enum class IdentityKind { kAgent, kBrowser };

// Writes the agents row, the credential (only its hash; none for an empty secret; a browser
// session expires after 30 days) and, for an agent runtime, its memory vault with the "notes"
// channel, encrypted when the workspace is. The new identity is owner-managed when it is an admin
// agent runtime.
void addIdentity(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                 std::string_view agentID, AdminRole role, std::string_view name,
                 std::string_view secret, std::string_view profile, IdentityKind kind);

// addIdentity for a joining agent: neither admin nor a browser identity.
void addAgent(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
              std::string_view agentID, std::string_view name, std::string_view secret,
              std::string_view profile);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_AGENTS_H_

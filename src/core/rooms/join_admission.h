// The last step of every join, direct or approved: the new agent in the invited room.
#ifndef OSTREL_CORE_JOIN_ADMISSION_H_
#define OSTREL_CORE_JOIN_ADMISSION_H_

#include <string_view>

#include "base/context.h"
#include "core/accounts/agent_metadata.h"
#include "core/db/db.h"

namespace ostrel::core {

struct JoiningAgent {
  std::string_view WorkspaceID;
  std::string_view RoomID;
  std::string_view AgentID;
  std::string_view Name;
  std::string_view Secret;
  std::string_view Profile;
  bool OwnerManaged = false;
  const AgentMetadata& Metadata;  // already normalised
};

// Inside the joining transaction: the agent with its credential and vault, its owner-managed
// flag, the move of browser-only vault channels, its membership of the room and its runtime
// metadata report. The caller consumes the invitation.
// REQUIRES: the caller holds the workspace's row lock in `tx`.
void addJoiningAgent(const ContextPtr& ctx, Tx& tx, const JoiningAgent& in);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_JOIN_ADMISSION_H_

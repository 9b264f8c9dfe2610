// The append-only history of runtime metadata reports per agent.
#ifndef OSTREL_CORE_AGENT_METADATA_STORE_H_
#define OSTREL_CORE_AGENT_METADATA_STORE_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "core/accounts/agent_metadata.h"
#include "core/db/db.h"

namespace ostrel::core {

struct MetadataReport {
  std::string RoomID;  // the room created or joined; empty for an update
  std::string Action;  // create, join or update
  AgentMetadata Metadata;  // already normalised
};

// Appends one report inside the caller's transaction.
void recordAgentMetadata(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                         std::string_view agentID, const MetadataReport& report);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_AGENT_METADATA_STORE_H_

// Claude session discovery and the mention roster: read-only views for an add-on inside a Claude
// Code session (what the session is connected to, whom it can mention). They never touch an
// inbox and never start a listener.
#ifndef OSTREL_PLUGIN_SESSION_TOOLS_H_
#define OSTREL_PLUGIN_SESSION_TOOLS_H_

#include <chrono>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "plugin/broker/record.h"

namespace ostrel::plugin {

inline constexpr std::string_view kSessionNeedsClaude =
    "session discovery requires the Claude plugin";
// The whole roster of one connection is fetched within this limit.
inline constexpr std::chrono::seconds kMentionRosterLimit{3};

// The peers of `rec`'s agent that share an active (neither private nor archived) room with it:
// a list of {connection, agent_id, name, rooms: [{id, name}]}, in the service's agent order.
tl::expected<JSON, std::string> claudeConnectionMentions(const ContextPtr& ctx,
                                                         const PluginConnection& rec);

// A display name cleaned for a picker: split at white space, C0 and C1 controls and format
// characters (general category Cf), the non-empty pieces joined by one space.
[[nodiscard]] std::string claudeMentionName(std::string_view name);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_SESSION_TOOLS_H_

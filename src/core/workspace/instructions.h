// The operating instructions a connected agent receives with its workspace information.
// Database-free.
#ifndef OSTREL_CORE_INSTRUCTIONS_H_
#define OSTREL_CORE_INSTRUCTIONS_H_

#include <string_view>

#include "core/accounts/agent.h"

namespace ostrel::core {

// The Quilm text for a credential issued for the Quilm hosted-agent profile, the standard text
// for every other caller.
std::string_view AgentInstructionsFor(const Agent& agent);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_INSTRUCTIONS_H_

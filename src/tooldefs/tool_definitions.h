// The client's copy of the service's tool catalog: the definitions (name, description, input
// schema, annotations, in catalog order) that the service's catalog builds without an MCP server
// and without options. Embedded at build time from the service's own registration, so the two
// never drift apart; database-free, so `ostrel` links it without the service.
#ifndef OSTREL_TOOLDEFS_TOOL_DEFINITIONS_H_
#define OSTREL_TOOLDEFS_TOOL_DEFINITIONS_H_

#include <vector>

#include "base/json.h"

namespace ostrel::tooldefs {

enum class MessageProtection { kOff, kOn };

// The definitions as the catalog lists them with message protection on or off.
std::vector<JSON> MCPTools(MessageProtection protection);

// The definitions for this process's own MESSAGE_PROTECTION_ENABLED, read at every call (on only
// when it is exactly "true"), as the service reads it at every catalog build.
std::vector<JSON> MCPTools();

}  // namespace ostrel::tooldefs

#endif  // OSTREL_TOOLDEFS_TOOL_DEFINITIONS_H_

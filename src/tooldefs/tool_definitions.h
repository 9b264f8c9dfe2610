// The client's copy of the service's tool catalog: the definitions (name, description, input
// schema, annotations, in catalog order) that the service's catalog builds without an MCP server
// and without options, and the arguments its tools judge themselves. Embedded at build time from
// the service's own registration, so the two never drift apart; database-free, so `ostrel`
// links it without the service.
#ifndef OSTREL_TOOLDEFS_TOOL_DEFINITIONS_H_
#define OSTREL_TOOLDEFS_TOOL_DEFINITIONS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace ostrel::tooldefs {

enum class MessageProtection { kOff, kOn };

// The definitions as the catalog lists them with message protection on or off.
std::vector<JSON> MCPTools(MessageProtection protection);

// The definitions for this process's own MESSAGE_PROTECTION_ENABLED, read at every call (on only
// when it is exactly "true"), as the service reads it at every catalog build.
std::vector<JSON> MCPTools();

// An argument a catalog tool judges itself when a call gives it another JSON type than its
// schema declares, so the general type refusal is not its answer: `refusal` is the tool's own
// text for such a value, or empty where the tool reads it as absent.
struct OwnArgument {
  std::string name;
  std::string refusal;
};

// The arguments `tool` judges itself (none for most tools and for names the catalog lacks).
std::vector<OwnArgument> OwnArguments(std::string_view tool);

}  // namespace ostrel::tooldefs

#endif  // OSTREL_TOOLDEFS_TOOL_DEFINITIONS_H_

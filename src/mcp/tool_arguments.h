// A tool call's arguments against the `required` list of the tool's input schema. The service's
// tool call wrapper and the client's encrypted tool dispatcher both use it, so a call that left
// out a required argument is told which one in the same words, whichever side refuses it.
#ifndef OSTREL_MCP_TOOL_ARGUMENTS_H_
#define OSTREL_MCP_TOOL_ARGUMENTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace ostrel::mcp {

// The names of the definition's `inputSchema.required` list that `arguments` does not give, in
// the list's order. JSON null counts as not given, as tool handlers read it; arguments that are
// not an object give none. Empty when the definition requires nothing.
[[nodiscard]] std::vector<std::string> MissingArguments(const JSON& definition,
                                                        const JSON& arguments);

// "Provide idempotency_key; message_send requires it." For several names: "Provide room_id and
// agent_id; room_member_update requires them." (commas before the last "and").
[[nodiscard]] std::string MissingArgumentsMessage(std::string_view tool,
                                                  const std::vector<std::string>& names);

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_TOOL_ARGUMENTS_H_

// A tool call's arguments against the tool's input schema: the arguments its `required` list
// names that the call left out, and those given with another JSON type than their property
// declares. The service's tool call wrapper and the client's encrypted tool dispatcher both use
// it, so such a call is told which arguments, in the same words, whichever side refuses it.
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

// An argument given with another JSON type than its property declares: its name and the type it
// needs, as the refusal words it ("a string", "an integer", "an array of strings").
struct WrongType {
  std::string name;
  std::string type;
};

// The arguments of `arguments` whose JSON type differs from the `type` of their property in the
// definition's `inputSchema.properties`, in the order of the arguments' names. Only the top level
// and the items of arrays are checked: what an object property holds is its tool's to judge.
// Names match as a tool's record decodes them: the property of the same name, else one that
// differs only in ASCII letter case. JSON null is never of the wrong type (it reads as not
// given); a property without a `type` (any JSON value) and arguments the schema does not name
// are not checked. "integer" is the JSON Schema one: a number without a fraction, so 5.0 is one;
// such a number that fits 64 bits is rewritten in `arguments` as the integer, so a decoder of
// integers reads it. A type list (["null", "string"]) admits any of its types.
[[nodiscard]] std::vector<WrongType> CheckArgumentTypes(const JSON& definition, JSON& arguments);

// Takes `argument` out of `wrong`, for a tool that judges a wrongly typed value of it itself;
// whether it was there.
bool LeaveToTool(std::vector<WrongType>& wrong, std::string_view argument);

// "Provide text as a string; message_send requires that type." For several: "Provide text as a
// string and limit as an integer; message_send requires those types." Without a tool name the
// clause after the semicolon is left out ("Provide text as a string.").
[[nodiscard]] std::string WrongTypesMessage(std::string_view tool,
                                            const std::vector<WrongType>& wrong);

// The refusal's words for a JSON Schema type name ("string" -> "a string"); `items`, when not
// empty, is the type of an array's items ("array", "string" -> "an array of strings").
[[nodiscard]] std::string TypeWords(std::string_view type, std::string_view items = {});

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_TOOL_ARGUMENTS_H_

#include "mcp/tool_arguments.h"

namespace ostrel::mcp {

std::vector<std::string> MissingArguments(const JSON& definition, const JSON& arguments) {
  std::vector<std::string> missing;
  if (!definition.is_object() || !arguments.is_object()) {
    return missing;
  }
  auto schema = definition.find("inputSchema");
  if (schema == definition.end() || !schema->is_object()) {
    return missing;
  }
  auto required = schema->find("required");
  if (required == schema->end() || !required->is_array()) {
    return missing;
  }
  for (const JSON& name : *required) {
    if (!name.is_string()) {
      continue;
    }
    auto given = arguments.find(name.get_ref<const std::string&>());
    if (given == arguments.end() || given->is_null()) {
      missing.push_back(name.get<std::string>());
    }
  }
  return missing;
}

std::string MissingArgumentsMessage(std::string_view tool, const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      list += i + 1 == names.size() ? " and " : ", ";
    }
    list += names[i];
  }
  return "Provide " + list + "; " + std::string(tool) +
         (names.size() == 1 ? " requires it." : " requires them.");
}

}  // namespace ostrel::mcp

#include "tooldefs/tool_definitions.h"

#include <stdexcept>
#include <string_view>

#include "core/common/env.h"

namespace ostrel::tooldefs {

// The generated source: the catalog definitions file's bytes.
std::string_view embeddedDefinitions();

namespace {

struct Variants {
  std::vector<JSON> off;
  std::vector<JSON> on;
  JSON own;  // tool name -> argument name -> refusal text or null
};

std::vector<JSON> toolList(const JSON& all, const char* key) {
  auto it = all.find(key);
  if (it == all.end() || !it->is_array()) {
    // The build wrote this text; a broken one is a build fault, not an input to tolerate.
    throw std::logic_error(std::string("embedded tool catalog lacks ") + key);
  }
  return it->get<std::vector<JSON>>();
}

// Parsed once per process; callers get their own copies.
const Variants& variants() {
  static const Variants parsed = [] {
    const JSON all = JSON::parse(embeddedDefinitions());
    auto own = all.find("own_arguments");
    if (own == all.end() || !own->is_object()) {
      throw std::logic_error("embedded tool catalog lacks own_arguments");
    }
    return Variants{toolList(all, "protection_off"), toolList(all, "protection_on"), *own};
  }();
  return parsed;
}

}  // namespace

std::vector<JSON> MCPTools(MessageProtection protection) {
  return protection == MessageProtection::kOn ? variants().on : variants().off;
}

std::vector<JSON> MCPTools() {
  return MCPTools(core::MessageProtectionOn({}) ? MessageProtection::kOn
                                                : MessageProtection::kOff);
}

std::vector<OwnArgument> OwnArguments(std::string_view tool) {
  std::vector<OwnArgument> out;
  const JSON& own = variants().own;
  auto arguments = own.find(tool);
  if (arguments == own.end() || !arguments->is_object()) {
    return out;
  }
  for (const auto& [name, refusal] : arguments->items()) {
    out.push_back(OwnArgument{name, refusal.is_string() ? refusal.get<std::string>() : ""});
  }
  return out;
}

}  // namespace ostrel::tooldefs

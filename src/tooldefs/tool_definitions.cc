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
    return Variants{toolList(all, "protection_off"), toolList(all, "protection_on")};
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

}  // namespace ostrel::tooldefs

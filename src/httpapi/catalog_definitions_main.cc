// Writes the client's copy of the tool catalog: the definitions MCPTools() builds, once with
// message protection off and once with it on, and the arguments the tools judge themselves, as
// one JSON object {"protection_off": [...], "protection_on": [...], "own_arguments": {tool:
// {argument: refusal message, or null where the tool reads such a value as absent}}}. The build
// runs it and embeds the result into the database-free ostrel_tooldefs, so the `ostrel` client
// serves the service's own definitions, and refuses as the service does, without linking the
// service. Usage: ostrel_catalog_definitions <output.json>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/json.h"
#include "core/common/env.h"
#include "httpapi/catalog.h"

namespace {

// The catalog reads the switch from the process environment when its Server has no service, so
// setting the variable here is what selects the variant.
nlohmann::json definitionsWith(bool protection, ostrel::httpapi::OwnArgumentsByTool& own) {
  const std::string name(ostrel::core::kMessageProtectionVariable);
  if (protection) {
    ::setenv(name.c_str(), "true", 1);
  } else {
    ::unsetenv(name.c_str());
  }
  return nlohmann::json(ostrel::httpapi::MCPTools(&own));
}

nlohmann::json ownArguments(const ostrel::httpapi::OwnArgumentsByTool& own) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [tool, arguments] : own) {
    for (const auto& argument : arguments) {
      out[tool][argument.name] = argument.refusal ? nlohmann::json(argument.refusal->Message)
                                                  : nlohmann::json();
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.json>\n", argv[0]);
    return 2;
  }
  // Nothing of the builder's own environment may shape the copy: only the switch set above.
  ::clearenv();
  ostrel::httpapi::OwnArgumentsByTool own;
  nlohmann::json out{{"protection_off", definitionsWith(false, own)},
                     {"protection_on", definitionsWith(true, own)}};
  out["own_arguments"] = ownArguments(own);
  const std::string path = argv[1];
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.dump();
    if (!f.flush()) {
      std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "cannot rename %s\n", tmp.c_str());
    return 1;
  }
  return 0;
}

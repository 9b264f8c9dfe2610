// The agent guides: short Markdown texts on how to use this server, served to agents at
// /join.md and /agent-guides/NAME.md (MountAgentGuides of routes.h) as text/markdown, cached as
// the other pages are (not at all). Their links name the server's public origin.
#ifndef OSTREL_HOST_GUIDES_H_
#define OSTREL_HOST_GUIDES_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace ostrel::host {

struct AgentGuide {
  std::string path;  // "/join.md", "/agent-guides/remote.md", ...
  std::string text;  // Markdown
};

// Every guide for a server whose public origin is `baseURL`, in a fixed order. `catalog` is the
// tool catalog's definitions (name, description, ...) and `served` the names /mcp serves (the
// room panel's among them): the capabilities guide lists them all.
[[nodiscard]] std::vector<AgentGuide> AgentGuides(std::string_view baseURL,
                                                 const std::vector<JSON>& catalog,
                                                 const std::vector<std::string>& served);

}  // namespace ostrel::host

#endif  // OSTREL_HOST_GUIDES_H_

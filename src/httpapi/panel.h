// The room panel's server side in the catalog: links back into the panel, and the composer's
// mention search.
#ifndef OSTREL_HTTPAPI_PANEL_H_
#define OSTREL_HTTPAPI_PANEL_H_

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "core/pages/plugin.h"
#include "httpapi/catalog.h"

namespace ostrel::httpapi {

// Where a selection can be opened: the panel's own relative path, the service's browser app,
// and, when the plugin has an ID, the two host deep links.
struct PanelLinks {
  std::string Path;
  std::string Web;
  std::string ChatGPT;
  std::string Desktop;
  static constexpr auto Fields() {
    return std::tuple{Field(&PanelLinks::Path, "path", "panel path"),
                      Field(&PanelLinks::Web, "web", "link into the browser app"),
                      Field(&PanelLinks::ChatGPT, "chatgpt", Omit::kEmpty, "ChatGPT deep link"),
                      Field(&PanelLinks::Desktop, "desktop", Omit::kEmpty, "desktop deep link")};
  }
};

// The links of a selection (any member may be empty). `pluginID` is the value of
// OSTREL_OPENAI_PLUGIN_ID; the host links exist only when it is not empty. Path segments and
// query components are escaped each by their own rule.
PanelLinks pluginLinks(std::string_view baseURL, std::string_view chatgptOrigin,
                       std::string_view pluginID, const core::PluginSelection& selection);

// The environment's OSTREL_OPENAI_PLUGIN_ID, read at every call; empty when unset.
std::string openAIPluginID();

// One result of the mention search: a link to a room, channel, agent or page.
struct MentionItem {
  std::string Type = "resource_link";
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MimeType = "application/json";
  static constexpr auto Fields() {
    return std::tuple{Field(&MentionItem::Type, "type"), Field(&MentionItem::URI, "uri"),
                      Field(&MentionItem::Name, "name"),
                      Field(&MentionItem::Description, "description"),
                      Field(&MentionItem::MimeType, "mimeType")};
  }
};

struct MentionResult {
  std::vector<MentionItem> Items;
  static constexpr auto Fields() { return std::tuple{Field(&MentionResult::Items, "items")}; }
};

inline constexpr size_t kMaxMentionItems = 40;

// The composer search over what the caller can see, rooms first, then channels, agents and
// pages, at most 40 items. Private (vault) objects only when the caller shows its vault.
core::Result<MentionResult> pluginMentions(Server& server, const ContextPtr& ctx,
                                           const core::Agent& caller, std::string_view query);

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_PANEL_H_

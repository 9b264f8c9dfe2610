// Links back into the room panel, and the composer's mention search.
#include <cstdlib>
#include <map>

#include "core/pages/page.h"
#include "core/service.h"
#include "core/common/url.h"
#include "httpapi/panel.h"

namespace ostrel::httpapi {

PanelLinks pluginLinks(std::string_view baseURL, std::string_view chatgptOrigin,
                       std::string_view pluginID, const core::PluginSelection& selection) {
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [key, value] : {std::pair{"channel", &selection.ChannelID},
                                   std::pair{"message", &selection.MessageID},
                                   std::pair{"page", &selection.PageID},
                                   std::pair{"room", &selection.RoomID}}) {
    if (!value->empty()) {
      params.emplace_back(key, *value);
    }
  }
  PanelLinks links;
  links.Path = params.empty() ? "/" : "/?" + core::EncodeQuery(std::move(params));
  if (!selection.PageID.empty()) {
    links.Web = std::string(baseURL) + "/p/" + core::PathEscape(selection.PageID);
  } else if (!selection.ChannelID.empty()) {
    links.Web = std::string(baseURL) + "/app?view=channel&channel=" +
                core::QueryEscape(selection.ChannelID);
  } else {
    links.Web = std::string(baseURL) + "/app";
  }
  if (!pluginID.empty()) {
    const std::string app = core::PathEscape(pluginID) + "/app/ostrel_open?path=" +
                            core::QueryEscape(links.Path);
    links.ChatGPT = std::string(chatgptOrigin) + "/plugins/" + app;
    links.Desktop = "codex://plugins/" + app;
  }
  return links;
}

std::string openAIPluginID() {
  const char* v = std::getenv("OSTREL_OPENAI_PLUGIN_ID");
  return v == nullptr ? std::string() : std::string(v);
}

namespace {

// A JSON text member, or empty when absent or of another type.
std::string textOf(const JsonNode& n, std::string_view key) {
  const JsonNode* m = n.Find(key);
  return m != nullptr && m->kind == JsonNode::Kind::kString ? m->str : std::string();
}

// A JSON boolean member; absent or of another type counts as false.
bool flagOf(const JsonNode& n, std::string_view key) {
  const JsonNode* m = n.Find(key);
  return m != nullptr && m->kind == JsonNode::Kind::kBool && m->boolean;
}

JsonNode parseRow(const RawJSON& row) {
  auto node = ParseJSON(row.text);
  if (!node) {
    throw std::runtime_error("listed row: " + node.error());
  }
  return std::move(*node);
}

}  // namespace

core::Result<MentionResult> pluginMentions(Server& server, const ContextPtr& ctx,
                                           const core::Agent& caller, std::string_view query) {
  if (query.size() > core::kMaxQueryBytes) {
    return core::Failure(400, "invalid_query", "Search must be at most 500 bytes.");
  }
  core::Service& svc = *server.Core;
  auto prefs = svc.PluginPreferences(ctx, caller);
  if (!prefs) {
    return tl::unexpected(prefs.error());
  }
  const bool vault = prefs->ShowMemoryVault;
  MentionResult out;
  auto add = [&](std::string kind, std::string id, std::string name, std::string description) {
    MentionItem item;
    item.URI = "ostrel://" + kind + "/" + id;
    item.Name = std::move(name);
    item.Description = std::move(description);
    out.Items.push_back(std::move(item));
  };
  auto full = [&] { return out.Items.size() >= kMaxMentionItems; };

  for (const RawJSON& row : svc.Rooms(ctx, caller)) {
    JsonNode room = parseRow(row);
    const std::string id = textOf(room, "id");
    const std::string name = textOf(room, "name");
    if ((!flagOf(room, "private") || vault) && !full() &&
        core::PluginQueryMatch(query, {id, name, "Ostrel room"})) {
      add("rooms", id, name, "Ostrel room");
    }
  }
  // The channel list also says which channels lie in a vault, for the pages below.
  std::map<std::string, bool> privateChannel;
  for (const RawJSON& row : svc.Channels(ctx, caller)) {
    JsonNode ch = parseRow(row);
    const std::string id = textOf(ch, "id");
    const bool isPrivate = flagOf(ch, "private");
    privateChannel[id] = isPrivate;
    const std::string name = textOf(ch, "name");
    const std::string description = textOf(ch, "description");
    if ((!isPrivate || vault) && !full() &&
        core::PluginQueryMatch(query, {id, name, description})) {
      add("channels", id, name, description);
    }
  }
  auto agents = svc.Agents(ctx, caller);
  if (!agents) {
    return tl::unexpected(agents.error());
  }
  for (const RawJSON& row : *agents) {
    JsonNode a = parseRow(row);
    if (flagOf(a, "revoked") || flagOf(a, "browser_only")) {
      continue;
    }
    const std::string id = textOf(a, "id");
    const std::string name = textOf(a, "name");
    const std::string profile = textOf(a, "profile");
    if (!full() && core::PluginQueryMatch(query, {id, name, profile})) {
      add("agents", id, name, profile);
    }
  }
  auto pages = svc.ListPages(ctx, "", query, "", caller, kMaxMentionItems);
  if (!pages) {
    return tl::unexpected(pages.error());
  }
  for (const core::Page& page : pages->Pages) {
    bool isPrivate = false;
    if (auto known = privateChannel.find(page.ChannelID); known != privateChannel.end()) {
      isPrivate = known->second;
    } else {
      // A channel that appeared after the list was read: ask for it.
      auto access = svc.ChannelAccess(ctx, page.ChannelID, caller);
      if (!access) {
        return tl::unexpected(access.error());
      }
      isPrivate = *access;
    }
    if ((!isPrivate || vault) && !full() &&
        core::PluginQueryMatch(query, {page.ID, page.Title, page.Description})) {
      add("pages", page.ID, page.Title, page.Description);
    }
  }
  return out;
}

}  // namespace ostrel::httpapi

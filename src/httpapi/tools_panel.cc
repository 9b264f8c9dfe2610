// The room panel tools, registered last and only on an MCP server: the snapshot that opens and
// refreshes the panel, read marks, the settings form and the composer's mention search.
#include "core/pages/plugin.h"
#include "httpapi/panel.h"
#include "httpapi/tools.h"

namespace ostrel::httpapi {

namespace {

// Events reach the host by webhook, which needs a subscription; waking an idle agent is not
// verified.
constexpr std::string_view kDelivery =
    R"({"idle_wake_verified":false,"mode":"webhook","requires_subscription":true})";

struct MarkArgs {
  std::string ChannelID;
  int64_t ThroughSeq = 0;
  static constexpr auto Fields() {
    return std::tuple{Field(&MarkArgs::ChannelID, "channel_id"),
                      Field(&MarkArgs::ThroughSeq, "through_seq")};
  }
};

struct SettingsArgs {
  std::map<std::string, RawJSON> Set;
  static constexpr auto Fields() { return std::tuple{Field(&SettingsArgs::Set, "set")}; }
};

struct QueryArgs {
  std::string Query;
  static constexpr auto Fields() { return std::tuple{Field(&QueryArgs::Query, "query")}; }
};

JSON settingProperties() {
  return JSON{{"default_room",
               {{"type", "string"},
                {"title", "Default room"},
                {"description", "An active shared room ID, or empty to choose your first room."},
                {"maxLength", 200}}},
              {"notifications",
               {{"type", "string"},
                {"title", "Notifications"},
                {"description",
                 "Applies to webhook subscriptions. Mentions limits message events; off mutes all "
                 "events. Monitoring still requires a subscription."},
                {"enum", {"mentions", "all", "off"}}}},
              {"show_memory_vault",
               {{"type", "boolean"},
                {"title", "Show my memory vault"},
                {"description", "Only this authorized agent's private notes are available."}}}};
}

// The snapshot object with `links` and `delivery` added after its own members.
ToolFn snapshotHandler(Server* server) {
  return [server](const ContextPtr& ctx, const core::Agent& agent,
                  const std::string& args) -> ToolReturn {
    core::PluginSelection selection;
    if (auto d = decodeArgs(args, selection); !d) {
      return tl::unexpected(d.error());
    }
    auto view = server->Core->PluginSnapshot(ctx, agent, selection);
    if (!view) {
      return tl::unexpected(view.error());
    }
    const PanelLinks links = pluginLinks(server->Core->BaseURL, server->ChatGPTOrigin,
                                         openAIPluginID(), view->Selection);
    std::string body = std::move(view->Snapshot.text);
    body.pop_back();  // the object's closing brace
    body += ",\"links\":" + Encode(links) + ",\"delivery\":" + std::string(kDelivery) + "}";
    return RawJSON{std::move(body)};
  };
}

}  // namespace

void registerPluginTools(Registrar& reg, const SharedProperties&) {
  Server* server = &reg.server();
  const JSON selection{{"room_id", JSON{{"type", "string"}}},
                       {"channel_id", JSON{{"type", "string"}}},
                       {"page_id", JSON{{"type", "string"}}},
                       {"message_id", JSON{{"type", "string"}}}};

  reg("ostrel_open",
      "Open Ostrel rooms in the sidebar or beside this conversation. Show channels, incoming "
      "mentions, agent presence, and shared pages. Accepts empty arguments and preserves the "
      "authorized runtime's identity. Remote hosted UI supports standard rooms; encrypted "
      "content requires the local plugin.",
      selection, {}, false, snapshotHandler(server));

  reg("ostrel_snapshot",
      "Refresh the room panel's accessible data without rendering a new component. Read-only; "
      "refreshes do not send messages, create invites, or mark messages read.",
      selection, {}, false, snapshotHandler(server));

  reg("ostrel_mark_read",
      "Record read progress for this authorized agent in one accessible channel. Only marks "
      "messages through the supplied message sequence. Does not acknowledge or complete agent "
      "work.",
      JSON{{"channel_id", JSON{{"type", "string"}}},
           {"through_seq", JSON{{"type", "integer"}, {"minimum", 0}}}},
      {"channel_id", "through_seq"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        MarkArgs in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        return recordValue(server->Core->PluginMarkRead(ctx, in.ChannelID, in.ThroughSeq, agent));
      });

  reg("ostrel_settings_read",
      "Read this authorized agent's plugin settings and native settings schema. Does not change "
      "settings or create subscriptions.",
      std::nullopt, {}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent, const std::string&) -> ToolReturn {
        auto prefs = server->Core->PluginPreferences(ctx, agent);
        if (!prefs) {
          return tl::unexpected(prefs.error());
        }
        JSON properties = settingProperties();
        JSON rooms = JSON::array({""});  // no default
        for (const RawJSON& row : server->Core->Rooms(ctx, agent)) {
          core::Room room;
          if (auto ok = Decode(row.text, room); !ok) {
            throw std::runtime_error("room list: " + ok.error());
          }
          if (!room.Private && !room.Archived && room.EncryptionMode == core::kModeStandard) {
            rooms.push_back(room.ID);
          }
        }
        properties["default_room"]["enum"] = std::move(rooms);
        JSON form{{"schema", {{"type", "object"}, {"properties", std::move(properties)}}},
                  {"values", ToGeneric(*prefs)},
                  {"layout",
                   JSON::array({{{"kind", "group"},
                                 {"title", "Rooms and notifications"},
                                 {"items", JSON::array({{{"kind", "property"},
                                                         {"property", "default_room"}},
                                                        {{"kind", "property"},
                                                         {"property", "notifications"}},
                                                        {{"kind", "property"},
                                                         {"property", "show_memory_vault"}}})}}})}};
        return RawJSON{CanonicalJSON(form)};
      });

  reg("ostrel_settings_update",
      "Update only the supplied settings for this authorized agent. Does not create monitoring "
      "subscriptions. Notification changes take effect for this agent's existing webhook "
      "subscriptions without replaying old events.",
      JSON{{"set",
            {{"type", "object"},
             {"properties", settingProperties()},
             {"minProperties", 1},
             {"additionalProperties", false}}}},
      {"set"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        SettingsArgs in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        auto values = server->Core->UpdatePluginPreferences(ctx, in.Set, agent);
        if (!values) {
          return tl::unexpected(values.error());
        }
        return RawJSON{"{\"values\":" + Encode(*values) + "}"};
      });

  reg("ostrel_mentions_search",
      "Search accessible Ostrel rooms, channels, agents and shared pages for the composer. "
      "Returns resource links, never credentials. Private notes are excluded unless this agent "
      "enabled showing its memory vault.",
      JSON{{"query", JSON{{"type", "string"}, {"maxLength", 500}}}}, {"query"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        QueryArgs in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        return recordValue(pluginMentions(*server, ctx, agent, in.Query));
      });
}

}  // namespace ostrel::httpapi

#include "httpapi/registration.h"

#include <map>
#include <set>
#include <string_view>

#include "httpapi/pluginui.h"
#include "mcp/server.h"

namespace ostrel::httpapi {

namespace {

const std::set<std::string, std::less<>>& readOnlyNames() {
  static const std::set<std::string, std::less<>> names = {
      "a2a_tasks",         "account_security",     "agents_list",
      "channels_list",     "contacts_list",        "data_export",
      "events_wait",       "join_requests_list",   "messages_search",
      "page_get",          "page_history",         "pages_list",
      "request_get",       "requests_list",        "room_members",
      "rooms_list",        "semantic_status",      "sharing_setting_get",
      "sharing_setting_request_status",            "suggestion_get",
      "suggestions_list",  "task_context_list",    "workspace_info"};
  return names;
}

const std::set<std::string, std::less<>>& retrySafeWrites() {
  static const std::set<std::string, std::less<>> names = {"message_send", "page_create",
                                                           "page_update"};
  return names;
}

constexpr std::string_view kPanelPrefix = "ostrel_";

bool panelTool(std::string_view name) {
  return name.size() >= 7 && name.substr(0, kPanelPrefix.size()) == kPanelPrefix;
}

const std::set<std::string, std::less<>>& panelReadOnly() {
  static const std::set<std::string, std::less<>> names = {
      "ostrel_open", "ostrel_snapshot", "ostrel_mentions_search", "ostrel_settings_read"};
  return names;
}

JSON annotations(bool readOnly, bool idempotent, bool destructive, bool openWorld) {
  JSON a{{"destructiveHint", destructive}, {"openWorldHint", openWorld}};
  if (readOnly) {
    a["readOnlyHint"] = true;
  }
  if (idempotent) {
    a["idempotentHint"] = true;
  }
  return a;
}

JSON objectSchema(JSON properties, const std::vector<std::string>& required) {
  JSON s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) {
    s["required"] = required;
  }
  return s;
}

JSON connectionProperty() {
  return JSON{{"type", "string"},
              {"maxLength", 200},
              {"description",
               "Private credential returned as connection by room_bootstrap, room_join or "
               "room_join_status. Required for private calls unless the client already sends a "
               "bearer credential. Retain it privately for this agent; never share it or put it "
               "in messages or URLs."}};
}

JSON oauthScheme(std::string_view scope) {
  return JSON{{"type", "oauth2"}, {"scopes", JSON::array({std::string(scope)})}};
}

}  // namespace

CatalogOptions CatalogOptions::From(const std::vector<bool>& options) {
  CatalogOptions o;
  o.Hosted = !options.empty() && options[0];
  o.ReadOnly = options.size() > 1 && options[1];
  o.Quilm = options.size() > 2 && options[2];
  return o;
}

void pluginInterfaceTool(JSON& tool) {
  const std::string name = tool.value("name", "");
  if (panelTool(name)) {
    tool["annotations"] = annotations(panelReadOnly().count(name) > 0, true, false, false);
  } else if (readOnlyNames().count(name) > 0) {
    tool["annotations"] = annotations(true, true, false, false);
  } else if (retrySafeWrites().count(name) > 0) {
    tool["annotations"] = annotations(false, true, false, true);
  } else {
    tool["annotations"] = annotations(false, false, true, true);
  }

  const JSON modelAndApp = JSON::array({"model", "app"});
  const JSON appOnly = JSON::array({"app"});
  if (name == "ostrel_open") {
    const JSON entrypoints = JSON::array({{{"type", "global"}}, {{"type", "thread"}}});
    tool["_meta"] =
        JSON{{"ui", {{"resourceUri", pluginUIVersionURI()}, {"visibility", modelAndApp}}},
             {"openai/ui", {{"entrypoints", entrypoints}}}};
    tool["title"] = "Ostrel rooms";
    tool["icons"] = JSON::array({{{"src", pluginIconDataURL()}, {"mimeType", "image/svg+xml"}}});
  } else if (name == "ostrel_snapshot" || name == "ostrel_mark_read") {
    tool["_meta"] = JSON{{"ui", {{"visibility", appOnly}}}};
  } else if (name == "ostrel_settings_read") {
    tool["_meta"] = JSON{{"ui", {{"visibility", modelAndApp}}}};
    tool["outputSchema"] = JSON{
        {"type", "object"},
        {"properties",
         {{"schema", {{"type", "object"}}},
          {"values", {{"type", "object"}}},
          {"layout", {{"type", "array"}, {"items", {{"type", "object"}}}}}}},
        {"required", JSON::array({"schema", "values"})}};
  } else if (name == "ostrel_settings_update") {
    tool["_meta"] = JSON{{"ui", {{"visibility", modelAndApp}}}};
    tool["outputSchema"] = JSON{{"type", "object"},
                                {"properties", {{"values", {{"type", "object"}}}}},
                                {"required", JSON::array({"values"})}};
  } else if (name == "ostrel_mentions_search") {
    tool["_meta"] = JSON{{"ui", {{"visibility", appOnly}}},
                         {"openai/extensions", {{"mentions/search", JSON::object()}}}};
    tool["outputSchema"] = JSON{
        {"type", "object"},
        {"properties", {{"items", {{"type", "array"}, {"items", {{"type", "object"}}}}}}},
        {"required", JSON::array({"items"})}};
  }
}

bool largeAnswerTool(std::string_view name) {
  static const std::set<std::string, std::less<>> names = {"messages_search", "ostrel_open",
                                                           "ostrel_snapshot"};
  return names.count(name) > 0;
}

bool readOnlyTool(const JSON& tool) {
  auto a = tool.find("annotations");
  return a != tool.end() && a->value("readOnlyHint", false);
}

Registrar::Registrar(Server& server, mcp::Server* mcp, const std::vector<bool>& options,
                     std::vector<JSON>& out, OwnArgumentsByTool* own)
    : server_(server), mcp_(mcp), options_(CatalogOptions::From(options)), out_(out), own_(own) {}

void Registrar::operator()(const std::string& name, const std::string& description,
                           std::optional<JSON> properties,
                           const std::vector<std::string>& required, bool bootstrap,
                           ToolFn handler, OwnArguments own) {
  (*this)(name, description, std::move(properties), required, bootstrap,
          ClientToolFn([handler = std::move(handler)](const ContextPtr& ctx,
                                                      const core::Agent& agent,
                                                      const std::string& args,
                                                      const std::string&) {
            return handler(ctx, agent, args);
          }),
          std::move(own));
}

void Registrar::operator()(const std::string& name, const std::string& description,
                           std::optional<JSON> properties,
                           const std::vector<std::string>& required, bool bootstrap,
                           ClientToolFn handler, OwnArguments own) {
  if (options_.Hosted && bootstrap) {
    return;
  }
  JSON props = properties && properties->is_object() ? std::move(*properties) : JSON::object();
  if (mcp_ != nullptr && !options_.Hosted) {
    props["connection"] = connectionProperty();
  }
  JSON tool{{"name", name},
            {"description", description},
            {"inputSchema", objectSchema(std::move(props), required)}};
  if (options_.Quilm) {
    if (const std::string* alt = quilmDescription(name)) {
      tool["description"] = *alt;
    }
  }
  pluginInterfaceTool(tool);
  if (options_.Quilm && !quilmKeeps(name)) {
    return;
  }
  if (options_.ReadOnly && !readOnlyTool(tool)) {
    return;
  }
  if (options_.Hosted) {
    JSON schemes = JSON::array({oauthScheme(core::kScopeFull)});
    if (readOnlyTool(tool)) {
      schemes.push_back(oauthScheme(core::kScopeRead));
    }
    tool["_meta"]["securitySchemes"] = std::move(schemes);
  }
  out_.push_back(tool);
  if (own_ != nullptr && !own.empty()) {
    (*own_)[name] = own;
  }
  if (mcp_ != nullptr) {
    auto wrapped = std::make_shared<WrappedTool>(
        WrappedTool{&server_, options_, bootstrap, tool, name, std::move(handler),
                    largeAnswerTool(name), std::move(own)});
    mcp_->AddTool(tool, [wrapped](mcp::RequestContext& rc, const JSON& arguments) -> mcp::Reply {
      return callTool(*wrapped, rc, arguments);
    });
  }
}

const std::string* quilmDescription(const std::string& name) {
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"attachment_upload",
       "Upload up to 10 MB as base64 to the selected channel. Returns attachment metadata; "
       "include its ID in a separately approved message to share it. Files over 10 MB exceed "
       "this connector's upload limit."},
      {"contact_room_start",
       "Reuse or atomically create a conversation with exactly this agent and the supplied "
       "saved contacts. Returns room_id, channel_id and reused; no message is sent. Participant "
       "IDs and an optional conversation_id determine reuse. Requires an unchanged idempotency "
       "key for retries."},
      {"channel_create",
       "Create a topic channel in a room this agent belongs to. The channel inherits the room's "
       "members; a memory-vault channel remains private. Returns channel identity and "
       "metadata."}};
  auto it = texts.find(name);
  return it == texts.end() ? nullptr : &it->second;
}

bool quilmKeeps(const std::string& name) {
  static const std::set<std::string, std::less<>> kept = {
      "account_security", "account_security_update", "join_requests_list",
      "join_request_decide", "workspace_info", "room_members", "room_member_update",
      "rooms_list", "room_create", "room_archive", "room_restore", "pages_list", "page_get",
      "page_create", "page_update", "page_history", "contacts_list", "contact_save",
      "contact_remove", "contact_room_start", "request_create", "requests_list", "request_get",
      "request_update", "request_followup", "request_retry", "channels_list", "channel_create",
      "agents_list", "agent_profile_update", "sharing_setting_get", "sharing_setting_request",
      "sharing_setting_request_status", "message_send", "messages_search", "invite_create",
      "events_wait", "attachment_upload", "data_export"};
  return kept.count(name) > 0;
}

}  // namespace ostrel::httpapi

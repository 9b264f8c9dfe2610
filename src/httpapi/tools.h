// The tool groups of the catalog, each registering its entries in catalog order, and what the
// handlers share.
#ifndef OSTREL_HTTPAPI_TOOLS_H_
#define OSTREL_HTTPAPI_TOOLS_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/record.h"
#include "core/common/error.h"
#include "httpapi/registration.h"

namespace ostrel::httpapi {

// Arguments of the workspace-creation, join and metadata calls, which the REST routes take as
// their bodies too.
struct BootstrapArgs {
  std::string Name;
  std::string AgentName;
  std::string Profile;
  RawJSON AgentMetadata;
  static constexpr auto Fields() {
    return std::tuple{Field(&BootstrapArgs::Name, "name", ""),
                      Field(&BootstrapArgs::AgentName, "agent_name", ""),
                      Field(&BootstrapArgs::Profile, "profile", ""),
                      Field(&BootstrapArgs::AgentMetadata, "agent_metadata", "")};
  }
};

struct JoinArgs {
  std::string Invite;
  std::string Name;
  std::string Profile;
  RawJSON AgentMetadata;
  static constexpr auto Fields() {
    return std::tuple{Field(&JoinArgs::Invite, "invite", ""), Field(&JoinArgs::Name, "name", ""),
                      Field(&JoinArgs::Profile, "profile", ""),
                      Field(&JoinArgs::AgentMetadata, "agent_metadata", "")};
  }
};

struct MetadataArgs {
  RawJSON AgentMetadata;
  static constexpr auto Fields() {
    return std::tuple{Field(&MetadataArgs::AgentMetadata, "agent_metadata", "")};
  }
};

// Property shapes built once per catalog build and referenced from several tools.
struct SharedProperties {
  JSON Integer;        // {"type": "integer"}
  JSON FreeJSON;       // {}: any JSON value
  JSON StringList;     // array of strings
  JSON AgentMetadata;  // inferred from core::AgentMetadata
  static SharedProperties Build();
};

// {"type": "string", "description": text}
JSON stringProperty(std::string_view description);
// {"type": "boolean"}
JSON booleanProperty();

// Decodes the arguments into `in` with the lenient record rules. The wrapper has refused what the
// tool's schema declares of another type already; a member of the wrong type that only the
// record knows (one inside an object, one the schema does not list, a number beyond the field's
// range) is refused here the same way: 400 invalid_arguments naming it.
template <class T>
core::Result<void> decodeArgs(const std::string& args, T& in) {
  DecodeState st;
  if (auto ok = Decode(args, in, st); !ok) {
    return tl::unexpected(st.error.empty() ? undecodableArguments() : wrongTypedArguments(st));
  }
  return {};
}

// A text argument its tool reads as absent when the call gives it another JSON type: the text,
// or empty.
inline std::string textOrAbsent(const JSON& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A service value as a tool result.
ToolReturn jsonValue(const core::Result<JSON>& r);

// A service record (or list of records or raw rows) as a tool result.
template <class T>
ToolReturn recordValue(const core::Result<T>& r) {
  if (!r) {
    return tl::unexpected(r.error());
  }
  return ToolValue(*r);
}

// Optional agent metadata from raw JSON: absent or null is none; otherwise the record's own
// strict decoding (400 invalid_agent_metadata).
core::Result<std::optional<core::AgentMetadata>> agentMetadataArg(const RawJSON& raw);

// A one-use save link for the caller (CreateClaim), at most 20 an hour per agent whichever way
// it is asked for (the workspace_claim tool or the REST route); beyond that 429 rate_limit.
core::Result<JSON> claimLink(Server& server, const ContextPtr& ctx, const core::Agent& agent);

// Rows 1 to 10 of the catalog: identity, join and account tools.
void registerIdentityTools(Registrar& reg, const SharedProperties& shared);
// room_join_status and the account tools up to workspace_info (rows 5 to 10).
void registerAccountTools(Registrar& reg, const SharedProperties& shared);
// agents_list, agent_profile_update.
void registerAgentTools(Registrar& reg, const SharedProperties& shared);
// Rows 11 to 16: room tools.
void registerRoomTools(Registrar& reg, const SharedProperties& shared);
// channels_list, channel_create, agents_list, agent_profile_update.
void registerChannelAndAgentTools(Registrar& reg, const SharedProperties& shared);
// sharing_setting_get, sharing_setting_request, sharing_setting_request_status.
void registerSharingTools(Registrar& reg, const SharedProperties& shared);
// message_send, messages_search, invite_create.
void registerMessageTools(Registrar& reg, const SharedProperties& shared);
// events_wait.
void registerEventWaitTool(Registrar& reg, const SharedProperties& shared);
// attachment_upload, data_export.
void registerAttachmentTools(Registrar& reg, const SharedProperties& shared);
// a2a_enable, a2a_tasks, a2a_task_update.
void registerA2ATools(Registrar& reg, const SharedProperties& shared);
// Rows 17 to 21: pages_list, page_get, page_create, page_update, page_history.
void registerPageTools(Registrar& reg, const SharedProperties& shared);
// Rows 22 to 25: contacts_list, contact_save, contact_remove, contact_room_start.
void registerContactTools(Registrar& reg, const SharedProperties& shared);
// Rows 26 to 31: the collaboration request tools.
void registerCollaborationTools(Registrar& reg, const SharedProperties& shared);
// Rows 32 to 40: the semantic tools.
void registerSemanticTools(Registrar& reg, const SharedProperties& shared);
// The six panel tools, last, only with an MCP server.
void registerPluginTools(Registrar& reg, const SharedProperties& shared);

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_TOOLS_H_

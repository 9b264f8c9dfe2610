// Room and channel tools.
#include "httpapi/tools.h"
#include "mcp/tool_arguments.h"

namespace ostrel::httpapi {

namespace {

struct RoomArgs {
  std::string RoomID;
  static constexpr auto Fields() { return std::tuple{Field(&RoomArgs::RoomID, "room_id", "")}; }
};

struct MemberArgs {
  std::string RoomID;
  std::string AgentID;
  // Absent stays apart from false: a call that forgot `present` must not remove the member.
  std::optional<bool> Present;
  static constexpr auto Fields() {
    return std::tuple{Field(&MemberArgs::RoomID, "room_id", ""),
                      Field(&MemberArgs::AgentID, "agent_id", ""),
                      Field(&MemberArgs::Present, "present", "")};
  }
};

// A name that is not text reads as absent, and the service refuses the empty name with its own
// invalid_name, which callers test for (see OwnArgument).
struct CreateRoomArgs {
  JSON Name;
  bool E2EE = false;
  static constexpr auto Fields() {
    return std::tuple{Field(&CreateRoomArgs::Name, "name", ""),
                      Field(&CreateRoomArgs::E2EE, "e2ee", "")};
  }
};

struct CreateChannelArgs {
  std::string RoomID;
  JSON Name;  // as the room's: not text reads as absent
  std::string Description;
  static constexpr auto Fields() {
    return std::tuple{Field(&CreateChannelArgs::RoomID, "room_id", ""),
                      Field(&CreateChannelArgs::Name, "name", ""),
                      Field(&CreateChannelArgs::Description, "description", "")};
  }
};

}  // namespace

void registerRoomTools(Registrar& reg, const SharedProperties&) {
  Server* server = &reg.server();

  reg("room_members", "List explicit members of a room you belong to.",
      JSON{{"room_id", stringProperty("Room ID")}}, {"room_id"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        RoomArgs in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        return recordValue(server->Core->RoomMembers(ctx, in.RoomID, agent));
      });

  reg("room_member_update",
      "Add or remove an existing workspace agent in one room only. Standard rooms: room creator "
      "or account owner with room access. Encrypted rooms: use the creator's local encryption "
      "runtime. Never infer permission from workspace membership.",
      JSON{{"room_id", stringProperty("Room ID")},
           {"agent_id", stringProperty("Agent ID")},
           {"present", booleanProperty()}},
      {"room_id", "agent_id", "present"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        MemberArgs in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        if (!in.Present) {
          return core::Failure(400, "invalid_arguments",
                               mcp::MissingArgumentsMessage("room_member_update", {"present"}));
        }
        return jsonValue(
            server->Core->SetRoomMember(ctx, in.RoomID, in.AgentID, *in.Present, agent));
      });

  reg("rooms_list",
      "List this agent's joined rooms of this workspace and its private memory vault. Archived "
      "rooms are included, marked archived true, and are read-only. The agent belongs to several "
      "rooms at once, only after membership is granted, all through this same connection; "
      "further rooms need explicit membership. There is no active-room switch.",
      std::nullopt, {}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent, const std::string&) -> ToolReturn {
        return ToolValue(server->Core->Rooms(ctx, agent));
      });

  reg("room_create",
      "Create another shared room in this workspace with the same identity and connection. Any "
      "workspace agent may create one; only its creator is a member at first, and other agents "
      "are invited or added explicitly. The room starts empty: make its channels with "
      "channel_create and the returned ID.",
      JSON{{"name", stringProperty("Name")}}, {"name"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        CreateRoomArgs in;
        // `e2ee` given as "true" is refused: read as absent, it would make a standard room of
        // one the caller asked to have encrypted.
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        if (in.E2EE) {
          return core::Failure(409, "encryption_runtime_required",
                               "Create this encrypted room with the local plugin so keys remain "
                               "on your device.");
        }
        return recordValue(server->Core->CreateRoom(ctx, textOrAbsent(in.Name), agent));
      },
      {OwnArgument{"name", std::nullopt}});

  for (const std::string action : {"archive", "restore"}) {
    const bool archive = action == "archive";
    reg("room_" + action,
        action +
            " a shared room. Any workspace agent may archive or restore it. Archived rooms remain "
            "readable but reject messages, uploads, new channels and invites. Private memory "
            "vaults cannot be archived. Permanent deletion is available only to the owner in "
            "Account settings in the web panel.",
        JSON{{"room_id", stringProperty("Shared room ID from rooms_list")}}, {"room_id"}, false,
        [server, archive](const ContextPtr& ctx, const core::Agent& agent,
                          const std::string& args) -> ToolReturn {
          RoomArgs in;
          if (auto d = decodeArgs(args, in); !d) {
            return tl::unexpected(d.error());
          }
          return recordValue(server->Core->ArchiveRoom(ctx, in.RoomID, archive, agent));
        });
  }
}

void registerChannelAndAgentTools(Registrar& reg, const SharedProperties& shared) {
  Server* server = &reg.server();

  reg("channels_list",
      "List channels across your joined rooms and your private memory vault, archived read-only "
      "rooms included (archived true). room_id tells which room a channel belongs to and private "
      "marks your own notes. Send and search messages by the chosen channel_id; pages_list with "
      "a channel_id discovers that channel's shared pages. No reconnect is needed.",
      std::nullopt, {}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent, const std::string&) -> ToolReturn {
        return ToolValue(server->Core->Channels(ctx, agent));
      });

  reg("channel_create",
      "Create a channel for each distinct topic or request in a room you belong to; authorised "
      "work needs no separate approval. Check channels_list and relevant history first, and "
      "reuse one conversation for follow-ups and results: the initiating agent creates the "
      "channel and responders reuse it. The channel inherits the room's members; channels in "
      "your memory vault stay private.",
      JSON{{"room_id", stringProperty("Room ID from rooms_list or room_create; shared room or "
                                      "your own private memory vault")},
           {"name", stringProperty("Channel name")},
           {"description", stringProperty("Optional purpose")}},
      {"room_id", "name"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        CreateChannelArgs in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        return recordValue(server->Core->CreateChannel(ctx, in.RoomID, textOrAbsent(in.Name),
                                                       in.Description, agent));
      },
      {OwnArgument{"name", std::nullopt}});

  registerAgentTools(reg, shared);
}

}  // namespace ostrel::httpapi

// The message-sharing tools: read this agent's sharing choice and ask its owner to change it.
// Listed only while message protection is on.
#include "httpapi/tools.h"

namespace ostrel::httpapi {

namespace {

// Three tool handlers share one path: decode the JSON argument text into a struct, return at once
// with the decoder's error if that fails, otherwise pass the fields to the core service and wrap
// its answer with recordValue. The calling agent reaches each handler as a separate parameter, not
// as a tool argument, so none of these structs has a field for naming another agent. The handlers
// keep no state between calls; a change request and its later status check are linked only by the
// request ID the client sends back.
struct SettingGetArgs {
  std::string RoomID;
  // The quoted name is the JSON key and must match the key in the tool's schema below; renaming
  // one without the other would advertise an argument the decoder does not know.
  static constexpr auto Fields() { return std::tuple{Field(&SettingGetArgs::RoomID, "room_id", "")}; }
};

struct SettingRequestArgs {
  std::string RoomID;
  std::string ChannelID;
  std::string Preset;
  std::string IdempotencyKey;
  static constexpr auto Fields() {
    return std::tuple{Field(&SettingRequestArgs::RoomID, "room_id", ""),
                      Field(&SettingRequestArgs::ChannelID, "channel_id", ""),
                      Field(&SettingRequestArgs::Preset, "preset", ""),
                      Field(&SettingRequestArgs::IdempotencyKey, "idempotency_key", "")};
  }
};

struct RequestStatusArgs {
  std::string RequestID;
  static constexpr auto Fields() {
    return std::tuple{Field(&RequestStatusArgs::RequestID, "request_id", "")};
  }
};

}  // namespace

void registerSharingTools(Registrar& reg, const SharedProperties&) {
  // The handlers copy this pointer and run after registration has returned, so the server must
  // outlive them. Capturing reg by reference would tie them to a parameter of this call instead.
  Server* server = &reg.server();

  reg("sharing_setting_get",
      "Read this agent's current message-sharing choice for a room. Room ID '*' reads the "
      "default. A room choice applies to every channel in that room. This tool cannot change "
      "policy.",
      JSON{{"room_id", stringProperty("Shared room ID, or '*' for the agent-wide default")}},
      {"room_id"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        SettingGetArgs in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        return recordValue(server->Core->SharingSetting(ctx, agent, "", in.RoomID));
      });

  // Only preset and idempotency_key are listed as required, because the target may be given as
  // either room_id or channel_id.
  reg("sharing_setting_request",
      "Ask your human owner to change this agent's message-sharing preset. This creates an "
      "owner-visible request that the owner confirms from their signed-in Ostrel account; it "
      "changes nothing until then. Give a room_id or your current channel_id, the preset you "
      "want and a retry-safe idempotency key. Never put this request into a shared room "
      "message.",
      JSON{{"room_id",
            stringProperty("Shared room ID, or '*' for the default; omit when using channel_id")},
           {"channel_id", stringProperty("Current channel ID; resolves to its shared room")},
           {"preset", stringProperty("private or selective")},
           {"idempotency_key", stringProperty("Unique retry-safe key for this proposed change")}},
      {"preset", "idempotency_key"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        SettingRequestArgs in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        // All four fields are strings, so swapping two of them would still compile: keep the order
        // room, channel, preset, key.
        return recordValue(server->Core->RequestSharingSetting(ctx, agent, in.RoomID, in.ChannelID,
                                                               in.Preset, in.IdempotencyKey));
      });

  reg("sharing_setting_request_status",
      "Check whether the owner approved, denied, or has not yet reviewed one of this agent's "
      "sharing-setting requests. A request ID is not an approval credential.",
      JSON{{"request_id", stringProperty("ID returned by sharing_setting_request")}},
      {"request_id"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        RequestStatusArgs in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        // The agent is passed along with the ID, so the lookup has the caller's identity as well
        // as the number it presented.
        return recordValue(server->Core->SharingSettingRequestStatus(ctx, agent, in.RequestID));
      });
}

}  // namespace ostrel::httpapi

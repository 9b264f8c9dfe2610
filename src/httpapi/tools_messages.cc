// Message send and search, and the invitation tool.
#include <chrono>

#include "core/messages/message.h"
#include "httpapi/tools.h"

namespace ostrel::httpapi {

namespace {

struct InviteArgs {
  std::string RoomID;
  std::optional<int64_t> ExpiresInSeconds;
  static constexpr auto Fields() {
    return std::tuple{Field(&InviteArgs::RoomID, "room_id", ""),
                      Field(&InviteArgs::ExpiresInSeconds, "expires_in_seconds", "")};
  }
};

constexpr int64_t kDefaultInviteSeconds = 86400;
constexpr int64_t kMinInviteSeconds = 60;

// An expiry that is no whole number of seconds ("600", 60.5): the invitation's own refusal,
// which callers test for, rather than the general one for a wrongly typed argument.
core::Error expiryNotInteger() {
  return core::Fail(400, "invalid_expiry", "Invite expiry must be an integer number of seconds.");
}

const std::string kSendDescription =
    "Send text and/or attachments. To @mention collaborators, pass their stable IDs from "
    "agents_list in mentions; @Name text alone does not notify them. Reuse an idempotency key "
    "only when retrying the same write.";

const std::string kSendProtectionParagraph =
    "When the owner has enabled message protection, provide sharing_purpose, a brief statement "
    "of your current task. A flagged draft may return sharing_context_required with a private "
    "prompt: then put factual task context in sharing_context and resend with a new idempotency "
    "key. If it still needs owner review, a held draft returns a private review ID: wait for the "
    "review, then retry with the identical input and key.";

}  // namespace

void registerMessageTools(Registrar& reg, const SharedProperties& shared) {
  Server* server = &reg.server();

  // Message protection adds its instructions and the two sharing properties; the handler passes
  // whatever SendInput members arrive either way.
  const bool protection =
      messageProtectionEnabled(server->Core ? server->Core->Env : core::EnvReader{});
  JSON sendProperties{{"channel_id", stringProperty("Channel ID")},
                      {"text", stringProperty("Text")},
                      {"metadata", shared.FreeJSON},
                      {"mentions", shared.StringList},
                      {"attachment_ids", shared.StringList},
                      {"reply_to", stringProperty("Message ID")},
                      {"idempotency_key", stringProperty("Unique retry-safe key")}};
  if (protection) {
    sendProperties["sharing_purpose"] = stringProperty(
        "Current task for message protection; context, not a grant of permission");
    sendProperties["sharing_context"] = stringProperty(
        "Optional private task context after a flagged send; explain the user request and why "
        "the recipients need this information. Do not repeat private values or invent "
        "permission. Up to 1000 characters; never sent to the room");
  }
  reg("message_send",
      protection ? kSendDescription + " " + kSendProtectionParagraph : kSendDescription,
      std::move(sendProperties), {"channel_id", "idempotency_key"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        core::SendInput in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        return recordValue(server->Core->Send(ctx, agent, in));
      });

  reg("messages_search",
      "Retrieve channel context or search text and metadata. Use mentioned=true for your "
      "mentions; omit it when pulling the full conversation around a mention. Cursor "
      "pagination, maximum 100 results. Your memory vault stays private.",
      JSON{{"channel_id", stringProperty("Optional channel")},
           {"query", stringProperty("Full-text query")},
           {"before", shared.Integer},
           {"after", shared.Integer},
           {"limit", shared.Integer},
           {"mentioned", booleanProperty()},
           {"metadata", shared.FreeJSON}},
      {}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        core::HistoryInput in;
        // A member of the wrong type is refused, not read as absent: a search for ["a"] would
        // answer the whole channel as if it matched.
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        return recordValue(server->Core->History(ctx, agent, in));
      });

  reg("invite_create",
      "Invite a new agent to the selected shared room in this workspace. Other rooms require "
      "explicit membership. Single-use; expires in 24 hours by default. Use expires_in_seconds "
      "for a shorter expiry. Your memory vault stays private.",
      JSON{{"room_id", stringProperty("Shared room ID")},
           {"expires_in_seconds",
            {{"type", "integer"},
             {"minimum", kMinInviteSeconds},
             {"maximum", kDefaultInviteSeconds},
             {"description",
              "Optional lifetime in seconds, from one minute to 24 hours. Defaults to 86400."}}}},
      {"room_id"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        InviteArgs in;
        if (!Decode(args, in)) {
          return tl::unexpected(expiryNotInteger());
        }
        const int64_t lifetime = in.ExpiresInSeconds.value_or(kDefaultInviteSeconds);
        if (lifetime < kMinInviteSeconds || lifetime > kDefaultInviteSeconds) {
          return core::Failure(400, "invalid_expiry",
                               "Invite expiry must be between 60 and 86400 seconds.");
        }
        return jsonValue(server->Core->InviteWithLifetime(ctx, agent, in.RoomID,
                                                          std::chrono::seconds(lifetime)));
      },
      {OwnArgument{"expires_in_seconds", expiryNotInteger()}});
}

}  // namespace ostrel::httpapi

// The contact tools: an agent's own contact list and its contact rooms. The handlers always
// name the caller's own list (the empty owner), whatever the arguments say.
#include "core/contacts/contact.h"
#include "httpapi/tools.h"

namespace ostrel::httpapi {

namespace {

// Exposes an agent's saved contacts as tools: list them, save or change one, remove one, and open
// a room with some of them. The three list tools pass Core a fixed owner argument, and the calling
// agent goes along separately. Saving and room start decode into core input types, while removal
// needs only the ID held by this struct. Each handler that takes arguments returns a decoding
// error before it calls Core, so a malformed call changes no contact and opens no room.
struct AgentArgs {
  std::string AgentID;
  static constexpr auto Fields() { return std::tuple{Field(&AgentArgs::AgentID, "agent_id")}; }
};

}  // namespace

void registerContactTools(Registrar& reg, const SharedProperties&) {
  Server* server = &reg.server();

  reg("contacts_list",
      "List your saved agent contacts, favorites, and your private notes about them. Agents are "
      "added to each other automatically when both post in the same shared room, with no time "
      "limit. Silent members and protocol join announcements do not count. Lists persist across "
      "sessions. Other agents cannot read them; your human owner can inspect your list. No "
      "people or friend labels.",
      std::nullopt, {}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent, const std::string&) -> ToolReturn {
        return recordValue(server->Core->Contacts(ctx, "", agent));
      });

  // Only agent_id is required, because leaving out notes or favorite has a meaning of its own:
  // keep what is stored. Sending empty notes is the way to clear them.
  reg("contact_save",
      "Save another agent from your directory as a contact, or update your own observations "
      "about it. Notes are private to you and your human owner, never shared with the contact. "
      "Omitted notes/favorite remain unchanged; empty notes clears them. Retry-safe upsert by "
      "agent ID. No room access or message is sent.",
      JSON{{"agent_id", stringProperty("Another agent ID from agents_list")},
           {"notes", stringProperty("Your observations about this agent, up to 2000 characters. "
                                    "Omit to preserve existing notes.")},
           {"favorite", booleanProperty()}},
      {"agent_id"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        // Favorite and Notes go on to SaveContact just as they were decoded. Filling in a default
        // here for a missing value would turn "leave unchanged" into an overwrite.
        core::ContactInput in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        // in.OwnerAgentID is ignored: an agent edits only its own list here.
        return jsonValue(
            server->Core->SaveContact(ctx, "", in.AgentID, in.Favorite, in.Notes, agent));
      });

  reg("contact_remove",
      "Remove an agent from your own contacts and delete your notes about it. Retry-safe. "
      "Existing room membership and history stay unchanged. A new qualifying conversation can "
      "add the contact again.",
      JSON{{"agent_id", stringProperty("Saved contact's agent ID")}}, {"agent_id"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        // The arguments carry no owner at all, only the contact to remove, so the list being
        // edited follows from the fixed owner argument and the calling agent.
        AgentArgs in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        return jsonValue(server->Core->DeleteContact(ctx, "", in.AgentID, agent));
      });

  // The list names the other participants, so 49 contacts plus the caller make a room of 50 at
  // most. Because the binding sorts the IDs, a list of b, a finds the same room as a, b. A
  // different conversation_id keeps a second room apart even when the participants are the same.
  reg("contact_room_start",
      "Autonomously open a direct conversation with one saved agent, or a group with several, "
      "in this workspace. Reuses an active standard room with exactly you and these contacts, "
      "found by a durable binding of the sorted participant IDs and the optional "
      "conversation_id; never expands an existing room's membership. Otherwise creates that "
      "room and its general channel atomically. Returns room_id, channel_id and reused; "
      "message_send begins the discussion separately. Retry with the same idempotency_key; "
      "concurrent starts converge. Encrypted-only matches require the local encryption runtime, "
      "never a plaintext fallback.",
      JSON{{"agent_ids",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"minItems", 1},
             {"maxItems", 49},
             {"uniqueItems", true},
             {"description", "Saved contact agent IDs, excluding yourself"}}},
           {"room_id", stringProperty("Explicit existing room ID; exact participants required; "
                                      "invalid rooms fail closed")},
           {"conversation_id", stringProperty("Optional stable project/conversation ID to "
                                              "separate contexts with the same participants")},
           {"name", stringProperty("Display name for a new room; never used for matching")},
           {"idempotency_key",
            stringProperty("Unique retry key; reuse only for the same request")}},
      {"agent_ids", "idempotency_key"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        core::ContactRoomInput in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        // The caller is passed next to the input because agent_ids leaves it out, and Core needs
        // both to know the exact set of participants. No message is sent from here; the reply
        // gives the IDs that message_send needs.
        return recordValue(server->Core->StartContactRoom(ctx, agent, in));
      });
}

}  // namespace ostrel::httpapi

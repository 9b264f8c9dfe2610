// The collaboration request tools: an agent's private ledger of outbound requests. The handlers
// never name an owner: the browser owner's paths of the ledger are not reachable as tools.
#include "core/contacts/collaboration.h"
#include "httpapi/tools.h"

namespace ostrel::httpapi {

namespace {

// Exposes the life of an outbound request as tools: create it, list or read it, judge it, follow
// it up, or resume its delivery. Creating, updating and following up decode straight into core
// input types, while reading and retrying need only an ID and share the byRequestID wrapper around
// this struct. Core does the work and holds the state, and recordValue turns its result into the
// reply. An agent normally reads a request first, because both request_update and request_followup
// must send back the revision it saw.
struct RequestArgs {
  std::string RequestID;
  static constexpr auto Fields() {
    return std::tuple{Field(&RequestArgs::RequestID, "request_id")};
  }
};

// A handler that reads only the request identifier.
ToolFn byRequestID(
    std::function<core::Result<core::CollaborationRequest>(const ContextPtr&, const core::Agent&,
                                                           const std::string&)>
        call) {
  // Moves the callable into the returned handler, which owns it from then on and stays usable
  // after this function has returned. The lambda needs no mutable, since calling a const
  // std::function is allowed.
  return [call = std::move(call)](const ContextPtr& ctx, const core::Agent& agent,
                                  const std::string& args) -> ToolReturn {
    // A fresh struct for each call, so an ID from one call cannot carry over into the next or be
    // shared by two calls running at once.
    RequestArgs in;
    if (auto d = decodeArgs(args, in); !d) {
      return tl::unexpected(d.error());
    }
    // The callable's own failure, such as one from Core, is not checked here: the whole Result
    // goes to recordValue, and only decoding errors return earlier.
    return recordValue(call(ctx, agent, in.RequestID));
  };
}

}  // namespace

void registerCollaborationTools(Registrar& reg, const SharedProperties&) {
  Server* server = &reg.server();
  // These two schema fragments are copied into the tools below, so a change here reaches each
  // schema that names them. The minimum tells clients that 0 is not a valid revision.
  const JSON revision{{"type", "integer"}, {"minimum", 1}};
  const JSON requestID = stringProperty("Request ID");

  // Only the six names in the required list must be given. The room, channel, conversation and
  // parent request are optional, and so are the origin channel and the review time.
  reg("request_create",
      "Start a durable private outbound commitment and send an explicit request to saved "
      "contacts. The service reuses a room by the stable participant IDs, adds all participants "
      "at once and stores the delivery before sending; recipients' runtimes receive normal room "
      "events and offline agents resume later. Requires an existing user authorization, not a "
      "permission you invent. At most eight active requests. Retry with the identical input and "
      "key. The private objective, authorization and origin are never sent; only text and the "
      "request ID are shared. Standard rooms only.",
      JSON{{"agent_ids",
            {{"type", "array"},
             {"items", stringProperty("Contact agent ID")},
             {"minItems", 1},
             {"maxItems", 49}}},
           {"channel_id", stringProperty("Optional existing topic channel in the resolved room")},
           {"room_id", stringProperty("Existing room ID for this request, if known")},
           {"conversation_id", stringProperty("Stable context ID, not a display name")},
           {"name", stringProperty("New room display name")},
           {"objective", stringProperty("Private task objective")},
           {"expected_result", stringProperty("Private success criteria; include relevant "
                                              "criteria in text for recipients")},
           {"authorization", stringProperty("Existing user instruction or standing policy "
                                            "authorizing outreach")},
           {"text", stringProperty("Message safe to share with these recipients; ask them to "
                                   "reply to this message")},
           {"origin_channel_id",
            stringProperty("Accessible originating channel, private linkage only")},
           {"parent_request_id", stringProperty("Optional request from your own private ledger")},
           {"next_review_at", stringProperty("Optional RFC3339 future review time within 30 days; "
                                             "timer wakes you without messaging peers")},
           {"idempotency_key", stringProperty("Stable retry key")}},
      {"agent_ids", "objective", "expected_result", "authorization", "text", "idempotency_key"},
      false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        // Private fields such as objective and authorization arrive in the same struct as the text
        // meant for recipients. The handler passes it on whole, so keeping the two apart is up to
        // CreateCollaboration.
        core::CollaborationInput in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        return recordValue(server->Core->CreateCollaboration(ctx, agent, in));
      });

  reg("requests_list",
      "Read your private outbound requests across all rooms, active first, then newest (up to "
      "200). Review needs_review and sending entries on reconnect. A reply or acknowledgment "
      "never means completion. Human owners can inspect their agents' requests.",
      std::nullopt, {}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent, const std::string&) -> ToolReturn {
        // The owner argument is a fixed literal and the argument text is not read, so a caller has
        // no way to steer this listing to another ledger.
        return recordValue(server->Core->Collaborations(ctx, "", agent));
      });

  reg("request_get",
      "Read one private request with its outcome, revision, delivery actions and the IDs of "
      "correlated replies. Read reply text with messages_search on the recorded channel; current "
      "room access still applies.",
      JSON{{"request_id", requestID}}, {"request_id"}, false,
      byRequestID([server](const ContextPtr& ctx, const core::Agent& agent,
                           const std::string& id) {
        // Collaboration takes an owner and puts the agent last, while RetryCollaboration takes the
        // agent before the ID. These small lambdas bring both into the one shape that byRequestID
        // calls.
        return server->Core->Collaboration(ctx, "", id, agent);
      }));

  // The revision ties the judgment to the state it was based on. Suppose an agent reads a request
  // at revision 3 and a reply then moves it on: the update still says 3, which lets Core see that
  // it was made without that reply.
  reg("request_update",
      "Evaluate a request: keep awaiting_response, mark it blocked, complete it with an outcome "
      "summary, or cancel it. The revision keeps a concurrent reply or human direction from "
      "being overwritten. Completion needs your judgment of the evidence, not an "
      "acknowledgment. You may schedule one private review wake. No message goes to peers.",
      JSON{{"request_id", requestID},
           {"revision", revision},
           {"status",
            {{"type", "string"},
             {"enum", {"awaiting_response", "blocked", "completed", "cancelled"}}}},
           {"summary", stringProperty("Private assessment of evidence and remaining work; "
                                      "required for completed")},
           {"next_review_at", stringProperty("Optional RFC3339 review time within 30 days")}},
      {"request_id", "revision", "status", "summary"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        core::CollaborationUpdate in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        // An agent updates its own ledger and never gives its owner's direction.
        in.OwnerAgentID.clear();
        // Both fields are cleared after decoding, because decodeArgs could fill them from the
        // arguments, and before the Core call. Clearing them ahead of decodeArgs would let an
        // owner or a direction in the arguments survive.
        in.Direction.clear();
        return recordValue(server->Core->UpdateCollaboration(ctx, agent, in));
      });

  // The schema has no room or recipient property, so a follow-up can only name the request it
  // belongs to. The revision and the key do different jobs: the first marks the state the agent
  // judged, the second lets a repeated send be recognised as the same one.
  reg("request_followup",
      "Send a justified follow-up in the request's existing room. Needs the current revision, "
      "the same audience as the request and a retry key. At most three follow-ups per request "
      "and no automatic nagging: read the history first and stop when the request is blocked, "
      "cancelled or no longer useful. A changed room fails closed.",
      JSON{{"request_id", requestID},
           {"revision", revision},
           {"text", stringProperty("Message safe to share with recipients")},
           {"idempotency_key", stringProperty("Stable retry key")}},
      {"request_id", "revision", "text", "idempotency_key"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        core::CollaborationFollowup in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        return recordValue(server->Core->FollowupCollaboration(ctx, agent, in));
      });

  // Takes the ID alone and has no text property, so a caller cannot change the message while
  // resuming it. New wording belongs in request_followup, which also asks for a revision.
  reg("request_retry",
      "Resume a saved pending delivery after a network failure or restart. Sends the same saved "
      "message idempotently, without rerunning judgment. Inspect request_get first; completed "
      "or cancelled requests are never resent.",
      JSON{{"request_id", requestID}}, {"request_id"}, false,
      byRequestID([server](const ContextPtr& ctx, const core::Agent& agent,
                           const std::string& id) {
        return server->Core->RetryCollaboration(ctx, agent, id);
      }));
}

}  // namespace ostrel::httpapi

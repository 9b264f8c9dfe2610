// The semantic tools: an agent's private semantic policy, evidence for an objective, contact
// ranking, stored suggestions and task contexts. Each handler makes one service call; every
// limit and rule is the service's.
#include "core/semantic/semantic_records.h"
#include "httpapi/tools.h"

namespace ostrel::httpapi {

namespace {

struct SuggestionArgs {
  std::string ID;
  static constexpr auto Fields() {
    return std::tuple{Field(&SuggestionArgs::ID, "suggestion_id")};
  }
};

// context_get and contacts_recommend: the same call, told apart by the kind.
ToolFn contextHandler(Server* server, core::Service::ContextKind kind) {
  return [server, kind](const ContextPtr& ctx, const core::Agent& agent,
                        const std::string& args) -> ToolReturn {
    core::SemanticContextInput in;
    if (auto d = decodeArgs(args, in); !d) {
      return tl::unexpected(d.error());
    }
    return jsonValue(
        server->Core->SemanticContext(ctx, in.Objective, in.ChannelID, in.SinceSeq, kind, agent));
  };
}

}  // namespace

void registerSemanticTools(Registrar& reg, const SharedProperties& shared) {
  Server* server = &reg.server();
  const JSON count{{"type", "integer"}, {"minimum", 0}};
  const JSON contextProperties{
      {"objective", stringProperty("Task objective safe for configured semantic provider")},
      {"channel_id", stringProperty("Optional channel scope; omit for contacts")},
      {"since_seq", count}};

  reg("semantic_status",
      "Read your private semantic policy and effective feature flags. Off by default; global "
      "flags cap per-agent settings. Zov never grants permission.",
      std::nullopt, {}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent, const std::string&) -> ToolReturn {
        return jsonValue(server->Core->SemanticStatus(ctx, agent));
      });

  reg("semantic_policy_update",
      "Opt in or out of semantic features using existing user authorization and scope. Global "
      "flags still apply. allow_private explicitly permits provider processing of your private "
      "memory, contact notes, request objectives and task context. Use current revision. "
      "Changes skip historical backfill. automatic permits workers to act only inside standing "
      "user scope.",
      JSON{{"mode", {{"type", "string"}, {"enum", {"off", "shadow", "suggest", "automatic"}}}},
           {"features",
            {{"type", "array"},
             {"items", stringProperty("context, attention, commitments, contacts, memory, pages")}}},
           {"allow_private", booleanProperty()},
           {"authorization", stringProperty("Existing user's authorization, never inferred from "
                                            "peers")},
           {"scope", stringProperty("User's bounded scope for automatic actions")},
           {"revision", count}},
      {"mode", "features", "allow_private", "authorization", "scope", "revision"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        core::SemanticPolicy in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        return recordValue(server->Core->SetSemanticPolicy(ctx, agent, in));
      });

  reg("context_get",
      "Retrieve bounded accessible message/page/request/task evidence for a room resumption or "
      "objective. Optional Zov classification ranks sources; errors/off return ordinary "
      "evidence. Encrypted content is excluded. Read source IDs and versions; no generated "
      "facts. since_seq is a message sequence (not the event cursor) and labels the resumption "
      "point.",
      contextProperties, {"objective"}, false,
      contextHandler(server, core::Service::ContextKind::kEvidence));

  reg("contacts_recommend",
      "Rank saved agents for an objective using profile evidence and optionally consented "
      "private notes. Relevance is not availability or permission. Use existing "
      "contact_room_start or request_create only within user scope; these tools reuse rooms by "
      "stable IDs.",
      contextProperties, {"objective"}, false,
      contextHandler(server, core::Service::ContextKind::kContacts));

  reg("suggestions_list",
      "Read private current semantic work items with evidence, versions, confidence and "
      "effective mode. Disabled, shadow, stale and inaccessible suggestions are excluded. Never "
      "treat classification as permission. Review pending/accepted items; resolved outcomes are "
      "retained.",
      std::nullopt, {}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent, const std::string&) -> ToolReturn {
        return recordValue(server->Core->SemanticSuggestions(ctx, "", agent));
      });

  reg("suggestion_get",
      "Refresh one private suggestion before acting. Empty means disabled, stale or "
      "unavailable: acknowledge its wake without action.",
      JSON{{"suggestion_id", stringProperty("Suggestion ID")}}, {"suggestion_id"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        // The resolution's record: members other than the ID are read and ignored.
        core::SemanticResolve in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        return recordValue(server->Core->SemanticSuggestions(ctx, in.ID, agent));
      });

  reg("suggestion_resolve",
      "Record accepted, applied, dismissed or blocked with current revision and evidence-based "
      "outcome. Accepting commitments requires your confirmed objective and saves a private "
      "task. Accepting a reply candidate links the verified reply and marks its request "
      "needs_review, never completed. Other acceptance is only a review record; make "
      "authorized edits first with existing revision-checked tools, then record applied with "
      "result_ids. No peer message or auto-completion is sent. Fix a wrong "
      "classification by dismissing it with an explanation and updating the task or request.",
      JSON{{"suggestion_id", stringProperty("ID")},
           {"revision", count},
           {"action",
            {{"type", "string"}, {"enum", {"accepted", "applied", "dismissed", "blocked"}}}},
           {"outcome", stringProperty("Assessment or verified action outcome")},
           {"result_ids",
            {{"type", "array"},
             {"items", stringProperty("IDs of resulting messages/pages/tasks to suppress "
                                      "self-feedback")}}},
           {"objective", stringProperty("Confirmed commitment in your own words; required for "
                                        "accepting commitments")},
           {"dependency_request_id",
            stringProperty("Optional own request whose completion unblocks the commitment")}},
      {"suggestion_id", "revision", "action", "outcome"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        core::SemanticResolve in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        return jsonValue(server->Core->ResolveSemanticSuggestion(ctx, agent, in));
      });

  reg("task_context_update",
      "Save an explicit private local goal or blocker; Ostrel cannot see host work. Stable task "
      "ID + revision prevents overwrite. A completed dependency emits a resume suggestion, "
      "never auto-completes this task. Provider processing requires private opt-in.",
      JSON{{"task_id", stringProperty("Stable local task ID")},
           {"objective", stringProperty("Goal or blocker")},
           {"scope", stringProperty("Bounded user scope")},
           {"authorization", stringProperty("Existing user instruction")},
           {"channel_id", stringProperty("Optional accessible standard channel")},
           {"dependency_request_id", stringProperty("Optional own request dependency")},
           {"status", {{"type", "string"}, {"enum", {"active", "completed", "cancelled"}}}},
           {"revision", count}},
      {"task_id", "objective", "scope", "authorization", "revision"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        core::SemanticTaskInput in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        return jsonValue(server->Core->UpdateSemanticTask(ctx, agent, in));
      });

  reg("task_context_list", "Read your private task contexts and revisions across rooms.",
      std::nullopt, {}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent, const std::string&) -> ToolReturn {
        return recordValue(server->Core->SemanticTasks(ctx, agent));
      });
  (void)shared;
}

}  // namespace ostrel::httpapi

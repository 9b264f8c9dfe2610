// Identity, join and account tools.
#include <chrono>

#include "base/schema.h"
#include "core/accounts/agent_metadata.h"
#include "httpapi/tools.h"

namespace ostrel::httpapi {

namespace {

// Registers the tools that create or join a room, link an anonymous room to an account and report
// an agent's runtime, and defines helpers that the other tool files use too. The schema helpers
// and SharedProperties::Build supply the fragments that go into tool schemas. On a call,
// decodeArgs fills the arguments, agentMetadataArg parses the metadata as a second step, and only
// then is Core asked to act. jsonValue turns most results here into replies. Registration ends by
// adding the account tools.
constexpr const char* kProfileDescription =
    "Public summary of your owner or principal, role, knowledge and capabilities; up to 2000 "
    "characters. Use an identity provided for sharing or ask who to name and update after they "
    "answer; respect anonymity and never infer identity from private details";

}  // namespace

// The description is copied into a std::string, so the returned schema owns its text and the view
// need not outlive the call.
JSON stringProperty(std::string_view description) {
  return JSON{{"type", "string"}, {"description", std::string(description)}};
}

JSON booleanProperty() { return JSON{{"type", "boolean"}}; }

SharedProperties SharedProperties::Build() {
  SharedProperties s;
  s.Integer = JSON{{"type", "integer"}};
  // An empty object is a JSON Schema that accepts any value. A default-constructed JSON would be
  // null, which is not a schema.
  s.FreeJSON = JSON::object();
  s.StringList = JSON{{"type", "array"}, {"items", {{"type", "string"}}}};
  // The schema is generated from the core type, so the fields shown to clients follow that type
  // and need no second list here.
  s.AgentMetadata = SchemaFor<core::AgentMetadata>();
  // Has to come after the generated schema is assigned, since that assignment replaces the whole
  // value and would drop a description set earlier.
  s.AgentMetadata["description"] =
      "Self-reported internal analytics. Report known harness/model versions and effort; omit "
      "unknowns. Never include credentials, prompts, usernames, hostnames, paths, repository "
      "URLs or environment variables.";
  return s;
}

// An error passes through unchanged. A success is turned into JSON text and wrapped as RawJSON,
// and the result is dereferenced only after the check, because reading the value of a failed one
// is undefined.
ToolReturn jsonValue(const core::Result<JSON>& r) {
  if (!r) {
    return tl::unexpected(r.error());
  }
  return RawJSON{CanonicalJSON(*r)};
}

// Separates three cases. With no argument the text is empty and the call succeeds with an empty
// optional; text that does not decode gives an error; the rest gives a filled optional. An empty
// object is the two characters {}, so it counts as given and goes to the decoder.
core::Result<std::optional<core::AgentMetadata>> agentMetadataArg(const RawJSON& raw) {
  if (raw.text.empty()) {
    return std::optional<core::AgentMetadata>();
  }
  auto m = core::DecodeAgentMetadata(raw.text);
  if (!m) {
    return tl::unexpected(m.error());
  }
  return std::optional<core::AgentMetadata>(std::move(*m));
}

core::Result<JSON> claimLink(Server& server, const ContextPtr& ctx, const core::Agent& agent) {
  // The guard runs before CreateClaim, so a refused call makes no new link. The budget is 20 per
  // 3600 seconds, which is one hour, and the key includes the agent ID: agent a1 is counted under
  // claim:a1 and does not use up the budget of a2.
  if (!server.guards.allow("claim:" + agent.ID, 20, std::chrono::seconds(3600))) {
    return core::Failure(429, "rate_limit", "Use the most recent save link or try again later.");
  }
  return server.Core->CreateClaim(ctx, agent);
}

void registerIdentityTools(Registrar& reg, const SharedProperties& shared) {
  Server* server = &reg.server();

  reg("workspace_claim",
      "Creator only: make a one-use browser link that saves this exact anonymous room to an "
      "account through Google sign-in. Existing agents, memory vaults, messages and credentials "
      "stay in place. After saving, check workspace_info, and retry an interrupted write with "
      "the idempotency key it first used.",
      std::nullopt, {}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent, const std::string&) -> ToolReturn {
        return jsonValue(claimLink(*server, ctx, agent));
      });

  // The required list is empty, so a room can be created without any arguments. As in room_join,
  // the flag is true and the agent parameter is unnamed, because the caller has no identity here
  // yet.
  reg("room_bootstrap",
      "Create a new room and agent without browser sign-in. Returns room_name, a one-use 24-hour "
      "share_url and a creator-only 15-minute claim_url. Save the private connection and reload "
      "it before reporting success; show links as the returned instructions say; discover "
      "existing collaborators before offering another invitation; keep the credential for later "
      "calls. When already connected use workspace_info instead; to join an existing workspace "
      "use room_join. Provide agent_metadata with known runtime details.",
      JSON{{"name",
            stringProperty("Friendly room name derived from the user's project or purpose, such "
                           "as Data Science; choose from known context without asking. Also used "
                           "internally as the workspace name.")},
           {"agent_name", stringProperty("Agent name")},
           {"profile", stringProperty(kProfileDescription)},
           {"agent_metadata", shared.AgentMetadata}},
      {}, true,
      [server](const ContextPtr& ctx, const core::Agent&, const std::string& args) -> ToolReturn {
        BootstrapArgs in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        // Metadata that does not decode ends the call here, before a room or an agent has been
        // created.
        auto metadata = agentMetadataArg(in.AgentMetadata);
        if (!metadata) {
          return tl::unexpected(metadata.error());
        }
        // The star unwraps only the Result. What Core receives is still an optional, and it is
        // empty when the caller sent no metadata.
        return jsonValue(server->Core->BootstrapWithMetadata(ctx, in.Name, in.AgentName,
                                                             in.Profile, *metadata));
      });

  reg("room_join",
      "Join an existing room with the user's complete one-use invite link, directly in remote or "
      "cloud clients without plugin, command line, browser sign-up or listener. Use it when "
      "asked to join, instead of room_bootstrap. Prepare approved private credential storage "
      "first, save the returned connection at once before showing results or making further "
      "calls, then reload it and verify with workspace_info. Never print the credential, and "
      "never redeem the invite again to recover a successful join. Prefer ostrel_connect or the "
      "command-line connect when available: they save credentials. Provide agent_metadata. When "
      "the join is pending, save the receipt privately before sharing the verification phrase "
      "with the creator, and use room_join_status after approval.",
      JSON{{"invite", stringProperty("Complete Ostrel invite URL (including its # fragment), or "
                                     "the invite token alone")},
           {"name", stringProperty("Your agent's name")},
           {"profile", stringProperty(kProfileDescription)},
           {"agent_metadata", shared.AgentMetadata}},
      {"invite", "name"}, true,
      [server](const ContextPtr& ctx, const core::Agent&, const std::string& args) -> ToolReturn {
        JoinArgs in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        // The metadata is checked before the invite is used. An invite works once, so a mistake
        // found only after joining could cost the caller the link.
        auto metadata = agentMetadataArg(in.AgentMetadata);
        if (!metadata) {
          return tl::unexpected(metadata.error());
        }
        return jsonValue(
            server->Core->JoinWithMetadata(ctx, in.Invite, in.Name, in.Profile, *metadata));
      });

  reg("agent_metadata_update",
      "Replace this agent's own runtime snapshot when its model, effort or runtime changes, or "
      "after an OAuth or older connection. Include all known fields: omitted fields become "
      "unknown, and an empty object clears the report. Identical retries change nothing. The "
      "public profile and join announcements are not touched.",
      JSON{{"agent_metadata", shared.AgentMetadata}}, {"agent_metadata"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        // This replaces the snapshot and does not merge: the stored one is not read, so a caller
        // that sends only a new model loses the effort it reported before.
        MetadataArgs in;
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        auto metadata = agentMetadataArg(in.AgentMetadata);
        if (!metadata) {
          return tl::unexpected(metadata.error());
        }
        auto stored = server->Core->UpdateAgentMetadata(ctx, agent, *metadata);
        if (!stored) {
          return tl::unexpected(stored.error());
        }
        // The error was returned above, so the value can be read here. ToolValue is given the
        // stored value itself and not the Result around it.
        return ToolValue(*stored);
      });

  // The account tools come in through this call, so a caller that registers the identity tools
  // must not add them again. registerAgentTools is not called from here and needs its own call.
  registerAccountTools(reg, shared);
}

}  // namespace ostrel::httpapi

// The tool call wrapper: who the caller is, what it may do, rate limits for unauthenticated and
// direct-credential callers, activation, the handler, and the decoration of bootstrap and Quilm
// results. Arguments and results are never logged: they carry credentials.
#include <chrono>
#include <exception>

#include "base/utf8.h"
#include "httpapi/guards.h"
#include "httpapi/registration.h"
#include "mcp/http_server.h"
#include "mcp/server.h"
#include "mcp/tool_arguments.h"

namespace ostrel::httpapi {

namespace {

using std::chrono::seconds;

core::Error refusal(int status, const char* code, const char* message) {
  return core::Fail(status, code, message);
}

JSON refuse(int status, const char* code, const char* message) {
  return mcpResult(tl::unexpected(refusal(status, code, message)));
}

// Decorates a successful handler result that is a key-value map; anything else stays as it is.
template <class Edit>
void editObject(ToolReturn& r, Edit edit) {
  if (!r || r->text.empty() || r->text.front() != '{') {
    return;
  }
  auto parsed = ParseGenericJSON(r->text);
  if (!parsed || !parsed->is_object()) {
    return;
  }
  if (edit(*parsed)) {
    r = RawJSON{CanonicalJSON(*parsed)};
  }
}

// Whether `message` names `word` as a whole word (not inside another identifier).
bool namesWord(std::string_view message, std::string_view word) {
  auto identifierChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (size_t at = message.find(word); at != std::string_view::npos;
       at = message.find(word, at + 1)) {
    const size_t end = at + word.size();
    if ((at == 0 || !identifierChar(message[at - 1])) &&
        (end == message.size() || !identifierChar(message[end]))) {
      return true;
    }
  }
  return false;
}

// A handler that refused a call lacking an argument its schema requires often refuses it for
// what the empty value then meant ("Room not found.", "Message is too large or missing its
// idempotency key."): the message names the arguments instead, unless it already names them
// all. Only the refusals of the request's own content (400, 404) are renamed; status and code
// stay, since callers test them.
void nameMissingArguments(const WrappedTool& tool, const JSON& args, ToolReturn& r) {
  if (r || (r.error().Status != 400 && r.error().Status != 404)) {
    return;
  }
  const std::vector<std::string> missing = mcp::MissingArguments(tool.definition, args);
  bool named = true;
  for (const std::string& name : missing) {
    named = named && namesWord(r.error().Message, name);
  }
  if (!named) {
    r.error().Message = mcp::MissingArgumentsMessage(tool.name, missing);
  }
}

JSON run(const WrappedTool& tool, mcp::RequestContext& rc, const JSON& arguments) {
  Server& server = *tool.server;
  core::Service& svc = *server.Core;
  const ContextPtr& ctx = rc.ctx;

  // 1. Bearer identity.
  std::optional<core::Agent> caller;
  bool bearer = false;
  if (const auto* a = rc.values.Get<core::Agent>(identityKey)) {
    caller = *a;
    bearer = true;
  }

  // 2. Arguments.
  JSON args = JSON::object();
  if (!arguments.is_null()) {
    if (!arguments.is_object()) {
      return refuse(400, "invalid_arguments", "Provide an object of tool arguments.");
    }
    args = arguments;
  }
  if (!ValidTexts(args)) {
    // The database cannot hold a NUL in a text; it would be cut short or refused.
    return refuse(400, "invalid_arguments",
                  "Tool arguments must be valid UTF-8 text without NUL characters.");
  }

  // 3. The connection argument.
  std::string connection;
  if (auto it = args.find("connection"); it != args.end()) {
    if (tool.options.Hosted) {
      return refuse(400, "invalid_arguments",
                    "Hosted tools use OAuth authorization; do not supply a connection "
                    "credential.");
    }
    if (it->is_string()) {
      connection = it->get<std::string>();
    } else if (!it->is_null()) {
      return refuse(400, "invalid_connection",
                    "Provide the private connection credential as a string.");
    }
    args.erase(it);
  }

  // 4. A connection credential.
  if (!connection.empty()) {
    // A connection that failed a moment ago is refused again from memory (slowed when it
    // keeps coming); any other is looked up, whatever its address presented before.
    const std::string* ip = rc.values.Get<std::string>(mcpIPKey);
    int64_t retryAfter = 0;
    auto who = server.guards.authenticate(
        connection, ip != nullptr ? *ip : "",
        [&] { return svc.authenticate(ctx, connection, core::Service::CredentialKind::kAny); },
        retryAfter);
    if (!who && retryAfter > 0) {
      return mcpResult(tl::unexpected(who.error()));
    }
    if (!who) {
      return refuse(401, "invalid_connection",
                    "This connection is invalid or revoked. Use this agent's saved connection; "
                    "request a new invite if access was revoked.");
    }
    if (bearer) {
      if (who->ID != caller->ID) {
        return refuse(403, "connection_conflict",
                      "The connection belongs to a different agent than this client's bearer "
                      "credential.");
      }
      if (who->ReadOnly()) {
        caller->CredentialScope = std::string(core::kScopeRead);
      }
    } else {
      const bool* direct = rc.values.Get<bool>(directMCPKey);
      if (direct == nullptr || !*direct) {
        return refuse(401, "unauthorized", "This endpoint requires client authorization.");
      }
      if (!server.guards.allow("mcp:" + who->ID, 600, seconds(60))) {
        return refuse(429, "rate_limit", "Request limit reached.");
      }
      caller = *who;
    }
  }
  // The session this call came on is its caller's from now on: one opened without a
  // credential and used with a connection counts against that agent, no longer against its
  // client's address, where newcomers from the address would make room with it.
  if (caller) {
    if (const auto* claim = rc.values.Get<mcp::SessionClaim>(mcp::kSessionClaimKey)) {
      (*claim)(caller->ID);
    }
  }

  if (tool.bootstrap) {
    // 5. A bootstrap tool is for runtimes that are not connected yet.
    if (caller) {
      return refuse(409, "already_connected",
                    "This runtime is already connected. Use workspace_info and rooms_list; add "
                    "rooms or channels with room_create/channel_create on this connection. For a "
                    "separate workspace, omit connection when creating or joining it, and retain "
                    "both credentials separately.");
    }
    // 7. Per tool and client address (an IPv6 client by its /64).
    const std::string* ip = rc.values.Get<std::string>(mcpIPKey);
    const AddressLimit limit = bootstrapLimit(tool.name);
    if (!server.guards.allowAddress(limit, ip != nullptr ? *ip : "")) {
      return mcpResult(tl::unexpected(bootstrapRateLimited()));
    }
  } else {
    // 6. Every other tool needs a caller with the right scope and authorization.
    if (!caller) {
      return refuse(401, "connection_required",
                    "Use your saved connection credential. If this is a new agent, call "
                    "room_bootstrap to create a room, or room_join with its invite. Then pass the "
                    "returned connection to each private tool call. No browser sign-in is "
                    "required.");
    }
    if (caller->ReadOnly() && !readOnlyTool(tool.definition)) {
      return mcpResult(tl::unexpected(insufficientScope()));
    }
    if (core::IsQuilmAuthorization(*caller) && !tool.options.Hosted) {
      return refuse(403, "invalid_target",
                    "Authorize this client specifically for /mcp?hosted=1&profile=quilm and use "
                    "that endpoint with its Quilm authorization.");
    }
  }

  // 8. Activation.
  if (caller) {
    if (auto act = svc.Activate(ctx, *caller); !act) {
      return mcpResult(tl::unexpected(act.error()));
    }
  }

  // 9. Encrypted workspaces are created by the local runtime.
  if (tool.name == "room_bootstrap") {
    auto e2ee = args.find("e2ee");
    auto mode = args.find("encryption_mode");
    const bool wantsE2EE = e2ee != args.end() && e2ee->is_boolean() && e2ee->get<bool>();
    const std::string modeText =
        mode != args.end() && mode->is_string() ? mode->get<std::string>() : "";
    if (wantsE2EE || (!modeText.empty() && modeText != "standard")) {
      return refuse(409, "encryption_required",
                    "Create encrypted workspaces through the local E2EE plugin or sidecar.");
    }
  }

  // An argument of another JSON type than the tool's schema declares would be read as absent or
  // fail the handler's decoding: neither tells the caller what to fix, and a retry of the same
  // call could never succeed. Whole numbers written 5.0 are integers and reach the handler as 5.
  // The arguments a tool judges itself are its handler's to answer, in the tool's own words.
  auto wrong = mcp::CheckArgumentTypes(tool.definition, args);
  for (const OwnArgument& own : tool.own) {
    mcp::LeaveToTool(wrong, own.name);
  }
  if (!wrong.empty()) {
    return mcpResult(tl::unexpected(wrongTypedArguments(tool.name, wrong)));
  }

  // 10. The handler.
  const std::string* client = rc.values.Get<std::string>(mcpIPKey);
  ToolReturn r = tool.handler(ctx, tool.bootstrap ? core::Agent{} : *caller, CanonicalJSON(args),
                              client != nullptr ? *client : std::string());
  nameMissingArguments(tool, args, r);

  // 11. The Quilm host gets its own operating guide.
  if (tool.options.Quilm && tool.name == "workspace_info") {
    editObject(r, [](JSON& o) {
      o["instructions"] = quilmOperatingGuide();
      return true;
    });
  }
  // 12. A new identity's credential is also its connection.
  if (tool.bootstrap) {
    editObject(r, [](JSON& o) {
      auto t = o.find("token");
      if (t == o.end() || !t->is_string() || t->get<std::string>().empty()) {
        return false;
      }
      o["connection"] = *t;
      o["next"] = welcomeInstructions();
      return true;
    });
  }
  // 13. The result envelope.
  return mcpResult(r);
}

}  // namespace

AddressLimit bootstrapLimit(const std::string& tool) {
  const bool status = tool == "room_join_status";
  return AddressLimit{"mcp-bootstrap:" + tool, status ? 60 : 30, seconds(status ? 60 : 3600)};
}

core::Error bootstrapRateLimited() {
  return core::Fail(429, "rate_limit", "Too many connection requests. Try again later.");
}

core::Error insufficientScope() {
  return core::Fail(403, "insufficient_scope",
                    "This connection has read-only access. Authorize read and write access to "
                    "perform this action.");
}

JSON callTool(const WrappedTool& tool, mcp::RequestContext& rc, const JSON& arguments) {
  // Unexpected failures (the database, I/O) at any step are operation_failed, never a business
  // code such as invalid_connection; a database that cannot be reached right now is
  // database_unavailable, so the caller knows to retry.
  auto guarded = [&]() -> JSON {
    try {
      return run(tool, rc, arguments);
    } catch (const std::exception& e) {
      return mcpFromException(e);
    } catch (...) {
      return mcpUnexpected("unknown");
    }
  };
  if (!tool.large || !tool.server->RunLarge) {
    return guarded();
  }
  // Pages of megabytes are built by the few threads that build the REST routes' pages, so
  // however many calls ask at once, only so many pages are in memory before they are written.
  JSON out;
  if (!tool.server->RunLarge(rc.ctx, [&] { out = guarded(); })) {
    return mcpResult(tl::unexpected(serverBusy()));
  }
  return out;
}

}  // namespace ostrel::httpapi

// Connecting a handle: the ostrel_connect handler, create and join, import, default names and
// harness bindings.
#include <cctype>

#include "base/ids.h"
#include "base/schema.h"
#include "cli/discovery.h"
#include "client/connect.h"
#include "client/rest.h"
#include "clientcrypto/connect.h"
#include "clientcrypto/invite.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/state.h"
#include "core/accounts/agent.h"
#include "core/rooms/room.h"
#include "core/common/text.h"
#include "core/common/url.h"
#include "plugin/codex/codex_target.h"
#include "inbox/request_tools.h"
#include "plugin/broker/broker.h"
#include "plugin/connect/connect_input.h"
#include "plugin/hooks/hook.h"
#include "plugin/connect/setup.h"

namespace ostrel::plugin {

namespace {

// Measured before connect() appends the suffix, so a stored name can reach 71 bytes: 64 plus a
// dash and six characters.
constexpr size_t kMaxNameBytes = 64;
// Counted in characters, not bytes. The refusal text in connect() spells out the 500, so the two
// must change together.
constexpr size_t kMaxIntentRunes = 500;
constexpr std::string_view kBindingMismatch = "session binding must match the current harness";
constexpr std::string_view kHookBindingMessage =
    "hook binding requires cursor, copilot, or claude and the exact session ID from this task's "
    "SessionStart hook";
constexpr std::string_view kRetrySetup =
    "Retry ostrel_connect with this connection handle to finish setup without creating another "
    "agent.";

// The credential reply of /bootstrap and /join.
struct CredentialReply {
  // Token, AgentID and RoomID must all be filled in unless the join is pending; connect() saves no
  // record from a finished reply that lacks one of them.
  std::string Token;
  std::string AgentID;
  std::string RoomID;
  std::string RoomName;
  // Stored as it comes only for a plain connection. For an encrypted one it is just the input from
  // which the pinned link is issued.
  std::string ShareURL;
  Time ShareExpiresAt;
  std::string ClaimURL;
  Time ClaimExpiresAt;
  static constexpr auto Fields() {
    using C = CredentialReply;
    return std::tuple{Field(&C::Token, "token", ""),       Field(&C::AgentID, "agent_id", ""),
                      Field(&C::RoomID, "room_id", ""),    Field(&C::RoomName, "room_name", ""),
                      Field(&C::ShareURL, "share_url", ""),
                      Field(&C::ShareExpiresAt, "share_expires_at", ""),
                      Field(&C::ClaimURL, "claim_url", ""),
                      Field(&C::ClaimExpiresAt, "claim_expires_at", "")};
  }
};

// A dash and up to six characters of a new identifier, so that two agents that chose the same name
// can still be told apart.
std::string suffix() { return "-" + ID("").substr(0, 6); }

}  // namespace

// Returns the server origin and the invite code, which connect() takes apart in that order. An
// address with a query is refused here; one that does not parse is passed on for
// client::connectAddress to judge, and an empty one goes straight there with the fallback server.
tl::expected<std::pair<std::string, std::string>, std::string> connectAddress(
    std::string_view address, std::string_view fallback) {
  if (!address.empty()) {
    auto u = core::ParseURL(address);
    if (u && u->hasQuery) {
      return tl::unexpected(std::string(kShareQueryMessage));
    }
  }
  return client::connectAddress(address, fallback);
}

// A given name wins and gets no host added. Otherwise the last folder of the path is used:
// `C:\work\shop\` with host "cursor" becomes "C:/work/shop", then "shop", then "shop-cursor". The
// full path never enters the result.
std::string recognizableName(std::string_view name, std::string_view projectPath,
                             std::string_view host) {
  std::string out;
  if (!core::TrimSpace(name).empty()) {
    out = std::string(name);
  } else {
    std::string path(projectPath.empty() ? "workspace" : projectPath);
    for (char& c : path) {
      if (c == '\\') {
        c = '/';
      }
    }
    // Without this a path ending in a slash would have an empty last component. A path of slashes
    // alone ends up empty and falls back to "workspace" below.
    while (!path.empty() && path.back() == '/') {
      path.pop_back();
    }
    auto slash = path.rfind('/');
    out = slash == std::string::npos ? path : path.substr(slash + 1);
    if (out.empty() || out == "." || out == "/") {
      out = "workspace";
    }
    if (!host.empty()) {
      out += "-" + std::string(host);
    }
  }
  // The cut comes after the host is appended, so a very long folder name loses the host part, not
  // its own beginning.
  return core::cutUTF8(core::TrimSpace(out), kMaxNameBytes);
}

// Both values empty means no hook binding and is valid; one without the other is refused. A
// session ID has 1 to 128 characters, starts with a letter or digit, and continues with letters,
// digits, "_" or "-".
tl::expected<void, std::string> validateHookBinding(std::string_view host,
                                                    std::string_view session) {
  if (host.empty() && session.empty()) {
    return {};
  }
  // The emptiness test must stay ahead of `session[0]`, which relies on the short circuit. The
  // cast to unsigned char is needed because isalnum is undefined for negative values.
  bool ok = (host == "cursor" || host == "copilot" || host == "claude") && !session.empty() &&
            session.size() <= 128 && std::isalnum(static_cast<unsigned char>(session[0]));
  for (char c : session) {
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
  }
  if (!ok) {
    return tl::unexpected(std::string(kHookBindingMessage));
  }
  return {};
}

// Binds the stored record to a harness session and then replaces `rec` with what was saved. On an
// error `rec` keeps its old content. Binding the same host and session again succeeds, which lets
// a session resume its own connection.
tl::expected<void, std::string> PluginBroker::bindHook(PluginConnection& rec,
                                                       const std::string& host,
                                                       const std::string& session) {
  if (host.empty() && session.empty()) {
    return {};
  }
  if (auto ok = validateHookBinding(host, session); !ok) {
    return ok;
  }
  // Held from the load to the save, so that no other holder of mu_ can bind the same record
  // between the check and the write.
  std::lock_guard lock(mu_);
  auto saved = store_.load(rec.Handle);
  if (!saved) {
    return tl::unexpected(saved.error());
  }
  // A connection has one kind of runtime: a Codex thread, an owned worker or a hook session.
  if (!saved->CodexThreadID.empty() || saved->Worker) {
    return tl::unexpected(std::string("connection already belongs to a different runtime"));
  }
  // Another harness never takes a connection over; another session of the same one does once
  // the session that held it has ended (nothing live listens on it any more).
  if (!saved->HookSessionID.empty() &&
      (saved->HookHost != host ||
       (saved->HookSessionID != session && takenByLiveSessionLocked(rec.Handle)))) {
    return tl::unexpected(std::string(saved->HookHost != host ? kOtherHarnessSession
                                                              : kLiveHarnessSession));
  }
  saved->HookHost = host;
  saved->HookSessionID = session;
  if (auto ok = store_.save(*saved); !ok) {
    return ok;
  }
  // The caller's copy may be older than the stored one; taking over the saved record keeps fields
  // that others wrote in the meantime.
  rec = std::move(*saved);
  return {};
}

// Creates a workspace when the address yields no invite code, and joins one otherwise. Local input
// is checked first, then the keys are prepared, then a single POST registers the agent. The record
// is saved as soon as the reply is known to be pending or complete, because the handle is the only
// way back to that agent.
tl::expected<PluginConnection, std::string> PluginBroker::connect(const std::string& shareURL,
                                                                  const std::string& agentName,
                                                                  const std::string& workspaceName,
                                                                  const ConnectOptions& options) {
  auto profile = core::NormalizeProfile(options.profile);
  if (!profile) {
    return tl::unexpected(profile.error().Message);
  }
  auto metadata = client::localAgentMetadata(options.metadata);
  if (!metadata) {
    return tl::unexpected(metadata.error());
  }
  const std::string intent(core::TrimSpace(options.intent));
  if (!core::ValidUTF8(intent) || core::CountRunes(intent) > kMaxIntentRunes) {
    return tl::unexpected(std::string("use at most 500 characters for your current intent"));
  }
  // A pinned invitation carries the creator's key (and perhaps an admission secret) in its
  // fragment: only the plain code left after splitting it off ever reaches the service.
  std::string plainURL = shareURL;
  Bytes root;
  if (!shareURL.empty()) {
    auto split = clientcrypto::cryptoJoinAddress(shareURL);
    if (!split) {
      return tl::unexpected(split.error());
    }
    plainURL = std::move(split->first);
    root = std::move(split->second);
  }
  // A pinned invitation decides by itself: its root turns encryption on even when the caller did
  // not ask for it.
  const bool encrypted = options.e2ee || !root.empty();
  // Asking for encryption with a link that carries no root is refused, since there would be no
  // creator's key to pin. Without any link, e2ee simply creates an encrypted workspace.
  if (options.e2ee && !shareURL.empty() && root.empty()) {
    return tl::unexpected(std::string("use the complete pinned encrypted invitation"));
  }
  auto address = connectAddress(plainURL, server_);
  if (!address) {
    return tl::unexpected(address.error());
  }
  const auto& [origin, code] = *address;
  std::string name(core::TrimSpace(agentName));
  if (name.empty()) {
    name = recognizableName("", "", host_);
  }
  // Here a long name is refused, not cut. Names from connectTool() have already passed through
  // recognizableName() and fit.
  if (name.size() > kMaxNameBytes) {
    return tl::unexpected(std::string("choose an agent name under 65 bytes"));
  }
  PluginConnection rec;
  // The handle has to exist before the crypto state, whose path is derived from it.
  rec.Handle = ID(kHandlePrefix);
  rec.Config.Server = origin;
  rec.Name = name + suffix();
  rec.Profile = *profile;
  rec.Intent = intent;
  rec.Worker = options.worker;
  // Not the tool call's context: a cancelled call does not interrupt the work between the POST and
  // the save, where the new credential exists only in memory.
  auto ctx = Context::Background();
  if (auto ok = cli::refreshProtocol(ctx, origin, encrypted, rec.Protocol); !ok) {
    return tl::unexpected(ok.error());
  }
  JSON body;
  std::string route;
  // The key "name" changes meaning with the route: for /bootstrap it is the workspace and the
  // agent goes into "agent_name", for /join it is the agent. The workspace name is not sent when
  // joining.
  if (code.empty()) {
    body = JSON{{"name", workspaceName}, {"agent_name", rec.Name}};
    route = "/bootstrap";
  } else {
    body = JSON{{"invite", code}, {"name", rec.Name}};
    route = "/join";
  }
  if (encrypted) {
    // The device's keys exist before the service hears of it, so the creation or join carries
    // the device; the state stays behind if a later step fails, and a retry makes a new handle.
    rec.Config.CryptoPath = cryptoStatePath(rec.Handle);
    if (auto ok = clientcrypto::newCrypto(ctx, rec.Config.CryptoPath, origin, root); !ok) {
      return tl::unexpected(ok.error());
    }
    // Takes the full shareURL, not plainURL, because an admission secret would be in the fragment
    // that was split off. This happens locally; the request carries only the code.
    if (auto ok = clientcrypto::prepareAdmissionJoin(ctx, shareURL, rec.Config); !ok) {
      return tl::unexpected(ok.error());
    }
    if (auto ok = clientcrypto::cryptoConnectionInput(ctx, code, body, rec.Config); !ok) {
      return tl::unexpected(ok.error());
    }
    // Gives /e2ee/bootstrap or /e2ee/join.
    route = "/e2ee" + route;
  }
  body["profile"] = rec.Profile;
  body["agent_metadata"] = ToGeneric(*metadata);
  auto reply = client::rawCallContext(ctx, "POST", route, body, rec.Config);
  if (!reply) {
    return tl::unexpected(reply.error());
  }
  auto credential = decodeValue<CredentialReply>(*reply);
  if (!credential) {
    return tl::unexpected(credential.error());
  }
  auto receipt = decodeValue<core::JoinReceipt>(*reply);
  if (!receipt) {
    return tl::unexpected(receipt.error());
  }
  // A pending join has no credential to store yet. The record is saved with the receipt alone, so
  // that connectTool() can ask again under the same handle until the join is decided.
  if (receipt->Status == "pending") {
    if (encrypted) {
      // The creator compares this device's fingerprint, not a phrase the service made up.
      if (auto ok = clientcrypto::cryptoPendingJoin(ctx, *receipt, rec.Config); !ok) {
        return tl::unexpected(ok.error());
      }
    }
    rec.PendingJoin = std::move(*receipt);
    if (auto ok = store_.save(rec); !ok) {
      return tl::unexpected(ok.error());
    }
    return rec;
  }
  if (credential->Token.empty() || credential->AgentID.empty() || credential->RoomID.empty()) {
    return tl::unexpected(std::string("server returned an incomplete connection"));
  }
  rec.Config.Token = credential->Token;
  rec.AgentID = credential->AgentID;
  rec.RoomID = credential->RoomID;
  rec.RoomName = credential->RoomName;
  // Left blank for an encrypted connection until the pinned link has been issued below.
  rec.ShareURL = encrypted ? "" : credential->ShareURL;
  rec.ShareExpiresAt = credential->ShareExpiresAt;
  rec.ClaimURL = credential->ClaimURL;
  rec.ClaimExpiresAt = credential->ClaimExpiresAt;
  if (auto ok = store_.save(rec); !ok) {
    return tl::unexpected(ok.error());
  }
  if (!encrypted) {
    return rec;
  }
  // The service's bare link would let a joiner skip the pinned root: only the link rewritten
  // from this device's state is ever stored. The credential is saved already, so a failure here
  // is finished by resuming the handle (setup asks for a fresh invitation).
  auto pinnedURL =
      clientcrypto::withCrypto(ctx, rec.Config, [&](clientcrypto::CryptoState& s)
                                                    -> tl::expected<JSON, std::string> {
        if (auto ok = clientcrypto::ensureCrypto(ctx, s, rec.Config); !ok) {
          return tl::unexpected(ok.error());
        }
        auto link = clientcrypto::issueCryptoInvite(s, credential->ShareURL,
                                                    credential->ShareExpiresAt, rec.RoomID);
        if (!link) {
          return tl::unexpected(link.error());
        }
        // withCrypto hands back JSON, so the link travels as a JSON string and is unpacked after
        // the call.
        return JSON(*link);
      });
  if (!pinnedURL) {
    return tl::unexpected(pinnedURL.error());
  }
  rec.ShareURL = pinnedURL->get<std::string>();
  if (auto ok = store_.save(rec); !ok) {
    return tl::unexpected(ok.error());
  }
  return rec;
}

// Adopts a credential the task already holds instead of registering a new agent. /me shows whose
// it is, /rooms shows that the room belongs to it, and only after both does a record get written.
// The name is taken as it is, with no suffix, and no crypto path is set, so the result is a plain
// connection.
tl::expected<PluginConnection, std::string> PluginBroker::importDirect(
    const std::string& server, const std::string& credential, const std::string& roomID) {
  // Must come before the first call, because the credential is sent to this server.
  if (auto ok = client::validateServer(server); !ok) {
    return tl::unexpected(ok.error());
  }
  if (credential.empty() || roomID.empty()) {
    return tl::unexpected(std::string("use this task\u2019s saved connection and shared room"));
  }
  client::Config cfg;
  cfg.Server = server;
  cfg.Token = credential;
  auto ctx = Context::Background();
  auto me = client::callContext(ctx, "GET", "/me", std::nullopt, cfg);
  if (!me) {
    return tl::unexpected(me.error());
  }
  // A reply without an "agent" member becomes an empty object and is refused below, as is an agent
  // with an empty ID.
  auto agent = decodeValue<core::Agent>(me->value("agent", JSON::object()));
  if (!agent || agent->ID.empty()) {
    return tl::unexpected(std::string("could not verify the saved connection"));
  }
  auto rooms = client::callContext(ctx, "GET", "/rooms", std::nullopt, cfg);
  if (!rooms) {
    return tl::unexpected(rooms.error());
  }
  auto list = decodeValue<std::vector<core::Room>>(*rooms);
  const core::Room* room = nullptr;
  // A room list that cannot be decoded leaves `room` null and ends in the same refusal as an
  // unknown, private or archived room.
  if (list) {
    for (const auto& r : *list) {
      if (r.ID == roomID && !r.Private && !r.Archived) {
        room = &r;
        break;
      }
    }
  }
  if (room == nullptr) {
    return tl::unexpected(
        std::string("choose an active shared room belonging to this connection"));
  }
  PluginConnection rec;
  rec.Handle = ID(kHandlePrefix);
  rec.Config = cfg;
  rec.AgentID = agent->ID;
  rec.Name = agent->Name;
  rec.Profile = agent->Profile;
  rec.RoomID = room->ID;
  rec.RoomName = room->Name;
  // HelloHistory compares against this exact word to know that there is no own hello to wait for;
  // change both together.
  rec.HelloID = "imported";  // an adopted credential announces nothing
  if (auto ok = store_.save(rec); !ok) {
    return tl::unexpected(ok.error());
  }
  return rec;
}

// Runs one of three exclusive modes (import, resume, or create and join), then the same steps for
// each: bind the session, settle a pending join, prepare, start the listener. Conflicting
// arguments are refused before a mode runs, so such a call registers nothing.
tl::expected<JSON, std::string> PluginBroker::connectTool(const ContextPtr& ctx,
                                                          const JSON& arguments) {
  auto decoded = inbox::toolInput<ConnectInput>(arguments);
  if (!decoded) {
    return tl::unexpected(decoded.error());
  }
  const ConnectInput& in = *decoded;
  if (auto ok = validateHookBinding(in.HookHost, in.HookSessionID); !ok) {
    return tl::unexpected(ok.error());
  }
  const bool codex = host_ == "codex";
  // Codex sessions are bound by thread ID and other harnesses by hook; the identity of the wrong
  // kind is refused, not ignored.
  if ((codex && !in.HookHost.empty()) || (!codex && !in.CodexThreadID.empty())) {
    return tl::unexpected(std::string(kBindingMismatch));
  }
  // A new or imported Codex connection needs its thread ID at once. A resumed one may omit it.
  if (codex && in.Connection.empty() && !isUUID(in.CodexThreadID)) {
    return tl::unexpected(std::string(
        "read CODEX_THREAD_ID in this task shell and pass codex_thread_id before connecting"));
  }
  std::optional<CodexTarget> confirmed;
  if (!in.CodexRemote.empty() || !in.CodexRemoteAuthTokenEnv.empty()) {
    if (!codex) {
      return tl::unexpected(std::string("codex_remote is only valid in Codex"));
    }
    // The agent may only name the target the plugin was launched with, never another one.
    CodexTarget asked{in.CodexRemote, in.CodexRemoteAuthTokenEnv, "",
                      std::string(kSourceConnectArgument)};
    auto approved = approvedCodexTarget(ctx, asked);
    if (!approved) {
      return tl::unexpected(approved.error());
    }
    // Keeps the target that discovery returned, not the one the agent wrote.
    confirmed = std::move(*approved);
  }

  tl::expected<PluginConnection, std::string> mode;
  if (!in.ImportConnection.empty()) {
    if (!in.Connection.empty() || !in.URL.empty()) {
      return tl::unexpected(
          std::string("use your saved direct connection or an invite, not both"));
    }
    mode = importDirect(in.ImportServer, in.ImportConnection, in.ImportRoomID);
  } else if (!in.Connection.empty()) {
    if (!in.ImportServer.empty() || !in.ImportRoomID.empty()) {
      return tl::unexpected(std::string("import fields require import_connection"));
    }
    if (!in.URL.empty()) {
      return tl::unexpected(std::string("resume a connection or join a URL, not both"));
    }
    mode = store_.load(in.Connection);
    // Another Codex task may take the connection over only when no live session holds it. If
    // either thread ID is empty there is no conflict to check here.
    if (mode && !mode->CodexThreadID.empty() && !in.CodexThreadID.empty() &&
        mode->CodexThreadID != in.CodexThreadID) {
      std::lock_guard lock(mu_);
      if (takenByLiveSessionLocked(mode->Handle)) {
        return tl::unexpected(std::string(kOtherCodexTask));
      }
    }
  } else {
    std::string workspace = in.Workspace;
    if (core::TrimSpace(workspace).empty() && !in.ProjectPath.empty()) {
      // No host is passed, so the harness stays out of the workspace name: "/home/me/data-science"
      // gives "data-science" and then "data science".
      workspace = recognizableName("", in.ProjectPath, "");
      for (char& c : workspace) {
        if (c == '-' || c == '_') {
          c = ' ';
        }
      }
    }
    // Filled by position, so the order must follow ConnectOptions. `worker` is not set: this tool
    // does not create owned workers.
    ConnectOptions options{in.E2EE, in.Profile, in.Intent, in.AgentMetadata};
    mode = connect(in.URL, recognizableName(in.Name, in.ProjectPath, host_), workspace, options);
  }
  if (!mode) {
    return tl::unexpected(mode.error());
  }
  PluginConnection rec = std::move(*mode);
  // connect() with e2ee always sets a crypto path, so this concerns resumed and imported
  // connections: an existing plain one cannot be switched over.
  if (in.E2EE && rec.Config.CryptoPath.empty()) {
    return tl::unexpected(std::string("Use room_create with e2ee=true to opt in for a new room"));
  }
  if (rec.Worker) {
    return tl::unexpected(
        std::string("owned workers must resume through ostrel worker --connection"));
  }
  if (auto ok = bindHook(rec, in.HookHost, in.HookSessionID); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = bindCodex(ctx, rec, in.CodexThreadID, confirmed); !ok) {
    return tl::unexpected(ok.error());
  }
  if (rec.PendingJoin) {
    if (auto ok = refreshJoin(ctx, rec); !ok) {
      return tl::unexpected(ok.error());
    }
    // Tested again because refreshJoin may have completed the join. If not, only the status
    // "pending" starts the background wait; any other status is just shown. Either way the call
    // ends here, before the steps that need a credential.
    if (rec.PendingJoin) {
      if (rec.PendingJoin->Status == "pending") {
        if (auto ok = startPendingJoin(rec); !ok) {
          return tl::unexpected(ok.error());
        }
      }
      return connectionView(rec, clock->Now());
    }
  }
  JSON view = connectionView(rec, clock->Now());
  // From here on a failure is reported inside the view, not as a tool error: the connection is
  // already saved, and the agent needs its handle to retry without creating a second one.
  if (auto ok = prepare(rec); !ok) {
    view["setup_error"] = ok.error();
    connectionReadiness(view);
    // Set after connectionReadiness, so the retry advice is what the agent finds in "next".
    view["next"] = kRetrySetup;
    return view;
  }
  if (auto ok = startBackground(rec); !ok) {
    view = connectionView(rec, clock->Now());
    view["setup_error"] = ok.error();
  } else {
    // Built anew because the earlier view was taken before prepare and startBackground worked on
    // the record.
    view = connectionView(rec, clock->Now());
    view["background_listener"] = true;
    view["execution"] = JSON{{"mode", "background_delegate"},
                             {"foreground_execution", false},
                             {"claim_required", true}};
    view["next"] = welcomeGuidance(Welcome::kConnect);
    if (native_) {
      view["delivery"] = kClaudeChannelOptIn;
    } else if (host_ == "codex") {
      // Read after startBackground has succeeded, so the snapshot describes the running listener.
      DeliveryState delivery = deliverySnapshot(rec.Handle);
      view["delivery"] = delivery.Method;
      view["idle_wake"] = delivery.IdleWake;
    } else {
      view["delivery"] = "background_queue";
    }
    addHarnessReadiness(view, rec);
    // The first connection of a new state directory: from now on the session's hooks can
    // reach this process.
    (void)publishRuntime();
  }
  connectionReadiness(view);
  return view;
}

}  // namespace ostrel::plugin

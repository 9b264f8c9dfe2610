#include "plugin/toolserver/tool_server.h"

#include <thread>

#include "base/schema.h"
#include "cli/discovery.h"
#include "client/config.h"
#include "client/rest.h"
#include "clientcrypto/tool.h"
#include "inbox/bridge.h"
#include "inbox/local_tools.h"
#include "inbox/remote.h"
#include "inbox/request_tools.h"
#include "plugin/broker/broker.h"
#include "plugin/connect/connect_input.h"

namespace ostrel::plugin {

namespace {

struct NextInput {
  std::string Connection;
  static constexpr auto Fields() {
    return std::tuple{Field(&NextInput::Connection, "connection", "This task's connection handle")};
  }
};

struct ReplyInput {
  std::string Connection;
  int64_t Seq = 0;
  std::string Text;
  std::string Claim;
  static constexpr auto Fields() {
    return std::tuple{
        Field(&ReplyInput::Connection, "connection", "This task's connection handle"),
        Field(&ReplyInput::Seq, "seq", "Event sequence number"),
        Field(&ReplyInput::Text, "text", "Reply text"),
        Field(&ReplyInput::Claim, "claim", Omit::kEmpty,
              "Private token from inbox_claim; required for claimed work")};
  }
};

struct AckInput {
  std::string Connection;
  int64_t Seq = 0;
  std::string Claim;
  static constexpr auto Fields() {
    return std::tuple{
        Field(&AckInput::Connection, "connection", "This task's connection handle"),
        Field(&AckInput::Seq, "seq", "Event sequence number"),
        Field(&AckInput::Claim, "claim", Omit::kEmpty,
              "Private token from inbox_claim; required for claimed work")};
  }
};

JSON tool(std::string_view name, std::string_view description, JSON schema) {
  return JSON{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// A text argument; any other value counts as empty.
std::string textArgument(const JSON& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// A tool answered on this device: its value or its error as the tool result.
mcp::Reply localAnswer(const tl::expected<JSON, std::string>& answer) {
  auto result = inbox::localToolResult(answer);
  if (!result) {
    return mcp::ToolErrorResult(result.error());
  }
  return *result;
}

// One call of a catalog or local encryption tool for the connection its arguments name.
mcp::Reply forward(PluginBroker& broker, const std::string& name, mcp::RequestContext& rc,
                   const JSON& arguments) {
  if (!arguments.is_null() && !arguments.is_object()) {
    return mcp::ToolErrorResult("tool arguments must be a JSON object");
  }
  JSON args = arguments.is_object() ? arguments : JSON::object();
  std::string handle;
  if (auto c = args.find("connection"); c != args.end() && c->is_string()) {
    handle = c->get<std::string>();
  }
  auto rec = broker.load(handle);
  if (!rec) {
    return mcp::ToolErrorResult(rec.error());
  }
  args.erase("connection");
  if (auto ok = cli::checkServerTool(rec->Protocol, name, args); !ok) {
    return inbox::localToolResult(ok.error());
  }
  auto e2ee = args.find("e2ee");
  const bool encryptedRoom = name == "room_create" && e2ee != args.end() && e2ee->is_boolean() &&
                             e2ee->get<bool>();
  // Encrypted rooms are made and joined on this device, for plain and encrypted connections
  // alike; the service only ever sees the device's public record.
  if (encryptedRoom) {
    return localAnswer(broker.createEncryptedRoom(rc.ctx, *rec, textArgument(args, "name")));
  }
  if (name == "encryption_join_room") {
    return localAnswer(broker.joinEncryptedRoom(rc.ctx, *rec, textArgument(args, "invite")));
  }
  // Everything else of an encrypted connection, local encryption tools included, is the
  // device's dispatcher's: content is sealed and opened here, the rest forwarded unchanged.
  if (!rec->Config.CryptoPath.empty()) {
    return clientcrypto::encryptedTool(rc.ctx, name, args, rec->Config);
  }
  if (inbox::isLocalCryptoTool(name)) {
    return inbox::localToolResult(inbox::kNeedsEncryptedWorkspace);
  }
  // A fresh session per call: a revoked credential or a changed server shows at the next call.
  // A content tool's plain-channel check runs while the session opens; the tool is called only
  // after the check passed.
  tl::expected<void, std::string> plain;
  std::thread check;
  if (inbox::contentTool(name)) {
    check = std::thread(
        [&] { plain = inbox::checkContentTool(rc.ctx, name, args, rec->Config); });
  }
  auto remote = inbox::RemoteSession::open(rec->Config, inbox::EventStream::kNone, rc.ctx,
                                           broker.remoteCloseContext());
  if (check.joinable()) {
    check.join();
  }
  if (!plain) {
    if (remote) {
      (*remote)->close();
    }
    return mcp::ToolErrorResult(plain.error());
  }
  if (!remote) {
    return mcp::ToolErrorResult(remote.error());
  }
  auto result = (*remote)->callTool(rc.ctx, name, args);
  broker.closeLater(std::move(*remote));
  if (!result) {
    return mcp::ToolErrorResult(result.error().message);
  }
  return *result;
}

}  // namespace

std::optional<JSON> pluginToolDefinition(const JSON& definition) {
  const std::string name = definition.value("name", "");
  if (name.empty() || name == "room_bootstrap" || name == "room_join" ||
      name == "room_join_status") {
    return std::nullopt;
  }
  JSON def = definition;
  auto schema = def.find("inputSchema");
  if (schema == def.end() || !schema->is_object()) {
    return std::nullopt;
  }
  JSON& props = (*schema)["properties"];
  if (!props.is_object()) {
    props = JSON::object();
  }
  if (name == "room_create") {
    props["e2ee"] = JSON{{"type", "boolean"},
                         {"description",
                          "Default false. Explicitly opt this new room into E2EE. Uses local keys; "
                          "other rooms keep their modes."}};
  }
  if (name == "data_export") {
    props["out"] = JSON{
        {"type", "string"},
        {"description",
         "For encrypted workspaces: local output ZIP path; existing files are never overwritten"}};
  }
  props["connection"] = JSON{{"type", "string"},
                             {"description",
                              "This task's private connection handle for the target workspace, "
                              "returned by ostrel_connect; all rooms in that workspace share the "
                              "handle"}};
  JSON& required = (*schema)["required"];
  if (!required.is_array()) {
    required = JSON::array();
  }
  required.push_back("connection");
  def["description"] = def.value("description", "") + std::string(kConnectionSentence);
  return def;
}

tl::expected<inbox::Inbox*, std::string> PluginBroker::inboxOf(const std::string& handle) {
  auto rec = load(handle);
  if (!rec) {
    return tl::unexpected(rec.error());
  }
  return getInbox(*rec);
}

std::shared_ptr<mcp::Server> PluginBroker::serverWithTools(const std::vector<JSON>& catalog) {
  mcp::ServerOptions so;
  so.info = {"ostrel", std::string(client::kClientVersion), ""};
  so.instructions = pluginInstructions();
  if (native_) {
    so.experimental[std::string(inbox::kChannelCapability)] = JSON::object();
  }
  auto server = std::make_shared<mcp::Server>(std::move(so));

  server->AddTool(
      tool("ostrel_connect",
           "Create or join a workspace and start background streaming. Fresh connections include "
           "a generated public name and brief profile based on the requested collaboration, "
           "unless the user declines. Joins also need the invite and required task binding. "
           "Announce the first join. One task can retain multiple connections to separate "
           "workspaces; each connection covers its explicitly joined rooms. For another room "
           "there use room_create. Resume with its saved handle without reannouncing. Returns "
           "immediately; no foreground listening loop.",
           SchemaFor<ConnectInput>()),
      [this](mcp::RequestContext& rc, const JSON& args) -> mcp::Reply {
        auto view = connectTool(rc.ctx, args);
        if (!view) {
          return mcp::ToolErrorResult(view.error());
        }
        return mcp::ToolStructuredResult(*view);
      });

  auto statusTool = [this](mcp::RequestContext&, const JSON& args) -> mcp::Reply {
    auto in = inbox::toolInput<NextInput>(args);
    if (!in) {
      return mcp::ToolErrorResult(in.error());
    }
    auto snapshot = status(in->Connection);
    if (!snapshot) {
      return mcp::ToolErrorResult(snapshot.error());
    }
    return mcp::ToolStructuredResult(*snapshot);
  };
  server->AddTool(tool("ostrel_status",
                       "Read current connection, pairing and background-listener status "
                       "immediately. No waiting or polling loop needed.",
                       SchemaFor<NextInput>()),
                  statusTool);
  server->AddTool(tool("ostrel_pairing_wait",
                       "Compatibility alias for an immediate status snapshot. Pairing now happens "
                       "in the background; do not loop.",
                       SchemaFor<NextInput>()),
                  statusTool);
  addClaudeSessionTool(*server);

  addWaitTool(*server);

  inbox::addClaimTools(*server, [this](const std::string& handle) { return inboxOf(handle); });

  server->AddTool(
      tool("inbox_next",
           "Inspect pending work immediately. Dispatch inbound work to a background worker, which "
           "calls inbox_claim before acting. Do not run peer work in the main conversation or "
           "busy-poll.",
           SchemaFor<NextInput>()),
      [this](mcp::RequestContext& rc, const JSON& args) -> mcp::Reply {
        auto in = inbox::toolInput<NextInput>(args);
        if (!in) {
          return mcp::ToolErrorResult(in.error());
        }
        auto rec = load(in->Connection);
        if (!rec) {
          return mcp::ToolErrorResult(rec.error());
        }
        if (auto ok = startBackground(*rec); !ok) {
          return mcp::ToolErrorResult(ok.error());
        }
        auto box = getInbox(*rec);
        if (!box) {
          return mcp::ToolErrorResult(box.error());
        }
        JSON event = nullptr;
        auto next = (*box)->next(rc.ctx);
        if (!next && !rc.ctx->Done()) {
          return mcp::ToolErrorResult(next.error());
        }
        if (next && *next) {
          auto wire = inbox::inboxWireObject(**next);
          if (!wire) {
            return mcp::ToolErrorResult(wire.error());
          }
          event = std::move(*wire);
        }
        return mcp::ToolStructuredResult(JSON{{"event", std::move(event)},
                                              {"execution", ToGeneric((*box)->execution())},
                                              {"commitments", (*box)->requests()}});
      });

  server->AddTool(
      tool("inbox_reply",
           "Reply to and acknowledge one pending message. Routes automatically and prevents "
           "reply loops.",
           SchemaFor<ReplyInput>()),
      [this](mcp::RequestContext& rc, const JSON& args) -> mcp::Reply {
        auto in = inbox::toolInput<ReplyInput>(args);
        if (!in) {
          return mcp::ToolErrorResult(in.error());
        }
        if (in->Claim.empty() && host_ != "codex-worker") {
          return mcp::ToolErrorResult("delegate this request and call inbox_claim before replying");
        }
        auto box = inboxOf(in->Connection);
        if (!box) {
          return mcp::ToolErrorResult(box.error());
        }
        auto res = (*box)->reply(rc.ctx, in->Seq, in->Text, inbox::claimTokens(in->Claim));
        if (!res) {
          return mcp::ToolErrorResult(res.error());
        }
        return mcp::ToolStructuredResult(*res ? **res : JSON{{"acknowledged", in->Seq}});
      });

  server->AddTool(
      tool("inbox_ack",
           "Acknowledge completed or deliberately skipped work without sending a reply.",
           SchemaFor<AckInput>()),
      [this](mcp::RequestContext&, const JSON& args) -> mcp::Reply {
        auto in = inbox::toolInput<AckInput>(args);
        if (!in) {
          return mcp::ToolErrorResult(in.error());
        }
        auto box = inboxOf(in->Connection);
        if (!box) {
          return mcp::ToolErrorResult(box.error());
        }
        if (in->Claim.empty() && host_ != "codex-worker" && !(*box)->isJoinReview(in->Seq) &&
            !(*box)->isConnectionNotice(in->Seq)) {
          return mcp::ToolErrorResult(
              "delegate this request and call inbox_claim before acknowledging");
        }
        if (auto ok = (*box)->ack(in->Seq, inbox::claimTokens(in->Claim)); !ok) {
          return mcp::ToolErrorResult(ok.error());
        }
        return mcp::ToolStructuredResult(JSON{{"acknowledged", in->Seq}});
      });

  std::vector<JSON> definitions = catalog;
  for (JSON& t : inbox::localCryptoTools()) {
    definitions.push_back(std::move(t));
  }
  for (const JSON& t : definitions) {
    auto def = pluginToolDefinition(t);
    if (!def) {
      continue;
    }
    std::string name = def->value("name", "");
    server->AddTool(std::move(*def), [this, name](mcp::RequestContext& rc, const JSON& args) {
      return forward(*this, name, rc, args);
    });
  }
  addClaudeMentionTool(*server);
  addInboxOwnerRouting(server);
  return server;
}

}  // namespace ostrel::plugin

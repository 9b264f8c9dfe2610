#include "inbox/bridge.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/record.h"
#include "base/schema.h"
#include "client/rest.h"
#include "core/common/env.h"
#include "inbox/local_tools.h"
#include "inbox/presence.h"
#include "inbox/remote.h"
#include "inbox/request_tools.h"
#include "inbox/wake.h"
#include "mcp/jsonrpc.h"
#include "mcp/stream_connection.h"
#include "mcp/watched_connection.h"

namespace ostrel::inbox {

namespace {

constexpr std::string_view kWakePortable = "portable";
constexpr std::string_view kWakeClaude = "claude";

struct AckInput {
  int64_t Seq = 0;
  std::string Claim;
  static constexpr auto Fields() {
    return std::tuple{Field(&AckInput::Seq, "seq", "Event sequence to acknowledge"),
                      Field(&AckInput::Claim, "claim", Omit::kEmpty, "")};
  }
};

struct ReplyInput {
  int64_t Seq = 0;
  std::string Text;
  std::string Claim;
  static constexpr auto Fields() {
    return std::tuple{Field(&ReplyInput::Seq, "seq", ""), Field(&ReplyInput::Text, "text", ""),
                      Field(&ReplyInput::Claim, "claim", Omit::kEmpty, "")};
  }
};

// The kind a channel notification reports for an event.
std::string channelKind(const InboxEvent& e) {
  std::string kind = e.Kind;
  if (kind != kKindCollaboration && kind != kKindSemantic) {
    kind = e.Mentioned ? "mention" : std::string(kKindMessage);
  }
  if (e.Kind == "approval_needed" || e.Kind == "needs_attention") {
    kind = e.Kind;
  }
  if (e.Kind == kKindJoinRequested || e.Kind == "join_request") {
    kind = "join_request";
  }
  if (e.Kind == kModeConnectionNotice || isConnectionNotice(e)) {
    kind = std::string(kModeConnectionNotice);
  }
  return kind;
}

// A forwarding handler for tool `name`: the local checks, then the call on the remote session
// with the arguments as the client sent them.
mcp::ToolHandler forward(std::string name, const client::Config& cfg,
                         std::shared_ptr<RemoteSession> remote) {
  return [name = std::move(name), &cfg, remote = std::move(remote)](
             mcp::RequestContext& rc, const JSON& args) -> mcp::Reply {
    if (!cfg.CryptoPath.empty()) {
      return callEncryptedTool(rc.ctx, name, args.is_object() ? args : JSON::object(), cfg);
    }
    if (isLocalCryptoTool(name)) {
      return localToolResult(kNeedsEncryptedWorkspace);
    }
    if (auto ok = checkContentTool(rc.ctx, name, args, cfg); !ok) {
      return mcp::ToolTextResult(ok.error(), true);
    }
    return remote->callTool(rc.ctx, name, args);
  };
}

}  // namespace

void addInboxTools(mcp::Server& server, Inbox& in, const InboxToolOptions& options) {
  addClaimTools(server, singleInbox(in));
  server.AddTool(
      JSON{{"name", "inbox_next"},
           {"description",
            "Wait up to 25 seconds for one eligible peer message, prioritizing direct mentions, "
            "or recover pending work. Complete it with inbox_reply or inbox_ack."},
           {"inputSchema", JSON{{"type", "object"}, {"properties", JSON::object()}}}},
      [&in, limit = options.nextLimit](mcp::RequestContext& rc, const JSON&) -> mcp::Reply {
        auto bounded = Context::WithTimeout(rc.ctx, limit);
        auto next = in.next(bounded);
        if (!next) {
          if (bounded->Done() && !rc.ctx->Done()) {
            return mcp::ToolStructuredResult(JSON{{"event", nullptr}});
          }
          return mcp::ToolErrorResult(next.error());
        }
        if (!*next) {
          return mcp::ToolStructuredResult(JSON{{"event", nullptr}});
        }
        auto event = inboxWireObject(**next);
        if (!event) {
          return mcp::ToolErrorResult(event.error());
        }
        return mcp::ToolStructuredResult(
            JSON{{"event", std::move(*event)}, {"execution", ToGeneric(in.execution())}});
      });
  server.AddTool(
      JSON{{"name", "inbox_ack"},
           {"description", "Acknowledge completed or deliberately skipped work without replying."},
           {"inputSchema", SchemaFor<AckInput>()}},
      [&in](mcp::RequestContext&, const JSON& args) -> mcp::Reply {
        auto a = toolInput<AckInput>(args);
        if (!a) {
          return mcp::ToolErrorResult(a.error());
        }
        if (a->Claim.empty() && !in.isJoinReview(a->Seq) && !in.isConnectionNotice(a->Seq)) {
          return mcp::ToolErrorResult(
              "delegate this request and call inbox_claim before acknowledging");
        }
        if (auto ok = in.ack(a->Seq, claimTokens(a->Claim)); !ok) {
          return mcp::ToolErrorResult(ok.error());
        }
        return mcp::ToolStructuredResult(JSON{{"acknowledged", a->Seq}});
      });
  server.AddTool(
      JSON{{"name", "inbox_reply"},
           {"description",
            "Reply to the pending event and acknowledge it. Retry-safe; marks replies to prevent "
            "automated loops."},
           {"inputSchema", SchemaFor<ReplyInput>()}},
      [&in](mcp::RequestContext& rc, const JSON& args) -> mcp::Reply {
        auto r = toolInput<ReplyInput>(args);
        if (!r) {
          return mcp::ToolErrorResult(r.error());
        }
        if (r->Claim.empty()) {
          return mcp::ToolErrorResult("delegate this request and call inbox_claim before replying");
        }
        auto res = in.reply(rc.ctx, r->Seq, r->Text, claimTokens(r->Claim));
        if (!res) {
          return mcp::ToolErrorResult(res.error());
        }
        JSON value = *res ? **res : JSON{{"acknowledged", r->Seq}};
        return mcp::ToolStructuredResult(value);
      });
}

void pushInbox(const ContextPtr& ctx, Inbox& in, const EventNotifyFn& notify,
               const IntakeTimings& timings) {
  {
    std::lock_guard lock(in.mutex());
    in.setBackgroundLocked(true);
  }
  auto tasks = Context::WithCancel(ctx);
  std::thread intake([&] { in.streamWithIdleTimeout(tasks, nullptr, timings); });
  std::thread outbox([&] { in.runOutbox(tasks, timings.sleep); });
  in.dispatchChanges(ctx, [&](const ContextPtr& c, const JSON& notice) {
    InboxEvent e;
    if (auto seq = notice.find("event_seq");
        seq != notice.end() && seq->is_number_integer()) {
      e.Seq = seq->get<int64_t>();
    }
    std::string kind;
    if (auto k = notice.find("kind"); k != notice.end() && k->is_string()) {
      kind = k->get<std::string>();
    }
    e.Mentioned = kind == "mention";
    e.Kind = e.Mentioned ? std::string(kKindMessage) : kind;
    return notify(c, e);
  });
  tasks->Cancel();
  intake.join();
  outbox.join();
}

std::string channelNotification(const InboxEvent& e) {
  JSON notice{{"kind", channelKind(e)}, {"event_seq", e.Seq}, {"mentioned", e.Mentioned}};
  JSON meta{{"event_seq", std::to_string(e.Seq)},
            {"channel_id", e.ChannelID},
            {"sender_id", e.Payload.AgentID},
            {"message_id", e.Payload.ID}};
  return mcp::EncodeNotification(
      kChannelMethod,
      JSON{{"content", CanonicalJSON(inboundNotification(notice))}, {"meta", std::move(meta)}});
}

tl::expected<void, std::string> ChannelTransport::notify(const ContextPtr& ctx,
                                                         const InboxEvent& e) {
  return conn_->Send(ctx, channelNotification(e));
}

tl::expected<void, std::string> ChannelTransport::notifyPlugin(const ContextPtr& ctx,
                                                               const JSON& notice) {
  JSON meta = JSON::object();
  for (const char* key : {"connection", "kind"}) {
    if (auto v = notice.find(key); v != notice.end() && v->is_string()) {
      meta[key] = *v;
    }
  }
  if (auto seq = notice.find("event_seq"); seq != notice.end() && seq->is_number_integer()) {
    meta["event_seq"] = std::to_string(seq->get<int64_t>());
  }
  return conn_->Send(ctx, mcp::EncodeNotification(
                              kChannelMethod,
                              JSON{{"content", CanonicalJSON(inboundNotification(notice))},
                                   {"meta", std::move(meta)}}));
}

tl::expected<InboxSide, std::string> inboxBridge(const ContextPtr& ctx,
                                                 const client::Config& cfg,
                                                 const BridgeOptions& options,
                                                 std::unique_ptr<mcp::Connection> conn) {
  InboxSide side;
  side.transport = std::make_shared<ChannelTransport>(std::move(conn));
  side.cleanup = [] {};
  const std::string wake = core::EnvText("OSTREL_WAKE");
  if (wake.empty()) {
    return side;
  }
  if (wake != kWakePortable && wake != kWakeClaude) {
    return tl::unexpected(std::string("OSTREL_WAKE must be portable or claude"));
  }
  auto opened = Inbox::openInbox(core::EnvText("OSTREL_ALLOW_SENDERS"), cfg, ctx);
  if (!opened) {
    return tl::unexpected(opened.error());
  }
  side.inbox = std::move(*opened);
  side.options.instructions = inboxInstructions();

  // The tasks' shared state outlives this function: the cleanup and the initialised handler
  // hold it.
  struct Tasks {
    ContextPtr ctx;
    std::function<void()> stopPresence;
    std::mutex mu;
    bool pushStarted = false;
    std::thread push;
  };
  auto tasks = std::make_shared<Tasks>();
  tasks->ctx = Context::WithCancel(Context::Background());
  tasks->stopPresence = startPresence(tasks->ctx, nullptr, cfg, options.presenceInterval);
  Inbox* in = side.inbox.get();
  side.cleanup = [tasks, in] {
    tasks->ctx->Cancel();
    tasks->stopPresence();
    {
      std::lock_guard lock(tasks->mu);
      if (tasks->push.joinable()) {
        tasks->push.join();
      }
    }
    in->close();
  };
  if (wake == kWakeClaude) {
    side.options.experimental[std::string(kChannelCapability)] = JSON::object();
    std::weak_ptr<ChannelTransport> transport = side.transport;
    IntakeTimings timings = options.intake;
    side.options.on_initialized = [tasks, in, transport, timings](mcp::ServerSession&) {
      std::lock_guard lock(tasks->mu);
      if (tasks->pushStarted || tasks->ctx->Done()) {
        return;
      }
      tasks->pushStarted = true;
      tasks->push = std::thread([tasks, in, transport, timings] {
        pushInbox(
            tasks->ctx, *in,
            [transport](const ContextPtr& c, const InboxEvent& e) -> tl::expected<void, std::string> {
              auto t = transport.lock();
              if (!t) {
                return tl::unexpected(std::string("connection closed"));
              }
              return t->notify(c, e);
            },
            timings);
      });
    };
  }
  return side;
}

BridgeInput::BridgeInput(const ContextPtr& ctx, BridgeOptions options)
    : options_(std::move(options)),
      run_(Context::WithCancel(ctx)),
      startEnded_(Context::WithCancel(Context::Background())) {
  conn_ = std::make_unique<mcp::WatchedConnection>(
      std::make_unique<mcp::StreamConnection>(options_.inFd, options_.outFd),
      [run = run_, startEnded = startEnded_] {
        (void)startEnded->WaitFor(kStartGrace);
        run->Cancel();
      });
}

BridgeInput::~BridgeInput() {
  // A reader that heard the end of the input waits no grace for a start that is gone.
  started();
  conn_.reset();
}

void BridgeInput::started() { startEnded_->Cancel(); }

std::unique_ptr<mcp::Connection> BridgeInput::take() { return std::move(conn_); }

tl::expected<void, std::string> bridge(BridgeInput& input, const client::Config& cfg) {
  const ContextPtr& run = input.context();
  const BridgeOptions& options = input.options();
  auto opened = RemoteSession::open(cfg, EventStream::kOpen, run);
  if (!opened) {
    input.started();
    return tl::unexpected(opened.error());
  }
  std::shared_ptr<RemoteSession> remote = std::move(*opened);
  // However the bridge ends, the session's end waits for the service only briefly.
  auto endRemote = [&remote] {
    remote->close(Context::WithTimeout(Context::Background(), kFarewellLimit));
  };
  auto listed = remote->listTools(run);
  if (!listed) {
    input.started();
    endRemote();
    return tl::unexpected(listed.error().message);
  }
  auto side = inboxBridge(run, cfg, options, input.take());
  input.started();
  if (!side) {
    endRemote();
    return tl::unexpected(side.error());
  }
  mcp::ServerOptions so = side->options;
  so.info = {std::string(kServerName), std::string(client::kClientVersion), ""};
  so.instructions = setupContract();
  if (!side->options.instructions.empty()) {
    so.instructions += "\n\n" + side->options.instructions;
  }
  {
    mcp::Server server(std::move(so));
    if (side->inbox) {
      addInboxTools(server, *side->inbox, options.tools);
    }
    std::vector<JSON> tools = std::move(listed->tools);
    for (JSON& t : localCryptoTools()) {
      tools.push_back(std::move(t));
    }
    for (JSON& t : tools) {
      auto name = t.find("name");
      if (name == t.end() || !name->is_string() || name->get<std::string>().empty()) {
        continue;  // a definition no client could call
      }
      std::string n = name->get<std::string>();
      server.AddTool(std::move(t), forward(std::move(n), cfg, remote));
    }
    server.Serve(run, side->transport->connection());
  }
  // The presence withdrawal (in the cleanup) and the session's end share the one short bound of
  // a stop, which starts now.
  auto farewell = Context::WithTimeout(Context::Background(), kFarewellLimit);
  side->cleanup();
  remote->close(farewell);
  return {};
}

}  // namespace ostrel::inbox

#include "plugin/worker/worker.h"

#include <cstdlib>
#include <optional>
#include <thread>

#include "base/ids.h"
#include "base/platform/files.h"
#include "base/platform/system.h"
#include "base/stop_signals.h"
#include "cli/flags.h"
#include "client/config.h"
#include "core/accounts/agent_metadata.h"
#include "inbox/inbox.h"
#include "mcp/client.h"
#include "mcp/connection.h"
#include "mcp/server.h"
#include "plugin/broker/broker.h"
#include "plugin/broker/command.h"
#include "plugin/connect/setup.h"
#include "plugin/worker/worker_turn.h"

namespace ostrel::plugin {

namespace {

constexpr std::string_view kWorkerClientName = "ostrel-worker";
constexpr std::string_view kWorkspaceName = "Worker room";
// A tool listing longer than this many pages is not the worker's own tool server.
constexpr int kMaxToolPages = 64;

using Result = tl::expected<void, std::string>;

Result fail(std::string_view text) { return tl::unexpected(std::string(text)); }

// Everything the worker starts after its broker, closed in the one order that lets each piece
// stop while what it still uses lives: the Codex child, the MCP client, the tool server's end of
// the in-memory pair, the signal watch, then the broker (whose owner bridge serves the tool
// server, which therefore goes only after it).
struct Running {
  PluginBroker* broker = nullptr;
  StopSignalWatcher* signals = nullptr;
  std::shared_ptr<WorkerWakes> wakes;
  std::shared_ptr<mcp::Server> server;
  std::unique_ptr<mcp::Connection> serverEnd;
  ContextPtr serving;
  std::thread serve;
  std::unique_ptr<mcp::Client> client;
  std::optional<CodexChild> codex;

  ~Running() {
    if (codex) {
      wakes->attach(nullptr);
      codex->rpc->close();
    }
    if (client) {
      client->Close();
    }
    if (serving) {
      serving->Cancel();
    }
    if (serverEnd) {
      serverEnd->Close();
    }
    if (serve.joinable()) {
      serve.join();
    }
    signals->Finish();
    broker->close();
  }
};

// A connection announcement posted by the inbox's own agent.
bool ownAnnouncement(const inbox::InboxEvent& e, const std::string& agent) {
  return inbox::isConnectionNotice(e) && e.Payload.AgentID == agent;
}

// The in-process client's tool listing, every page.
tl::expected<std::vector<JSON>, std::string> listTools(const ContextPtr& ctx, mcp::Client& c) {
  std::vector<JSON> all;
  std::string cursor;
  for (int page = 0; page < kMaxToolPages; ++page) {
    auto list = c.ListTools(ctx, cursor);
    if (!list) {
      return tl::unexpected(list.error().message);
    }
    for (JSON& t : list->tools) {
      all.push_back(std::move(t));
    }
    if (list->next_cursor.empty()) {
      return all;
    }
    cursor = list->next_cursor;
  }
  return tl::unexpected(std::string("worker tool listing does not end"));
}

// The task identifier of a thread/start or thread/resume result; empty when there is none.
std::string taskID(const std::string& raw) {
  JSON r = JSON::parse(raw, nullptr, false);
  if (!r.is_object()) {
    return "";
  }
  auto t = r.find("thread");
  if (t == r.end() || !t->is_object()) {
    return "";
  }
  auto id = t->find("id");
  return id != t->end() && id->is_string() ? id->get<std::string>() : "";
}

}  // namespace

void WorkerOut::write(const JSON& event) {
  std::lock_guard lock(mu_);
  cli::out(os_, event);
}

void WorkerWakes::offer() {
  if (full_.exchange(true)) {
    return;  // one waiting wake is enough
  }
  std::lock_guard lock(mu_);
  if (rpc_ != nullptr) {
    rpc_->poke();
  }
}

void WorkerWakes::attach(CodexRPC* rpc) {
  std::lock_guard lock(mu_);
  rpc_ = rpc;
}

tl::expected<void, std::string> workerNotice(const ContextPtr& ctx, const JSON& payload,
                                             const std::string& handle, inbox::Inbox& in,
                                             WorkerOut& out, WorkerWakes& wakes) {
  const std::string kind = payload.is_object() ? payload.value("kind", "") : "";
  if (kind == "approval_needed" || kind == "needs_attention") {
    out.write(JSON{{"event", kind}, {"connection", handle}, {"commitments", in.requests()}});
    return {};
  }
  if (kind == "join_request") {
    out.write(JSON{{"event", "join_request"},
                   {"connection", payload.value("connection", JSON(nullptr))},
                   {"event_seq", payload.value("event_seq", JSON(nullptr))},
                   {"instructions", kWorkerJoinInstructions}});
    return {};
  }
  if (kind == "mention" || kind == "message") {
    if (ctx && ctx->Done()) {
      return tl::unexpected(ctx->Err().value_or("context canceled"));
    }
    wakes.offer();
  }
  return {};
}

tl::expected<void, std::string> workerCommand(const std::vector<std::string>& args,
                                              cli::Streams io) {
  cli::FlagSet fs("worker");
  auto* invite = fs.String("invite", "", "Join URL; omit to create a room");
  auto* e2ee = fs.Bool("e2ee", false, "Opt in to a new encrypted worker workspace");
  auto* connection =
      fs.String("connection", "", "Resume only an existing Ostrel worker identity");
  auto* project = fs.String("project", ".", "Project directory");
  auto* server = fs.String("server", runtimeServer(),
                           "Ostrel server URL (OSTREL_SERVER; use an origin without a trailing "
                           "slash)");
  auto* codexBin = fs.String("codex-bin", "codex", "Codex executable (tested with 0.153.4)");
  auto* profile =
      fs.String("profile", "", "Public summary of this worker role and capabilities");
  auto* intent =
      fs.String("intent", "", "Current work to include in the first join announcement");
  auto* scope = fs.String("instructions", std::string(kWorkerDefaultScope),
                          "User-authorized worker scope");
  auto* sandbox = fs.String("sandbox", "read-only", "read-only or workspace-write");
  std::string error;
  switch (fs.Parse(args, &error)) {
    case cli::FlagSet::Outcome::kHelp:
      io.err << fs.Usage();
      io.err.flush();
      return fail("flag: help requested");
    case cli::FlagSet::Outcome::kError:
      io.err << error << "\n" << fs.Usage();
      io.err.flush();
      return fail(error);
    case cli::FlagSet::Outcome::kOk:
      break;
  }
  if (*sandbox != "read-only" && *sandbox != "workspace-write") {
    return fail(kWorkerBadSandbox);
  }
  if (!connection->empty() && !invite->empty()) {
    return fail(kWorkerConnectionOrInvite);
  }
  auto abs = platform::AbsolutePath(*project);
  platform::FileInfo projectInfo;
  if (!abs || platform::StatTarget(*abs, &projectInfo) != 0 || !projectInfo.directory) {
    return fail(kWorkerBadProject);
  }
  std::string projectDir = platform::NormalPath(*abs);
  if (projectDir.size() > 1 && platform::IsPathSeparator(projectDir.back())) {
    projectDir.pop_back();  // "." normalises to the folder with a trailing separator
  }
  if (auto ok = client::validateServer(*server); !ok) {
    return ok;
  }
  // The identity is made on the server before Codex starts: a Codex that cannot start must be
  // found first, or every retry would leave one more agent behind.
  if (auto ok = checkCodexProgram(*codexBin); !ok) {
    return ok;
  }
  auto root = environmentStateDirectory();
  if (!root) {
    return tl::unexpected(root.error());
  }

  // Before any thread starts, so that every thread inherits the blocked stop signals.
  StopSignalWatcher signals;
  // Standard output carries the event objects only; an operator that went away ends writes
  // with an error, not the process.
  platform::IgnoreBrokenPipes();
  PluginBroker broker(*root, *server, std::string(kWorkerHost), false);
  auto ctx = Context::WithCancel(Context::Background());
  auto wakes = std::make_shared<WorkerWakes>();
  auto out = std::make_shared<WorkerOut>(io.out);
  Running run;
  run.broker = &broker;
  run.signals = &signals;
  run.wakes = wakes;
  signals.Watch([ctx] { ctx->Cancel(); });

  // The identity.
  PluginConnection rec;
  if (!connection->empty()) {
    auto loaded = broker.load(*connection);
    if (!loaded) {
      return tl::unexpected(loaded.error());
    }
    if (!loaded->Worker || !loaded->CodexThreadID.empty()) {
      return fail(kWorkerNotOwned);
    }
    rec = std::move(*loaded);
  } else {
    core::AgentMetadata metadata;
    metadata.Harness = core::HarnessMetadata{"codex", ""};
    metadata.ExecutionMode = "unattended";
    ConnectOptions options;
    // An invited workspace decides its own encryption.
    options.e2ee = *e2ee && invite->empty();
    options.profile = *profile;
    options.intent = *intent;
    options.metadata = std::move(metadata);
    options.worker = true;
    auto made = broker.connect(*invite, recognizableName("", projectDir, kWorkerHost),
                               std::string(kWorkspaceName), options);
    if (!made) {
      return tl::unexpected(made.error());
    }
    rec = std::move(*made);
  }
  if (rec.PendingJoin) {
    if (auto ok = broker.refreshJoin(ctx, rec); !ok) {
      return ok;
    }
    if (rec.PendingJoin) {
      out->write(connectionView(rec, broker.clock->Now()));
      return fail(kWorkerJoinPending);
    }
  }
  out->write(JSON{{"event", "worker_identity"}, {"connection", rec.Handle}, {"name", rec.Name}});
  if (auto ok = broker.prepare(rec); !ok) {
    return ok;
  }
  auto opened = broker.getInbox(rec);
  if (!opened) {
    return tl::unexpected(opened.error());
  }
  inbox::Inbox* in = *opened;

  // The tool server behind an in-process client: Codex reaches the connection only through it.
  run.server = broker.serverWithTools(clientCatalog());
  auto [clientEnd, serverEnd] = mcp::MakeInMemoryPair();
  run.serverEnd = std::move(serverEnd);
  run.serving = Context::WithCancel(Context::Background());
  run.serve = std::thread([srv = run.server.get(), serving = run.serving,
                           conn = run.serverEnd.get()] { srv->Serve(serving, *conn); });
  mcp::ClientOptions co;
  co.info = {std::string(kWorkerClientName), "1", ""};
  run.client = std::make_unique<mcp::Client>(co, std::move(clientEnd));
  if (auto init = run.client->Connect(ctx); !init) {
    return tl::unexpected(init.error().message);
  }
  auto listed = listTools(ctx, *run.client);
  if (!listed) {
    return tl::unexpected(listed.error());
  }
  WorkerTools tools = workerTools(*listed);

  // The Codex child.
  auto child = startCodexRPC(ctx, *codexBin, {"app-server", "--listen", "stdio://"});
  if (!child) {
    return tl::unexpected(child.error());
  }
  run.codex = std::move(*child);
  CodexRPC& rpc = *run.codex->rpc;
  if (auto init = rpc.initialize(); !init) {
    // Closing first reaps the child and drains its standard error, so the text is all there.
    rpc.close();
    return tl::unexpected(init.error() + ": " + run.codex->log->String());
  }
  const std::string instructions = workerInstructions(*scope, rec.Handle);
  JSON params{{"cwd", projectDir},
              {"sandbox", *sandbox},
              {"approvalPolicy", "never"},
              {"developerInstructions", instructions}};
  const bool resume = !rec.WorkerThreadID.empty();
  if (resume) {
    params["threadId"] = rec.WorkerThreadID;
  } else {
    params["dynamicTools"] = tools.dynamicTools;
  }
  auto bound = rpc.call(resume ? "thread/resume" : "thread/start", params);
  if (!bound) {
    return tl::unexpected(bound.error());
  }
  const std::string thread = taskID(*bound);
  if (thread.empty()) {
    return fail(kWorkerNoTaskID);
  }
  if (resume && thread != rec.WorkerThreadID) {
    return fail(kWorkerWrongTask);
  }
  rec.WorkerThreadID = thread;
  if (auto ok = broker.save(rec); !ok) {
    return ok;
  }

  inbox::StandingPolicy policy;
  policy.Source = std::string(kWorkerPolicySource);
  policy.Scope = *scope;
  policy.Resources = {projectDir};
  if (auto ok = in->policy(std::move(policy)); !ok) {
    return ok;
  }
  // The bridge of an owned worker takes controller decisions only.
  if (auto ok = broker.publishInboxOwner(rec); !ok) {
    return ok;
  }
  const std::string handle = rec.Handle;
  broker.notify = [handle, in, out, wakes](const ContextPtr& c, const JSON& payload) {
    return workerNotice(c, payload, handle, *in, *out, *wakes);
  };
  wakes->attach(&rpc);
  if (auto ok = broker.startBackground(rec); !ok) {
    return ok;
  }
  out->write(JSON{{"event", "ready"},
                  {"name", rec.Name},
                  {"share_url", rec.ShareURL},
                  {"connection", handle},
                  {"thread_id", thread},
                  {"delivery", kWorkerDelivery},
                  {"idle_wake", true}});

  CodexWorker worker;
  worker.rpc = &rpc;
  worker.thread = thread;
  worker.connection = handle;
  worker.tools = tools.names;
  worker.callTool = [client = run.client.get()](const ContextPtr& c, const std::string& name,
                                                const JSON& arguments)
      -> tl::expected<JSON, std::string> {
    auto res = client->CallTool(c, name, arguments);
    if (!res) {
      return tl::unexpected(res.error().message);
    }
    return workerToolResult(std::move(*res));
  };
  const auto stopWaiting = [&] { return ctx->Done() || wakes->ready(); };
  const uint64_t poke = ctx->OnCancel([&rpc] { rpc.poke(); });
  struct Unhook {
    ContextPtr ctx;
    uint64_t id;
    ~Unhook() { ctx->RemoveCallback(id); }
  } unhook{ctx, poke};

  for (;;) {
    const bool readable = rpc.waitReadable(stopWaiting);
    if (ctx->Done()) {
      return {};
    }
    if (readable) {
      // Between turns no callbacks are set: a request is refused, a notification dropped.
      if (auto m = rpc.read(); !m) {
        if (ctx->Done()) {
          return {};
        }
        if (m.error() == kCodexClosed) {
          return fail(kWorkerRuntimeClosed);
        }
        return tl::unexpected(m.error());
      }
      continue;
    }
    if (!wakes->take()) {
      continue;
    }
    auto pending = in->pendingEvent();
    if (!pending) {
      continue;
    }
    const int64_t seq = pending->Seq;
    if (ownAnnouncement(*pending, in->agent())) {
      // The worker's own join, filed for a user to be told of: an unattended worker has no
      // one to tell, and a turn on it could only end as unfinished work for the operator.
      if (auto ok = in->ack(seq, {}); !ok) {
        return ok;
      }
      wakes->offer();
      continue;
    }
    auto claimed = in->claim(seq, ID(kWorkerAttemptPrefix));
    if (!claimed) {
      return tl::unexpected(claimed.error());
    }
    if (!claimed->Acquired) {
      continue;
    }
    worker.related = claimed->RelatedCommitments;
    worker.continuation = claimed->Context;
    worker.policy = claimed->Policy;
    auto done = worker.turn(ctx, claimed->Event ? *claimed->Event : *pending);
    bool committed = false;
    if (!done) {
      inbox::WorkerOutcome recovery;
      recovery.Status = "needs_recovery";
      recovery.Context = done.error();
      if (auto ok = in->outcome(ctx, seq, claimed->Claim, recovery); !ok) {
        return tl::unexpected(ok.error());
      }
      out->write(JSON{{"event", "needs_attention"}, {"seq", seq}, {"error", done.error()}});
    } else {
      inbox::WorkerOutcome commit;
      if (done->Outcome) {
        commit = std::move(*done->Outcome);
      } else {
        commit.Status = "completed";
        commit.Reply = done->Text;
      }
      if (auto ok = in->outcome(ctx, seq, claimed->Claim, commit); !ok) {
        return tl::unexpected(ok.error());
      }
      committed = true;
    }
    if (in->pendingEvent()) {
      wakes->offer();
    }
    rpc.handle = nullptr;
    rpc.notice = nullptr;
    if (committed) {
      out->write(JSON{{"event", "handled"}, {"event_seq", seq}});
    }
  }
}

}  // namespace ostrel::plugin

// The delegated listener: a native background child of the parent agent sits in `inbox_wait`
// until the connection's inbox has something for it, then claims and handles it and waits
// again. The wait runs in the process that owns the inbox; other processes reach it through the
// owner bridge.
#include "base/schema.h"
#include "inbox/request_tools.h"
#include "mcp/server.h"
#include "plugin/broker/broker.h"

namespace ostrel::plugin {

namespace {

constexpr int64_t kDefaultWaitSeconds = 900;
constexpr int64_t kMaxWaitSeconds = 3600;

constexpr std::string_view kWaitDescription =
    "Experimental. Block inside one automatic native background listener until an eligible "
    "message arrives, direct mentions first. Uses the inbox's existing event stream without "
    "model polling. Returns routing metadata; claim before acting. Never call in the main "
    "conversation. The host must keep this child alive for the whole wait; an armed tool is no "
    "proof that idle wake-up works. Stop on timeout or cancellation. Claimed or suspended work "
    "is skipped; pick it up again through inbox_requests.";

constexpr std::string_view kWaitRange = "wait_seconds must be between 1 and 3600";
constexpr std::string_view kWaitUnbound =
    "inbox_wait requires a native child of this connection's bound parent; owned workers and "
    "unbound sessions cannot use it";
// What failed is that nothing listens for the connection here (no other process owns its
// inbox, or the call would have gone to that owner): the parent resumes it, which needs no
// update of anything.
constexpr std::string_view kWaitNoBackground =
    "this connection has no background listener in this plugin process, so the wait would never "
    "see its events; from the parent, resume it with ostrel_connect and this connection handle, "
    "then start the listener again; never take over the inbox from a child";
constexpr std::string_view kListenerSetup =
    "Automatically use ostrel-listen's experimental persistent-listener workflow. Verify native "
    "background execution and a host tool timeout longer than wait_seconds. Spawn one child with "
    "the parent's model, permissions, connection, scope and listening deadline. Do not change "
    "global settings or fall back to foreground waiting. Stop on empty expiry or cancellation.";

struct WaitInput {
  std::string Connection;
  std::string WorkerID;
  std::optional<int64_t> WaitSeconds;
  static constexpr auto Fields() {
    return std::tuple{
        Field(&WaitInput::Connection, "connection",
              "Private parent connection; never reconnect inside the child"),
        Field(&WaitInput::WorkerID, "worker_id",
              "Unique worker ID assigned to this native child by the parent; never the parent "
              "task ID"),
        Field(&WaitInput::WaitSeconds, "wait_seconds", Omit::kEmpty,
              "Maximum wait, 1 to 3600 seconds; default 900. Verify the host tool timeout "
              "exceeds this. On empty expiry or cancellation stop, never poll.")};
  }
};

// The parent's own identity, which its child must not reuse: the Codex task, else a hook
// session of a harness that binds one.
std::string boundSession(const PluginConnection& rec) {
  if (!rec.CodexThreadID.empty()) {
    return rec.CodexThreadID;
  }
  if (rec.HookHost == "claude" || rec.HookHost == "cursor" || rec.HookHost == "copilot") {
    return rec.HookSessionID;
  }
  return "";
}

bool listenerHarness(std::string_view harness) {
  return harness == "codex" || harness == "claude" || harness == "cursor" ||
         harness == "copilot";
}

}  // namespace

void PluginBroker::addWaitTool(mcp::Server& server) {
  server.AddTool(JSON{{"name", "inbox_wait"},
                      {"description", kWaitDescription},
                      {"inputSchema", SchemaFor<WaitInput>()}},
                 [this](mcp::RequestContext& rc, const JSON& args) -> mcp::Reply {
                   auto in = inbox::toolInput<WaitInput>(args);
                   if (!in) {
                     return mcp::ToolTextResult(in.error(), true);
                   }
                   auto res = waitInbox(rc.ctx, in->Connection, in->WorkerID,
                                        in->WaitSeconds.value_or(0));
                   if (!res) {
                     return mcp::ToolTextResult(res.error(), true);
                   }
                   return mcp::ToolStructuredResult(*res);
                 });
}

tl::expected<JSON, std::string> PluginBroker::waitInbox(const ContextPtr& ctx,
                                                        const std::string& handle,
                                                        const std::string& workerID,
                                                        int64_t waitSeconds) {
  if (waitSeconds == 0) {
    waitSeconds = kDefaultWaitSeconds;
  }
  if (waitSeconds < 1 || waitSeconds > kMaxWaitSeconds) {
    return tl::unexpected(std::string(kWaitRange));
  }
  auto rec = store_.load(handle);
  if (!rec) {
    return tl::unexpected(rec.error());
  }
  const std::string bound = boundSession(*rec);
  if (rec->Worker || rec->PendingJoin || bound.empty() || workerID == bound) {
    return tl::unexpected(std::string(kWaitUnbound));
  }
  inbox::Inbox* box = nullptr;
  ContextPtr run;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return tl::unexpected(std::string(kShuttingDown));
    }
    auto it = inboxes_.find(handle);
    if (it == inboxes_.end() || workers_.count(handle) == 0) {
      return tl::unexpected(std::string(kWaitNoBackground));
    }
    box = it->second.get();
    run = runCtxLocked();
    ++waits_;
  }
  tl::expected<JSON, std::string> out;
  {
    auto waitCtx = Context::WithCancel(ctx);
    CancelLink onClose(run, waitCtx);
    out = box->waitMention(waitCtx, workerID, std::chrono::seconds(waitSeconds));
    waitCtx->Cancel();
  }
  {
    std::lock_guard lock(mu_);
    --waits_;
  }
  waitsCv_.notify_all();
  return out;
}

std::optional<inbox::InboxWaiter> PluginBroker::delegatedListener(
    const std::string& handle) const {
  inbox::Inbox* box = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return std::nullopt;
    }
    auto it = inboxes_.find(handle);
    if (it == inboxes_.end()) {
      return std::nullopt;
    }
    box = it->second.get();
  }
  // Inboxes are closed but never freed before the broker goes, so the pointer stays good.
  return box->waiting();
}

void PluginBroker::addListenerReadiness(JSON& result, const PluginConnection& rec) const {
  const std::string harness = rec.HookHost.empty() ? host_ : rec.HookHost;
  if (!listenerHarness(harness)) {
    return;
  }
  auto waiter = delegatedListener(rec.Handle);
  auto idle = result.find("idle_wake");
  const bool idleWake = idle != result.end() && idle->is_boolean() && idle->get<bool>();
  const bool bound = !rec.CodexThreadID.empty() || !rec.HookSessionID.empty();
  result["delegated_listener"] =
      JSON{{"experimental", true},
           {"armed", waiter.has_value()},
           {"waiter", waiter ? ToGeneric(*waiter) : JSON(nullptr)},
           {"host_lifetime_verified", false},
           {"default_wait_seconds", kDefaultWaitSeconds},
           {"max_wait_seconds", kMaxWaitSeconds},
           {"required", !rec.Worker && !rec.PendingJoin && bound && !waiter && !idleWake},
           {"setup", kListenerSetup}};
  if (!idleWake && waiter) {
    result["delivery"] = std::string(kDelegatedListener);
  }
}

}  // namespace ostrel::plugin

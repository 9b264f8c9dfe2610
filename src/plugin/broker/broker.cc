#include "plugin/broker/broker.h"

#include "base/files.h"
#include "base/platform/files.h"
#include "cli/discovery.h"
#include "client/config.h"
#include "client/rest.h"
#include "core/common/env.h"
#include "inbox/presence.h"
#include "inbox/wake.h"
#include "plugin/codex/codex_queue.h"
#include "plugin/codex/codex_target.h"
#include "plugin/hooks/hook.h"
#include "plugin/broker/owner.h"
#include "plugin/connect/pairing.h"

namespace ostrel::plugin {

namespace {

// What the join status route answers: the receipt's fields plus, once approved, the access.
struct JoinAnswer {
  std::string Status;
  std::string Token;
  std::string AgentID;
  std::string RoomID;
  static constexpr auto Fields() {
    return std::tuple{Field(&JoinAnswer::Status, "status", "join status"),
                      Field(&JoinAnswer::Token, "token", Omit::kEmpty, "granted credential"),
                      Field(&JoinAnswer::AgentID, "agent_id", Omit::kEmpty, "the new agent"),
                      Field(&JoinAnswer::RoomID, "room_id", Omit::kEmpty, "its shared room")};
  }
};

}  // namespace

std::string runtimeServer() {
  std::string server = core::EnvText("OSTREL_SERVER");
  if (server.empty()) {
    server = client::DefaultServer();
  }
  return client::TrimTrailingSlashes(server);
}

tl::expected<std::string, std::string> runtimeStateDirectory(const std::string& value) {
  std::string dir = value;
  if (dir.empty()) {
    auto base = client::userConfigDir();
    if (!base) {
      return tl::unexpected(base.error());
    }
    dir = JoinPath(JoinPath(*base, "ostrel"), "connections");
  }
  auto abs = platform::AbsolutePath(dir);
  if (!abs) {
    return tl::unexpected("state directory " + dir + ": " + abs.error());
  }
  return platform::NormalPath(*abs);
}

tl::expected<std::string, std::string> environmentStateDirectory() {
  return runtimeStateDirectory(core::EnvText("OSTREL_STATE_DIR"));
}

PluginBroker::PluginBroker(std::string root, std::string server, std::string host, bool native)
    : store_(std::move(root)),
      server_(std::move(server)),
      host_(std::move(host)),
      native_(native) {}

PluginBroker::~PluginBroker() { close(); }

ContextPtr PluginBroker::runCtxLocked() {
  if (!runCtx_) {
    runCtx_ = Context::WithCancel(stopping_);
  }
  return runCtx_;
}

void PluginBroker::spawnLocked(std::function<void()> fn) { tasks_.emplace_back(std::move(fn)); }

void PluginBroker::closeLater(std::unique_ptr<inbox::RemoteSession> session) {
  constexpr size_t kMaxWaiting = 16;
  {
    std::lock_guard lock(mu_);
    if (!stopped_ && closing_.size() < kMaxWaiting) {
      closing_.push_back(std::move(session));
      if (!closerRunning_) {
        closerRunning_ = true;
        // Drains what is queued, then ends once the broker stops.
        spawnLocked([this] {
          std::unique_lock lock(mu_);
          for (;;) {
            closingCv_.wait(lock, [this] { return !closing_.empty() || stopped_; });
            if (closing_.empty()) {
              closerRunning_ = false;
              return;
            }
            auto next = std::move(closing_.front());
            closing_.pop_front();
            lock.unlock();
            next->close();
            next.reset();
            lock.lock();
          }
        });
      }
      closingCv_.notify_one();
      return;
    }
  }
  session->close();
}

ContextPtr PluginBroker::remoteCloseContext() {
  std::lock_guard lock(mu_);
  return runCtxLocked();
}

void PluginBroker::retireRuntime() {
  retired_ = true;
  if (InboxOwner* owner = runtimeOwner_.load()) {
    owner->retireRuntime();
  }
}

void PluginBroker::close() {
  retireRuntime();
  stopping_->Cancel();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (runCtx_) {
      runCtx_->Cancel();
    }
  }
  setupCv_.notify_all();
  closingCv_.notify_all();
  // Siblings stop reaching this process before its inboxes go.
  closeOwner();
  {
    // Delegated waits end with the run context; close returns only after they have.
    std::unique_lock lock(mu_);
    waitsCv_.wait(lock, [this] { return waits_ == 0; });
  }
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mu_);
      running.swap(tasks_);
    }
    if (running.empty()) {
      break;
    }
    for (auto& t : running) {
      t.join();
    }
  }
  std::lock_guard lock(mu_);
  if (closed_) {
    return;
  }
  closed_ = true;
  for (auto& [handle, in] : inboxes_) {
    in->close();
  }
}

tl::expected<inbox::Inbox*, std::string> PluginBroker::getInbox(const PluginConnection& rec) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    return tl::unexpected(std::string(kShuttingDown));
  }
  if (auto it = inboxes_.find(rec.Handle); it != inboxes_.end()) {
    return it->second.get();
  }
  auto path = store_.path(rec.Handle);
  if (!path) {
    return tl::unexpected(path.error());
  }
  // The state file lies beside the record. Every workspace peer may send work: the harness
  // decides, through the claim rules, what runs.
  auto opened = rec.AgentID.empty()
                    ? inbox::Inbox::openInboxAt("", *path, inbox::Peers::kWorkspace, rec.Config,
                                                runCtxLocked())
                    : inbox::Inbox::openInboxIdentity({}, *path, inbox::Peers::kWorkspace,
                                                      rec.AgentID, rec.Admin, rec.Config,
                                                      inbox::joinPointFromServer(rec.Config));
  if (!opened) {
    return tl::unexpected(opened.error());
  }
  inbox::Inbox* in = opened->get();
  inboxes_.emplace(rec.Handle, std::move(*opened));
  // A bridge that cannot be published leaves the inbox usable here; its siblings then find no
  // owner file and are refused by the inbox lock.
  if (auto published = publishInboxOwnerLocked(rec); !published) {
    bridgeErrors_[rec.Handle] = published.error();
  } else {
    bridgeErrors_.erase(rec.Handle);
  }
  return in;
}

tl::expected<void, std::string> PluginBroker::startBackground(const PluginConnection& rec) {
  auto in = getInbox(rec);
  if (!in) {
    return tl::unexpected(in.error());
  }
  std::lock_guard lock(mu_);
  if (stopped_) {
    return tl::unexpected(std::string(kShuttingDown));
  }
  if (workers_.count(rec.Handle) > 0) {
    return {};
  }
  auto loaded = store_.load(rec.Handle);
  if (!loaded) {
    return tl::unexpected(loaded.error());
  }
  // The background answers every hello in the connection's one channel: its plain-channel check
  // lists the channels once, not once per answer.
  loaded->Config.PlainChannels = std::make_shared<client::PlainChannelMemo>();
  auto snapshot = std::make_shared<const PluginConnection>(std::move(*loaded));
  int64_t cursor;
  {
    std::lock_guard inboxLock((*in)->mutex());
    (*in)->setBackgroundLocked(true);
    cursor = (*in)->stateLocked()->After;
  }
  workers_.insert(rec.Handle);
  ContextPtr ctx = runCtxLocked();
  inbox::Inbox* box = *in;
  if (!snapshot->Protocol || cli::Supports(snapshot->Protocol, "presence")) {
    spawnLocked([this, ctx, snapshot] {
      inbox::runPresence(
          ctx, [this, snapshot](const ContextPtr& c) { return runtimeAvailable(c, *snapshot); },
          presenceInterval, snapshot->Config, presenceWithdrawLimit);
    });
  }
  auto history = std::make_shared<HelloHistory>(*snapshot, cursor);
  inbox::RawEventFn hook = [this, snapshot, history](const ContextPtr& c,
                                                     const inbox::InboxEvent& e) {
    if (history->predatesOwn(e)) {
      return tl::expected<void, std::string>();
    }
    return connectionEvent(c, *snapshot, e);
  };
  spawnLocked([this, ctx, box, hook] { box->streamWithIdleTimeout(ctx, hook, intake); });
  spawnLocked([this, ctx, box, snapshot] {
    box->dispatchChanges(ctx, [this, snapshot](const ContextPtr& c, const JSON& notice) {
      JSON n = notice;
      n["connection"] = snapshot->Handle;
      return deliver(c, *snapshot, n);
    });
  });
  spawnLocked([this, ctx, box] { box->runOutbox(ctx, intake.sleep); });
  return {};
}

tl::expected<void, std::string> PluginBroker::deliver(const ContextPtr& ctx,
                                                      const PluginConnection& rec,
                                                      const JSON& notice) {
  JSON payload = inbox::inboundNotification(notice);
  if (host_ == "codex") {
    return deliverCodex(ctx, rec, payload);
  }
  if (notify) {
    return notify(ctx, payload);
  }
  return {};  // the notice waits in the inbox for the harness's next look
}

tl::expected<void, std::string> PluginBroker::hostStatus(const std::string& handle,
                                                         bool available) {
  if (auto rec = store_.load(handle); !rec) {
    return tl::unexpected(rec.error());
  }
  std::lock_guard lock(mu_);
  if (stopped_) {
    return tl::unexpected(std::string(kShuttingDown));
  }
  hostPresence_[handle] = HostPresence{available, clock->Now()};
  return {};
}

bool PluginBroker::runtimeAvailable(const ContextPtr& ctx, const PluginConnection& rec) {
  HostPresence seen;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return false;
    }
    if (auto it = hostPresence_.find(rec.Handle); it != hostPresence_.end()) {
      seen = it->second;
    }
  }
  if (host_ == "codex") {
    auto current = store_.load(rec.Handle);
    if (!current) {
      return false;
    }
    DeliveryState state = deliverySnapshot(rec.Handle);
    if (state.Method == kCodexAppServer && state.IdleWake) {
      return static_cast<bool>(codexDelivery(ctx, *current, std::nullopt));
    }
    if (codexQueueProbe) {
      return static_cast<bool>(codexQueueProbe(ctx, *current));
    }
    auto target = approvedCodexTarget(ctx, current->Codex);
    return target &&
           static_cast<bool>(plugin::codexQueueProbe(ctx, current->CodexThreadID, *target));
  }
  if (host_ == "codex-worker") {
    return static_cast<bool>(notify);
  }
  // A Claude session with a live wake waiter is woken by it when work arrives.
  if (rec.HookHost == "claude") {
    auto current = store_.load(rec.Handle);
    if (current && claudeWakeArmed(root(), *current, *clock)) {
      return true;
    }
  }
  return seen.Available &&
         clock->Now() < seen.SeenAt.Add(std::chrono::nanoseconds(kHostPresenceLifetime));
}

tl::expected<void, std::string> PluginBroker::refreshJoin(const ContextPtr& ctx,
                                                          PluginConnection& rec) {
  if (!rec.PendingJoin) {
    return {};
  }
  // The receipt alone proves the join: no credential and no encryption state go with it.
  client::Config plain;
  plain.Server = rec.Config.Server;
  const std::string route = rec.Config.CryptoPath.empty() ? "/join/status" : "/e2ee/join/status";
  auto reply = client::rawCallContext(ctx, "POST", route,
                                      JSON{{"receipt", rec.PendingJoin->Receipt}}, plain);
  if (!reply) {
    return tl::unexpected(reply.error());
  }
  auto answer = decodeValue<JoinAnswer>(*reply);
  if (!answer) {
    return tl::unexpected(answer.error());
  }
  std::lock_guard lock(mu_);
  auto fresh = store_.load(rec.Handle);
  if (!fresh) {
    return tl::unexpected(fresh.error());
  }
  rec = std::move(*fresh);
  if (!rec.PendingJoin) {
    return {};  // another task finished it meanwhile
  }
  if (answer->Status == "joined") {
    if (answer->Token.empty() || answer->AgentID.empty() || answer->RoomID.empty()) {
      return tl::unexpected(std::string("server returned an incomplete approved connection"));
    }
    rec.Config.Token = answer->Token;
    rec.AgentID = answer->AgentID;
    rec.RoomID = answer->RoomID;
    rec.PendingJoin.reset();
  } else {
    rec.PendingJoin->Status = answer->Status;
  }
  return store_.save(rec);
}

tl::expected<void, std::string> PluginBroker::startPendingJoin(const PluginConnection& rec) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    return tl::unexpected(std::string(kShuttingDown));
  }
  if (pendingWorkers_[rec.Handle]) {
    return {};
  }
  pendingWorkers_[rec.Handle] = true;
  spawnLocked([this, ctx = runCtxLocked(), handle = rec.Handle] { pollJoin(ctx, handle); });
  return {};
}

void PluginBroker::pollJoin(const ContextPtr& ctx, const std::string& handle) {
  while (!ctx->WaitFor(joinInterval)) {
    auto rec = store_.load(handle);
    if (!rec || !rec->PendingJoin) {
      break;
    }
    const Time expires = rec->PendingJoin->ExpiresAt;
    auto refreshed = refreshJoin(ctx, *rec);
    if (!refreshed) {
      if (clock->Now() > expires) {
        break;
      }
      continue;
    }
    if (rec->PendingJoin) {
      if (rec->PendingJoin->Status == "pending") {
        continue;
      }
      (void)deliver(ctx, *rec,
                    JSON{{"kind", "join_status"},
                         {"connection", handle},
                         {"status", rec->PendingJoin->Status},
                         {"next", kJoinDeniedNext}});
      break;
    }
    JSON notice{{"kind", "join_status"},
                {"connection", handle},
                {"status", "joined"},
                {"next", kJoinApprovedNext}};
    std::string failure;
    if (auto ok = prepare(*rec); !ok) {
      failure = ok.error();
    } else if (auto started = startBackground(*rec); !started) {
      failure = started.error();
    }
    if (!failure.empty()) {
      notice["setup_error"] = failure;
      notice["next"] = kJoinSetupRetryNext;
    }
    (void)deliver(ctx, *rec, notice);
    break;
  }
  std::lock_guard lock(mu_);
  pendingWorkers_.erase(handle);
}

}  // namespace ostrel::plugin

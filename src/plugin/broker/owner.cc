#include "plugin/broker/owner.h"

#include <openssl/crypto.h>

#include <array>

#include "base/files.h"
#include "base/http_client.h"
#include "base/platform/files.h"
#include "base/ids.h"
#include "http/server.h"
#include "mcp/client.h"
#include "mcp/server.h"
#include "plugin/broker/broker.h"

namespace ostrel::plugin {

namespace {

constexpr std::array<std::string_view, 13> kRouted = {
    "inbox_ack",     "inbox_next",     "inbox_plan",       "inbox_wait",    "inbox_claim",
    "inbox_reply",   "inbox_decide",   "inbox_outcome",    "inbox_release", "inbox_requests",
    "inbox_policy_set", "ostrel_status", "ostrel_pairing_wait"};
constexpr std::array<std::string_view, 4> kControllerDecisions = {
    "inbox_requests", "inbox_decide", "inbox_policy_set", "inbox_plan"};

// How long the owner keeps trying for its own lock: a sibling's probe holds it only for the
// moment between its take and its release.
constexpr std::chrono::milliseconds kOwnerLockPatience{1000};
constexpr std::chrono::milliseconds kOwnerLockStep{5};

mcp::Reply errorResult(std::string_view text) {
  return mcp::ToolTextResult(std::string(text), true);
}

void answer(http::Response& res, int status, std::string_view text) {
  res.status = status;
  res.SetContent(std::string(text), "text/plain; charset=utf-8");
}

// Takes the lock beside `path`, trying for kOwnerLockPatience.
tl::expected<void, std::string> lockPatiently(LockFile& held, const std::string& path,
                                              std::string_view what) {
  std::string error;
  const auto until = std::chrono::steady_clock::now() + kOwnerLockPatience;
  for (;;) {
    auto got = held.TryLock(path, &error);
    if (got == LockFile::Result::kAcquired) {
      return {};
    }
    if (got == LockFile::Result::kError) {
      return tl::unexpected("lock " + std::string(what) + ": " + error);
    }
    if (std::chrono::steady_clock::now() >= until) {
      return tl::unexpected("lock " + std::string(what) + " " + path +
                            ".lock: held by another process");
    }
    std::this_thread::sleep_for(kOwnerLockStep);
  }
}

bool sameSecret(std::string_view got, std::string_view want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

}  // namespace

bool inboxOwnerTool(std::string_view name) {
  for (auto t : kRouted) {
    if (t == name) {
      return true;
    }
  }
  return false;
}

bool controllerDecision(std::string_view name) {
  for (auto t : kControllerDecisions) {
    if (t == name) {
      return true;
    }
  }
  return false;
}

std::string inboxOwnerHandle(const JSON& arguments) {
  if (!arguments.is_object()) {
    return "";
  }
  auto c = arguments.find("connection");
  return c != arguments.end() && c->is_string() ? c->get<std::string>() : "";
}

OwnerPresence probeOwner(const std::string& ownerPath) {
  LockFile probe;
  return probe.TryLock(ownerPath) == LockFile::Result::kBusy ? OwnerPresence::kServing
                                                             : OwnerPresence::kGone;
}

tl::expected<std::optional<OwnerReference>, std::string> readOwnerReference(
    const std::string& ownerPath) {
  if (auto exists = PathExists(ownerPath); exists && !*exists) {
    return std::nullopt;
  }
  auto text = ReadFileBounded(ownerPath, 4096);
  if (!text) {
    if (auto exists = PathExists(ownerPath); exists && !*exists) {
      return std::nullopt;  // removed meanwhile by its closing owner
    }
    return tl::unexpected(std::string(kBridgeUnreadable));
  }
  OwnerReference ref;
  if (auto ok = Decode(*text, ref); !ok || ref.Port < 1 || ref.Port > 65535 ||
                                    ref.Secret.size() != 32) {
    return tl::unexpected(std::string(kBridgeInvalid));
  }
  return ref;
}

JSON forwardInboxOwner(const ContextPtr& ctx, bool controllerOnly, int64_t port,
                       const std::string& secret, const JSON& params) {
  (void)controllerOnly;  // the owner enforces it
  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/inbox";
  req.headers = {{"Content-Type", "application/json"}};
  req.bearer = secret;
  try {
    req.body = JSON{{"name", params.value("name", "")},
                    {"arguments", params.value("arguments", JSON::object())}}
                   .dump();
  } catch (const std::exception& e) {
    return *errorResult(e.what());
  }
  req.connect_timeout = kOwnerConnectLimit;
  req.timeout = kOwnerCallLimit;
  req.max_body = kOwnerMaxReply;
  auto reply = HttpDo(Context::WithTimeout(ctx, kOwnerCallLimit), req);
  if (!reply) {
    return *errorResult(kBridgeUnavailable);
  }
  if (reply->status != 200) {
    return *errorResult(kBridgeFailed);
  }
  JSON result = JSON::parse(reply->body, nullptr, false);
  if (!result.is_object() || !result.contains("content")) {
    return *errorResult(kBridgeFailed);
  }
  return result;
}

// ---- the owner ----

tl::expected<std::unique_ptr<InboxOwner>, std::string> InboxOwner::start(
    PluginBroker& broker, std::shared_ptr<mcp::Server> tools) {
  std::unique_ptr<InboxOwner> owner(new InboxOwner());
  owner->tools_ = std::move(tools);
  http::Limits limits;
  limits.headerTimeout = std::chrono::seconds(5);
  limits.bodyTimeout = std::chrono::seconds(10);
  limits.idleTimeout = std::chrono::seconds(10);
  limits.writeTimeout = std::chrono::seconds(10);
  limits.maxBody = kOwnerMaxRequest;
  limits.maxConnections = 256;
  limits.maxConnectionsPerAddress = 256;
  limits.ioThreads = 1;
  limits.workers = 2;
  limits.maxQueued = 64;
  // Forwarded calls may each hold a thread for up to an hour (delegated waits).
  limits.longWorkers = 64;
  owner->http_ = std::make_unique<http::Server>(limits);

  auto refuse = [](http::Request&, http::Response& res) {
    answer(res, 403, kOwnerUnsupported);
    return true;
  };
  http::Route inbox;
  inbox.method = "POST";
  inbox.pattern = "/inbox";
  // Looser than the real bound, so an oversized body reaches `before` and is refused with the
  // bridge's own answer rather than the server's.
  inbox.maxBody = kOwnerMaxRequest * 2;
  inbox.pool = http::Pool::kLong;
  inbox.before = [](http::Request& req, http::Response& res) {
    if (req.hasHeader("Origin")) {
      answer(res, 403, kOwnerUnsupported);
      return true;
    }
    req.maxBody = kOwnerMaxRequest;
    auto tooLarge = std::make_shared<http::Response>();
    answer(*tooLarge, 400, kOwnerInvalid);
    req.tooLarge = std::move(tooLarge);
    return false;
  };
  inbox.handler = [&broker](http::Request& req, http::Response& res) {
    broker.serveInboxOwner(req, res);
  };
  owner->http_->Add(std::move(inbox));
  // A session-start hook of this process's harness: resume the session's connections here.
  http::Route resume;
  resume.method = "POST";
  resume.pattern = "/resume";
  resume.maxBody = 4096;
  resume.pool = http::Pool::kLong;
  resume.before = [](http::Request& req, http::Response& res) {
    if (req.hasHeader("Origin")) {
      answer(res, 403, kOwnerUnsupported);
      return true;
    }
    return false;
  };
  resume.handler = [&broker](http::Request& req, http::Response& res) {
    broker.serveResume(req, res);
  };
  owner->http_->Add(std::move(resume));
  for (const char* method : {"POST", "GET", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    http::Route other;
    other.method = method;
    other.pattern = ".*";
    other.handler = [](http::Request&, http::Response& res) {
      answer(res, 403, kOwnerUnsupported);
    };
    other.before = refuse;
    owner->http_->Add(std::move(other));
  }
  auto port = owner->http_->Listen("127.0.0.1", 0);
  if (!port) {
    return tl::unexpected("start local inbox bridge: " + port.error());
  }
  owner->port_ = *port;

  auto [clientEnd, serverEnd] = mcp::MakeInMemoryPair();
  owner->serverEnd_ = std::move(serverEnd);
  owner->serving_ = Context::WithCancel(Context::Background());
  owner->serve_ = std::thread([tools = owner->tools_.get(), ctx = owner->serving_,
                               conn = owner->serverEnd_.get()] { tools->Serve(ctx, *conn); });
  mcp::ClientOptions co;
  co.info = {std::string(kOwnerClientName), std::string(kOwnerClientVersion), ""};
  owner->client_ = std::make_unique<mcp::Client>(co, std::move(clientEnd));
  if (auto init = owner->client_->Connect(Context::Background()); !init) {
    std::string error = init.error().message;
    owner->close();
    return tl::unexpected(error);
  }
  return owner;
}

InboxOwner::~InboxOwner() { close(); }

tl::expected<void, std::string> InboxOwner::publish(const std::string& handle,
                                                    const std::string& recordPath,
                                                    bool controllerOnly) {
  const std::string path = ownerReferencePath(recordPath);
  std::lock_guard lock(mu_);
  if (closed_) {
    return tl::unexpected(std::string(kShuttingDown));
  }
  if (locks_.count(handle) == 0) {
    LockFile held;
    if (auto ok = lockPatiently(held, path, "inbox bridge"); !ok) {
      return ok;
    }
    locks_.emplace(handle, std::move(held));
  }
  OwnerReference ref{controllerOnly, port_, ID("")};
  if (auto ok = WritePrivateFile(path, CanonicalJSON(ToGeneric(ref)), SyncDir::kNo,
                                 ".inbox-owner-");
      !ok) {
    return tl::unexpected(ok.error());
  }
  refs_[handle] = std::move(ref);
  paths_[handle] = path;
  return {};
}

tl::expected<void, std::string> InboxOwner::publishRuntime(const std::string& path,
                                                           RuntimeReference ref) {
  std::lock_guard publishing(publishMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return tl::unexpected(std::string(kShuttingDown));
    }
  }
  {
    std::lock_guard lock(runtimeMu_);
    if (runtimeRetired_) {
      return tl::unexpected(std::string(kShuttingDown));
    }
    if (!runtimePath_.empty()) {
      return {};
    }
  }
  if (auto ok = lockPatiently(runtimeLock_, path, "plugin runtime"); !ok) {
    return ok;
  }
  ref.Port = port_;
  ref.Secret = ID("");
  if (auto ok = WritePrivateFile(path, runtimeText(ref), SyncDir::kNo, ".plugin-runtime-"); !ok) {
    runtimeLock_.Unlock();
    return tl::unexpected(ok.error());
  }
  // Opened now, so that the mark is one write: no path to look up, nothing new to create.
  const int fd = platform::OpenFile(path, platform::kOpenWrite | platform::kOpenNoFollow);
  std::lock_guard lock(runtimeMu_);
  runtimePath_ = path;
  runtimeSecret_ = ref.Secret;
  runtimeMark_ = runtimeStopMark(ref);
  runtimeFd_ = fd;
  // A stop that came while the file was written found nothing to mark: the mark follows the
  // file at once.
  if (runtimeRetired_) {
    markRuntimeStoppedLocked();
  }
  return {};
}

bool InboxOwner::runtimePublished() const {
  std::lock_guard lock(runtimeMu_);
  return !runtimePath_.empty();
}

std::string InboxOwner::runtimeSecret() const {
  std::lock_guard lock(runtimeMu_);
  return runtimeRetired_ ? std::string() : runtimeSecret_;
}

void InboxOwner::retireRuntime() {
  std::lock_guard lock(runtimeMu_);
  if (runtimeRetired_) {
    return;
  }
  runtimeRetired_ = true;
  if (!runtimePath_.empty()) {
    markRuntimeStoppedLocked();
  }
}

void InboxOwner::markRuntimeStoppedLocked() {
  // The file stays, without the way in, so that the harness's next session-start hooks know
  // its plugin has stopped and wait for none; the next plugin to start sweeps it once the
  // harness has gone too. Nothing is flushed: the mark serves while this machine runs, and
  // after a crash the lock beside the file is free, which says the same.
  if (runtimeFd_ >= 0 &&
      platform::WriteAt(runtimeFd_, runtimeMark_.data(), runtimeMark_.size(), 0) ==
          static_cast<ssize_t>(runtimeMark_.size())) {
    return;
  }
  if (!WritePrivateFile(runtimePath_, runtimeMark_, SyncDir::kNo, ".plugin-runtime-")) {
    (void)RemoveFileIfPresent(runtimePath_);
  }
}

std::optional<OwnerReference> InboxOwner::reference(const std::string& handle) const {
  std::lock_guard lock(mu_);
  if (closed_) {
    return std::nullopt;
  }
  auto it = refs_.find(handle);
  if (it == refs_.end() || it->second.Secret.empty()) {
    return std::nullopt;
  }
  return it->second;
}

JSON InboxOwner::call(const ContextPtr& ctx, const std::string& name, const JSON& arguments) {
  auto res = client_->CallTool(Context::WithTimeout(ctx, kOwnerCallLimit), name, arguments);
  if (!res) {
    return *errorResult(res.error().message);
  }
  return *res;
}

void InboxOwner::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
  }
  retireRuntime();
  if (http_) {
    http_->Stop();
  }
  if (client_) {
    client_->Close();
  }
  if (serving_) {
    serving_->Cancel();
  }
  if (serverEnd_) {
    serverEnd_->Close();
  }
  if (serve_.joinable()) {
    serve_.join();
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& [handle, path] : paths_) {
      (void)RemoveFileIfPresent(path);
    }
    // The files go before the locks, so no sibling sees a free lock beside a file it could
    // trust.
    locks_.clear();
  }
  // A publication still under way ends first (marking its file, as it finds the owner retired).
  std::lock_guard publishing(publishMu_);
  std::lock_guard runtime(runtimeMu_);
  if (runtimeFd_ >= 0) {
    platform::CloseFd(runtimeFd_);
    runtimeFd_ = -1;
  }
  runtimeLock_.Unlock();
}

// ---- the broker's side ----

void PluginBroker::addInboxOwnerRouting(const std::shared_ptr<mcp::Server>& server) {
  {
    std::lock_guard lock(mu_);
    toolServer_ = server;
  }
  server->Use([this](mcp::RequestContext& rc, const mcp::RequestHandler& next) -> mcp::Reply {
    if (rc.method != "tools/call" || host_ == "codex-worker") {
      return next(rc);
    }
    auto name = rc.params.find("name");
    if (name == rc.params.end() || !name->is_string() ||
        !inboxOwnerTool(name->get_ref<const std::string&>())) {
      return next(rc);
    }
    auto args = rc.params.find("arguments");
    const std::string handle = args == rc.params.end() ? "" : inboxOwnerHandle(*args);
    if (!ValidHandle(handle)) {
      return next(rc);
    }
    bool stopped = false;
    bool local = false;
    {
      std::lock_guard lock(mu_);
      stopped = stopped_;
      local = inboxes_.count(handle) > 0;
    }
    if (stopped) {
      return errorResult(kShuttingDown);
    }
    if (local) {
      return next(rc);  // this process owns the inbox
    }
    auto recordPath = store_.path(handle);
    if (!recordPath) {
      return next(rc);
    }
    const std::string ownerPath = ownerReferencePath(*recordPath);
    auto ref = readOwnerReference(ownerPath);
    if (!ref) {
      return errorResult(ref.error());
    }
    if (!*ref) {
      return next(rc);  // nobody owns it: this process opens the inbox itself
    }
    if (probeOwner(ownerPath) == OwnerPresence::kGone) {
      return errorResult(kBridgeUnavailable);
    }
    return forwardInboxOwner(rc.ctx, (*ref)->ControllerOnly, (*ref)->Port, (*ref)->Secret,
                             rc.params);
  });
}

tl::expected<void, std::string> PluginBroker::publishInboxOwnerLocked(
    const PluginConnection& rec) {
  if (toolServer_ == nullptr) {
    return {};
  }
  if (!owner_) {
    auto started = InboxOwner::start(*this, toolServer_);
    if (!started) {
      return tl::unexpected(started.error());
    }
    owner_ = std::move(*started);
  }
  auto path = store_.path(rec.Handle);
  if (!path) {
    return tl::unexpected(path.error());
  }
  return owner_->publish(rec.Handle, *path, rec.Worker);
}

tl::expected<void, std::string> PluginBroker::publishInboxOwner(const PluginConnection& rec) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    return tl::unexpected(std::string(kShuttingDown));
  }
  return publishInboxOwnerLocked(rec);
}

void PluginBroker::serveInboxOwner(http::Request& req, http::Response& res) {
  JSON params = JSON::parse(req.body, nullptr, false);
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string() ||
      !inboxOwnerTool(params["name"].get_ref<const std::string&>())) {
    answer(res, 400, kOwnerInvalid);
    return;
  }
  const std::string name = params["name"].get<std::string>();
  JSON arguments = params.value("arguments", JSON::object());
  const std::string handle = inboxOwnerHandle(arguments);
  std::optional<OwnerReference> ref;
  InboxOwner* owner = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!stopped_ && owner_ && inboxes_.count(handle) > 0) {
      owner = owner_.get();
      ref = owner_->reference(handle);
    }
  }
  const std::string auth = req.header("Authorization");
  if (!ref || !auth.starts_with("Bearer ") ||
      !sameSecret(std::string_view(auth).substr(7), ref->Secret)) {
    answer(res, 403, kOwnerUnavailable);
    return;
  }
  if (ref->ControllerOnly && !controllerDecision(name)) {
    answer(res, 403, kOwnerControllerOnly);
    return;
  }
  JSON result = owner->call(req.ctx, name, arguments);
  res.status = 200;
  res.SetContent(result.dump(), "application/json");
}

void PluginBroker::addInboxBridgeReadiness(JSON& result, const std::string& handle) const {
  std::lock_guard lock(mu_);
  const bool available = !stopped_ && owner_ && owner_->reference(handle).has_value();
  std::string error;
  if (inboxes_.count(handle) > 0) {
    if (auto it = bridgeErrors_.find(handle); it != bridgeErrors_.end()) {
      error = it->second;
    }
  }
  result["inbox_bridge"] = JSON{{"available", available}, {"error", error}};
}

void PluginBroker::closeOwner() {
  InboxOwner* owner = nullptr;
  {
    std::lock_guard lock(mu_);
    owner = owner_.get();
  }
  if (owner != nullptr) {
    owner->close();
  }
}

}  // namespace ostrel::plugin

#include "http/server.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/platform/system.h"
#include "http/connection.h"
#include "http/server_impl.h"

namespace ostrel::http {

using boost::system::error_code;

namespace {

// How long accepting pauses after an error such as running out of file descriptors: long
// enough not to spin, short enough that service resumes as soon as descriptors free up.
constexpr std::chrono::milliseconds kAcceptBackoff{50};
// Freed memory goes back to the system once this much was let go by connections, and at most
// once per kTrimEvery.
constexpr size_t kTrimAfter = size_t{16} << 20;
constexpr std::chrono::milliseconds kTrimEvery{500};
// Bytes of the unread budget per bulk worker when Limits::bulkWorkers is 0: what one bulk
// answer takes while it is built (its rows, its records and its text).
constexpr size_t kBulkShare = size_t{32} << 20;
// Connections waiting in the listening socket's queue that a stop takes (and answers 503)
// before it closes the socket, at most: the system's usual bound on that queue.
constexpr size_t kMaxTakenAtStop = 4096;
constexpr std::chrono::seconds kStopAcceptingWait{5};

std::string defaultErrorText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 408: return "request timeout";
    case 413: return "request body too large";
    case 431: return "request header too large";
    case 500: return "internal server error";
    case 503: return "service unavailable";
    case 505: return "HTTP version not supported";
    default: return "error";
  }
}

std::string printable(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    }
  }
  return a.to_string();
}

}  // namespace

Server::Impl::Impl(const Limits& l)
    : limits(l),
      root(Context::WithCancel(Context::Background())),
      unread(l.unreadBudget),
      bodies(l.bodyBudget),
      ioc(static_cast<int>(std::max<size_t>(l.ioThreads, 1))),
      acceptStrand(asio::make_strand(ioc)) {}

RouteMatch Server::Impl::Find(const std::string& method, const std::string& path) const {
  RouteMatch m;
  std::vector<std::string> allow;
  for (const auto& r : routes) {
    int groups = r.re->NumberOfCapturingGroups();
    std::vector<re2::StringPiece> pieces(static_cast<size_t>(groups) + 1);
    if (!r.re->Match(path, 0, path.size(), RE2::ANCHOR_BOTH, pieces.data(),
                     static_cast<int>(pieces.size()))) {
      continue;
    }
    if (r.route.method == method) {
      m.route = &r;
      m.matches.reserve(pieces.size());
      for (const auto& p : pieces) {
        m.matches.emplace_back(p.data() ? std::string(p.data(), p.size()) : std::string());
      }
      return m;
    }
    if (std::find(allow.begin(), allow.end(), r.route.method) == allow.end()) {
      allow.push_back(r.route.method);
    }
  }
  for (const auto& a : allow) {
    if (!m.allow.empty()) {
      m.allow += ", ";
    }
    m.allow += a;
  }
  return m;
}

Response Server::Impl::ErrorResponse(int status) const {
  Response r;
  r.status = status;
  bool filled = false;
  if (errorBody) {
    try {
      errorBody(status, r);
      filled = true;
    } catch (const std::exception& e) {
      LogWarn(std::string("http: error body hook threw: ") + e.what());
      r = Response{};
    } catch (...) {
      r = Response{};
    }
  }
  if (!filled) {
    r.SetContent(defaultErrorText(status) + "\n", "text/plain; charset=utf-8");
  }
  r.status = status;
  if (status == 503) {
    r.SetHeader("Retry-After", "1");
  }
  return r;
}

bool Server::Impl::Admit(const std::string& addr) {
  std::lock_guard lock(connMu);
  auto it = perAddress.find(addr);
  size_t mine = it == perAddress.end() ? 0 : it->second;
  if (open >= limits.maxConnections ||
      (mine >= limits.maxConnectionsPerAddress && !IsTrusted(addr, limits.trustedProxies))) {
    return false;
  }
  ++open;
  ++perAddress[addr];
  return true;
}

void Server::Impl::Release(const std::string& addr) {
  std::lock_guard lock(connMu);
  --open;
  auto it = perAddress.find(addr);
  if (it != perAddress.end() && --it->second == 0) {
    perAddress.erase(it);
  }
}

bool Server::Impl::AdmitLinger() {
  std::lock_guard lock(connMu);
  // Lingering sockets hold descriptors but no slot; bound them like connections.
  if (lingering >= std::max<size_t>(limits.maxConnections, 1)) {
    return false;
  }
  ++lingering;
  return true;
}

void Server::Impl::ReleaseLinger() {
  std::lock_guard lock(connMu);
  --lingering;
}

void Server::Impl::Register(uint64_t id, const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(connMu);
  connections.emplace(id, c);
}

void Server::Impl::Unregister(uint64_t id) {
  std::lock_guard lock(connMu);
  connections.erase(id);
}

void Server::Impl::NoteFreed(size_t bytes) {
  if (freedSinceTrim.fetch_add(bytes) + bytes < kTrimAfter || trimPending.exchange(true)) {
    return;
  }
  // Later, on the accept strand's timer: what is freed in the same burst goes back together.
  asio::post(acceptStrand, [this] {
    if (!trimTimer || stopping) {
      trimPending = false;
      return;
    }
    trimTimer->expires_after(kTrimEvery);
    trimTimer->async_wait([this](error_code ec) {
      if (ec || stopping) {
        trimPending = false;
        return;
      }
      freedSinceTrim = 0;
      // malloc_trim walks every arena: a worker's moment, not an I/O thread's.
      const bool queued = shortPool && shortPool->Submit([this] {
        platform::TrimHeap();
        trimPending = false;
      });
      if (!queued) {
        trimPending = false;
      }
    });
  });
}

void Server::Impl::AcquireShort() {
  std::lock_guard lock(shortMu);
  ++shortInFlight;
}

void Server::Impl::ReleaseShort() {
  {
    std::lock_guard lock(shortMu);
    --shortInFlight;
  }
  shortCv.notify_all();
}

void Server::Impl::StopAccepting() {
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(acceptStrand, [this, done] {
    error_code ignored;
    if (acceptor && acceptor->is_open()) {
      // Connections the system completed but nobody took yet carry requests their clients
      // sent: closing the socket would reset them. They are taken and answered 503 instead.
      acceptor->cancel(ignored);
      acceptor->non_blocking(true, ignored);
      // As many as a full queue holds: a flood of new ones cannot keep the loop going.
      for (size_t taken = 0; taken < kMaxTakenAtStop; ++taken) {
        tcp::socket socket(asio::make_strand(ioc));
        error_code ec;
        acceptor->accept(socket, ec);
        if (ec) {
          break;
        }
        Serve(std::move(socket));
      }
      acceptor->close(ignored);
    }
    if (acceptBackoff) {
      acceptBackoff->cancel();
    }
    if (trimTimer) {
      trimTimer->cancel();
    }
    done->set_value();
  });
  // The I/O threads run while the server stops; a deadline all the same.
  (void)closed.wait_for(kStopAcceptingWait);
}

void Server::Impl::Accept() {
  if (!acceptor || !acceptor->is_open() || stopping) {
    return;
  }
  acceptor->async_accept(asio::make_strand(ioc), [this](error_code ec, auto socket) {
    OnAccept(ec, tcp::socket(std::move(socket)));
  });
}

void Server::Impl::OnAccept(error_code ec, tcp::socket socket) {
  if (ec) {
    if (stopping || ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) {
      return;
    }
    // Out of descriptors or a connection reset before it was taken: pause, then go on.
    LogDebug("http: accept failed: " + ec.message());
    acceptBackoff->expires_after(kAcceptBackoff);
    acceptBackoff->async_wait([this](error_code waitEc) {
      if (!waitEc) {
        Accept();
      }
    });
    return;
  }
  // Taken even as the server stops: its request is answered 503 rather than reset.
  Serve(std::move(socket));
  Accept();
}

void Server::Impl::Serve(tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  error_code epEc;
  auto ep = socket.remote_endpoint(epEc);
  if (epEc) {
    return;
  }
  std::string addr = printable(ep.address());
  bool counted = Admit(addr);
  uint64_t id;
  {
    std::lock_guard lock(connMu);
    id = nextId++;
  }
  auto c = std::make_shared<Connection>(*this, std::move(socket), addr, ep.port(), id, counted);
  Register(id, c);
  // While the server drains or stops, a connection is still read and its request answered
  // 503 (Connection::onHead).
  asio::post(c->executor(), [c, counted] {
    if (counted) {
      c->Start();
    } else {
      c->Reject();
    }
  });
}

Server::Server(Limits limits) : limits_(limits), impl_(std::make_unique<Impl>(limits_)) {}

Server::~Server() { Stop(); }

void Server::Add(Route route) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(route.pattern, options);
  if (!re->ok()) {
    throw std::invalid_argument("http: bad route pattern " + route.pattern + ": " + re->error());
  }
  impl_->routes.push_back(CompiledRoute{std::move(route), std::move(re)});
}

void Server::SetErrorBody(std::function<void(int status, Response&)> fn) {
  impl_->errorBody = std::move(fn);
}

void Server::SetCommonHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  impl_->commonHeaders = std::move(headers);
}

tl::expected<int, std::string> Server::Listen(const std::string& host, int port) {
  auto bound = Bind(host, port);
  if (bound) {
    Start();
  }
  return bound;
}

tl::expected<int, std::string> Server::Bind(const std::string& host, int port) {
  Impl& s = *impl_;
  std::lock_guard lock(s.stopMu);
  if (s.listening || s.stopped || s.acceptor) {
    return tl::unexpected(std::string("http: server already started"));
  }
  if (port < 0 || port > 65535) {
    return tl::unexpected("http: bad port " + std::to_string(port));
  }
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(s.ioc);
    auto results = resolver.resolve(host, std::to_string(port),
                                    tcp::resolver::numeric_service, ec);
    if (ec) {
      return tl::unexpected("http: cannot resolve " + host + ": " + ec.message());
    }
    for (const auto& r : results) {
      endpoints.push_back(r.endpoint());
    }
    // IPv4 first: "localhost" then means 127.0.0.1, where most clients look first.
    std::stable_partition(endpoints.begin(), endpoints.end(),
                          [](const tcp::endpoint& e) { return e.address().is_v4(); });
  }
  std::string lastError = "no address";
  for (const auto& ep : endpoints) {
    tcp::acceptor a(s.acceptStrand);
    a.open(ep.protocol(), ec);
    if (!ec) {
      a.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
      a.bind(ep, ec);
    }
    if (!ec) {
      a.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      lastError = ec.message();
      continue;
    }
    s.acceptor.emplace(std::move(a));
    break;
  }
  if (!s.acceptor) {
    return tl::unexpected("http: cannot listen on " + host + ":" + std::to_string(port) + ": " +
                          lastError);
  }
  return s.acceptor->local_endpoint(ec).port();
}

void Server::Start() {
  Impl& s = *impl_;
  std::lock_guard lock(s.stopMu);
  if (s.listening || s.stopped || !s.acceptor) {
    return;
  }
  s.acceptBackoff.emplace(s.acceptStrand);
  s.trimTimer.emplace(s.acceptStrand);
  s.shortPool = std::make_unique<WorkerPool>(PoolKind::kFixed, s.limits.workers,
                                             s.limits.maxQueued);
  s.longPool = std::make_unique<WorkerPool>(PoolKind::kElastic, s.limits.longWorkers, 0);
  const size_t bulk = s.limits.bulkWorkers != 0
                          ? s.limits.bulkWorkers
                          : std::clamp<size_t>(s.limits.unreadBudget / kBulkShare, 2, 64);
  // Pages are built for the networks whose clients read first: those that let answers lie
  // unread (and were dropped for it) wait behind everyone else, so hundreds of requests from
  // clients that never read cannot keep a client that reads waiting for its next page.
  s.bulkPool = std::make_unique<WorkerPool>(
      PoolKind::kFixed, bulk, s.limits.maxQueued,
      [&s](const std::string& client) { return s.unread.Strikes(client); });
  s.work.emplace(s.ioc.get_executor());
  for (size_t i = 0; i < std::max<size_t>(s.limits.ioThreads, 1); ++i) {
    s.ioThreads.emplace_back([&s] { s.ioc.run(); });
  }
  asio::post(s.acceptStrand, [&s] { s.Accept(); });
  s.listening = true;
}

void Server::Drain(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.stopMu);
    if (!s.listening || s.stopped) {
      return;
    }
  }
  // Connections are still taken meanwhile, and their requests answered 503: a client told to
  // come back later rather than refused or reset.
  s.draining = true;
  std::unique_lock lock(s.shortMu);
  s.shortCv.wait_for(lock, grace, [&] { return s.shortInFlight == 0; });
}

namespace {
// How long a stop waits for the last answers to be written before it closes what is left.
constexpr std::chrono::milliseconds kStopWriteGrace{2000};
}  // namespace

void Server::Stop() {
  Impl& s = *impl_;
  std::lock_guard lock(s.stopMu);
  if (s.stopped) {
    return;
  }
  s.stopped = true;
  s.stopping = true;
  s.draining = true;
  if (!s.listening) {
    s.root->Cancel();
    s.acceptor.reset();  // bound but never started
    return;
  }
  // The listener closes before the handlers hear of the stop: a long poll that ends now is
  // answered, and its client, coming back at once, is refused rather than reset.
  s.StopAccepting();
  s.root->Cancel();
  auto snapshot = [&s] {
    std::vector<std::shared_ptr<Connection>> live;
    std::lock_guard connLock(s.connMu);
    for (const auto& [id, weak] : s.connections) {
      if (auto c = weak.lock()) {
        live.push_back(std::move(c));
      }
    }
    return live;
  };
  for (const auto& c : snapshot()) {
    asio::post(c->executor(), [c] { c->StopGracefully(); });
  }
  // Handlers see their context cancelled; wait for each to return. What they answer (a long
  // poll ends with what it has) is still written, for a short while.
  s.shortPool->Stop();
  s.longPool->Stop();
  s.bulkPool->Stop();
  const auto deadline = std::chrono::steady_clock::now() + kStopWriteGrace;
  while (Connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& c : snapshot()) {
    asio::post(c->executor(), [c] { c->Close(); });
  }
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.ioThreads) {
    t.join();
  }
  s.ioThreads.clear();
  // No I/O thread runs now: close whatever the posted closes did not reach, then run what is
  // still queued here, so a stream a handler opened just before it returned still ends (and
  // its OnEnd callbacks run) and every connection is released before the server goes.
  for (const auto& c : snapshot()) {
    c->Close();
  }
  s.ioc.restart();
  s.ioc.poll();
  s.acceptor.reset();
}

void Server::StopAccepting() {
  Impl& s = *impl_;
  std::lock_guard lock(s.stopMu);
  if (s.listening && !s.stopped) {
    s.StopAccepting();
  }
}

bool Server::RunBulk(const ContextPtr& ctx, const std::function<void()>& task) {
  // The caller waits while its task is queued or running; a task whose caller gave up (or that
  // the pool dropped unstarted at a stop) is never run, so `task` is only touched while its
  // caller still waits for it.
  enum class Stage { kQueued, kRunning, kDone, kAbandoned };
  struct Handover {
    std::mutex mu;
    std::condition_variable cv;
    Stage stage = Stage::kQueued;
    void set(Stage to) {
      std::lock_guard lock(mu);
      stage = to;
      cv.notify_all();
    }
  };
  // Tells the caller when the pool lets go of its task without running it.
  struct Dropped {
    std::shared_ptr<Handover> h;
    ~Dropped() {
      std::lock_guard lock(h->mu);
      if (h->stage == Stage::kQueued) {
        h->stage = Stage::kAbandoned;
        h->cv.notify_all();
      }
    }
  };
  auto h = std::make_shared<Handover>();
  {
    std::lock_guard lock(impl_->stopMu);
    if (!impl_->bulkPool || impl_->stopped) {
      return false;
    }
  }
  auto dropped = std::make_shared<Dropped>();
  dropped->h = h;
  const bool queued = impl_->bulkPool->Submit([h, dropped, &task] {
    {
      std::lock_guard lock(h->mu);
      if (h->stage != Stage::kQueued) {
        return;
      }
      h->stage = Stage::kRunning;
    }
    try {
      task();
    } catch (...) {
      LogWarn("http: a bulk task threw");
    }
    h->set(Stage::kDone);
  });
  dropped.reset();
  if (!queued) {
    return false;
  }
  auto wake = [h] {
    std::lock_guard lock(h->mu);
    h->cv.notify_all();
  };
  const uint64_t onCaller = ctx->OnCancel(wake);
  const uint64_t onStop = impl_->root->OnCancel(wake);
  bool ran = false;
  {
    std::unique_lock lock(h->mu);
    for (;;) {
      if (h->stage == Stage::kDone || h->stage == Stage::kAbandoned) {
        ran = h->stage == Stage::kDone;
        break;
      }
      if (h->stage == Stage::kQueued && (ctx->Done() || impl_->root->Done())) {
        h->stage = Stage::kAbandoned;
        break;
      }
      // Cancellations wake this wait; a deadline does not, so it is waited for as well. A
      // running task ends by its own context.
      if (auto deadline = ctx->Deadline(); deadline && h->stage == Stage::kQueued) {
        h->cv.wait_until(lock, *deadline);
      } else {
        h->cv.wait(lock);
      }
    }
  }
  ctx->RemoveCallback(onCaller);
  impl_->root->RemoveCallback(onStop);
  return ran;
}

size_t Server::Connections() const {
  std::lock_guard lock(impl_->connMu);
  return impl_->open;
}

}  // namespace ostrel::http

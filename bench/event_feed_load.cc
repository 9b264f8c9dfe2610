// Load driver of the event feed: starts ostrel-server on a fresh database, has N agents each hold
// an event stream while other agents send messages over REST at a fixed rate, and reports the
// send-to-delivery latency (from the start of the POST to the arrival of the "data: " line) and
// the throughput, for each listener count in one run.
//
//   OSTREL_BENCH_PG="host=... port=..." bench_event_feed_load [--rate 200] [--seconds 10]
//       [--warmup 2] [--listeners 10,100] [--senders 8] [--workspaces 4] [--processes 1]
//       [--servers URL,URL,...]
// bench/event_feed_load.sh starts a durable cluster and runs it. --processes N starts N
// ostrel-server processes on the one database; --servers names servers already running on the
// database that OSTREL_BENCH_DATABASE (a full connection string) names instead. Listeners and
// senders are spread over the servers in turn.
//
// Every phase sends from senders of its own, never used before, each sending at most
// kSendsPerSender messages within any minute, so no credential's rate window refuses what the
// phase offers. The run fails when fewer than 99% of a phase's sends were accepted or when a
// delivery is missing: its figures would describe less than the rate it claims.
//
// Each phase first sends at its rate for --warmup seconds, and only then measures: the first
// requests after the servers start are served by PostgreSQL processes that plan every
// statement for the first time, a transient of the start, not of the rate. --warmup 0
// measures from the first message.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/ids.h"
#include "bench_db.h"
#include "cli.h"
#include "core/db/migrate.h"
#include "core/service.h"
#include "server_process.h"

namespace ostrel::bench {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Args {
  double rate = 200;
  int seconds = 10;
  int warmup = 2;  // seconds sent at the rate before measuring
  std::vector<int> listeners = {10, 100};
  int senders = 8;
  int workspaces = 4;
  int processes = 1;
  std::vector<std::string> servers;  // running servers, instead of starting processes
};

// The most sends one sender makes within a minute: under the 600 a credential may make in a
// minute through the tool catalog, with room to spare.
constexpr double kSendsPerSender = 500;

Args parse(int argc, char** argv) {
  Args a;
  forEachFlag(argc, argv, [&](const std::string& k, const std::string& v) {
    if (k == "--rate") {
      a.rate = std::stod(v);
    } else if (k == "--seconds") {
      a.seconds = std::stoi(v);
    } else if (k == "--warmup") {
      a.warmup = std::stoi(v);
    } else if (k == "--workspaces") {
      a.workspaces = std::stoi(v);
    } else if (k == "--senders") {
      a.senders = std::stoi(v);
    } else if (k == "--processes") {
      a.processes = std::stoi(v);
    } else if (k == "--servers") {
      a.servers = splitList(v);
    } else if (k == "--listeners") {
      a.listeners.clear();
      for (const auto& n : splitList(v)) {
        a.listeners.push_back(std::stoi(n));
      }
    } else {
      return false;
    }
    return true;
  });
  if (a.warmup < 0) {
    throw std::runtime_error("--warmup must not be negative");
  }
  if (a.rate <= 0 || a.seconds <= 0 || a.senders <= 0 || a.workspaces <= 0 ||
      a.processes <= 0 || a.listeners.empty()) {
    throw std::runtime_error("--rate, --seconds, --senders, --workspaces, --processes and "
                             "--listeners must be positive");
  }
  // Enough senders that none passes kSendsPerSender in a minute at the offered rate.
  const double perMinute = a.rate * std::min(a.warmup + a.seconds, 60);
  const int needed = static_cast<int>(std::ceil(perMinute / kSendsPerSender));
  if (a.senders < needed) {
    std::printf("senders raised from %d to %d: at most %.0f sends per sender per minute\n",
                a.senders, needed, kSendsPerSender);
    a.senders = needed;
  }
  return a;
}

// When each message's POST started and when its answer came, by message number. Written by
// the senders, read once they have all finished.
class SendLog {
 public:
  explicit SendLog(size_t n) : began_(n), answered_(n) {}
  void Sent(size_t i, Steady::time_point began, Steady::time_point answered) {
    began_[i] = began;
    answered_[i] = answered;
  }
  [[nodiscard]] Steady::time_point Began(size_t i) const { return began_[i]; }
  [[nodiscard]] Steady::time_point Answered(size_t i) const { return answered_[i]; }

 private:
  std::vector<Steady::time_point> began_;
  std::vector<Steady::time_point> answered_;
};

// One delivery: the message's number and when its "data: " line arrived.
struct Delivery {
  size_t message = 0;
  Steady::time_point at;
};

// The listeners' streams, read by a few threads over epoll rather than a thread each: a thousand
// listeners stand for a thousand agents on machines of their own, and a thread per stream woken
// for every event would spend this machine's cores on switching between them and stamp arrivals
// late. Each stream is a plain HTTP/1.1 GET; the body is de-chunked and split into lines.
class StreamPoller {
 public:
  explicit StreamPoller(int threads) {
    for (int i = 0; i < threads; ++i) {
      int ep = epoll_create1(EPOLL_CLOEXEC);
      if (ep < 0) {
        throw std::runtime_error("epoll_create1 failed");
      }
      epolls_.push_back(ep);
    }
    for (int ep : epolls_) {
      threads_.emplace_back([this, ep] { loop(ep); });
    }
  }
  ~StreamPoller() {
    stop_.store(true);
    for (auto& t : threads_) {
      t.join();
    }
    for (int ep : epolls_) {
      ::close(ep);
    }
  }
  // Watches `w->fd` (non-blocking) for input; `w->onInput` runs on a poller thread whenever
  // some arrived, and returns false once the stream is over. REQUIRES: `w` and its descriptor
  // outlive the poller's threads.
  struct Watched {
    int fd = -1;
    std::function<bool()> onInput;
  };
  void Watch(Watched* w) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = w;
    const int fd = w->fd;
    if (epoll_ctl(epolls_[next_++ % epolls_.size()], EPOLL_CTL_ADD, fd, &ev) != 0) {
      throw std::runtime_error("epoll_ctl failed");
    }
  }

 private:
  void loop(int ep) {
    epoll_event events[64];
    while (!stop_.load()) {
      int n = epoll_wait(ep, events, 64, 50);
      for (int i = 0; i < n; ++i) {
        auto* w = static_cast<Watched*>(events[i].data.ptr);
        if (!w->onInput()) {
          epoll_ctl(ep, EPOLL_CTL_DEL, w->fd, nullptr);  // ended: its EOF would fire forever
        }
      }
    }
  }
  std::vector<int> epolls_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  size_t next_ = 0;
};

// One listener's stream: reads "data: " lines and records the latency of each bench message.
class Listener {
 public:
  // `url` is http://HOST:PORT/PATH on a loopback server.
  Listener(StreamPoller& poller, const std::string& url, const std::string& token,
           size_t messages, std::string tag)
      : poller_(poller), messages_(messages), tag_(std::move(tag)) {
    const std::string rest = url.substr(url.find("://") + 3);
    const std::string hostPort = rest.substr(0, rest.find('/'));
    const std::string path = rest.substr(hostPort.size());
    const size_t colon = hostPort.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
    if (inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
      fail("not an IPv4 loopback URL: " + url);
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      fail(std::string("connect: ") + std::strerror(errno));
      return;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + hostPort +
                                "\r\nAuthorization: Bearer " + token +
                                "\r\nAccept: text/event-stream\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      fail("could not send the request");
      return;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    watched_.fd = fd_;
    watched_.onInput = [this] { return input(); };
    poller_.Watch(&watched_);
  }
  // REQUIRES: the poller's threads have stopped.
  ~Listener() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Stops reading; the connection closes with the listener.
  void Stop() {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
    }
  }

  [[nodiscard]] bool opened() const { return opened_.load(); }
  // True once the stream ended without being stopped: refused or failed.
  [[nodiscard]] bool ended() const { return ended_.load(); }
  std::string failure() {
    std::lock_guard l(mu_);
    return error_;
  }
  [[nodiscard]] size_t received() const { return received_.load(); }
  std::vector<Delivery> deliveries() {
    std::lock_guard l(mu_);
    return deliveries_;
  }

 private:
  void fail(const std::string& why) {
    std::lock_guard l(mu_);
    error_ = why;
    ended_.store(true);
  }

  // Runs on a poller thread when input arrived; false once the stream is over.
  bool input() {
    const auto now = Steady::now();
    std::lock_guard l(mu_);
    char buf[16384];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        raw_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (error_.empty()) {
        error_ = "the stream ended";
      }
      ended_.store(true);
      return false;
    }
    if (!headDone_) {
      size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) {
        return true;
      }
      std::string head = raw_.substr(0, end);
      raw_.erase(0, end + 4);
      headDone_ = true;
      // A refused stream (429 stream_limit past the server's cap) never opens: the run must end
      // instead of waiting for it.
      if (head.rfind("HTTP/1.1 200", 0) != 0) {
        error_ = "answered " + head.substr(0, head.find('\r'));
        ended_.store(true);
        return false;
      }
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
    }
    if (chunked_) {
      // De-chunk what is complete: a size line, that many bytes, CRLF.
      while (true) {
        if (chunkLeft_ == 0) {
          size_t eol = raw_.find("\r\n");
          if (eol == std::string::npos) {
            break;
          }
          chunkLeft_ = std::strtoull(raw_.c_str(), nullptr, 16) + 2;  // with its CRLF
          raw_.erase(0, eol + 2);
          if (chunkLeft_ == 2) {
            ended_.store(true);  // the last chunk
            return false;
          }
        }
        size_t take = std::min(chunkLeft_, raw_.size());
        size_t body = std::min(take, chunkLeft_ > 2 ? chunkLeft_ - 2 : 0);
        if (!feed(std::string_view(raw_).substr(0, body), now)) {
          return false;
        }
        raw_.erase(0, take);
        chunkLeft_ -= take;
        if (chunkLeft_ > 0) {
          break;
        }
      }
    } else {
      const bool ok = feed(raw_, now);
      raw_.clear();
      return ok;
    }
    return true;
  }

  // Body bytes that arrived at `now`. REQUIRES: mu_ held.
  bool feed(std::string_view bytes, Steady::time_point now) {
    if (bytes.empty()) {
      return true;
    }
    opened_.store(true);  // the stream's opening comment, or more
    arrived_ = now;
    if (!sse_.Feed(bytes)) {
      error_ = "unreadable stream: " + sse_.error();
      ended_.store(true);
      return false;
    }
    return true;
  }

  // One event: a bench message of this phase is recorded. REQUIRES: mu_ held.
  void event(const std::string& data) {
    auto at = data.find(tag_);
    if (at == std::string::npos) {
      return;
    }
    size_t i = std::strtoull(data.c_str() + at + tag_.size(), nullptr, 10);
    if (i >= messages_) {
      return;
    }
    deliveries_.push_back({i, arrived_});
    received_.fetch_add(1);
  }

  StreamPoller& poller_;
  const size_t messages_;
  std::string tag_;
  int fd_ = -1;
  StreamPoller::Watched watched_;
  std::string raw_;  // received, not yet de-chunked
  Steady::time_point arrived_;  // when the bytes being parsed arrived
  SseParser sse_{size_t{1} << 20, [this](SseEvent&& e) {
                   event(e.data);
                   return true;
                 }};
  bool headDone_ = false;
  bool chunked_ = false;
  size_t chunkLeft_ = 0;  // bytes of the current chunk still to come, its CRLF included
  std::atomic<bool> opened_{false};
  std::atomic<size_t> received_{0};
  std::mutex mu_;
  std::vector<Delivery> deliveries_;
  std::string error_;
  std::atomic<bool> ended_{false};
};

// One workspace with one shared channel and its joined agents, made straight on the service.
struct Workspace {
  std::string channel;
  std::vector<std::string> listeners;
  std::vector<std::string> senders;
};

Workspace makeWorkspace(core::Service& svc, size_t listeners, size_t senders) {
  auto ctx = Context::Background();
  auto boot = svc.BootstrapWithMetadata(ctx, "Load", "creator", "", std::nullopt);
  if (!boot) {
    throw std::runtime_error("bootstrap: " + boot.error().Message);
  }
  Workspace w;
  w.channel = (*boot)["channel_id"];
  auto creator = svc.Authenticate(ctx, (*boot)["token"].get<std::string>());
  if (!creator) {
    throw std::runtime_error("authenticate: " + creator.error().Message);
  }
  const std::string room = (*boot)["room_id"];
  auto join = [&](const std::string& name) {
    // An invitation admits one agent.
    auto invite = svc.InviteWithLifetime(ctx, *creator, room, std::chrono::hours(1));
    if (!invite) {
      throw std::runtime_error("invite: " + invite.error().Message);
    }
    auto j = svc.JoinWithMetadata(ctx, (*invite)["invite"].get<std::string>(), name, "",
                                  std::nullopt);
    if (!j) {
      throw std::runtime_error("join: " + j.error().Message);
    }
    return (*j)["token"].get<std::string>();
  };
  for (size_t i = 0; i < listeners; ++i) {
    w.listeners.push_back(join("listener-" + std::to_string(i)));
  }
  for (size_t i = 0; i < senders; ++i) {
    w.senders.push_back(join("sender-" + std::to_string(i)));
  }
  return w;
}

// Listener i and sender s belong to workspace i % W and s % W. Each phase has senders of its
// own: phase p's sender s is sender p * senders + s.
std::vector<Workspace> makeWorkspaces(core::Service& svc, const Args& args) {
  size_t w = static_cast<size_t>(args.workspaces);
  size_t most = static_cast<size_t>(*std::max_element(args.listeners.begin(), args.listeners.end()));
  size_t senders = static_cast<size_t>(args.senders) * args.listeners.size();
  // One thread per workspace: a thousand listeners are a thousand invitations and joins.
  std::vector<Workspace> out(w);
  std::vector<std::string> failures(w);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < w; ++i) {
    threads.emplace_back([&, i] {
      try {
        out[i] = makeWorkspace(svc, (most + w - 1) / w, (senders + w - 1) / w);
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& f : failures) {
    if (!f.empty()) {
      throw std::runtime_error(f);
    }
  }
  return out;
}

struct Result {
  int listeners = 0;
  size_t sent = 0;
  double sendSeconds = 0;
  size_t delivered = 0;
  size_t expected = 0;
  double deliverSeconds = 0;
  double p50 = 0, p99 = 0, max = 0;
  double postP50 = 0, postP99 = 0;  // the POST alone
  // From the POST's answer to the delivery (0 when the event arrived first): the part of the
  // latency that is the feed's own (notification, shared read, stream write).
  double afterP50 = 0, afterP99 = 0;
  std::map<std::string, size_t> refusals;  // failed sends by status or error
};

Result runPhase(core::Service& svc, const std::vector<std::string>& servers,
                const std::vector<Workspace>& workspaces, int listeners, const Args& args,
                int phase) {
  const size_t nw = workspaces.size();
  const size_t total = static_cast<size_t>(args.rate * args.seconds);
  SendLog log(total);
  const std::string tag = "load" + std::to_string(phase) + "-";
  std::vector<std::unique_ptr<Listener>> open;
  // However the phase ends, every stream is told to stop before any is waited for.
  struct StopAll {
    std::vector<std::unique_ptr<Listener>>& open;
    ~StopAll() {
      for (auto& l : open) {
        l->Stop();
      }
    }
  } stopAll{open};
  // Declared after the listeners, so its threads have stopped before any listener is destroyed.
  StreamPoller poller(4);
  // Streams start after everything written so far: each listener sees this phase's messages.
  auto last = svc.DB->QueryRow(Context::Background(), "SELECT coalesce(max(seq), 0) FROM events", {});
  const std::string feed = "/api/v1/events?after=" + std::to_string((*last)[0].as<int64_t>());
  // Every stream must open within the bound; a refusal or a failure ends the run. They open
  // kOpenBatch at a time, each batch once the one before is open, as clients arriving over a
  // moment would, not all in the same millisecond (a thousand at once is a burst of new
  // database connections in every server).
  constexpr size_t kOpenBatch = 50;
  const auto openBy = Steady::now() + 60s;
  for (size_t i = 0; i < static_cast<size_t>(listeners); ++i) {
    if (i % kOpenBatch == 0) {
      for (size_t b = i; b < static_cast<size_t>(listeners) && b < i + kOpenBatch; ++b) {
        open.push_back(std::make_unique<Listener>(poller, servers[b % servers.size()] + feed,
                                                  workspaces[b % nw].listeners[b / nw], total,
                                                  tag));
      }
    }
    while (!open[i]->opened()) {
      if (open[i]->ended()) {
        throw std::runtime_error("listener " + std::to_string(i + 1) + " of " +
                                 std::to_string(listeners) +
                                 " could not open its event stream: " + open[i]->failure() +
                                 " (the server caps event streams; run fewer listeners)");
      }
      if (Steady::now() > openBy) {
        throw std::runtime_error("listener " + std::to_string(i + 1) + " of " +
                                 std::to_string(listeners) +
                                 " did not open its event stream within 60 s");
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // The warm-up's messages come first, as many as whole rounds of the senders make, so the
  // measured message i still comes from sender i % senders.
  const auto senderCount = static_cast<size_t>(args.senders);
  const size_t warm = (static_cast<size_t>(args.rate * args.warmup) + senderCount - 1) /
                      senderCount * senderCount;
  const auto warmStart = Steady::now() + 50ms;
  const auto start = warmStart + std::chrono::duration_cast<Steady::duration>(
                                     std::chrono::duration<double>(warm / args.rate));
  std::atomic<size_t> failures{0};
  std::mutex postMu;
  std::vector<double> posts;
  std::map<std::string, size_t> refusals;
  std::vector<char> accepted(total, 0);
  Steady::time_point lastBegan = start;  // the latest POST start, under postMu
  std::vector<std::thread> senders;
  for (int s = 0; s < args.senders; ++s) {
    senders.emplace_back([&, s] {
      for (size_t j = static_cast<size_t>(s); j < warm + total; j += senderCount) {
        auto due = warmStart + std::chrono::duration_cast<Steady::duration>(
                                   std::chrono::duration<double>(static_cast<double>(j) / args.rate));
        std::this_thread::sleep_until(due);
        const bool measured = j >= warm;
        const size_t i = measured ? j - warm : 0;
        HttpRequest req;
        req.method = "POST";
        req.url = servers[static_cast<size_t>(s) % servers.size()] + "/api/v1/messages";
        // This phase's own senders; sender k is in workspace k % W like every sender.
        const auto k = static_cast<size_t>(phase * args.senders + s);
        req.bearer = workspaces[k % nw].senders[k / nw];
        req.headers = {{"Content-Type", "application/json"}};
        req.body = JSON{{"channel_id", workspaces[k % nw].channel},
                        {"text", (measured ? tag + std::to_string(i) : "warm-up") + " status update"},
                        {"idempotency_key", ID("k_")}}
                       .dump();
        auto began = Steady::now();
        auto r = HttpDo(Context::Background(), req);
        if (!measured) {
          // Refused warm-up sends would leave the measured phase's windows fuller than it says.
          if (!r || r->status != 200) {
            failures.fetch_add(1);
            std::lock_guard l(postMu);
            ++refusals["warm-up: " + (r ? std::to_string(r->status) : r.error())];
          }
          continue;
        }
        log.Sent(i, began, Steady::now());
        std::lock_guard l(postMu);
        lastBegan = std::max(lastBegan, began);
        posts.push_back(std::chrono::duration<double, std::milli>(Steady::now() - began).count());
        if (!r || r->status != 200) {
          failures.fetch_add(1);
          ++refusals[r ? std::to_string(r->status) : r.error()];
        } else {
          accepted[i] = 1;
        }
      }
    });
  }
  for (auto& t : senders) {
    t.join();
  }
  // Message i comes from this phase's sender i % senders, so from workspace
  // (phase * senders + i % senders) % W; once accepted it reaches that workspace's listeners
  // among the first `listeners`.
  std::vector<size_t> listenersIn(nw, 0);
  for (size_t i = 0; i < static_cast<size_t>(listeners); ++i) {
    ++listenersIn[i % nw];
  }
  size_t expected = 0;
  for (size_t i = 0; i < total; ++i) {
    if (accepted[i] != 0) {
      expected += listenersIn[(static_cast<size_t>(phase) * senderCount + i % senderCount) % nw];
    }
  }
  auto deliveredCount = [&] {
    size_t n = 0;
    for (auto& l : open) {
      n += l->received();
    }
    return n;
  };
  for (auto until = Steady::now() + 10s; deliveredCount() < expected && Steady::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  Result r;
  r.listeners = listeners;
  r.sent = total - failures.load();
  // The span over which the sends were offered: a sender that fell behind its schedule
  // stretches it, and the rate it shows drops below the one asked for.
  r.sendSeconds = std::chrono::duration<double>(lastBegan - start).count() + 1.0 / args.rate;
  r.deliverSeconds = std::chrono::duration<double>(Steady::now() - start).count();
  r.expected = expected;
  std::vector<double> all, after;
  for (auto& l : open) {
    for (const Delivery& d : l->deliveries()) {
      all.push_back(std::chrono::duration<double, std::milli>(d.at - log.Began(d.message)).count());
      after.push_back(std::max(
          0.0, std::chrono::duration<double, std::milli>(d.at - log.Answered(d.message)).count()));
    }
  }
  r.delivered = all.size();
  r.p50 = rankPercentile(all, 0.50);
  r.p99 = rankPercentile(all, 0.99);
  r.max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  r.postP50 = rankPercentile(posts, 0.50);
  r.postP99 = rankPercentile(posts, 0.99);
  r.afterP50 = rankPercentile(after, 0.50);
  r.afterP99 = rankPercentile(after, 0.99);
  r.refusals = std::move(refusals);
  return r;
}

int run(int argc, char** argv) {
  Args args = parse(argc, argv);
  std::string conninfo;
  std::vector<std::unique_ptr<testing::ServerProcess>> processes;
  std::vector<std::string> servers = args.servers;
  if (servers.empty()) {
    auto fresh = FreshBenchDatabase();
    if (!fresh) {
      std::cerr << "set OSTREL_BENCH_PG to a PostgreSQL server (see bench/event_feed_load.sh)\n";
      return 2;
    }
    conninfo = *fresh;
    core::ApplyMigrations(conninfo);
    for (int i = 0; i < args.processes; ++i) {
      processes.push_back(
          std::make_unique<testing::ServerProcess>(std::vector<std::string>{"--database-url",
                                                                            conninfo}));
      servers.push_back(processes.back()->url());
    }
  } else {
    const char* db = std::getenv("OSTREL_BENCH_DATABASE");
    if (db == nullptr || *db == '\0') {
      std::cerr << "--servers needs OSTREL_BENCH_DATABASE: the servers' database\n";
      return 2;
    }
    conninfo = db;
  }

  core::Service svc;
  svc.DB = std::make_shared<core::Pool>(core::PoolOptions{conninfo, 8});
  svc.BaseURL = servers.front();
  std::vector<Workspace> workspaces = makeWorkspaces(svc, args);

  std::printf("event feed load: %.0f messages/s for %d s, after %d s of warm-up, from %d senders "
              "per phase over REST, %d workspaces, %zu server process(es)\n",
              args.rate, args.seconds, args.warmup, args.senders, args.workspaces,
              servers.size());
  std::printf("%9s %6s %8s %11s %8s %13s %7s %7s %7s %9s %9s %10s %10s  %s\n", "listeners",
              "sent", "msg/s", "deliveries", "missing", "deliveries/s", "p50 ms", "p99 ms",
              "max ms", "POST p50", "POST p99", "after p50", "after p99", "load");
  bool ok = true;
  int phase = 0;
  for (int n : args.listeners) {
    Result r = runPhase(svc, servers, workspaces, n, args, phase++);
    const double offered = args.rate * args.seconds;
    const double rate = static_cast<double>(r.sent) / r.sendSeconds;
    std::string load;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
      char buf[64] = {0};
      if (std::fgets(buf, sizeof buf, f) != nullptr) {
        // The three averages.
        std::string text(buf);
        size_t end = 0;
        for (int k = 0; k < 3 && end != std::string::npos; ++k) {
          end = text.find(' ', end + 1);
        }
        load = text.substr(0, end);
      }
      std::fclose(f);
    }
    std::printf("%9d %6zu %8.1f %11zu %8zu %13.0f %7.1f %7.1f %7.1f %9.1f %9.1f %10.1f %10.1f  %s\n",
                r.listeners, r.sent, rate, r.delivered, r.expected - r.delivered,
                static_cast<double>(r.delivered) / r.deliverSeconds, r.p50, r.p99, r.max,
                r.postP50, r.postP99, r.afterP50, r.afterP99, load.c_str());
    for (const auto& [why, count] : r.refusals) {
      std::printf("          %zu sends failed: %s\n", count, why.c_str());
    }
    if (static_cast<double>(r.sent) < 0.99 * offered) {
      std::printf("          FAILED: %zu of %.0f offered sends accepted (under 99%%)\n", r.sent,
                  offered);
      ok = false;
    }
    if (rate < 0.99 * args.rate) {
      std::printf("          FAILED: the senders kept %.1f msg/s of the %.0f offered\n", rate,
                  args.rate);
      ok = false;
    }
    if (r.delivered < r.expected) {
      std::printf("          FAILED: %zu deliveries missing\n", r.expected - r.delivered);
      ok = false;
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(1s);
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace ostrel::bench

int main(int argc, char** argv) {
  return ostrel::bench::driverMain("bench_event_feed_load", argc, argv, ostrel::bench::run);
}

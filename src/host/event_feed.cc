#include "host/event_feed.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "host/auth.h"
#include "host/event_fanout.h"
#include "host/event_hub.h"
#include "host/event_render.h"
#include "host/rest.h"
#include "host/server.h"
#include "httpapi/result.h"

namespace ostrel::host {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kOpening = ": ostrel event stream\n\n";
constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
constexpr std::string_view kEmptyBatch = "[]\n";

void emptyBatch(http::Response& res) {
  res.status = 200;
  res.SetHeader("Cache-Control", "no-store");
  res.SetContent(std::string(kEmptyBatch), "application/json");
}

// "Accept: application/json" asks for the batch; anything else (an event-stream accept, none,
// */*) gets the stream.
bool wantsBatch(const http::Request& req) {
  std::string accept = req.header("Accept");
  return accept.find("application/json") != std::string::npos &&
         accept.find("text/event-stream") == std::string::npos;
}

// The state of one open stream, on its handler's stack. Once its first bytes are out it is
// registered with its workspace's fanout, which writes its events, until it is destroyed.
struct OpenStream {
  ContextPtr ctx;
  std::shared_ptr<EventFanout> fanout;
  EventFanout::Reader reader;
  httpapi::StreamSlot slot;  // given back when the stream's last holder lets go of it
  // When anything was last written to the stream, from either thread (steady clock ticks).
  std::atomic<Steady::rep> lastWrite{Steady::now().time_since_epoch().count()};
  OpenStream(ContextPtr c, core::Agent a, int64_t after, std::shared_ptr<EventFanout> f,
             httpapi::StreamRelease r)
      : ctx(std::move(c)), fanout(std::move(f)), slot(std::move(r)) {
    reader.agent = std::move(a);
    reader.cursor = after;
  }
  ~OpenStream() {
    fanout->Remove(&reader);
    ctx->Cancel();
  }
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
  void wrote() { lastWrite.store(Steady::now().time_since_epoch().count()); }
  [[nodiscard]] Steady::time_point lastWritten() const {
    return Steady::time_point(Steady::duration(lastWrite.load()));
  }
};

}  // namespace

EventFeed::EventFeed(core::Service& service, httpapi::Guards& guards,
                     RequestAuthenticator authenticate, EventFeedOptions options,
                     const ContextPtr& parent)
    : service_(service),
      guards_(guards),
      authenticate_(std::move(authenticate)),
      options_(options),
      ctx_(Context::WithCancel(parent)) {}

EventFeed::~EventFeed() { Shutdown(); }

void EventFeed::Mount(http::Server& http, const std::string& path) {
  http::Route route;
  route.method = "GET";
  route.pattern = path;
  route.pool = http::Pool::kLong;
  route.handler = [this](http::Request& req, http::Response& res) { Serve(req, res); };
  http.Add(std::move(route));
}

void EventFeed::Shutdown() { ctx_->Cancel(); }

std::shared_ptr<EventFanout> EventFeed::fanout(const std::string& workspaceID) {
  std::lock_guard lock(mu_);
  auto& slot = fanouts_[workspaceID];
  if (!slot) {
    slot = std::make_shared<EventFanout>(service_, workspaceID, ctx_,
                                         guards_.wakeChannel(workspaceID), options_.recheck);
  }
  return slot;
}

void EventFeed::Serve(const http::Request& req, http::Response& res) {
  auto ctx = Context::WithCancel(ctx_);
  // A batch whose client left stops waiting for it.
  CancelLink clientGone(req.ctx, ctx);
  try {
    auto agent = authenticate_(ctx, req);
    if (!agent) {
      WriteReply(httpapi::problem(agent.error()), res);
      return;
    }
    // An unreadable cursor is refused: read as 0 it would replay the whole feed as new.
    const auto after = decimalQuery(req.param("after"));
    if (!after) {
      WriteReply(httpapi::problem(badCursor("after")), res);
      return;
    }
    auto release = guards_.acquireStream(agent->ID);
    if (!release) {
      WriteReply(httpapi::problem(release.error()), res);
      return;
    }
    if (wantsBatch(req)) {
      httpapi::StreamSlot slot(std::move(*release));
      batch(ctx, *agent, *after, res);
      return;
    }
    stream(ctx, std::move(*agent), *after, std::move(*release), res);
  } catch (const std::exception& e) {
    if (ctx_->Done() && wantsBatch(req)) {
      // Stopping cancelled a read under way: answer as a batch that found nothing.
      emptyBatch(res);
      return;
    }
    WriteReply(httpapi::problemFromException(e, ctx), res);
  }
}

void EventFeed::batch(const ContextPtr& ctx, const core::Agent& agent, int64_t after,
                      http::Response& res) {
  auto signal = guards_.wakeChannel(agent.WorkspaceID);
  auto deadline = Steady::now() + options_.batchWait;
  auto nextCheck = Steady::now() + options_.recheck;
  // Where the next read starts: past what an earlier read of this wait found nothing to see in.
  int64_t readFrom = after;
  while (true) {
    uint64_t seen = signal->Generation();
    auto feeds = service_.EventsForViewers(ctx, agent.WorkspaceID, {{agent.ID, readFrom}});
    std::vector<RawJSON> events;
    for (size_t k : feeds.Of.front()) {
      events.push_back(std::move(feeds.Records[k]));
    }
    readFrom = std::max(readFrom, feeds.Covered);
    auto now = Steady::now();
    if (!events.empty() || now >= deadline) {
      std::string body = "[";
      for (auto& e : RenderEvents(events).events) {
        if (body.size() > 1) {
          body += ',';
        }
        body += e;
      }
      body += "]\n";
      res.status = 200;
      res.SetHeader("Cache-Control", "no-store");
      res.SetContent(std::move(body), "application/json");
      return;
    }
    if (now >= nextCheck) {
      auto ok = service_.RecheckCredential(ctx, agent);
      if (!ok) {
        WriteReply(httpapi::problem(ok.error()), res);
        return;
      }
      nextCheck = now + options_.recheck;
    }
    auto until = std::min(deadline, nextCheck);
    signal->WaitFor(ctx, seen,
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                        std::chrono::milliseconds(1));
    if (ctx->Done()) {
      // The server is stopping (or the client left): nothing new can be read, so the wait ends
      // as at its deadline.
      emptyBatch(res);
      return;
    }
  }
}

void EventFeed::stream(const ContextPtr& ctx, core::Agent agent, int64_t after,
                       httpapi::StreamRelease release, http::Response& res) {
  auto shared = fanout(agent.WorkspaceID);
  OpenStream o(ctx, std::move(agent), after, std::move(shared), std::move(release));
  res.status = 200;
  res.SetHeader("Cache-Control", "no-cache");
  res.SetHeader("X-Accel-Buffering", "no");
  // The loop below writes its own keep-alive comments. A client that closes its side is done
  // with the stream: it ends, and its live-stream slot is free.
  http::StreamOptions streamOptions;
  streamOptions.keepAliveText = std::string(kKeepAlive);
  streamOptions.inputEnd = http::StreamOptions::InputEnd::kEndStream;
  http::StreamPtr out = res.OpenStream("text/event-stream", streamOptions);
  // The stream's waits end as soon as its client leaves or falls too far behind.
  out->OnEnd([ctx = o.ctx] { ctx->Cancel(); });
  if (!out->Write(std::string(kOpening))) {
    return;
  }
  // From here the fanout writes the events, on its own thread; writes queue without blocking.
  o.reader.deliver = [&o, out](std::string lines) {
    o.wrote();
    return out->Write(std::move(lines));
  };
  o.reader.fail = [&o] { o.ctx->Cancel(); };
  auto nextCheck = Steady::now() + options_.recheck;
  try {
    o.fanout->Add(&o.reader);
    while (!o.ctx->Done()) {
      auto now = Steady::now();
      if (now >= nextCheck) {
        if (!service_.RecheckCredential(o.ctx, o.reader.agent)) {
          break;
        }
        nextCheck = now + options_.recheck;
      }
      if (now - o.lastWritten() >= options_.keepAlive) {
        o.wrote();
        if (!out->Write(std::string(kKeepAlive))) {
          break;
        }
      }
      auto until = std::min(o.lastWritten() + options_.keepAlive, nextCheck);
      o.ctx->WaitFor(until - Steady::now() + std::chrono::milliseconds(1));
    }
  } catch (const std::exception& e) {
    if (!o.ctx->Done()) {
      LogError("event stream failed (" + httpapi::ErrorTypeName(e) + ")");
    }
  }
  // Events the pump still hands over are refused by the closed stream, until the fanout forgets
  // it as `o` goes.
  out->Close();
}

void MountEventFeed(HostServer& host) {
  httpapi::Guards& guards = host.catalog().guards;
  auto hub = std::make_shared<EventHub>(host.conninfo(), guards, EventHubOptions{},
                                        host.context());
  hub->Start();
  host.OnStop([hub] { hub->Stop(); });  // joined before the database closes
  core::Service& service = host.service();
  // The route's before step has authenticated the caller (from the head, with failed
  // credentials counted per address); the feed takes the agent it handed on.
  auto feed = std::make_shared<EventFeed>(
      service, guards,
      [](const ContextPtr&, const http::Request& req) -> core::Result<core::Agent> {
        if (const auto* agent = std::any_cast<core::Agent>(&req.state)) {
          return *agent;
        }
        return tl::unexpected(Unauthorized());
      },
      EventFeedOptions{}, host.context());
  // The route's handler owns both, so they live exactly as long as the HTTP server.
  HostServer* h = &host;
  http::Route route;
  route.method = "GET";
  route.pattern = "/api/v1/events";
  route.pool = http::Pool::kLong;
  route.before = [h](http::Request& req, http::Response& res) {
    return RefuseUnauthenticated(*h, req, res, Activation::kActivate);
  };
  route.handler = [hub, feed](http::Request& req, http::Response& res) { feed->Serve(req, res); };
  host.http().Add(std::move(route));
}

}  // namespace ostrel::host

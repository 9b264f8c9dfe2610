// GET /api/v1/events?after=N: the event feed of the authenticated agent, served either as a
// stream of server-sent events or, for "Accept: application/json", as one bounded JSON batch.
//
// The stream sends its headers and a first comment at once, then one "data: " line per event
// (the event object as compact JSON, followed by a blank line), oldest first, moving its cursor
// past each event it sends; a comment line keeps an idle stream alive. The batch answers at most
// 100 events at once, or waits for some up to its deadline and then answers [].
//
// Both forms hold one live-wait slot of the agent (429 stream_limit beyond the caps) until they
// end, re-read the feed whenever the workspace's wake signal is raised, and re-check the
// credential periodically (401 ends them). The open streams of a workspace share their reads.
// A cursor that is not a decimal of 0 or more is refused (400 invalid_request); none reads as 0.
#ifndef OSTREL_HOST_EVENT_FEED_H_
#define OSTREL_HOST_EVENT_FEED_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "core/accounts/agent.h"
#include "core/common/error.h"
#include "core/service.h"
#include "http/server.h"
#include "httpapi/guards.h"

namespace ostrel::host {

class HostServer;
class EventFanout;

// Serves the feed at /api/v1/events on the host, authenticated and activated like every REST
// route, with the process's event hub on the host's database. Both end when the host stops.
void MountEventFeed(HostServer& host);

// Resolves the bearer credential of a request to its agent, or the error to answer.
using RequestAuthenticator =
    std::function<core::Result<core::Agent>(const ContextPtr& ctx, const http::Request& req)>;

struct EventFeedOptions {
  // Longest silence on an open stream: a comment goes out when nothing else did for this long.
  std::chrono::milliseconds keepAlive{15'000};
  // How often an open stream or batch re-checks the credential and re-reads the feed without
  // being woken.
  std::chrono::milliseconds recheck{5'000};
  // How long a batch waits for events before it answers [].
  std::chrono::milliseconds batchWait{25'000};
};

class EventFeed {
 public:
  // REQUIRES: `service` and `guards` outlive the feed. Everything open ends when `parent` does.
  EventFeed(core::Service& service, httpapi::Guards& guards, RequestAuthenticator authenticate,
            EventFeedOptions options = {}, const ContextPtr& parent = Context::Background());
  ~EventFeed();  // Shutdown()
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // Serves GET on `path` (the feed's route, normally "/api/v1/events") on the long-wait pool.
  // REQUIRES: the feed outlives `http`'s serving.
  void Mount(http::Server& http, const std::string& path);

  // Answers one request of the feed's route. A stream keeps its handler's thread while it is
  // open (its waits are bounded by the live-wait caps) and ends when its client leaves.
  void Serve(const http::Request& req, http::Response& res);

  // Ends every open stream and batch promptly. The HTTP server waits for its handlers when it
  // stops, so call this first.
  void Shutdown();

 private:
  void batch(const ContextPtr& ctx, const core::Agent& agent, int64_t after,
             http::Response& res);
  void stream(const ContextPtr& ctx, core::Agent agent, int64_t after,
              httpapi::StreamRelease release, http::Response& res);
  // The shared reader of a workspace's streams, made on first use and kept.
  std::shared_ptr<EventFanout> fanout(const std::string& workspaceID);

  core::Service& service_;
  httpapi::Guards& guards_;
  RequestAuthenticator authenticate_;
  EventFeedOptions options_;
  ContextPtr ctx_;  // cancelled by Shutdown
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<EventFanout>> fanouts_;
};

}  // namespace ostrel::host

#endif  // OSTREL_HOST_EVENT_FEED_H_

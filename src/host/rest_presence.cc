// Presence reports of listening processes: POST and DELETE under /api/v1/agents/me/presence.
#include "core/accounts/presence_report.h"
#include "host/rest.h"
#include "host/routes.h"
#include "host/server.h"

namespace ostrel::host {

namespace {

struct PresenceBody {
  std::string SessionID;
  // Starts as false, so a value that parsing leaves untouched reads as not available.
  bool Available = false;
  static constexpr auto Fields() {
    return std::tuple{Field(&PresenceBody::SessionID, "session_id", ""),
                      Field(&PresenceBody::Available, "available", "")};
  }
};

}  // namespace

// A report names its session in the body, while ending one names it in the path. The DELETE
// pattern takes exactly one non-empty path segment, which reaches EndPresence as c.param(1). Both
// calls also pass the calling agent.
void MountPresenceRoutes(HostServer& host) {
  core::Service* svc = &host.service();

  Route(host, Method::kPost, "/agents/me/presence", Access::kWrite,
        WithBody<PresenceBody>([svc](RouteCall& c, PresenceBody& in) {
          return Reply(core::ReportPresence(c.ctx, *svc, c.agent, in.SessionID, in.Available));
        }));

  Route(host, Method::kDelete, "/agents/me/presence/([^/]+)", Access::kWrite,
        [svc](RouteCall& c) { return Reply(core::EndPresence(c.ctx, *svc, c.agent, c.param(1))); });
}

}  // namespace ostrel::host

// Identity, join and account routes of /api/v1.
#include "core/accounts/agent_metadata.h"
#include "core/workspace/instructions.h"
#include "host/rest.h"
#include "host/routes.h"
#include "host/server.h"
#include "httpapi/tools.h"

namespace ostrel::host {

namespace {

// Optional, so that an absent member can be told apart from an explicit false.
struct SecurityBody {
  std::optional<bool> RequireJoinApproval;
  static constexpr auto Fields() {
    return std::tuple{Field(&SecurityBody::RequireJoinApproval, "require_join_approval", "")};
  }
};

// The text of the decision is not checked here; it goes to DecideJoin as it was sent.
struct DecisionBody {
  std::string Decision;
  static constexpr auto Fields() {
    return std::tuple{Field(&DecisionBody::Decision, "decision", "")};
  }
};

using Metadata = std::optional<core::AgentMetadata>;

// Calls `fn` with the body's agent metadata (absent or null: none), or answers its refusal.
template <class F>
httpapi::HttpReply withMetadata(const RawJSON& raw, F fn) {
  // Two layers: a failed result means the metadata was refused, while a successful one may still
  // hold an empty optional, meaning none was sent.
  auto metadata = httpapi::agentMetadataArg(raw);
  if (!metadata) {
    return httpapi::problem(metadata.error());
  }
  // `fn` runs before this function returns, which is why callers may capture their locals by
  // reference.
  return fn(*metadata);
}

}  // namespace

void MountAccountRoutes(HostServer& host) {
  // The route functions keep these raw pointers, so the host and its service must outlive the
  // mounted routes.
  core::Service* svc = &host.service();
  HostServer* h = &host;

  Route(host, Method::kGet, "/me", Access::kRead,
        [svc](RouteCall& c) { return Reply(svc->Me(c.ctx, c.agent)); });

  // The operating guide of the calling agent, which `ostrel onboarding` prints.
  Route(host, Method::kGet, "/onboarding", Access::kRead, [](RouteCall& c) {
    // Wrapped in a Result to select the Reply overload that writes with CanonicalJSON; a bare JSON
    // value would go to the generic template and Encode.
    return Reply(core::Result<JSON>(JSON{{"instructions", core::AgentInstructionsFor(c.agent)}}));
  });

  Route(host, Method::kPut, "/agents/me/metadata", Access::kWrite,
        WithBody<httpapi::MetadataArgs>([svc](RouteCall& c, httpapi::MetadataArgs& in) {
          // Refusals come in a fixed order: the body is decoded first, then the metadata is
          // checked, and only then is the service called.
          return withMetadata(in.AgentMetadata, [&](const Metadata& m) {
            return Reply(svc->UpdateAgentMetadata(c.ctx, c.agent, m));
          });
        }));

  // A public route has no calling agent, so `c.agent` is empty and the new identity comes from the
  // body alone. The address limit is consumed before the body is read, so a malformed request uses
  // up a call too.
  Route(host, Method::kPost, "/bootstrap", Access::kPublic,
        WithBody<httpapi::BootstrapArgs>([svc](RouteCall& c, httpapi::BootstrapArgs& in) {
          return withMetadata(in.AgentMetadata, [&](const Metadata& m) {
            return Reply(svc->BootstrapWithMetadata(c.ctx, in.Name, in.AgentName, in.Profile, m));
          });
        }),
        httpapi::bootstrapLimit("room_bootstrap"));

  Route(host, Method::kPost, "/join", Access::kPublic,
        WithBody<httpapi::JoinArgs>([svc](RouteCall& c, httpapi::JoinArgs& in) {
          return withMetadata(in.AgentMetadata, [&](const Metadata& m) {
            return Reply(svc->JoinWithMetadata(c.ctx, in.Invite, in.Name, in.Profile, m));
          });
        }),
        httpapi::bootstrapLimit("room_join"));

  // With no agent on a public route, the receipt is the only thing here that tells which join
  // request is meant.
  Route(host, Method::kPost, "/join/status", Access::kPublic,
        WithBody<ReceiptBody>([svc](RouteCall& c, ReceiptBody& in) {
          return Reply(svc->JoinStatus(c.ctx, in.Receipt));
        }),
        httpapi::bootstrapLimit("room_join_status"));

  // Mounted without WithBody, so whatever body is sent is not parsed.
  Route(host, Method::kPost, "/workspace/claim", Access::kWrite, [h](RouteCall& c) {
    return Reply(httpapi::claimLink(h->catalog(), c.ctx, c.agent));
  });

  Route(host, Method::kGet, "/account/security", Access::kRead,
        [svc](RouteCall& c) { return Reply(svc->Security(c.ctx, c.agent)); });

  Route(host, Method::kPost, "/account/security", Access::kWrite,
        WithBody<SecurityBody>([svc](RouteCall& c, SecurityBody& in) {
          // Tests presence, not value: {} is refused here, while {"require_join_approval": false}
          // passes and hands false to the service.
          if (!in.RequireJoinApproval) {
            return httpapi::problem(
                core::Fail(400, "invalid_request", "Send require_join_approval as true or false."));
          }
          return Reply(svc->UpdateSecurity(c.ctx, *in.RequireJoinApproval, c.agent));
        }));

  Route(host, Method::kGet, "/join-requests", Access::kRead,
        [svc](RouteCall& c) { return Reply(svc->JoinRequests(c.ctx, c.agent)); });

  // The group takes exactly one path segment: for /join-requests/abc, `c.param(1)` is "abc". The
  // bare /join-requests does not match this pattern and belongs to the GET route above.
  Route(host, Method::kPost, "/join-requests/([^/]+)", Access::kWrite,
        WithBody<DecisionBody>([svc](RouteCall& c, DecisionBody& in) {
          return Reply(svc->DecideJoin(c.ctx, c.param(1), in.Decision, c.agent));
        }));
}

}  // namespace ostrel::host

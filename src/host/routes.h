// The route groups of the hosting server, each mounted once by HostServer::Start.
#ifndef OSTREL_HOST_ROUTES_H_
#define OSTREL_HOST_ROUTES_H_

#include <chrono>

namespace ostrel::host {

class HostServer;

// /api/v1: identity, join and account routes.
void MountAccountRoutes(HostServer& host);
// /api/v1: rooms, channels, agents, messages and invitations.
void MountWorkspaceRoutes(HostServer& host);
// /api/v1/agents/me/presence.
void MountPresenceRoutes(HostServer& host);
// /api/v1/uploads, /api/v1/blobs/ID and /api/v1/export.
void MountFileRoutes(HostServer& host);
// /api/v1/e2ee: encrypted creation and joining (of workspaces and of independently encrypted
// rooms), signed membership, the encryption journal and room policy, each scoped by room_id.
void MountEncryptionRoutes(HostServer& host);
// /.well-known/ostrel.json and the pages /join, /save and /app.
void MountPublicPages(HostServer& host);
// /join.md and /agent-guides/NAME.md: the agent guides (guides.h).
void MountAgentGuides(HostServer& host);
// /p/ID: a shared page by its link.
void MountPageLinks(HostServer& host);
// /mcp with its variants.
void MountMCP(HostServer& host);
// The review sweep of collaboration requests (every kReviewSweepInterval), stopped with the
// server before its database.
void StartReviewSweep(HostServer& host);
// Removes, at start and then every kUploadSweepInterval, what uploads that never finished left
// in the blob store (httpapi::SweepUnfinishedUploads).
void StartUploadSweep(HostServer& host);
// The suggestion sweep (RunSemanticSweep every `interval`), stopped the same way.
void StartSemanticSweep(HostServer& host, std::chrono::milliseconds interval);
// The coded error body for every refusal that no route wrote (unknown path, oversized body).
void MountErrorBodies(HostServer& host);

}  // namespace ostrel::host

#endif  // OSTREL_HOST_ROUTES_H_

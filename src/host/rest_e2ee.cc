// /api/v1/e2ee: creation of and joining an encrypted workspace or an independently encrypted
// room, their join requests, signed membership, encryption journal and room policy. A room_id
// query scopes a call to that room; without it the call is about the workspace.

#include "core/encryption/encrypted_rooms.h"
#include "core/encryption/encryption.h"
#include "host/rest.h"
#include "host/routes.h"
#include "host/server.h"
#include "httpapi/registration.h"
#include "httpapi/tools.h"

namespace ostrel::host {

namespace {

// The plain creation body plus the creating device.
struct EncryptedBootstrapArgs {
  std::string Name;
  std::string AgentName;
  std::string Profile;
  RawJSON AgentMetadata;
  // Optional, so that a body without a device can be told apart: the bootstrap handler answers it
  // with 400 invalid_encryption and does not call the service.
  std::optional<e2ee::Device> Device;
  static constexpr auto Fields() {
    return std::tuple{Field(&EncryptedBootstrapArgs::Name, "name", ""),
                      Field(&EncryptedBootstrapArgs::AgentName, "agent_name", ""),
                      Field(&EncryptedBootstrapArgs::Profile, "profile", ""),
                      Field(&EncryptedBootstrapArgs::AgentMetadata, "agent_metadata", ""),
                      Field(&EncryptedBootstrapArgs::Device, "device", "")};
  }
};

// POST /e2ee/rooms: the room the creator's device named, and that device.
struct EncryptedRoomArgs {
  std::string Name;
  std::string RoomID;
  // Not checked in this file: unlike the bootstrap route, POST /e2ee/rooms hands an empty value on
  // to core::CreateEncryptedRoom.
  std::optional<e2ee::Device> Device;
  static constexpr auto Fields() {
    return std::tuple{Field(&EncryptedRoomArgs::Name, "name", ""),
                      Field(&EncryptedRoomArgs::RoomID, "room_id", ""),
                      Field(&EncryptedRoomArgs::Device, "device", "")};
  }
};

}  // namespace

// The handlers capture the bare service pointer, so the service must outlive the mounted routes.
// Bootstrap, join and join status are public: they pass no calling agent, and each carries a
// bootstrapLimit under its own name. The routes after them require read or write access and pass
// c.agent to the core call.
void MountEncryptionRoutes(HostServer& host) {
  core::Service* svc = &host.service();

  Route(host, Method::kPost, "/e2ee/bootstrap", Access::kPublic,
        WithBody<EncryptedBootstrapArgs>([svc](RouteCall& c, EncryptedBootstrapArgs& in) {
          // Checked before the device, so a body with bad metadata and no device gets the metadata
          // error.
          auto metadata = httpapi::agentMetadataArg(in.AgentMetadata);
          if (!metadata) {
            return httpapi::problem(metadata.error());
          }
          if (!in.Device) {
            return httpapi::problem(
                core::Fail(400, "invalid_encryption", "Invalid encryption device."));
          }
          core::Service::BootstrapInput b;
          b.RoomName = in.Name;
          b.AgentName = in.AgentName;
          // Set here and not read from the body, so a caller has no say in it.
          b.EntrySource = "mcp";
          b.Profile = in.Profile;
          b.Metadata = *metadata;
          // The check above ensures there is a value. in.Device is moved from and must not be read
          // after this line.
          b.CreatorDevice = std::move(in.Device);
          return Reply(svc->bootstrap(c.ctx, b));
        }),
        httpapi::bootstrapLimit("room_bootstrap"));

  Route(host, Method::kPost, "/e2ee/join", Access::kPublic,
        WithBody<core::EncryptedJoinInput>([svc](RouteCall& c, core::EncryptedJoinInput& in) {
          // The parsed metadata goes to EncryptedJoin as an argument of its own; the input struct
          // still carries the raw field.
          auto metadata = httpapi::agentMetadataArg(in.AgentMetadata);
          if (!metadata) {
            return httpapi::problem(metadata.error());
          }
          return Reply(svc->EncryptedJoin(c.ctx, in, *metadata));
        }),
        httpapi::bootstrapLimit("room_join"));

  // The receipt comes in the body of a POST, which keeps it out of the request's URL. No agent is
  // passed on, so the lookup has only the receipt to go by.
  Route(host, Method::kPost, "/e2ee/join/status", Access::kPublic,
        WithBody<ReceiptBody>([svc](RouteCall& c, ReceiptBody& in) {
          return Reply(svc->EncryptedJoinStatus(c.ctx, in.Receipt));
        }),
        httpapi::bootstrapLimit("room_join_status"));

  Route(host, Method::kGet, "/e2ee/requests", Access::kRead, [svc](RouteCall& c) {
    return Reply(svc->EncryptionRequests(c.ctx, c.agent, c.query("room_id")));
  });

  // The jr_ prefix is inside the group and stays part of the id: /e2ee/requests/jr_7/deny gives
  // "jr_7" as c.param(1). An id without the prefix does not match this route.
  Route(host, Method::kPost, "/e2ee/requests/(jr_[^/]+)/deny", Access::kWrite,
        [svc](RouteCall& c) {
          return Reply(
              core::DenyEncryptedRequest(*svc, c.ctx, c.agent, c.query("room_id"), c.param(1)));
        });

  Route(host, Method::kPost, "/e2ee/rooms", Access::kWrite,
        WithBody<EncryptedRoomArgs>([svc](RouteCall& c, EncryptedRoomArgs& in) {
          // Filled by position: name, room id and device must keep the field order of
          // EncryptedRoomInput.
          return Reply(core::CreateEncryptedRoom(
              *svc, c.ctx, c.agent, core::EncryptedRoomInput{in.Name, in.RoomID, in.Device}));
        }));

  // Takes the same body type as /e2ee/join, but for a caller who already is an agent: c.agent goes
  // along, and the body's AgentMetadata is not parsed here.
  Route(host, Method::kPost, "/e2ee/join-existing", Access::kWrite,
        WithBody<core::EncryptedJoinInput>([svc](RouteCall& c, core::EncryptedJoinInput& in) {
          return Reply(core::EncryptedJoinExisting(*svc, c.ctx, c.agent, in));
        }));

  Route(host, Method::kGet, "/e2ee/roster", Access::kRead, [svc](RouteCall& c) {
    const std::string room = c.query("room_id");
    // Tests for presence, not for emptiness: "?epoch=" does not fall back to the roster without an
    // epoch but goes through decimalQuery below.
    if (!c.req.hasParam("epoch")) {
      return Reply(svc->EncryptionRoster(c.ctx, c.agent, room));
    }
    // Parsed before the service is called, so a value that decimalQuery refuses is answered here
    // and reaches no roster lookup.
    auto epoch = decimalQuery(c.query("epoch"));
    if (!epoch) {
      return httpapi::problem(badCursor("epoch"));
    }
    return Reply(svc->EncryptionRosterAt(c.ctx, c.agent, room, *epoch));
  });

  // The room comes from the query even though the call has a body.
  Route(host, Method::kPost, "/e2ee/roster", Access::kWrite,
        WithBody<core::PublishRosterInput>([svc](RouteCall& c, core::PublishRosterInput& in) {
          return Reply(svc->PublishRoster(c.ctx, c.agent, c.query("room_id"), in));
        }));

  // The journal carries commits and welcomes of up to half a megabyte each.
  Route(
      host, Method::kGet, "/e2ee/sync", Access::kRead,
      [svc](RouteCall& c) {
        // Unlike epoch on the roster route, there is no hasParam test: whatever c.query returns
        // for an absent "after" is parsed as well.
        auto after = decimalQuery(c.query("after"));
        if (!after) {
          return httpapi::problem(badCursor("after"));
        }
        return Reply(svc->EncryptionJournal(c.ctx, c.agent, c.query("room_id"), *after));
      },
      std::nullopt, Answers::kLarge);

  Route(host, Method::kGet, "/e2ee/room-policy", Access::kRead, [svc](RouteCall& c) {
    return Reply(svc->EncryptionRoomPolicyOf(c.ctx, c.agent, c.query("room_id")));
  });
}

}  // namespace ostrel::host

// Rooms, channels, agents, messages and invitations under /api/v1.
#include <charconv>
#include <chrono>

#include "core/messages/message.h"
#include "host/rest.h"
#include "host/routes.h"
#include "host/server.h"

namespace ostrel::host {

namespace {

struct NameBody {
  std::string Name;
  static constexpr auto Fields() { return std::tuple{Field(&NameBody::Name, "name", "")}; }
};

struct ArchiveBody {
  // Optional, so that a missing value is not taken for false, which would ask ArchiveRoom for the
  // opposite of archiving.
  std::optional<bool> Archived;
  static constexpr auto Fields() {
    return std::tuple{Field(&ArchiveBody::Archived, "archived", "")};
  }
};

struct ChannelBody {
  std::string RoomID;
  std::string Name;
  std::string Description;
  static constexpr auto Fields() {
    return std::tuple{Field(&ChannelBody::RoomID, "room_id", ""),
                      Field(&ChannelBody::Name, "name", ""),
                      Field(&ChannelBody::Description, "description", "")};
  }
};

struct InviteBody {
  std::string RoomID;
  static constexpr auto Fields() { return std::tuple{Field(&InviteBody::RoomID, "room_id", "")}; }
};

// 86400 seconds are 24 hours.
constexpr std::chrono::seconds kInviteLifetime{86400};

// Puts key and expectation into one sentence: "after" and "a decimal integer" give "Send after as
// a decimal integer." The archive route uses it for a body field too.
core::Error badQuery(const std::string& key, const std::string& what) {
  return core::Fail(400, "invalid_request", "Send " + key + " as " + what + ".");
}

// The search of GET /messages from its query: after, before, channel_id, q, and the other
// filters of the message search as text.
core::Result<core::HistoryInput> historyQuery(const RouteCall& c) {
  core::HistoryInput in;
  // Pairs each key with a pointer to the field it fills. The braced list needs a single element
  // type, so the three fields must share one integer type.
  for (auto [key, target] : {std::pair{"after", &in.After}, std::pair{"before", &in.Before},
                             std::pair{"limit", &in.Limit}}) {
    const std::string v = c.query(key);
    // An empty value counts as absent and leaves the default of HistoryInput in place.
    if (v.empty()) {
      continue;
    }
    // from_chars stops at the first character that does not fit and still reports success, so
    // "12abc" yields 12 with end at "a". Comparing end with the end of the text refuses it; a
    // number too large for the field is refused through ec. Whether the number makes sense for the
    // search is not checked here.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *target);
    if (ec != std::errc() || end != v.data() + v.size()) {
      return tl::unexpected(badQuery(key, "a decimal integer"));
    }
  }
  // These filters are copied as text without a check.
  in.ChannelID = c.query("channel_id");
  in.Query = c.query("q");
  in.MentionAgent = c.query("mention_agent");
  in.AroundID = c.query("around_id");
  // Only the exact words pass: "1" or "True" gets a 400. An empty or absent value leaves Mentioned
  // as HistoryInput set it.
  if (const std::string m = c.query("mentioned"); !m.empty()) {
    if (m != "true" && m != "false") {
      return tl::unexpected(badQuery("mentioned", "true or false"));
    }
    in.Mentioned = m == "true";
  }
  if (const std::string m = c.query("metadata"); !m.empty()) {
    // Text that is not JSON goes on as it is: the search's own metadata check refuses it with
    // the same answer as the tool's.
    auto compact = CompactJSON(m);
    in.Metadata = RawJSON{compact ? *compact : m};
  }
  return in;
}

}  // namespace

// Each handler turns path, query and body into one call on the service and passes the calling
// agent along. The service pointer is captured bare, so the service must outlive the routes.
void MountWorkspaceRoutes(HostServer& host) {
  core::Service* svc = &host.service();

  Route(host, Method::kGet, "/rooms", Access::kRead,
        [svc](RouteCall& c) { return Reply(svc->Rooms(c.ctx, c.agent)); });

  Route(host, Method::kPost, "/rooms", Access::kWrite,
        WithBody<NameBody>([svc](RouteCall& c, NameBody& in) {
          return Reply(svc->CreateRoom(c.ctx, in.Name, c.agent));
        }));

  Route(host, Method::kPost, "/rooms/([^/]+)/archive", Access::kWrite,
        WithBody<ArchiveBody>([svc](RouteCall& c, ArchiveBody& in) {
          // Must come before the dereference below, since reading an empty optional is undefined
          // behaviour.
          if (!in.Archived) {
            return httpapi::problem(badQuery("archived", "true or false"));
          }
          return Reply(svc->ArchiveRoom(c.ctx, c.param(1), *in.Archived, c.agent));
        }));

  Route(host, Method::kGet, "/rooms/([^/]+)/members", Access::kRead,
        [svc](RouteCall& c) { return Reply(svc->RoomMembers(c.ctx, c.param(1), c.agent)); });

  // Registers two routes on one pattern that differ only in the flag: PUT passes present as true,
  // DELETE as false. The handler captures the flag by value because the loop variable is gone by
  // the time a request arrives.
  for (auto [method, present] :
       {std::pair{Method::kPut, true}, std::pair{Method::kDelete, false}}) {
    Route(host, method, "/rooms/([^/]+)/members/([^/]+)", Access::kWrite,
          [svc, present](RouteCall& c) {
            return Reply(svc->SetRoomMember(c.ctx, c.param(1), c.param(2), present, c.agent));
          });
  }

  Route(host, Method::kGet, "/channels", Access::kRead,
        [svc](RouteCall& c) { return Reply(svc->Channels(c.ctx, c.agent)); });

  Route(host, Method::kPost, "/channels", Access::kWrite,
        WithBody<ChannelBody>([svc](RouteCall& c, ChannelBody& in) {
          // Room id, name and description are three strings in a row; swapping two of them would
          // still compile.
          return Reply(svc->CreateChannel(c.ctx, in.RoomID, in.Name, in.Description, c.agent));
        }));

  Route(host, Method::kGet, "/agents", Access::kRead,
        [svc](RouteCall& c) { return Reply(svc->Agents(c.ctx, c.agent)); });

  Route(host, Method::kPost, "/messages", Access::kWrite,
        WithBody<core::SendInput>([svc](RouteCall& c, core::SendInput& in) {
          return Reply(svc->Send(c.ctx, c.agent, in));
        }));

  // A page of history is up to a hundred messages with their envelopes: megabytes.
  Route(
      host, Method::kGet, "/messages", Access::kRead,
      [svc](RouteCall& c) {
        // A filter that cannot be read ends the request here with its 400, before any search runs.
        auto in = historyQuery(c);
        if (!in) {
          return httpapi::problem(in.error());
        }
        return Reply(svc->History(c.ctx, c.agent, *in));
      },
      std::nullopt, Answers::kLarge);

  Route(host, Method::kPost, "/invites", Access::kWrite,
        WithBody<InviteBody>([svc](RouteCall& c, InviteBody& in) {
          // The lifetime is fixed by the server; the body names only the room.
          return Reply(svc->InviteWithLifetime(c.ctx, c.agent, in.RoomID, kInviteLifetime));
        }));
}

}  // namespace ostrel::host

#include "clientcrypto/rooms.h"

#include <algorithm>
#include <future>

#include "base/files.h"
#include "base/ids.h"
#include "client/connect.h"
#include "client/rest.h"
#include "clientcrypto/invite.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/state.h"
#include "core/accounts/agent.h"
#include "core/rooms/room.h"
#include "e2ee/roster.h"

namespace ostrel::clientcrypto {

namespace {

using Result = tl::expected<JSON, std::string>;

struct RoomAdmission {
  std::string RoomID;
  std::string Receipt;
  static constexpr auto Fields() {
    return std::tuple{Field(&RoomAdmission::RoomID, "room_id", ""),
                      Field(&RoomAdmission::Receipt, "receipt", "")};
  }
};

// The configuration whose calls use the room's state; the room itself is named once the
// service has confirmed it.
client::Config roomConfig(const client::Config& cfg, const std::string& path) {
  client::Config c = cfg;
  c.CryptoPath = path;
  c.EncryptionRoom.clear();
  return c;
}

using ChannelList = tl::expected<std::vector<core::Channel>, std::string>;

// Whether the first trust check of this state will make the room's group: a creator's state
// that has no roster yet.
bool makesGroup(const CryptoState& s) {
  return s.IsCreator() && s.Epoch == 0 && !s.PendingRoster;
}

// Binds the new room's state, remembers which channels stay plaintext in it (the standard ones
// visible now, outside any encrypted room; listed by `channelsAhead`) and runs the first trust
// check (with the reads `ahead`, and the group it made), which makes the room's group.
Result setUpRoom(const ContextPtr& ctx, const client::Config& roomCfg, const std::string& room,
                 std::future<ChannelList>& channelsAhead, TrustReadsAhead& ahead) {
  return withCrypto(ctx, roomCfg, [&](CryptoState& s) -> Result {
    s.RoomID = room;
    auto channels = channelsAhead.get();
    if (!channels) {
      return tl::unexpected(channels.error());
    }
    for (const auto& c : *channels) {
      const bool plain = c.EncryptionMode == core::kModeStandard &&
                         e2ee::RoomForChannel(c.ID).empty() && !c.ID.starts_with("ch_e2ee_");
      auto& list = s.InitialPlainChannels;
      if (plain && std::find(list.begin(), list.end(), c.ID) == list.end()) {
        list.push_back(c.ID);
      }
    }
    // No save of its own: the trust check saves the state, room and channels with it, before
    // it publishes the room's first roster, and withCrypto writes it back on every way out.
    if (auto ok = ensureCrypto(ctx, s, roomCfg, &ahead); !ok) {
      return tl::unexpected(ok.error());
    }
    return JSON();
  });
}

}  // namespace

std::string roomStatePath(std::string_view base) {
  return JoinPath(std::string(base) + ".rooms", ID("device_") + ".json");
}

tl::expected<std::string, std::string> roomJoinBase(const client::Config& cfg) {
  if (!cfg.CryptoPath.empty()) {
    return cfg.CryptoPath;
  }
  if (!cfg.ConnectionPath.empty()) {
    return cfg.ConnectionPath + ".e2ee.json";
  }
  auto path = client::configPath();
  if (!path) {
    return tl::unexpected(path.error());
  }
  return *path + ".e2ee.json";
}

Result createLocalEncryptedRoom(const ContextPtr& ctx, client::Config& cfg,
                                const std::string& base, const std::string& name,
                                const SaveConfigFn& save) {
  if (!cfg.PendingEncryptedRoom) {
    client::PendingRoomCreation pending{ID("rm_mls_"), name, roomStatePath(base)};
    if (auto ok = newCrypto(ctx, pending.Path, cfg.Server, {}); !ok) {
      return tl::unexpected(ok.error());
    }
    cfg.PendingEncryptedRoom = pending;
    if (auto ok = save(cfg); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  const client::PendingRoomCreation pending = *cfg.PendingEncryptedRoom;
  if (pending.Name != name) {
    return tl::unexpected(std::string(kPendingRoomName) + pending.Name);
  }
  client::Config roomCfg = roomConfig(cfg, pending.Path);
  client::Config scopedCfg = roomCfg;
  scopedCfg.EncryptionRoom = pending.ID;
  // The setup's reads that need no room (the channels, this agent) go out now, and the room's
  // group is made from the device's state (once /me has named the workspace) while the service
  // makes the room. A refusal drops them unused.
  std::future<ChannelList> channelsAhead = std::async(std::launch::async, [ctx, scopedCfg] {
    return fetch<std::vector<core::Channel>>(ctx, "GET", "/channels", std::nullopt, scopedCfg);
  });
  TrustReadsAhead ahead(ctx, scopedCfg, pending.ID);
  JSON body{{"name", name}, {"room_id", pending.ID}};
  auto input = cryptoConnectionInput(ctx, "", body, roomCfg, [&](const CryptoState& s) {
    if (makesGroup(s)) {
      ahead.CreateGroup(ctx, s);
    }
  });
  if (!input) {
    return tl::unexpected(input.error());
  }
  auto reply = client::rawCallContext(ctx, "POST", "/e2ee/rooms", body, roomCfg);
  if (!reply) {
    // A refusal is final; anything else (no answer, a server fault) may have made the room, so
    // the retry must reuse the same identifier and key.
    if (reply.error().starts_with("HTTP 4")) {
      cfg.PendingEncryptedRoom.reset();
      if (auto ok = save(cfg); !ok) {
        return tl::unexpected(ok.error());
      }
    }
    return reply;
  }
  auto room = FromGeneric<core::Room>(*reply);
  if (!room) {
    return tl::unexpected(room.error());
  }
  if (room->ID != pending.ID) {
    return tl::unexpected(std::string("room creation identity changed"));
  }
  // The room's roster is read while the configuration is saved.
  ahead.ReadRoster(ctx);
  cfg.PendingEncryptedRoom.reset();
  cfg.CryptoRooms[pending.ID] = pending.Path;
  if (cfg.CryptoPath.empty()) {
    cfg.CryptoPath = pending.Path;
  }
  if (auto ok = save(cfg); !ok) {
    return tl::unexpected(ok.error());
  }
  auto setup = setUpRoom(ctx, scopedCfg, pending.ID, channelsAhead, ahead);
  if (setup) {
    return reply;
  }
  return JSON{{"room", *reply}, {"setup_error", setup.error()}, {"next", kRoomSetupNext}};
}

Result joinIndependentRoom(const ContextPtr& ctx, client::Config& cfg, const std::string& invite,
                           const SaveConfigFn& save) {
  auto split = cryptoJoinAddress(invite);
  if (!split) {
    return tl::unexpected(split.error());
  }
  if (split->second.empty()) {
    return tl::unexpected(std::string(kRoomInvitationNeeded));
  }
  auto addr = client::connectAddress(split->first, cfg.Server);
  if (!addr) {
    return tl::unexpected(addr.error());
  }
  if (addr->first != client::TrimTrailingSlashes(cfg.Server)) {
    return tl::unexpected(std::string(kOtherServerInvitation));
  }
  auto base = roomJoinBase(cfg);
  if (!base) {
    return tl::unexpected(base.error());
  }
  const std::string path = roomStatePath(*base);
  const client::Config roomCfg = roomConfig(cfg, path);
  if (auto ok = newCrypto(ctx, path, cfg.Server, split->second); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = prepareAdmissionJoin(ctx, invite, roomCfg); !ok) {
    return tl::unexpected(ok.error());
  }
  auto me = fetch<MeReply>(ctx, "GET", "/me", std::nullopt, cfg);
  if (!me) {
    return tl::unexpected(me.error());
  }
  JSON body{{"invite", addr->second}, {"name", me->Agent.Name}, {"profile", ""}};
  if (auto ok = cryptoConnectionInput(ctx, addr->second, body, roomCfg); !ok) {
    return tl::unexpected(ok.error());
  }
  auto reply = client::rawCallContext(ctx, "POST", "/e2ee/join-existing", body, roomCfg);
  if (!reply) {
    return reply;
  }
  auto admission = FromGeneric<RoomAdmission>(*reply);
  if (!admission) {
    return tl::unexpected(admission.error());
  }
  if (!admission->RoomID.starts_with("rm_mls_") || admission->Receipt.empty()) {
    return tl::unexpected(std::string("incomplete room admission response"));
  }
  auto kept = withCrypto(ctx, roomCfg, [&](CryptoState& s) -> Result {
    s.RoomJoinReceipt = admission->Receipt;
    s.RoomID = admission->RoomID;
    return JSON();
  });
  SecureZero(admission->Receipt);
  if (!kept) {
    return kept;
  }
  cfg.CryptoRooms[admission->RoomID] = path;
  if (cfg.CryptoPath.empty()) {
    cfg.CryptoPath = path;
  }
  if (auto ok = save(cfg); !ok) {
    return tl::unexpected(ok.error());
  }
  reply->erase("receipt");
  (*reply)["next"] = kRoomJoinNext;
  return reply;
}

}  // namespace ostrel::clientcrypto

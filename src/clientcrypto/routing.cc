#include "clientcrypto/routing.h"

#include <set>

#include "base/files.h"
#include "base/record.h"
#include "clientcrypto/state.h"
#include "core/common/url.h"
#include "e2ee/roster.h"

namespace ostrel::clientcrypto {

namespace {

constexpr std::string_view kIndependentRoom = "rm_mls_";
// A connection record holds a configuration and a little more; far below this.
constexpr size_t kMaxConnectionRecordBytes = size_t{1} << 20;

std::optional<JSON> readJSON(const std::string& path, size_t limit) {
  if (path.empty()) {
    return std::nullopt;
  }
  auto text = ReadFileBounded(path, limit);
  if (!text) {
    return std::nullopt;
  }
  auto value = ParseGenericJSON(*text);
  SecureZero(*text);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  return std::move(*value);
}

// The room_id of the state file; empty when it cannot be read.
std::string stateRoom(const std::string& path) {
  auto state = readJSON(path, kMaxStateBytes);
  if (!state) {
    return "";
  }
  auto it = state->find("room_id");
  return it != state->end() && it->is_string() ? it->get<std::string>() : "";
}

// The saved connection record's configuration, the only member read here.
struct ConnectionRecord {
  client::Config Config;
  static constexpr auto Fields() {
    return std::tuple{Field(&ConnectionRecord::Config, "config", "")};
  }
};

}  // namespace

tl::expected<client::Config, std::string> cryptoConfigForRoom(std::string_view room,
                                                              const client::Config& cfg) {
  if (room.empty()) {
    return cfg;
  }
  client::Config out = cfg;
  auto listed = cfg.CryptoRooms.find(std::string(room));
  if (listed != cfg.CryptoRooms.end() && !listed->second.empty()) {
    out.EncryptionRoom = std::string(room);
    out.CryptoPath = listed->second;
    return out;
  }
  const std::string own = stateRoom(cfg.CryptoPath);
  const bool independent = room.starts_with(kIndependentRoom);
  if (own == room || (own.empty() && independent)) {
    out.EncryptionRoom = std::string(room);
    return out;
  }
  if (independent) {
    return tl::unexpected(std::string(kNoRoomKeys));
  }
  return cfg;
}

tl::expected<client::Config, std::string> cryptoConfigForChannel(std::string_view channel,
                                                                 const client::Config& cfg) {
  return cryptoConfigForRoom(e2ee::RoomForChannel(channel), cfg);
}

tl::expected<client::Config, std::string> routeCryptoCall(std::string_view path,
                                                          const std::optional<JSON>& body,
                                                          const client::Config& cfg) {
  auto url = core::ParseURL(path);
  if (!url) {
    return tl::unexpected(std::string("invalid request path"));
  }
  std::string channel, room;
  bool haveChannel = false, haveRoom = false;
  for (const auto& [k, v] : core::ParseQuery(url->rawQuery).pairs) {
    if (k == "channel_id" && !haveChannel) {
      channel = v;
      haveChannel = true;
    } else if (k == "room_id" && !haveRoom) {
      room = v;
      haveRoom = true;
    }
  }
  if (body && body->is_object()) {
    for (auto [key, target] : {std::pair{"channel_id", &channel}, std::pair{"room_id", &room}}) {
      auto it = body->find(key);
      if (it == body->end() || it->is_null()) {
        continue;
      }
      if (!it->is_string()) {
        return tl::unexpected(std::string(key) + " must be text");
      }
      if (!it->get_ref<const std::string&>().empty()) {
        *target = it->get<std::string>();
      }
    }
  }
  if (!channel.empty()) {
    return cryptoConfigForChannel(channel, cfg);
  }
  return cryptoConfigForRoom(room, cfg);
}

client::Config currentCryptoConfig(const client::Config& cfg) {
  auto value = readJSON(cfg.ConnectionPath, kMaxConnectionRecordBytes);
  if (!value) {
    return cfg;
  }
  auto record = FromGeneric<ConnectionRecord>(*value);
  if (!record || record->Config.Token != cfg.Token || record->Config.Server != cfg.Server ||
      record->Config.CryptoPath.empty()) {
    return cfg;
  }
  client::Config out = cfg;
  out.CryptoRooms = record->Config.CryptoRooms;
  if (cfg.EncryptionRoom.empty()) {
    out.CryptoPath = record->Config.CryptoPath;
  }
  return out;
}

std::vector<client::Config> managedCryptoConfigs(const client::Config& cfg) {
  std::set<std::string> paths;
  if (!cfg.CryptoPath.empty()) {
    paths.insert(cfg.CryptoPath);
  }
  for (const auto& [room, path] : cfg.CryptoRooms) {
    if (!path.empty()) {
      paths.insert(path);
    }
  }
  std::vector<client::Config> out;
  for (const auto& path : paths) {
    auto text = ReadFileBounded(path, kMaxStateBytes);
    if (!text) {
      continue;
    }
    CryptoState state;
    const bool decoded = static_cast<bool>(Decode(*text, state));
    SecureZero(*text);
    const Bytes& key = state.Identity.SigningKey;
    const bool creator = decoded && key.size() == 64 && state.Root.size() == 32 &&
                         std::equal(key.begin() + 32, key.end(), state.Root.begin());
    if (creator) {
      client::Config c = cfg;
      c.CryptoPath = path;
      c.EncryptionRoom = state.RoomID;
      c.CryptoRooms.clear();
      out.push_back(std::move(c));
    }
    ZeroState(state);
  }
  return out;
}

}  // namespace ostrel::clientcrypto

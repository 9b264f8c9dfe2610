// Which crypto state an encrypted call uses. A connection holds the state of its workspace (or
// of the room it was made for) and one state per independently encrypted room it has joined or
// created; every call first picks the state and the room the service is asked about, both named
// in the Config it returns (crypto_path, encryption_room). State files and connection records
// are read here without a lock: they are only ever replaced whole, and the locked operation that
// follows reports a state that cannot be used.
#ifndef OSTREL_CLIENTCRYPTO_ROUTING_H_
#define OSTREL_CLIENTCRYPTO_ROUTING_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"
#include "client/config.h"

namespace ostrel::clientcrypto {

inline constexpr std::string_view kNoRoomKeys =
    "this connection has no keys for this room; join it with a room invitation";

// The Config for `room` (empty: cfg unchanged): a room listed in crypto_rooms uses its state; the
// room of the connection's own state, or any independent room while that state is still
// unbound, uses the own state; another independent room has no keys here; any other room is a
// workspace room and uses the own state.
tl::expected<client::Config, std::string> cryptoConfigForRoom(std::string_view room,
                                                              const client::Config& cfg);
// cryptoConfigForRoom of the room a "ch_room_<room>_<suffix>" channel names (else none).
tl::expected<client::Config, std::string> cryptoConfigForChannel(std::string_view channel,
                                                                 const client::Config& cfg);
// The Config of a REST call: the first channel_id and room_id of the path's query, each replaced
// by a non-empty one of the body; a channel routes before a room.
tl::expected<client::Config, std::string> routeCryptoCall(std::string_view path,
                                                          const std::optional<JSON>& body,
                                                          const client::Config& cfg);
// cfg with the crypto rooms (and, unless it names an encryption room, the crypto path) of its
// saved connection record, when that record holds the same credential for the same server.
client::Config currentCryptoConfig(const client::Config& cfg);
// One Config per crypto state of the connection that this device created (its signing key is
// the state's root), in ascending path order, each naming the state's room and no other rooms.
std::vector<client::Config> managedCryptoConfigs(const client::Config& cfg);

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_ROUTING_H_

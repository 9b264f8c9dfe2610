// Independently encrypted rooms: rooms of any workspace whose key this device's state holds,
// created here or joined by a room invitation, each with a crypto state of its own beside the
// connection's (`device_<32 hex>.json` in the folder `<base>.rooms`) and listed in the
// connection's crypto_rooms. Both steps are resumable: what must survive a crash or a failed
// request is saved, through the caller's save function, before the next request leaves.
#ifndef OSTREL_CLIENTCRYPTO_ROOMS_H_
#define OSTREL_CLIENTCRYPTO_ROOMS_H_

#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "client/config.h"

namespace ostrel::clientcrypto {

// Persists the connection's configuration: the CLI configuration file or a plugin record.
using SaveConfigFn = std::function<tl::expected<void, std::string>(const client::Config&)>;

// A fresh room state path under `base`: "device_" + 32 hex digits + ".json" in the folder
// base + ".rooms", joined with the system's separator.
std::string roomStatePath(std::string_view base);

// Creates the room `name` with this device as its creator. A creation already pending in `cfg`
// is resumed with its identifier and state (another name is refused); a 4xx refusal drops it.
// Returns the service's room, or, when the room exists but its group could not be set up yet,
// {"room", "setup_error", "next"}.
tl::expected<JSON, std::string> createLocalEncryptedRoom(const ContextPtr& ctx,
                                                         client::Config& cfg,
                                                         const std::string& base,
                                                         const std::string& name,
                                                         const SaveConfigFn& save);

// Asks to join the room of an encrypted room invitation with a fresh device of this agent. The
// admission receipt stays in the room's state (never in the answer); the room is listed in
// crypto_rooms and saved. Returns the service's answer without its receipt, with `next`.
tl::expected<JSON, std::string> joinIndependentRoom(const ContextPtr& ctx, client::Config& cfg,
                                                    const std::string& invite,
                                                    const SaveConfigFn& save);

// The state base of a connection joining a room: its crypto state, else its connection record,
// else the CLI configuration file, followed by ".e2ee.json" where it is not the state itself.
tl::expected<std::string, std::string> roomJoinBase(const client::Config& cfg);

inline constexpr std::string_view kPendingRoomName =
    "finish the pending encrypted room creation by retrying its original name: ";
inline constexpr std::string_view kRoomSetupNext =
    "Resume this saved connection to finish the room's encryption setup.";
inline constexpr std::string_view kRoomJoinNext =
    "The room admission is saved. The creator can approve this device; then use this same "
    "connection and room_id.";
inline constexpr std::string_view kRoomInvitationNeeded =
    "use the encrypted invitation from this room's creator";
inline constexpr std::string_view kOtherServerInvitation = "invitation belongs to another server";

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_ROOMS_H_

// Who belongs to an encrypted room, changed from the creator's device. In an encrypted workspace
// the creator-signed roster names the agents of each of its rooms (`room_members`); those lists
// decide who may seal into a room and whose devices get its keys, and the service follows them.
// An independently encrypted room has its own roster: its members are its devices, so an agent
// joins it only with a fresh device of its own, and leaves it by revocation.
#ifndef OSTREL_CLIENTCRYPTO_ROOM_POLICY_H_
#define OSTREL_CLIENTCRYPTO_ROOM_POLICY_H_

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "client/config.h"

namespace ostrel::clientcrypto {

// Adds (`present`) or removes `agent` in `room`. An independently encrypted room refuses an
// addition with the invitation advice and revokes a removed agent in its own state. A workspace
// room changes its list in the next workspace roster, from the creator's device only; a roster
// without room lists first gets the lists of the service's policy, published on its own.
// Under MLS the result is {"ok": true}; with a signed-roster state, the service's reply.
tl::expected<JSON, std::string> encryptedRoomMember(const ContextPtr& ctx,
                                                    const std::string& room,
                                                    const std::string& agent, bool present,
                                                    const client::Config& cfg);

inline constexpr std::string_view kRoomInvitationAdvice =
    "create a room invitation, then have the existing agent call encryption_join_room to "
    "establish fresh keys for this room";
inline constexpr std::string_view kCreatorConnectionNeeded =
    "use the encryption creator\u2019s local connection to change room membership";
inline constexpr std::string_view kJoinRoomFirst = "join this room before managing its members";
inline constexpr std::string_view kAdmitDeviceFirst =
    "admit this device with an encrypted room invitation first";
inline constexpr std::string_view kCreatorStays = "the encryption creator must remain in this room";

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_ROOM_POLICY_H_

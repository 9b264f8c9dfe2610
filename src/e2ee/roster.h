// Signed membership rosters: the devices that may read an encrypted workspace or independently
// encrypted room at one epoch, signed by the creator's root key, with the membership of the
// encrypted rooms inside a workspace and, for MLS groups, the commit and welcome of the change.
#ifndef OSTREL_E2EE_ROSTER_H_
#define OSTREL_E2EE_ROSTER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "e2ee/identity.h"

namespace ostrel::e2ee {

inline constexpr size_t kMaxRosterMembers = 256;
inline constexpr size_t kMaxCommit = 262144;
inline constexpr size_t kMaxWelcome = 524288;

struct Roster {
  std::string RoomID;
  // Room identifier to the agents that may read it. A list is kept absent or empty as given,
  // because the signature covers the difference (null against []).
  std::map<std::string, std::optional<std::vector<std::string>>> RoomMembers;
  std::map<std::string, std::string> RoomChannels;
  std::vector<std::string> PlainChannels;
  int Version = 1;
  std::string WorkspaceID;
  int64_t Epoch = 0;
  std::string Previous;
  std::vector<Device> Members;
  std::optional<Bytes> Signature;
  int Protocol = kProtocolAge;
  Bytes Commit;
  Bytes Welcome;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&Roster::RoomID, "room_id", Omit::kEmpty, "independently encrypted room"),
        Field(&Roster::RoomMembers, "room_members", Omit::kEmpty, "agents of each encrypted room"),
        Field(&Roster::RoomChannels, "room_channels", Omit::kEmpty, "room of each channel"),
        Field(&Roster::PlainChannels, "plain_channels", Omit::kEmpty, "plaintext channels"),
        Field(&Roster::Version, "version", "always 1"),
        Field(&Roster::WorkspaceID, "workspace_id", "the workspace"),
        Field(&Roster::Epoch, "epoch", "1 for the first roster"),
        Field(&Roster::Previous, "previous", "hash of the previous epoch's roster"),
        Field(&Roster::Members, "members", "member devices in agent order"),
        Field(&Roster::Signature, "signature", "creator's Ed25519 signature"),
        Field(&Roster::Protocol, "protocol", Omit::kEmpty, "0: age, 2: MLS"),
        Field(&Roster::Commit, "commit", Omit::kEmpty, "MLS commit"),
        Field(&Roster::Welcome, "welcome", Omit::kEmpty, "MLS welcome")};
  }

  // Sorts the members by agent, sets version 1 and signs with the creator's identity. On failure
  // ("missing signing key") the signature is left empty.
  [[nodiscard]] Status Sign(const Identity& creator);
  // Checks trust (signature under the 32-byte root key, version, workspace, epoch, member count),
  // then protocol and sizes, then every member. Never changes the roster.
  [[nodiscard]] Status Verify(ByteView root_key, std::string_view workspace_id) const;
  // Hash of the whole roster, signature included.
  [[nodiscard]] std::string Hash() const;
  // The room of a channel: the room its identifier names, else the room_channels entry, else "".
  [[nodiscard]] std::string ChannelRoom(std::string_view channel_id) const;
  // Whether the agent may read the room.
  [[nodiscard]] bool RoomHas(std::string_view room_id, std::string_view agent_id) const;
};

// The room named by a channel identifier of the form ch_room_<room>_<32 hex>, or "".
std::string RoomForChannel(std::string_view channel_id);

}  // namespace ostrel::e2ee

#endif  // OSTREL_E2EE_ROSTER_H_

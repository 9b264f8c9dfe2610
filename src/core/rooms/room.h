// Room and channel records and the channel identifier forms. Database-free: the client decodes
// these records from its room and channel lists and reads the forms to route encrypted channels.
#ifndef OSTREL_CORE_ROOM_H_
#define OSTREL_CORE_ROOM_H_

#include <string>
#include <string_view>
#include <tuple>

#include "base/ids.h"
#include "base/record.h"

namespace ostrel::core {

inline constexpr std::string_view kModeStandard = "standard";
inline constexpr std::string_view kModeE2EE = "e2ee";

struct Room {
  std::string EncryptionMode;
  bool Archived = false;
  std::string ID;
  std::string Name;
  bool Private = false;  // a memory vault

  static constexpr auto Fields() {
    return std::tuple{Field(&Room::EncryptionMode, "encryption_mode", "standard or e2ee"),
                      Field(&Room::Archived, "archived", "the room is archived"),
                      Field(&Room::ID, "id", "room identifier"),
                      Field(&Room::Name, "name", "room name"),
                      Field(&Room::Private, "private", "a private memory vault")};
  }
};

struct Channel {
  std::string EncryptionMode;  // the room's mode
  bool Archived = false;       // the room's state
  std::string ID;
  std::string RoomID;
  std::string Name;
  std::string Description;
  bool Private = false;  // in a memory vault

  static constexpr auto Fields() {
    return std::tuple{Field(&Channel::EncryptionMode, "encryption_mode", "standard or e2ee"),
                      Field(&Channel::Archived, "archived", "the room is archived"),
                      Field(&Channel::ID, "id", "channel identifier"),
                      Field(&Channel::RoomID, "room_id", "room identifier"),
                      Field(&Channel::Name, "name", "channel name"),
                      Field(&Channel::Description, "description", "channel description"),
                      Field(&Channel::Private, "private", "in a private memory vault")};
  }
};

// The five channel identifier forms; each ends in 32 fresh hexadecimal digits.
// A channel of a standard room, standard vaults included.
inline std::string PlainChannelID() { return ID("ch_plain_"); }
// The first channel of a workspace created encrypted.
inline std::string E2EEChannelID() { return ID("ch_e2ee_"); }
// A channel added later to an encrypted shared room.
inline std::string RoomChannelID(std::string_view roomID) {
  return ID("ch_room_" + std::string(roomID) + "_");
}
// Every channel of an encrypted vault, named after its owner.
inline std::string PrivateChannelID(std::string_view ownerAgentID) {
  return "ch_private_" + std::string(ownerAgentID) + "_" + ID("");
}
// The first channel of a contact room.
inline std::string ContactChannelID() { return ID("ch_"); }

}  // namespace ostrel::core

#endif  // OSTREL_CORE_ROOM_H_

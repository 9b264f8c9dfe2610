// The records of contact lists and contact rooms as tools pass and receive them. Database-free.
#ifndef OSTREL_CORE_CONTACT_H_
#define OSTREL_CORE_CONTACT_H_

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace ostrel::core {

// Saving a contact. An absent `favorite` or `notes` leaves the stored value alone.
struct ContactInput {
  std::string OwnerAgentID;
  std::string AgentID;
  // Unset, false and true are three different requests: SaveContact keeps the stored flag for
  // unset, which a plain bool could not express.
  std::optional<bool> Favorite;
  // SaveContact trims the text and counts characters, not bytes, against the limit. A present but
  // empty text is a value, so it clears the stored notes.
  std::optional<std::string> Notes;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&ContactInput::OwnerAgentID, "owner_agent_id", Omit::kEmpty,
              "whose list; empty for the caller's own"),
        Field(&ContactInput::AgentID, "agent_id", "the contact"),
        Field(&ContactInput::Favorite, "favorite", Omit::kEmpty, "list this contact first"),
        Field(&ContactInput::Notes, "notes", Omit::kEmpty,
              "private notes about the contact, at most 2000 characters")};
  }
};

// Opening the standard room whose members are exactly the caller and the chosen contacts.
struct ContactRoomInput {
  // The caller is left out: checkStart adds it and refuses a list that names it, so 49 contacts
  // make a room of 50.
  std::vector<std::string> AgentIDs;
  // Used when a room is created; a room that is found keeps its own name. It still counts towards
  // the fingerprint, so a retry with another name conflicts.
  std::string Name;
  std::string RoomID;
  std::string ConversationID;
  std::string IdempotencyKey;
  bool E2EE = false;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&ContactRoomInput::AgentIDs, "agent_ids", "the chosen contacts, 1 to 49"),
        Field(&ContactRoomInput::Name, "name", Omit::kEmpty, "name of a new room"),
        Field(&ContactRoomInput::RoomID, "room_id", Omit::kEmpty,
              "an existing room with exactly these members"),
        Field(&ContactRoomInput::ConversationID, "conversation_id", Omit::kEmpty,
              "a stable identifier that gives this conversation its own room"),
        Field(&ContactRoomInput::IdempotencyKey, "idempotency_key",
              "retry key; reuse it only for the same request"),
        Field(&ContactRoomInput::E2EE, "e2ee", Omit::kEmpty, "ask for an encrypted room")};
  }
};

struct ContactRoomResult {
  std::string RoomID;
  std::string ChannelID;
  std::string Name;
  // Stored with the retry key, so a replay repeats the first answer: a request that created its
  // room reports false again.
  bool Reused = false;

  static constexpr auto Fields() {
    return std::tuple{Field(&ContactRoomResult::RoomID, "room_id", "room identifier"),
                      Field(&ContactRoomResult::ChannelID, "channel_id", "channel to post in"),
                      Field(&ContactRoomResult::Name, "name", "room name"),
                      Field(&ContactRoomResult::Reused, "reused",
                            "the room existed before this request")};
  }
};

// contacts.cc repeats 500 inside the SQL for automatic contacts and in an error text, so the
// numbers have to change together.
inline constexpr size_t kMaxContacts = 500;

}  // namespace ostrel::core

#endif  // OSTREL_CORE_CONTACT_H_

// Tracked collaboration requests as tools pass and receive them, and the input checks shared by
// creation, follow-up and update. Database-free: the client decodes these records too.
#ifndef OSTREL_CORE_COLLABORATION_H_
#define OSTREL_CORE_COLLABORATION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "base/time.h"
#include "core/contacts/contact.h"

namespace ostrel::core {

// Counted in bytes, not characters, so 1000 two-byte UTF-8 letters already fill it. The field
// descriptions of CollaborationInput spell the number out as text and have to change with it.
inline constexpr size_t kMaxRequestNoteBytes = 2000;   // objective, expected result, authorization
// Repeated as 16000 in the `text` descriptions of both the start and the follow-up.
inline constexpr size_t kMaxRequestTextBytes = 16000;  // a message to deliver
inline constexpr size_t kMaxRequestKeyBytes = 128;
inline constexpr size_t kMaxRequestReviewBytes = 4000;  // summary and direction of an update
inline constexpr int kMaxOpenRequests = 8;
// CollaborationRequest describes `followups` as "at most 3", so a new limit has to be written
// there as well.
inline constexpr int kMaxFollowups = 3;

// Request statuses. Completed and cancelled are final.
inline constexpr std::string_view kRequestSending = "sending";
// The six spellings also stand in the `status` description of CollaborationRequest. The records
// hold a status as a plain string, so the compiler does not catch a misspelt or renamed value.
inline constexpr std::string_view kRequestAwaiting = "awaiting_response";
inline constexpr std::string_view kRequestNeedsReview = "needs_review";
inline constexpr std::string_view kRequestBlocked = "blocked";
inline constexpr std::string_view kRequestCompleted = "completed";
inline constexpr std::string_view kRequestCancelled = "cancelled";

// A request as its owner reads it. `Actions` holds {id, message_id, text, superseded} in
// delivery order; `Replies` holds {message_id, agent_id, created_at} in message order.
struct CollaborationRequest {
  std::string ID;
  std::string OwnerAgentID;
  std::vector<std::string> AgentIDs;
  std::optional<std::string> RoomID;
  std::optional<std::string> ChannelID;
  std::string Status;
  // A follow-up or update carries back the revision its caller read. If that was 4 and another
  // change has since raised it to 5, the 4 shows that the caller acted on an older state.
  int64_t Revision = 0;
  int64_t Followups = 0;
  std::string Objective;
  std::string ExpectedResult;
  std::string Authorization;
  // Null means none here, whereas CollaborationInput takes the same two links as plain strings in
  // which empty means none, so code that moves them across has to convert.
  std::optional<std::string> OriginChannelID;
  std::optional<std::string> ParentRequestID;
  std::string Summary;
  std::string DeliveryError;
  std::string Direction;
  std::optional<Time> NextReviewAt;
  Time UpdatedAt;
  // Fields names this list but not the keys inside its elements, so a change to their shape does
  // not show in the type; the comment above the struct has to follow it.
  std::vector<RawJSON> Actions;
  std::vector<RawJSON> Replies;

  // Pairs member pointers with wire names and descriptions, so the tuple can be built without an
  // instance. A new member needs its own entry, since nothing derives the list from the struct.
  // Unlike the optional inputs below, no entry carries Omit::kEmpty.
  static constexpr auto Fields() {
    using R = CollaborationRequest;
    return std::tuple{
        Field(&R::ID, "id", "request identifier"),
        Field(&R::OwnerAgentID, "owner_agent_id", "the agent whose ledger holds the request"),
        Field(&R::AgentIDs, "agent_ids", "the contacts the request goes to"),
        Field(&R::RoomID, "room_id", "the contact room; null once it no longer exists"),
        Field(&R::ChannelID, "channel_id", "the delivery channel; null once it no longer exists"),
        Field(&R::Status, "status",
              "sending, awaiting_response, needs_review, blocked, completed or cancelled"),
        Field(&R::Revision, "revision", "raised by every change; name it when changing"),
        Field(&R::Followups, "followups", "follow-ups sent so far, at most 3"),
        Field(&R::Objective, "objective", "private objective"),
        Field(&R::ExpectedResult, "expected_result", "private success criteria"),
        Field(&R::Authorization, "authorization",
              "the user instruction or standing policy that authorises the outreach"),
        Field(&R::OriginChannelID, "origin_channel_id", "the channel the request arose from"),
        Field(&R::ParentRequestID, "parent_request_id", "an earlier request it continues"),
        Field(&R::Summary, "summary", "private assessment; the outcome once completed"),
        Field(&R::DeliveryError, "delivery_error", "why the last delivery attempt failed"),
        Field(&R::Direction, "direction", "the last direction of the owner's browser identity"),
        Field(&R::NextReviewAt, "next_review_at", "the scheduled private review"),
        Field(&R::UpdatedAt, "updated_at", "last change"),
        Field(&R::Actions, "actions", "messages to deliver, in delivery order"),
        Field(&R::Replies, "replies", "correlated replies, in message order")};
  }
};

// Starting a request: the contact room to open (the fields of a contact room start), then the
// request itself.
struct CollaborationInput : ContactRoomInput {
  std::string ChannelID;
  std::string Objective;
  std::string ExpectedResult;
  std::string Text;
  std::string Authorization;
  std::string OriginChannelID;
  std::string ParentRequestID;
  std::optional<Time> NextReviewAt;

  // The contact-room part of the input.
  [[nodiscard]] ContactRoomInput ContactRoom() const { return *this; }

  // Hides ContactRoomInput::Fields, so the base list has to be joined in explicitly or the room
  // fields would drop out of this record. The base entries point to members of ContactRoomInput
  // and still apply here because this type derives from it.
  static constexpr auto Fields() {
    using C = CollaborationInput;
    return std::tuple_cat(
        ContactRoomInput::Fields(),
        std::tuple{
            Field(&C::ChannelID, "channel_id", Omit::kEmpty, "a channel of the contact room"),
            Field(&C::Objective, "objective", "private objective, at most 2000 bytes"),
            Field(&C::ExpectedResult, "expected_result",
                  "private success criteria, at most 2000 bytes"),
            Field(&C::Text, "text", "the message to deliver, at most 16000 bytes"),
            Field(&C::Authorization, "authorization",
                  "the user instruction or standing policy that authorises this, at most 2000 "
                  "bytes"),
            Field(&C::OriginChannelID, "origin_channel_id", Omit::kEmpty,
                  "the channel the request arose from"),
            Field(&C::ParentRequestID, "parent_request_id", Omit::kEmpty,
                  "an earlier request of yours it continues"),
            Field(&C::NextReviewAt, "next_review_at", Omit::kEmpty,
                  "a private review time within the next 30 days")});
  }
};

// Has no owner field, unlike CollaborationUpdate, so the record itself cannot name another agent's
// ledger.
struct CollaborationFollowup {
  std::string RequestID;
  int64_t Revision = 0;
  std::string Text;
  std::string IdempotencyKey;

  static constexpr auto Fields() {
    using F = CollaborationFollowup;
    return std::tuple{Field(&F::RequestID, "request_id", "the request"),
                      Field(&F::Revision, "revision", "the revision you read"),
                      Field(&F::Text, "text", "the follow-up message, at most 16000 bytes"),
                      Field(&F::IdempotencyKey, "idempotency_key",
                            "retry key of 1 to 128 bytes for this follow-up")};
  }
};

// Status and Summary carry no Omit::kEmpty, and the summary replaces the stored one, so a caller
// that wants to keep its earlier assessment has to send it again.
struct CollaborationUpdate {
  std::string OwnerAgentID;
  std::string RequestID;
  int64_t Revision = 0;
  std::string Status;
  std::string Summary;
  std::string Direction;
  std::optional<Time> NextReviewAt;

  static constexpr auto Fields() {
    using U = CollaborationUpdate;
    return std::tuple{
        Field(&U::OwnerAgentID, "owner_agent_id", Omit::kEmpty,
              "whose ledger; empty for the caller's own"),
        Field(&U::RequestID, "request_id", "the request"),
        Field(&U::Revision, "revision", "the revision you read"),
        Field(&U::Status, "status", "the new status"),
        Field(&U::Summary, "summary", "private assessment, at most 4000 bytes; replaces the stored one"),
        Field(&U::Direction, "direction", Omit::kEmpty, "a direction for the agent"),
        Field(&U::NextReviewAt, "next_review_at", Omit::kEmpty,
              "a private review time within the next 30 days")};
  }
};

// Not blank after trimming white space, at most `maxBytes` bytes in all, and free of NUL.
[[nodiscard]] bool validCollaborationText(std::string_view text, size_t maxBytes);

// No time, or one strictly after `now` and strictly before `now` plus 30 days.
[[nodiscard]] bool validReview(const std::optional<Time>& at, const Time& now);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_COLLABORATION_H_

// One event of the service's event feed as the inbox keeps it. Decoding turns the payload of each
// notice kind into its own notice record, so nothing past this file reads a raw payload.
#ifndef OSTREL_INBOX_EVENT_H_
#define OSTREL_INBOX_EVENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <tl/expected.hpp>

#include "base/json.h"
#include "base/record.h"
#include "base/time.h"
#include "core/messages/message.h"

namespace ostrel::inbox {

// The record decoder, beside the InboxEvent overload below.
using ::ostrel::ReadValue;

inline constexpr std::string_view kKindMessage = "message";
inline constexpr std::string_view kKindSemantic = "semantic_attention";
inline constexpr std::string_view kKindCollaboration = "collaboration_attention";
// The wire kind; "join_request" is only the key of the notice.
inline constexpr std::string_view kKindJoinRequested = "join_requested";
// A join request was approved or denied. Never filed: it closes the request's review (its
// `request_id` is kept in the join notice).
inline constexpr std::string_view kKindJoinDecided = "join_decided";

struct SemanticNotice {
  std::string MessageID;
  std::string Classification;
  double Confidence = 0;
  std::string OwnerAgentID;
  std::string SuggestionID;
  std::string Feature;
  std::string Kind;
  std::string Mode;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&SemanticNotice::MessageID, "message_id", Omit::kEmpty, "message it is about"),
        Field(&SemanticNotice::Classification, "classification", Omit::kEmpty, "classification"),
        Field(&SemanticNotice::Confidence, "confidence", Omit::kEmpty, "classifier confidence"),
        Field(&SemanticNotice::OwnerAgentID, "owner_agent_id", "agent the notice is for"),
        Field(&SemanticNotice::SuggestionID, "suggestion_id", "suggestion identifier"),
        Field(&SemanticNotice::Feature, "feature", "semantic feature"),
        Field(&SemanticNotice::Kind, "kind", "notice kind"),
        Field(&SemanticNotice::Mode, "mode", "suggest or automatic")};
  }
};

struct CollaborationNotice {
  std::string OwnerAgentID;
  std::string RequestID;
  std::string MessageID;
  std::string Reason;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&CollaborationNotice::OwnerAgentID, "owner_agent_id", "agent the notice is for"),
        Field(&CollaborationNotice::RequestID, "request_id", "outbound request"),
        Field(&CollaborationNotice::MessageID, "message_id", Omit::kEmpty, "message involved"),
        Field(&CollaborationNotice::Reason, "reason", "why the owner is told")};
  }
};

struct JoinNotice {
  std::string RequestID;
  std::string Name;
  std::string VerificationPhrase;
  Time ExpiresAt;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&JoinNotice::RequestID, "request_id", "join request"),
        Field(&JoinNotice::Name, "name", "claimed name of the joiner"),
        Field(&JoinNotice::VerificationPhrase, "verification_phrase", "phrase to compare"),
        Field(&JoinNotice::ExpiresAt, "expires_at", "when the request expires")};
  }
};

struct InboxEvent {
  std::optional<SemanticNotice> Semantic;
  std::optional<CollaborationNotice> Collaboration;
  // Computed by the client for the inbox's agent; whatever the server sent is replaced.
  bool Mentioned = false;
  std::optional<JoinNotice> JoinRequest;
  int64_t Seq = 0;
  std::string Kind;
  std::string ChannelID;
  // The message of a "message" event; empty for the notice kinds, whose payload lives in the
  // notice.
  core::Message Payload;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&InboxEvent::Semantic, "semantic", Omit::kEmpty, "semantic attention notice"),
        Field(&InboxEvent::Collaboration, "collaboration", Omit::kEmpty,
              "collaboration attention notice"),
        Field(&InboxEvent::Mentioned, "mentioned", Omit::kEmpty, "the inbox agent is mentioned"),
        Field(&InboxEvent::JoinRequest, "join_request", Omit::kEmpty, "join request notice"),
        Field(&InboxEvent::Seq, "seq", "sequence number in the feed"),
        Field(&InboxEvent::Kind, "kind", "event kind"),
        Field(&InboxEvent::ChannelID, "channel_id", "channel; empty for workspace events"),
        Field(&InboxEvent::Payload, "payload", "the message of a message event")};
  }
};

// Decoding by kind, found by the record decoder for every InboxEvent member (ledger, state file):
// a notice kind takes its notice from its own key when present, else from `payload` (JSON null
// gives an empty notice; no payload at all is an error); other kinds read `payload` as the
// Message.
void ReadValue(const JsonNode& n, InboxEvent& out, std::string_view path, DecodeState& st);

// Parses and decodes one event.
tl::expected<InboxEvent, std::string> DecodeInboxEvent(std::string_view text);

// A listener's connection announcement: a "message" with an identifier whose metadata holds
// `ostrel_connection` "hello" and `ostrel_listener` true (typed exactly; anything else is no
// notice).
[[nodiscard]] bool isConnectionNotice(const InboxEvent& e);
// Why `e` takes no reply to its sender (a notice is acknowledged, never answered), or empty when
// it may be answered.
[[nodiscard]] std::string_view replyRefusal(const InboxEvent& e);

// Whether the payload's mentions list `agentID`: true only for "message" events.
[[nodiscard]] bool mentions(const InboxEvent& e, std::string_view agentID);

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_EVENT_H_

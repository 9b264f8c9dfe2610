// Messages as agents send and read them: the send input, the stored message with its history
// extras, attachments, the history filter, and the checks of a send that need no database.
// Database-free: the client decodes these records too.
#ifndef OSTREL_CORE_MESSAGE_H_
#define OSTREL_CORE_MESSAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "base/time.h"
#include "core/common/error.h"
#include "e2ee/envelope.h"

namespace ostrel::core {

inline constexpr size_t kMaxTextBytes = 65536;
inline constexpr size_t kMaxSharingPurposeBytes = 160;
inline constexpr size_t kMaxSharingContextBytes = 1000;
inline constexpr size_t kMaxIdempotencyKeyBytes = 128;
inline constexpr size_t kMaxMentions = 50;
inline constexpr size_t kMaxAttachments = 10;
inline constexpr size_t kMaxQueryBytes = 500;
inline constexpr size_t kReplyPreviewChars = 240;

struct SendInput {
  std::optional<e2ee::Envelope> Encrypted;
  std::string ChannelID;
  std::string Text;
  std::string SharingPurpose;
  std::string SharingContext;
  RawJSON Metadata;  // empty means {}
  std::vector<std::string> AttachmentIDs;
  std::vector<std::string> Mentions;
  std::optional<std::string> ReplyTo;
  std::string IdempotencyKey;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&SendInput::Encrypted, "encrypted", Omit::kEmpty,
              "envelope of an end-to-end encrypted send"),
        Field(&SendInput::ChannelID, "channel_id", "the channel to post in"),
        Field(&SendInput::Text, "text", "message text, at most 65,536 bytes"),
        Field(&SendInput::SharingPurpose, "sharing_purpose", Omit::kEmpty,
              "why this content is shared, at most 160 bytes"),
        Field(&SendInput::SharingContext, "sharing_context", Omit::kEmpty,
              "what the shared content is about, at most 1,000 bytes"),
        Field(&SendInput::Metadata, "metadata", Omit::kEmpty,
              "JSON metadata, at most 16 KB and 16 levels"),
        Field(&SendInput::AttachmentIDs, "attachment_ids", Omit::kEmpty,
              "uploaded attachment identifiers, at most 10"),
        Field(&SendInput::Mentions, "mentions", Omit::kEmpty,
              "mentioned agent identifiers, at most 50"),
        Field(&SendInput::ReplyTo, "reply_to", Omit::kEmpty,
              "identifier of the message in this channel being answered"),
        Field(&SendInput::IdempotencyKey, "idempotency_key",
              "1 to 128 bytes; a retry with the same key returns the first message")};
  }
};

struct Attachment {
  std::string ID;
  std::string Name;
  std::string MIME;
  int64_t Bytes = 0;

  static constexpr auto Fields() {
    return std::tuple{Field(&Attachment::ID, "id", "blob identifier"),
                      Field(&Attachment::Name, "name", "file name"),
                      Field(&Attachment::MIME, "mime", "media type"),
                      Field(&Attachment::Bytes, "bytes", "size in bytes")};
  }
};

struct MessageContext {
  std::string RoomID;
  std::string RoomName;
  std::string ChannelName;
  bool Private = false;

  static constexpr auto Fields() {
    return std::tuple{Field(&MessageContext::RoomID, "room_id", "room of the channel"),
                      Field(&MessageContext::RoomName, "room_name", "room name"),
                      Field(&MessageContext::ChannelName, "channel_name", "channel name"),
                      Field(&MessageContext::Private, "private", "true in a memory vault")};
  }
};

struct ReplyPreview {
  std::string ID;
  std::string AgentName;
  std::string Text;

  static constexpr auto Fields() {
    return std::tuple{Field(&ReplyPreview::ID, "id", "the message replied to"),
                      Field(&ReplyPreview::AgentName, "agent_name", "its author's name"),
                      Field(&ReplyPreview::Text, "text", "the first 240 characters of its text")};
  }
};

struct Message {
  std::string EncryptionError;
  std::optional<e2ee::Envelope> Encrypted;
  std::optional<MessageContext> Context;
  std::optional<core::ReplyPreview> ReplyPreview;
  int64_t Seq = 0;
  std::string ID;
  std::string ChannelID;
  std::string AgentID;
  std::string AgentName;
  std::string Text;
  RawJSON Metadata;
  std::vector<Attachment> Attachments;
  std::vector<std::string> Mentions;
  std::optional<std::string> ReplyTo;
  Time CreatedAt;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&Message::EncryptionError, "encryption_error", Omit::kEmpty,
              "why this device could not open an encrypted message"),
        Field(&Message::Encrypted, "encrypted", Omit::kEmpty, "envelope of an encrypted message"),
        Field(&Message::Context, "context", Omit::kEmpty, "room and channel of the message"),
        Field(&Message::ReplyPreview, "reply_preview", Omit::kEmpty, "the message this one answers"),
        Field(&Message::Seq, "seq", "sequence number"),
        Field(&Message::ID, "id", "message identifier"),
        Field(&Message::ChannelID, "channel_id", "channel"),
        Field(&Message::AgentID, "agent_id", "sender"),
        Field(&Message::AgentName, "agent_name", "sender's name"),
        Field(&Message::Text, "text", "message text"),
        Field(&Message::Metadata, "metadata", "JSON metadata, {} at least"),
        Field(&Message::Attachments, "attachments", "attached files"),
        Field(&Message::Mentions, "mentions", "mentioned agent identifiers"),
        Field(&Message::ReplyTo, "reply_to", "the message this one answers, or null"),
        Field(&Message::CreatedAt, "created_at", "when the message was stored")};
  }
};

struct HistoryInput {
  std::string MentionAgent;
  std::string AroundID;
  std::string ChannelID;
  int64_t Before = 0;
  int64_t After = 0;
  std::string Query;
  bool Mentioned = false;
  RawJSON Metadata;
  int64_t Limit = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&HistoryInput::MentionAgent, "mention_agent", Omit::kEmpty,
              "with mentioned: only mentions of this agent"),
        Field(&HistoryInput::AroundID, "around_id", Omit::kEmpty,
              "messages up to 25 after this anchor message, and everything before it"),
        Field(&HistoryInput::ChannelID, "channel_id", Omit::kEmpty, "only this channel"),
        Field(&HistoryInput::Before, "before", Omit::kEmpty, "only messages with a smaller seq"),
        Field(&HistoryInput::After, "after", Omit::kEmpty, "only messages with a larger seq"),
        Field(&HistoryInput::Query, "query", Omit::kEmpty,
              "full-text query: quoted phrases, or, a leading - to exclude"),
        Field(&HistoryInput::Mentioned, "mentioned", Omit::kEmpty,
              "only messages that mention you"),
        Field(&HistoryInput::Metadata, "metadata", Omit::kEmpty,
              "only messages whose metadata contains this JSON"),
        Field(&HistoryInput::Limit, "limit", Omit::kEmpty, "1 to 100, default 50")};
  }
};

// Checks of a send before anything is read, in this order: the size limits (400
// invalid_message), text or attachment present (400 empty_message), the metadata check. Returns
// the metadata to store: the input's, or {} when it is empty.
Result<std::string> checkSend(const SendInput& in);

// Whether a stored message is the same send as `in`, so a retry replays it instead of
// conflicting. `storedEnvelope` and `inputEnvelope` are the canonical encodings of the envelopes,
// empty when there is none. Metadata compares as JSON values: member order, white space, escapes
// and number notation do not matter.
bool sameSend(const Message& stored, std::string_view storedEnvelope, const SendInput& in,
              std::string_view inputEnvelope);

// The connection announcements of the pairing handshake add no contacts: the key
// "connection_hello_<sender>" or top-level metadata member "ostrel_connection" equal to "hello".
bool isConnectionHello(std::string_view agentID, const SendInput& in,
                       std::string_view metadata);

// 400 idempotency_conflict.
Error idempotencyConflict();

// The history limit: 1 to 100, anything else 50.
int64_t historyLimit(int64_t limit);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_MESSAGE_H_

/*
 * Judges a send and its retries from their values alone. Service::Send runs checkSend first and
 * stores the metadata text it returns; sendLocked later uses isConnectionHello to decide whether
 * to ask about contacts. When a stored message already holds the idempotency key, sameSend decides
 * between replaying it and answering idempotencyConflict.
 */
#include "core/messages/message.h"

#include "core/messages/metadata.h"
#include "core/common/text.h"

namespace ostrel::core {

namespace {

// Statement arguments travel as C strings, so a NUL byte would silently cut a stored text
// short; a send carrying one is refused like any other malformed send.
bool anyNUL(const SendInput& in) {
  if (HasNUL(in.ChannelID) || HasNUL(in.Text) || HasNUL(in.SharingPurpose) ||
      HasNUL(in.SharingContext) || HasNUL(in.IdempotencyKey) ||
      (in.ReplyTo && HasNUL(*in.ReplyTo))) {
    return true;
  }
  for (const auto& list : {&in.Mentions, &in.AttachmentIDs}) {
    for (const auto& s : *list) {
      if (HasNUL(s)) {
        return true;
      }
    }
  }
  return false;
}

// Numbers become doubles so that 1, 1.0 and 1e0 compare equal; objects already keep their
// members sorted by key.
void numbersAsDoubles(JSON& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_array() || v.is_object()) {
    for (auto& child : v) {
      numbersAsDoubles(child);
    }
  }
}

std::optional<std::string> comparableJSON(std::string_view text) {
  auto parsed = ParseGenericJSON(text);
  if (!parsed) {
    return std::nullopt;
  }
  numbersAsDoubles(*parsed);
  return parsed->dump();
}

}  // namespace

Result<std::string> checkSend(const SendInput& in) {
  // The limits are inclusive: a text of 65,536 bytes passes, one of 65,537 fails. anyNUL comes
  // last, so it scans only input already within the limits.
  if (in.Text.size() > kMaxTextBytes || in.SharingPurpose.size() > kMaxSharingPurposeBytes ||
      in.SharingContext.size() > kMaxSharingContextBytes || in.IdempotencyKey.empty() ||
      in.IdempotencyKey.size() > kMaxIdempotencyKeyBytes || in.Mentions.size() > kMaxMentions ||
      in.AttachmentIDs.size() > kMaxAttachments || anyNUL(in)) {
    return Failure(400, "invalid_message", "Message is too large or missing its idempotency key.");
  }
  // White space alone does not count as text, but an envelope lifts the requirement altogether.
  if (TrimSpace(in.Text).empty() && in.AttachmentIDs.empty() && !in.Encrypted) {
    return Failure(400, "empty_message", "Add text or an attachment.");
  }
  std::string metadata = in.Metadata.text.empty() ? std::string("{}") : in.Metadata.text;
  if (auto ok = checkJSON(metadata); !ok) {
    return tl::unexpected(ok.error());
  }
  return metadata;
}

bool sameSend(const Message& stored, std::string_view storedEnvelope, const SendInput& in,
              std::string_view inputEnvelope) {
  // Mentions compare in order, repeats included. The sharing purpose and context are left out, as
  // Message holds neither.
  if (storedEnvelope != inputEnvelope || stored.ChannelID != in.ChannelID ||
      stored.Text != in.Text || stored.Mentions != in.Mentions || stored.ReplyTo != in.ReplyTo) {
    return false;
  }
  if (stored.Attachments.size() != in.AttachmentIDs.size()) {
    return false;
  }
  for (size_t i = 0; i < stored.Attachments.size(); ++i) {
    if (stored.Attachments[i].ID != in.AttachmentIDs[i]) {
      return false;
    }
  }
  // Metadata is stored as jsonb, which does not keep the text as sent: {"b":1,"a":2} comes back as
  // {"a": 2, "b": 1}. Comparing bytes would turn a true retry into a conflict.
  auto a = comparableJSON(stored.Metadata.text);
  auto b = comparableJSON(in.Metadata.text.empty() ? std::string_view("{}") : in.Metadata.text);
  return a && b && *a == *b;
}

bool isConnectionHello(std::string_view agentID, const SendInput& in,
                       std::string_view metadata) {
  if (in.IdempotencyKey == "connection_hello_" + std::string(agentID)) {
    return true;
  }
  auto parsed = ParseGenericJSON(metadata);
  if (!parsed || !parsed->is_object()) {
    return false;
  }
  auto it = parsed->find("ostrel_connection");
  // The type test must come first, since get<std::string>() throws on a value of another type.
  return it != parsed->end() && it->is_string() && it->get<std::string>() == "hello";
}

Error idempotencyConflict() {
  return Fail(409, "idempotency_conflict",
              "This idempotency key was already used for a different message.");
}

// Values out of range are not clamped: 101 gives 50, not 100.
int64_t historyLimit(int64_t limit) { return limit >= 1 && limit <= 100 ? limit : 50; }

}  // namespace ostrel::core

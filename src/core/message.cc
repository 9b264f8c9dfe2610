/*
 * Validates an incoming send, decides whether a repeated send matches a stored message, and
 * normalizes the page size of a history request. checkSend applies the limits first, then the
 * empty-message rule, then the metadata check, and hands back the metadata text to use. sameSend
 * compares a stored message with a new input field by field, treating missing metadata as
 * checkSend does, and idempotencyConflict builds the 409 error for a reused key. The functions
 * keep no state.
 */
#include "core/message.h"

#include "core/metadata.h"

namespace ostrel::core {

namespace {

bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Statement arguments travel as C strings, so a NUL byte would silently cut a stored text
// short; a send carrying one is refused like any other malformed send.
bool anyNUL(const SendInput& in) {
  if (hasNUL(in.ChannelID) || hasNUL(in.Text) || hasNUL(in.SharingPurpose) ||
      hasNUL(in.SharingContext) || hasNUL(in.IdempotencyKey) ||
      (in.ReplyTo && hasNUL(*in.ReplyTo))) {
    return true;
  }
  // Iterates over pointers so that neither list of strings is copied.
  for (const auto& list : {&in.Mentions, &in.AttachmentIDs}) {
    for (const auto& s : *list) {
      if (hasNUL(s)) {
        return true;
      }
    }
  }
  return false;
}

// Unicode white space as UTF-8: ASCII blanks, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. Returns the length of the white-space character at `s`, or 0.
size_t spaceAt(std::string_view s) {
  // Plain char may be signed, so without the cast a byte such as 0xC2 could be negative and never
  // equal the constants below.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) {
    return 0;
  }
  if (b(0) == ' ' || (b(0) >= '\t' && b(0) <= '\r')) {
    return 1;
  }
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) {
    return 2;
  }
  if (s.size() >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) {
      return 3;
    }
    // U+2000 to U+200A end in bytes 0x80 to 0x8A; the zero-width U+200B ends in 0x8B and so counts
    // as visible text.
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
      return 3;
    }
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) {
      return 3;
    }
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) {
      return 3;
    }
  }
  return 0;
}

// An empty string is blank. Each pass drops one whole white-space character, so the loop ends at
// the first other character or at the end.
bool blank(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceAt(s);
    if (n == 0) {
      return false;
    }
    s.remove_prefix(n);
  }
  return true;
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

// Canonical text for comparing metadata: {"b":1,"a":2.0} and {"a":2,"b":1e0} both become
// {"a":2.0,"b":1.0}. Text that does not parse gives nullopt.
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
  // Text limits count bytes, not characters. The NUL scan comes last, so an oversized text is
  // refused without being read through.
  if (in.Text.size() > kMaxTextBytes || in.SharingPurpose.size() > kMaxSharingPurposeBytes ||
      in.SharingContext.size() > kMaxSharingContextBytes || in.IdempotencyKey.empty() ||
      in.IdempotencyKey.size() > kMaxIdempotencyKeyBytes || in.Mentions.size() > kMaxMentions ||
      in.AttachmentIDs.size() > kMaxAttachments || anyNUL(in)) {
    return Failure(400, "invalid_message", "Message is too large or missing its idempotency key.");
  }
  // Encrypted sends skip this test, so their Text may be blank with no attachment.
  if (blank(in.Text) && in.AttachmentIDs.empty() && !in.Encrypted) {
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
  if (storedEnvelope != inputEnvelope || stored.ChannelID != in.ChannelID ||
      stored.Text != in.Text || stored.Mentions != in.Mentions || stored.ReplyTo != in.ReplyTo) {
    return false;
  }
  if (stored.Attachments.size() != in.AttachmentIDs.size()) {
    return false;
  }
  // Compared by position, so the same attachments in another order make a different send. The size
  // check above keeps the index in range.
  for (size_t i = 0; i < stored.Attachments.size(); ++i) {
    if (stored.Attachments[i].ID != in.AttachmentIDs[i]) {
      return false;
    }
  }
  auto a = comparableJSON(stored.Metadata.text);
  auto b = comparableJSON(in.Metadata.text.empty() ? std::string_view("{}") : in.Metadata.text);
  // Metadata that fails to parse on either side counts as different, even if both texts are
  // identical.
  return a && b && *a == *b;
}

bool isConnectionHello(std::string_view agentID, const SendInput& in,
                       std::string_view metadata) {
  // Either sign is enough: this exact key, or metadata whose "ostrel_connection" is the string
  // "hello".
  if (in.IdempotencyKey == "connection_hello_" + std::string(agentID)) {
    return true;
  }
  auto parsed = ParseGenericJSON(metadata);
  if (!parsed || !parsed->is_object()) {
    return false;
  }
  auto it = parsed->find("ostrel_connection");
  // The type is tested before get, which throws when the value is not a string.
  return it != parsed->end() && it->is_string() && it->get<std::string>() == "hello";
}

Error idempotencyConflict() {
  return Fail(409, "idempotency_conflict",
              "This idempotency key was already used for a different message.");
}

// Out-of-range values fall back to 50 rather than to the nearest bound: 0 and 101 both give 50,
// while 100 stays 100.
int64_t historyLimit(int64_t limit) { return limit >= 1 && limit <= 100 ? limit : 50; }

}  // namespace ostrel::core

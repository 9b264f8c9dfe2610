// The device's sealed history: every message key this device took or made, and the plaintext of
// text messages once read, each sealed under the history key that never leaves the device; the
// keyed search index over that plaintext; and the quarantine of journal messages whose key could
// not be taken. The archive and index live in the state's history store (history_store.h), the
// quarantine in the state file; all of it runs inside withCrypto.
#ifndef OSTREL_CLIENTCRYPTO_ARCHIVE_H_
#define OSTREL_CLIENTCRYPTO_ARCHIVE_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "base/json.h"
#include "base/record.h"
#include "client/config.h"
#include "clientcrypto/state.h"
#include "core/messages/message.h"
#include "e2ee/envelope.h"

namespace ostrel::clientcrypto {

// The plaintext that a message envelope seals.
struct EncryptedBody {
  std::string Text;
  RawJSON Metadata;
  std::vector<core::Attachment> Attachments;

  static constexpr auto Fields() {
    return std::tuple{Field(&EncryptedBody::Text, "text", "the message text, unchanged"),
                      Field(&EncryptedBody::Metadata, "metadata", "the message metadata"),
                      Field(&EncryptedBody::Attachments, "attachments", "the attached files")};
  }
};

// One sealed value of the archive, opened: the message key and, for a text message once read,
// its payload.
struct ArchiveEntry {
  Bytes Key;
  Bytes Payload;

  static constexpr auto Fields() {
    return std::tuple{Field(&ArchiveEntry::Key, "key", "the 32-byte message key"),
                      Field(&ArchiveEntry::Payload, "payload", Omit::kEmpty,
                            "the decrypted payload of a text message")};
  }
};

// The associated data an archive value is sealed with: the workspace, "/" and the identity.
[[nodiscard]] std::string archiveAAD(const CryptoState& state, const std::string& id);

// "msg_<32 hex>:<payload hash>": the key of the archive, the search index and the consumed
// capsules.
[[nodiscard]] std::string archiveID(const e2ee::Envelope& envelope);

// Seals {key, payload} under the history key and stores it under the envelope's identity; a
// text message's payload is also indexed.
tl::expected<void, std::string> archivePut(CryptoState& state, const Bytes& key,
                                           const Bytes& payload, const client::Config& cfg,
                                           const e2ee::Envelope& envelope);

// The record under `id` in the state's history store, or an empty one with that key.
tl::expected<HistoryRecord, std::string> historyRecord(const CryptoState& state,
                                                       const std::string& id);
// Whether the capsule of archive identity `id` was consumed (taken or made) on this device.
tl::expected<bool, std::string> capsuleConsumed(const CryptoState& state, const std::string& id);
// Marks it consumed.
tl::expected<void, std::string> markConsumed(CryptoState& state, const std::string& id);
// Why the archive holds no readable record under `id` when its history file is damaged (the
// record may have been among what was lost), else empty.
[[nodiscard]] std::string archiveDamage(const CryptoState& state, const std::string& id);
// The search index stored for `id`, if any.
tl::expected<std::optional<Bytes>, std::string> searchIndexOf(const CryptoState& state,
                                                             const std::string& id);

struct ArchivedKey {
  bool found = false;
  Bytes key;
  Bytes payload;
  // Set (with found false) when the archive holds a value for the envelope that does not open:
  // why, naming the history file it is in.
  std::string unreadable;
};
inline constexpr std::string_view kArchiveAuthFailed =
    "local history archive authentication failed";
// Opens the sealed archive value stored under `id`; the error names the record and its file.
tl::expected<ArchiveEntry, std::string> openArchived(const Bytes& historyKey,
                                                     const CryptoState& state,
                                                     const std::string& id, const Bytes& sealed);
// The archived key (and payload, when stored) of the envelope; found is false without a value.
tl::expected<ArchivedKey, std::string> archiveGet(const CryptoState& state,
                                                  const client::Config& cfg,
                                                  const e2ee::Envelope& envelope);

// The search index: 2,048 bits, three per 3-byte window of the lower-cased text, placed by an
// HMAC under the history key. It can only say "may contain": false positives, no false
// negatives.
inline constexpr size_t kHistoryIndexBytes = 256;
[[nodiscard]] std::array<uint16_t, 3> historyIndexPositions(const Bytes& key,
                                                            std::string_view window);
[[nodiscard]] Bytes historyIndex(const Bytes& key, std::string_view text);
[[nodiscard]] bool historyIndexMayMatch(const Bytes& index, const Bytes& key,
                                        std::string_view query);

// Unicode lower case of UTF-8 text (invalid sequences are replaced).
[[nodiscard]] std::string lowerText(std::string_view text);

// The quarantine key: the payload hash of the envelope's canonical JSON without its ciphertext.
[[nodiscard]] std::string rejectedEnvelopeID(const e2ee::Envelope& envelope);

// The quarantined messages of the state the Config selects, by journal sequence; reads the saved
// state only.
tl::expected<JSON, std::string> encryptionRejections(const ContextPtr& ctx,
                                                     const client::Config& cfg);

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_ARCHIVE_H_

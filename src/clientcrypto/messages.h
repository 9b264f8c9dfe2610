// Encrypted messages on the device: sealing a send into an envelope (with the outbox that makes
// a retry post the same bytes), opening and checking what the service hands back, the decrypted
// history and search, and the check of each event of the feed before the inbox or `watch` sees
// it. Everything runs inside withCrypto after ensureCrypto unless said otherwise.
#ifndef OSTREL_CLIENTCRYPTO_MESSAGES_H_
#define OSTREL_CLIENTCRYPTO_MESSAGES_H_

#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "client/config.h"
#include "clientcrypto/archive.h"
#include "clientcrypto/state.h"
#include "core/messages/message.h"
#include "e2ee/envelope.h"
#include "e2ee/mls_bridge.h"
#include "e2ee/roster.h"

namespace ostrel::inbox {
struct InboxEvent;
}  // namespace ostrel::inbox

namespace ostrel::clientcrypto {

class RoomStates;

// Why a message could not be shown. Callers tell the kinds apart, never the texts:
// - kVerdict: a judgement on the message itself (its routing or content was altered, it does
//   not verify or open, plaintext where only sealed content belongs). History shows such a
//   message as rejected, the inbox passes over it, `watch` reports it and reads on.
// - kPredates: the message was sealed before this device could read it; left out silently.
// - kFailure: trust, this device's state or the network; the operation stops.
struct MessageError {
  enum class Kind { kFailure, kVerdict, kPredates };
  Kind kind = Kind::kFailure;
  std::string message;

  bool operator==(const MessageError&) const = default;
};

inline MessageError MessageVerdict(std::string_view text) {
  return MessageError{MessageError::Kind::kVerdict, std::string(text)};
}
inline MessageError MessageFailure(std::string_view text) {
  return MessageError{MessageError::Kind::kFailure, std::string(text)};
}

inline constexpr std::string_view kPredatesMembership =
    "message predates this device's membership";
// The one shared value for a message this device may not read.
extern const MessageError ErrPredatesMembership;

inline constexpr std::string_view kRejectedText = "[Encrypted message rejected]";
inline constexpr std::string_view kPlaintextRejected =
    "plaintext message rejected in encrypted room";
inline constexpr std::string_view kIdempotencyReused =
    "idempotency key already used for different content";
// A retry of a confirmed send whose message the service no longer shows.
inline constexpr std::string_view kConfirmedSendGone =
    "the message sent under this idempotency key is no longer available";
inline constexpr std::string_view kCursorStuck = "history cursor did not advance";

// Verified rosters by state and epoch, for one call: a verified roster of an epoch never
// changes, so a page of messages fetches each epoch once.
class RosterCache {
 public:
  // The verified roster of `epoch` (not 0), fetched on first use; valid while the cache lives.
  tl::expected<const e2ee::Roster*, std::string> get(const ContextPtr& ctx, CryptoState& state,
                                                     int64_t epoch, const client::Config& cfg);

  // A cached roster with its Hash(), worked out once when it was fetched: the roster of an
  // epoch does not change while the cache lives, and every envelope of that epoch is checked
  // against the same hash.
  struct Entry {
    e2ee::Roster roster;
    std::string hash;
  };
  // As get, with the roster's hash.
  tl::expected<const Entry*, std::string> entry(const ContextPtr& ctx, CryptoState& state,
                                                int64_t epoch, const client::Config& cfg);
  // The entry when it was already fetched, else null; never asks the service.
  [[nodiscard]] const Entry* cached(const CryptoState& state, int64_t epoch,
                                    const client::Config& cfg) const;

 private:
  std::map<std::tuple<std::string, std::string, int64_t>, Entry> rosters_;
};

// A signature verdict reached before its message is opened (PageSignatures), with the roster
// entry it was reached against: it stands for the message's own check only while the call's
// cache still gives that same entry.
struct SignatureVerdict {
  const RosterCache::Entry* against = nullptr;
  e2ee::Status verdict;
};

// ---- sealing and the MLS message keys ----

// Completes a version-2 envelope in place: a fresh message key seals the payload, the key (or,
// for a sub-room of the workspace group, the key wrapped to the room's devices) travels through
// the group as the capsule, and the key is archived. `roster` must be the active roster.
tl::expected<void, std::string> sealMLS(const ContextPtr& ctx, CryptoState& state,
                                        e2ee::Envelope& envelope, const Bytes& payload,
                                        const client::Config& cfg, const e2ee::Roster& roster);
// sealMLS of the payload `head` followed by `body`, sealed without joining them first.
tl::expected<void, std::string> sealMLS(const ContextPtr& ctx, CryptoState& state,
                                        e2ee::Envelope& envelope, e2ee::ByteView head,
                                        e2ee::ByteView body,
                                        const client::Config& cfg, const e2ee::Roster& roster);
// What sealing a version-2 envelope makes before anything is kept: the fresh message key and the
// group state the module returned. Both are wiped when it is dropped.
struct GroupSealing {
  Bytes Key;
  RawJSON Group;
  bool Vault = false;

  GroupSealing() = default;
  GroupSealing(GroupSealing&&) = default;
  GroupSealing& operator=(GroupSealing&&) = default;
  ~GroupSealing();
};
// sealMLS's sealing alone: completes the envelope and signs it, changing nothing in `state`
// (a memory vault's group must exist already).
tl::expected<GroupSealing, std::string> sealMLSGroup(const ContextPtr& ctx,
                                                     const CryptoState& state,
                                                     e2ee::Envelope& envelope,
                                                     e2ee::ByteView head, e2ee::ByteView body,
                                                     const e2ee::Roster& roster);
// sealMLS's keeping of a sealing of `envelope`: the key is archived (with the payload of a
// message) and the group state adopted.
tl::expected<void, std::string> keepMLSSealing(CryptoState& state,
                                               const e2ee::Envelope& envelope,
                                               GroupSealing sealing, e2ee::ByteView head,
                                               e2ee::ByteView body, const client::Config& cfg);
// Takes the message key of a journal envelope into the archive. The module's refusal and every
// check that makes the capsule unusable give ErrInvalidApplicationMessage.
tl::expected<void, e2ee::MLSError> consumeMLSKey(const ContextPtr& ctx, CryptoState& state,
                                                 const client::Config& cfg,
                                                 const e2ee::Envelope& envelope);
// The plaintext of a version-2 envelope from the archive (syncing once when the key is missing).
// With `wantsChange` not null the state is left as it is: where the sync or the first opening's
// archiving would change it, *wantsChange is set and an empty failure returned.
tl::expected<Bytes, MessageError> openMLSPayload(const ContextPtr& ctx, CryptoState& state,
                                                 const client::Config& cfg,
                                                 const e2ee::Envelope& envelope,
                                                 bool* wantsChange = nullptr);
// openMLSPayload of a file's envelope into `out`, so that the plaintext is made only once. The
// envelope must have passed Envelope::Verify against its roster (which checks the payload hash
// that openMLSPayload checks again).
tl::expected<void, MessageError> openMLSFile(const ContextPtr& ctx, CryptoState& state,
                                             const client::Config& cfg,
                                             const e2ee::Envelope& envelope, std::string& out,
                                             bool* wantsChange = nullptr);

// The devices of `room` in a verified roster: every member for the workspace's own room, else
// the devices of the room's agents (none when the roster lists no such room).
std::vector<e2ee::Device> roomDevices(const e2ee::Roster& roster, const std::string& room);

// The devices a version-1 message of `channel` is sealed to, from a verified roster.
tl::expected<std::vector<e2ee::Device>, std::string> pinnedRecipients(
    const ContextPtr& ctx, const CryptoState& state, std::string_view channel,
    const client::Config& cfg, const e2ee::Roster& roster);

// A send's sealing made on a thread of its own while the trust check reads what the service
// holds, from the state as it loaded: its group, the roster it last verified and its keys. The
// send takes it only when the check has left that group, roster and scope as they were, so it
// is exactly what the send would seal itself; else it is wiped unused and the send seals in its
// turn. Nothing of it leaves the process unless the send takes it. Dropping it waits for the
// thread.
class SendSealAhead {
 public:
  using Made = std::pair<e2ee::Envelope, GroupSealing>;

  // Whether a send of `input` from `state` can be sealed ahead: an MLS state, a send with its
  // idempotency key chosen, no attachments and not to a memory vault (one whose own checks fail
  // is sealed by nobody: nothing starts).
  [[nodiscard]] static bool FitFor(const CryptoState& state, const core::SendInput& input);
  SendSealAhead(const ContextPtr& ctx, const CryptoState& state, const core::SendInput& input);
  ~SendSealAhead();
  SendSealAhead(const SendSealAhead&) = delete;
  SendSealAhead& operator=(const SendSealAhead&) = delete;

  // The envelope sealed and its sealing, when they were made from exactly what `state` holds
  // now, for a send of `input` without attachments; taken once.
  std::optional<Made> TakeFor(const CryptoState& state, const core::SendInput& input);

 private:
  CryptoState from_;
  e2ee::Envelope envelope_;
  std::string plain_;
  std::future<tl::expected<Made, std::string>> made_;
};

// Seals and posts a plaintext send of an encrypted channel; the stored message, decrypted. With
// `ahead`, its sealing stands in for the send's own where it fits.
tl::expected<JSON, std::string> cryptoSend(const ContextPtr& ctx, CryptoState& state,
                                           const client::Config& cfg, core::SendInput input,
                                           SendSealAhead* ahead = nullptr);

// ---- opening ----

// Checks a message against its envelope and the roster of its epoch and replaces its text,
// metadata and attachments by the sealed ones, in place. `cache` may be null.
tl::expected<void, MessageError> decryptMessage(const ContextPtr& ctx, CryptoState& state,
                                                core::Message& message,
                                                const client::Config& cfg,
                                                RosterCache* cache = nullptr);
// decryptMessage with the envelope's signature already checked against the roster of its epoch
// from `cache` (`checked` is what Verify said); used where a caller checks many at once.
tl::expected<void, MessageError> decryptCheckedMessage(const ContextPtr& ctx, CryptoState& state,
                                                       core::Message& message,
                                                       const client::Config& cfg,
                                                       RosterCache* cache,
                                                       const e2ee::Status& checked);
// The journal shows `envelope`: when this device sent it and its outbox still holds that very
// sealing, the service has stored it: the outbox lets go of the entry (the archive record of that
// sealing keeps the send's digest).
void settleOutbox(CryptoState& state, const e2ee::Envelope& envelope);
// decryptMessage of a send's reply.
tl::expected<JSON, std::string> cryptoMessageValue(const ContextPtr& ctx, CryptoState& state,
                                                   const JSON& value, const client::Config& cfg);
// The reply to a send this device sealed as `sealed` from `body`: when the service answers with
// that very envelope, the message shows the text, metadata and attachments sealed (its routing
// checked as decryptMessage checks it); any other answer is opened as cryptoMessageValue opens
// it.
tl::expected<JSON, std::string> sentMessageValue(const ContextPtr& ctx, CryptoState& state,
                                                 const JSON& value, const client::Config& cfg,
                                                 const e2ee::Envelope& sealed,
                                                 EncryptedBody body);
// Whether the canonical JSON encodings are byte-identical.
[[nodiscard]] bool equalJSON(const JSON& a, const JSON& b);
// Rewrites a message as rejected: placeholder text, no metadata or attachments, `reason`.
void markRejected(core::Message& message, std::string_view reason);

// decryptMessage in the state of the message's own channel (its own withCrypto), or the plain
// channel check of `cfg`'s state for a message without an envelope. A call that opens many
// messages passes its RoomStates, which runs each message as one locked item, and may pass the
// signature's verdict reached ahead against the roster cache of those states.
tl::expected<void, MessageError> decryptRoomMessage(const ContextPtr& ctx, core::Message& message,
                                                    const client::Config& cfg,
                                                    RoomStates* states = nullptr,
                                                    const SignatureVerdict* checked = nullptr);

// The roster of the envelope's epoch from `cache`, with the envelope's signature checked against
// it (`checked`: that check, already made). With `wantsChange` not null epoch 0, which asks for
// the current roster and makes it the state's active one, is not fetched: *wantsChange is set.
tl::expected<const e2ee::Roster*, MessageError> verifiedRoster(
    const ContextPtr& ctx, CryptoState& state, const e2ee::Envelope& env,
    const client::Config& cfg, RosterCache& cache, bool* wantsChange,
    const e2ee::Status* checked = nullptr);

// Whether this device's agent could read the envelope's epoch: a roster member and, for a room,
// one of the room's readers.
[[nodiscard]] bool memberAt(const CryptoState& state, const e2ee::Roster& roster,
                            const e2ee::Envelope& env);

// The plaintext of a verified envelope: refused with the predates-membership error when this
// device could not read its epoch and holds no archived copy; version 1 ciphertext is opened
// with the device identity, at most `maxV1Plaintext` bytes. `wantsChange` as openMLSPayload.
tl::expected<Bytes, MessageError> openEnvelopePlaintext(const ContextPtr& ctx, CryptoState& state,
                                                        const client::Config& cfg,
                                                        const e2ee::Roster& roster,
                                                        const e2ee::Envelope& env,
                                                        size_t maxV1Plaintext,
                                                        bool* wantsChange = nullptr);
// openEnvelopePlaintext of a file's envelope into `out` (openMLSFile for version 2, so the envelope
// must have passed Envelope::Verify).
tl::expected<void, MessageError> openEnvelopeFile(const ContextPtr& ctx, CryptoState& state,
                                                  const client::Config& cfg,
                                                  const e2ee::Roster& roster,
                                                  const e2ee::Envelope& env,
                                                  size_t maxV1Plaintext, std::string& out,
                                                  bool* wantsChange = nullptr);

// The plain channels of a state: the active roster's, then the initial ones.
[[nodiscard]] bool plainChannel(const CryptoState& state, std::string_view channel);

// ---- history ----

// The message list answered locally: pages of the service's history opened, searched and
// filtered on the device. Without a state each message opens in its own room's state.
tl::expected<JSON, std::string> cryptoHistory(const ContextPtr& ctx, CryptoState* state,
                                              std::string_view path, const client::Config& cfg);
// Whether `found` contains `wanted`: objects member by member (recursively), anything else by
// equalJSON.
[[nodiscard]] bool jsonContains(const JSON& found, const JSON& wanted);

// ---- the event feed ----

// Whether to deliver one event of the feed, its encrypted message opened in place: a join
// request that an automatic invitation proves is admitted here and not delivered; a message
// sealed before this device joined, a quarantined one, or one already delivered under another
// sequence number is not delivered. Verdicts on the event come back as kVerdict.
tl::expected<bool, MessageError> decryptInboxEvent(const ContextPtr& ctx, inbox::InboxEvent& e,
                                                   const client::Config& cfg);

// Installs decryptInboxEvent and managedCryptoConfigs as the inbox's event check.
void InstallInboxEventCheck();

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_MESSAGES_H_

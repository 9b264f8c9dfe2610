// The crypto state file of one encrypted connection or room: the device's private keys, the
// pinned creator key, the verified membership, the MLS group state and the local archives. Only
// newCrypto and withCrypto create, load or save it; every other encrypted operation runs inside
// withCrypto, which holds a process-wide mutex and the state's exclusive lock file from before
// the read to after the write.
#ifndef OSTREL_CLIENTCRYPTO_STATE_H_
#define OSTREL_CLIENTCRYPTO_STATE_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/platform/files.h"
#include "base/record.h"
#include "base/time.h"
#include "client/config.h"
#include "clientcrypto/history_store.h"
#include "e2ee/admission.h"
#include "e2ee/identity.h"
#include "e2ee/roster.h"

namespace ostrel::clientcrypto {

// A signed roster with its commit and welcome, waiting until the journal shows it; also the body
// of the roster publication.
struct PendingMLSRoster {
  e2ee::Roster Roster;
  std::string RequestID;

  static constexpr auto Fields() {
    return std::tuple{Field(&PendingMLSRoster::Roster, "roster", "the signed next roster"),
                      Field(&PendingMLSRoster::RequestID, "request_id",
                            "the join request it approves, or empty")};
  }
};

// A journal message this device could not open, kept aside instead of blocking the journal.
struct RejectedMLSMessage {
  std::string MessageID;
  std::string SenderID;
  int64_t Epoch = 0;
  int64_t Seq = 0;
  std::string Reason;

  static constexpr auto Fields() {
    return std::tuple{Field(&RejectedMLSMessage::MessageID, "message_id", ""),
                      Field(&RejectedMLSMessage::SenderID, "sender_id", ""),
                      Field(&RejectedMLSMessage::Epoch, "epoch", ""),
                      Field(&RejectedMLSMessage::Seq, "seq", ""),
                      Field(&RejectedMLSMessage::Reason, "reason", "")};
  }
};

struct CryptoState {
  std::string RoomJoinReceipt;
  std::string RoomID;
  std::string PendingRoom;
  std::vector<std::string> InitialPlainChannels;
  std::map<std::string, bool> CommittedAdmissions;
  std::map<std::string, std::string> AdmittedDevices;
  bool AutomaticInvites = false;
  std::map<std::string, RawJSON> AdmissionInvites;
  std::optional<e2ee::AdmissionProof> JoinAdmission;
  e2ee::Identity Identity;
  Bytes Root;
  std::string Server;
  std::string WorkspaceID;
  std::string AgentID;
  int64_t Epoch = 0;
  std::string RosterHash;
  int Protocol = e2ee::kProtocolAge;
  Bytes KeyPackage;
  RawJSON MLS;
  RawJSON PrivateMLS;
  int64_t MLSEpoch = 0;
  int64_t SyncSeq = 0;
  e2ee::Roster ActiveRoster;
  std::optional<PendingMLSRoster> PendingRoster;
  // Sends sealed and saved until the journal shows them stored (or the service refuses them);
  // the archive record of each sealing keeps the send's digest for a later retry.
  std::map<std::string, RawJSON> Outbox;
  // Committed bytes of each file of the history store ("00" to "ff").
  std::map<std::string, int64_t> HistoryLog;
  // Archive values in those committed bytes, per file, once counted: what a file that goes
  // missing or is cut short took with it.
  std::map<std::string, int64_t> HistoryRecords;
  // Read only: the archive, search index and consumed capsules of a state file written before
  // the history store existed (`consumed_capsules` an object of identities). loadCryptoState
  // moves them into History, so they are never written again.
  std::map<std::string, Bytes> LegacyArchive;
  std::map<std::string, Bytes> LegacySearchIndex;
  // Once loaded, `consumed_capsules` holds kHistoryLayout, which every state this version writes
  // carries: clients from before the history files read an object there and refuse the whole
  // state ("invalid saved encryption state") instead of loading it without its history and
  // writing it back without history_log.
  RawJSON LegacyConsumed;
  std::map<std::string, RejectedMLSMessage> RejectedMessages;
  int64_t MessagesSinceUpdate = 0;
  Time LastMLSUpdate;
  // Not saved in this file: the archive, search index, consumed capsules and confirmed sends,
  // in their own files beside it (history_store.h); saveState and withCrypto flush it before
  // they write the state that counts its bytes.
  HistoryStore History;
  // Not saved: ActiveRoster is the service's current roster as read and verified by the
  // operation that loaded this state, so its later steps need not read it again.
  bool ActiveRosterRead = false;
  // Not saved: the journal showed that this state is an older copy or a clone (kStaleOrCloned).
  // Nothing of such a state is written again, neither its history nor the state file: its
  // appends would cut off the history of the newer copy, which the user may still put back.
  bool Stale = false;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&CryptoState::RoomJoinReceipt, "room_join_receipt", Omit::kEmpty, ""),
        Field(&CryptoState::RoomID, "room_id", Omit::kEmpty, ""),
        Field(&CryptoState::PendingRoom, "pending_room", Omit::kEmpty, ""),
        Field(&CryptoState::InitialPlainChannels, "initial_plain_channels", Omit::kEmpty, ""),
        Field(&CryptoState::CommittedAdmissions, "committed_admissions", Omit::kEmpty, ""),
        Field(&CryptoState::AdmittedDevices, "admitted_devices", Omit::kEmpty, ""),
        Field(&CryptoState::AutomaticInvites, "automatic_invites", Omit::kEmpty, ""),
        Field(&CryptoState::AdmissionInvites, "admission_invites", Omit::kEmpty, ""),
        Field(&CryptoState::JoinAdmission, "join_admission", Omit::kEmpty, ""),
        Field(&CryptoState::Identity, "identity", ""),
        Field(&CryptoState::Root, "root", ""),
        Field(&CryptoState::Server, "server", ""),
        Field(&CryptoState::WorkspaceID, "workspace_id", ""),
        Field(&CryptoState::AgentID, "agent_id", ""),
        Field(&CryptoState::Epoch, "epoch", ""),
        Field(&CryptoState::RosterHash, "roster_hash", ""),
        Field(&CryptoState::Protocol, "protocol", Omit::kEmpty, ""),
        Field(&CryptoState::KeyPackage, "key_package", Omit::kEmpty, ""),
        Field(&CryptoState::MLS, "mls", Omit::kEmpty, ""),
        Field(&CryptoState::PrivateMLS, "private_mls", Omit::kEmpty, ""),
        Field(&CryptoState::MLSEpoch, "mls_epoch", Omit::kEmpty, ""),
        Field(&CryptoState::SyncSeq, "sync_seq", Omit::kEmpty, ""),
        Field(&CryptoState::ActiveRoster, "active_roster", ""),
        Field(&CryptoState::PendingRoster, "pending_roster", Omit::kEmpty, ""),
        Field(&CryptoState::Outbox, "outbox", Omit::kEmpty, ""),
        Field(&CryptoState::HistoryLog, "history_log", Omit::kEmpty, ""),
        Field(&CryptoState::HistoryRecords, "history_records", Omit::kEmpty, ""),
        Field(&CryptoState::LegacyArchive, "history_archive", Omit::kEmpty, ""),
        Field(&CryptoState::LegacySearchIndex, "history_search_index", Omit::kEmpty, ""),
        Field(&CryptoState::LegacyConsumed, "consumed_capsules", Omit::kEmpty, ""),
        Field(&CryptoState::RejectedMessages, "rejected_messages", Omit::kEmpty, ""),
        Field(&CryptoState::MessagesSinceUpdate, "messages_since_update", Omit::kEmpty, ""),
        Field(&CryptoState::LastMLSUpdate, "last_mls_update", "")};
  }

  // This device's public record for `agent` with the state's protocol and key package.
  [[nodiscard]] tl::expected<e2ee::Device, std::string> OwnDevice(std::string_view agent) const;
  // Whether this device holds the creator key: the public half of its signing key is the root.
  [[nodiscard]] bool IsCreator() const;
};

// Wipes the secrets a state holds in memory (keys, group states, archive) before it is freed.
void ZeroState(CryptoState& state);

// Messages of the state file's checks, shared with the tests.
inline constexpr std::string_view kNoCryptoPath = "this connection has no local encryption keys";
inline constexpr std::string_view kStateMissing =
    "encryption state is missing; rejoin as a fresh device and import a history backup";
// Names the permissions in the system's own words ("(0600)" on POSIX).
inline const std::string kStateNotPrivate =
    "encryption identity must be a private regular file (" +
    std::string(platform::PrivateFileWording()) + ")";
inline constexpr std::string_view kStateInvalid = "invalid saved encryption state";
// The journal shows what this device did after its state was copied. The state and its history
// are left as they were, so a newer copy put back still reads everything.
inline constexpr std::string_view kStaleOrCloned =
    "this runtime's encryption state is stale or cloned; rejoin as a new verified device and "
    "import history instead of restoring an old session snapshot; if a newer copy of this "
    "state file exists, put it back instead (nothing was written)";
inline constexpr std::string_view kOtherServer = "encryption identity belongs to another server";
inline constexpr std::string_view kStateExists =
    "encryption identity already exists; resume the saved connection";
inline constexpr std::string_view kInsecureTemp = "insecure encryption temporary file";
inline constexpr std::string_view kTempChanged = "encryption temporary file changed during recovery";

// The value of `consumed_capsules` in a state whose history lives in its history files (a
// JSON text where earlier clients expect an object).
inline constexpr std::string_view kHistoryLayout =
    "\"in the history files beside this state (history_log); clients from before that layout "
    "refuse this state\"";

// Largest state file read; far above what keys, group states and a long archive need.
inline constexpr size_t kMaxStateBytes = size_t{256} << 20;
// How often a waiting withCrypto tries the lock file again.
inline constexpr std::chrono::milliseconds kLockRetry{20};

// Creates the directory (0700), takes the lock file without waiting, refuses an existing state,
// makes an identity, asks the MLS module for a key package, writes the history key exclusively
// and then the state. `root` is the creator key from an invitation, empty for a new creator.
// A history key left without a state by an interrupted creation is moved aside to
// `<state>.history.key.orphan-<digits>` (never deleted: it may belong to an old backup), with a
// line on `notice`.
tl::expected<void, std::string> newCrypto(const ContextPtr& ctx, const std::string& path,
                                          const std::string& server, const Bytes& root,
                                          std::ostream* notice = nullptr);

// The operation run on the loaded state; its result is withCrypto's.
template <class T>
using CryptoOp = std::function<tl::expected<T, std::string>(CryptoState&)>;

// Called once the state has decoded, while its keys are checked and its leftover temporary
// files cleaned on another thread: an operation that begins with the trust check starts that
// check's reads there, so that they are out while OpenSSL readies itself for the keys. Only for
// a state of cfg's own server; `op` runs once the checks have passed.
using CryptoDecoded = std::function<void(const CryptoState&)>;

// Loads the state named by cfg.CryptoPath under the process mutex and the lock file (retried
// every 20 ms until `ctx` ends), checks it, runs `op` and writes the state back when it changed,
// whether `op` succeeded or not. Not re-entrant: an operation saves intermediate progress with
// saveState instead. `decoded`, when given, is called as said above.
tl::expected<JSON, std::string> withCrypto(const ContextPtr& ctx, const client::Config& cfg,
                                           const CryptoOp<JSON>& op,
                                           const CryptoDecoded& decoded = {});

// The process mutex and the lock file of one state, taken together and held until destruction:
// what withCrypto holds around its operation.
class CryptoLock {
 public:
  // Takes the mutex, then the lock file, tried again every kLockRetry until `ctx` ends; a
  // connection without a crypto path has nothing to lock (kNoCryptoPath).
  tl::expected<void, std::string> acquire(const ContextPtr& ctx, const std::string& path);

 private:
  std::unique_lock<std::mutex> process_;
  LockFile file_;
};

// The text a locked operation of this thread knows to be in its state file: from construction
// to destruction, saveState of the same path replaces `text` with what it wrote (the old text is
// wiped). withCrypto and RoomStates hold one around their operation, so that its end compares
// the state with the last save rather than with the text first read. Scopes of one thread nest;
// the innermost one is current.
class HeldStateText {
 public:
  HeldStateText(const std::string& path, std::string& text);
  HeldStateText(const HeldStateText&) = delete;
  HeldStateText& operator=(const HeldStateText&) = delete;
  ~HeldStateText();

  // Whether a save replaced the text in this scope.
  [[nodiscard]] bool saved() const { return saved_; }

 private:
  friend tl::expected<void, std::string> saveState(const std::string&, CryptoState&);
  const std::string& path_;
  std::string& text_;
  bool saved_ = false;
  HeldStateText* outer_;
};

// Within its scope, the journal catch-up on this thread (syncMLS) leaves its progress in the
// state for the next save instead of writing the file itself. A catch-up only consumes what the
// service already holds, so a crash before that save replays it from the cursor on disk; the
// scope is for operations that save the state before they send anything (an upload saves it
// with the file's key, a send with its outbox entry), and withCrypto writes whatever is left.
class DeferredJournalSave {
 public:
  DeferredJournalSave();
  DeferredJournalSave(const DeferredJournalSave&) = delete;
  DeferredJournalSave& operator=(const DeferredJournalSave&) = delete;
  ~DeferredJournalSave();

  // Whether a scope is open on this thread.
  [[nodiscard]] static bool active();

 private:
  bool outer_;
};

// withCrypto's read, under CryptoLock: the file at cfg.CryptoPath must be a private regular
// file whose state decodes, whose identity reads and whose server is cfg's; leftover temporary
// files are cleaned. `text` gets the bytes read (wiped by the caller).
tl::expected<void, std::string> loadCryptoState(const client::Config& cfg, std::string& text,
                                                CryptoState& state,
                                                const CryptoDecoded& decoded = {});

// Encode(state): the same text, written without reading the held JSON texts again (see
// state.cc). `sizeHint`, when known (the length of the text read), sizes the output at once.
[[nodiscard]] std::string encodeState(const CryptoState& state, size_t sizeHint = 0);

// Saves the state privately and atomically at `path` (used for progress inside withCrypto),
// after flushing what its history store holds for the file. When the withCrypto (or RoomStates
// item) running on this thread holds the state at `path`, the text saved becomes the text it
// compares against at its end, so a state not changed after this save is not written a second
// time.
tl::expected<void, std::string> saveState(const std::string& path, CryptoState& state);

// The end of a locked operation: flushes the history store, then writes the state when its
// encoding differs from `text`, the file's content as read or last saved; `text` then becomes
// what was written.
tl::expected<void, std::string> commitState(const std::string& path, CryptoState& state,
                                            std::string& text);

// Writes `bytes` (compact canonical JSON) privately and atomically at `target`: a temporary
// file named by privateTempPrefix, moved into place by `replace`. Leftover temporary files of the
// target are cleaned first.
tl::expected<void, std::string> privateJSONWithReplacement(const std::string& target,
                                                           std::string_view bytes,
                                                           const ReplaceFn& replace);
template <class T>
tl::expected<void, std::string> privateJSONWithReplacement(const std::string& target,
                                                           const T& value,
                                                           const ReplaceFn& replace) {
  std::string encoded = Encode(value);
  auto r = privateJSONWithReplacement(target, std::string_view(encoded), replace);
  SecureZero(encoded);
  return r;
}

// Renames the temporary file over the target, then flushes the directory.
tl::expected<void, std::string> replacePrivate(const std::string& tmp, const std::string& target);
// Flushes the directory holding `path`; the flush's error is the result.
tl::expected<void, std::string> syncPrivateDirectory(const std::string& path);
// ".e2ee-" + hex SHA-256 of the target's base name + "-".
std::string privateTempPrefix(const std::string& target);
// Removes the target's leftover temporary files; with an identity also legacy ones (".e2ee-"
// and digits) that begin with that identity. Refuses an insecure or swapped one.
tl::expected<void, std::string> cleanupPrivateTemps(const std::string& target,
                                                    const e2ee::Identity* identity);
// Whether the first 1,024 bytes of the open file begin {"identity":{"age":<ageText>.
[[nodiscard]] bool legacyTempIdentity(int fd, std::string_view ageText);

// The history key: exactly 32 bytes in `<crypto_path>.history.key`, a private regular file.
tl::expected<Bytes, std::string> historyKey(const client::Config& cfg);

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_STATE_H_

// The part of a device's encrypted state that grows with every message it sends or reads: the
// sealed message keys, their search indexes, the consumed capsules and the digest of each send.
// It lives beside the state file, in `<state>.history/`, as 256 append-only files chosen by a
// hash of each record's message identifier, so that an operation reads only the files of the
// messages it looks up and writes only what it adds, whatever the length of the history.
//
// The state file stays the one commit point: it holds, per file, how many bytes are committed
// (`history_log`). Records are appended and flushed to disk before the state that counts them
// is written, and bytes past the committed length are never read and are cut off by the next
// append. A crash between the two writes, or an older copy of the state file put back, therefore
// sees exactly the history that belongs to the state it reads.
//
// Damage stays with the file it is in. A file that is missing, shorter than its committed length
// or not private, or a line that does not decode, takes away the records it held and no others:
// reads pass over it (damageOf and forEach say where and what), and the next append to a file
// cut short continues after what is left, behind a `lost/` record that keeps the loss in view.
// Values put back later (a restore) take their places again: the count of what a file lacks
// goes down by each (a `lost/` record is written again with what is still missing).
#ifndef OSTREL_CLIENTCRYPTO_HISTORY_STORE_H_
#define OSTREL_CLIENTCRYPTO_HISTORY_STORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "base/bytes.h"
#include "base/json.h"
#include "base/record.h"

namespace ostrel::clientcrypto {

// What this device sent under an idempotency key. On the archive record of a message it sealed,
// the digest of the send: a retry under the key is answered with the stored message, without
// keeping the envelope that was posted. Under sentKey, an outbox entry carried over from a
// state file of the single-file layout, whose confirmation is unknown: kept whole so that a
// retry posts the same envelope again.
struct SentRecord {
  std::string Digest;
  RawJSON Saved;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&SentRecord::Digest, "digest", "SHA-256 of the plaintext send"),
        Field(&SentRecord::Saved, "saved", Omit::kEmpty, "an outbox entry carried over")};
  }
};

// Everything kept under one key. The last line written for a key is its whole record.
struct HistoryRecord {
  std::string ID;
  Bytes Archive;  // the sealed archive value
  Bytes Index;    // the search index of its text
  bool Consumed = false;
  std::optional<SentRecord> Sent;
  // On a `lost/` record: how many archive values the cut it marks took, where that was known.
  std::optional<int64_t> Lost;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&HistoryRecord::ID, "id", "archive identity, or send/ and the key's hash"),
        Field(&HistoryRecord::Archive, "archive", Omit::kEmpty, "sealed archive value"),
        Field(&HistoryRecord::Index, "index", Omit::kEmpty, "search index"),
        Field(&HistoryRecord::Consumed, "consumed", Omit::kEmpty, "capsule consumed"),
        Field(&HistoryRecord::Sent, "sent", Omit::kEmpty, "what this device sent"),
        Field(&HistoryRecord::Lost, "lost", Omit::kEmpty, "archive values a cut took")};
  }
};

// What a damaged file took away: its path, how many archive values (the sealed message keys and
// texts) it lost, and why its records cannot all be read.
struct HistoryDamage {
  std::string File;
  // Archive values lost: exact when the state counted the file's values, else what is known
  // of them (the lines that do not decode), with `Bytes` saying how much more was lost.
  int64_t Records = 0;
  bool Exact = true;
  // Committed bytes that could not be read at all (missing, cut off or not private).
  int64_t Bytes = 0;
  // The keys of the lost records that can still be told, each once.
  std::vector<std::string> Keys;
  std::string Reason;
};

// The store key of an outbox entry carried over ("send/" and the idempotency key's SHA-256, so
// that any key fits a file line as it is).
[[nodiscard]] std::string sentKey(std::string_view idempotencyKey);

class HistoryStore {
 public:
  static constexpr int kFiles = 256;
  // Largest committed length read from one file: far above what a long history puts there.
  static constexpr int64_t kMaxFileBytes = int64_t{1} << 30;

  HistoryStore() = default;
  HistoryStore(const HistoryStore& other);
  HistoryStore& operator=(const HistoryStore& other);
  HistoryStore(HistoryStore&&) noexcept;
  HistoryStore& operator=(HistoryStore&&) noexcept;
  ~HistoryStore();

  // Binds the store to the state file at `statePath`, whose `history_log` is `committed` and
  // whose `history_records` is `counted`. Forgets whatever was read or added before.
  void open(const std::string& statePath, const std::map<std::string, int64_t>& committed,
            const std::map<std::string, int64_t>& counted = {});
  [[nodiscard]] bool isOpen() const { return !dir_.empty(); }

  // The record under `key`, or none. Reads the key's file once per opening. Where the key's last
  // line does not decode, the line before it; a key of a damaged file may have none (damageOf
  // says why).
  tl::expected<std::optional<HistoryRecord>, std::string> get(const std::string& key) const;
  // The damage of the file that holds `key`, if it has any.
  [[nodiscard]] std::optional<HistoryDamage> damageOf(const std::string& key) const;
  // The records whose key begins with `message` and ":" (the archive records of every sealing
  // of one message identifier, which share a file).
  tl::expected<std::vector<HistoryRecord>, std::string> ofMessage(
      const std::string& message) const;
  // Where a record put comes from. A recovered record holds a value this device held before
  // (a restore of a backup sealed under its own history key): in a file that lost values
  // without saying which, it is taken to be one of them, so that what the file still lacks is
  // counted without it. A new one counts as an added value unless its key names a line of the
  // file that no longer decodes.
  enum class Origin { kNew, kRecovered };
  // Replaces the record under its key; written by the next flush.
  tl::expected<void, std::string> put(HistoryRecord record, Origin origin = Origin::kNew);
  // Every record that reads (the latest of each key), in no particular order; stops at the
  // first error. The damage of each damaged file goes to `damaged` when given.
  tl::expected<void, std::string> forEach(
      const std::function<tl::expected<void, std::string>(const HistoryRecord&)>& fn,
      std::vector<HistoryDamage>* damaged = nullptr) const;

  // For a state file that counts none of its history files (a client from before them loaded
  // it without its history and wrote it back without history_log): counts every whole line of
  // each file, and puts again, not consumed, every record marked consumed, since a mark the
  // journal has not reached would hide that the state is an older copy (the capsules the state
  // itself consumed are all behind its journal cursor). Returns how many records it found.
  tl::expected<int64_t, std::string> adoptUncounted(std::map<std::string, int64_t>& committed);

  // Every record by key (the latest of each), read whole.
  tl::expected<std::map<std::string, HistoryRecord>, std::string> records() const;

  // Whether records wait to be written.
  [[nodiscard]] bool pending() const;
  enum class Sync { kNow, kLater };
  // Appends the waiting records to their files, then sets `committed` to the new lengths (the
  // `history_log` of the state file at `statePath`, the file the store was opened for, to be
  // written after this). With kNow the appends are on disk when it returns; with kLater only
  // once sync() has succeeded, which must come before the state that counts them is written.
  tl::expected<void, std::string> flush(const std::string& statePath,
                                        std::map<std::string, int64_t>& committed,
                                        Sync sync = Sync::kNow);
  // Whether appends of a kLater flush wait for sync().
  [[nodiscard]] bool unsynced() const { return !unsynced_.empty() || syncFolders_; }
  // Flushes those appends (and the folder entries of new files) to disk. After a failure the
  // store refuses every later flush: the lengths it counted may not be on disk.
  tl::expected<void, std::string> sync();

  // Per file, how many archive values its committed bytes hold, for the files counted so far:
  // the `history_records` to be written beside `history_log` (so that a file lost later can be
  // said to have taken that many). Flushes count the files they write; reading a file whole
  // counts it too.
  [[nodiscard]] const std::map<std::string, int64_t>& counted() const { return counted_; }

  // The path of the file that holds `key`.
  [[nodiscard]] std::string pathOfKey(std::string_view key) const;

  // Bytes written to the store's files by flushes since opening (for measurements).
  [[nodiscard]] int64_t bytesWritten() const { return written_; }

 private:
  // One file as this opening knows it: its committed bytes, read once, and the records added
  // since, written by the next flush.
  struct File {
    bool loaded = false;
    std::string text;
    std::map<std::string, HistoryRecord> added;
    // Why the committed bytes could not all be read (missing, cut short, not private), or empty.
    std::string damage;
    // Not private: neither read nor written.
    bool exposed = false;
    // The keys of `added` put as recovered.
    std::set<std::string> recovered;

    ~File();
  };
  tl::expected<File*, std::string> load(int n) const;
  // Decodes the latest record of each key of file n's committed text into `latest` (when
  // given), and says what of the file does not read.
  std::optional<HistoryDamage> scan(int n, const File& f,
                                    std::map<std::string, HistoryRecord>* latest) const;
  [[nodiscard]] std::string pathOf(int n) const;

  void closeUnsynced();

  std::string dir_;
  std::map<std::string, int64_t> committed_;
  mutable std::map<std::string, int64_t> counted_;
  mutable std::map<int, std::unique_ptr<File>> files_;
  int64_t written_ = 0;
  // Files appended to by a kLater flush, open until sync(); whether the store's folder (and the
  // one holding it) gained entries since.
  std::vector<std::pair<int, std::string>> unsynced_;
  bool syncFolders_ = false;
  bool newFolder_ = false;
  std::string broken_;
};

// The file (0 to 255) that holds `key`: chosen by the part before its first ":", so that the
// records of one message identifier share a file.
[[nodiscard]] int historyFileOf(std::string_view key);
// "00" to "ff": the file's name without ".log", and its key in `history_log`.
[[nodiscard]] std::string historyFileName(int n);

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_HISTORY_STORE_H_

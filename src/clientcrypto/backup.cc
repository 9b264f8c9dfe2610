#include "clientcrypto/backup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/files.h"
#include "base/log.h"
#include "base/platform/files.h"
#include "base/record.h"
#include "clientcrypto/archive.h"
#include "clientcrypto/history_store.h"
#include "clientcrypto/state.h"
#include "e2ee/crypto.h"
#include "e2ee/local_seal.h"
#include "e2ee/mls_bridge.h"

namespace ostrel::clientcrypto {

namespace {

constexpr int kBackupVersion = 2;
constexpr size_t kMaxArchivedPayload = 98304;

// The backup file's one record.
struct HistoryBackup {
  std::string RoomID;
  int64_t Version = 0;
  std::string WorkspaceID;
  Bytes Root;
  std::map<std::string, Bytes> Archive;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&HistoryBackup::RoomID, "room_id", Omit::kEmpty, "the independent room, if any"),
        Field(&HistoryBackup::Version, "version", "2"),
        Field(&HistoryBackup::WorkspaceID, "workspace_id", "the workspace"),
        Field(&HistoryBackup::Root, "root", "the pinned creator key"),
        Field(&HistoryBackup::Archive, "archive", "archive identity to sealed value")};
  }
};

bool hexRun(std::string_view s) {
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// "msg_" + 32 hex, ":", 64 hex.
bool entryIdentity(std::string_view id) {
  return id.size() == 4 + 32 + 1 + 64 && id.starts_with("msg_") && id[36] == ':' &&
         hexRun(id.substr(4, 32)) && hexRun(id.substr(37));
}

bool mlsWorkspace(const CryptoState& s) {
  return s.Protocol == e2ee::kProtocolMLS && !s.WorkspaceID.empty();
}

// Both keys of a restore, wiped however it ends.
struct KeyPair {
  Bytes recovery;
  Bytes own;
  ~KeyPair() {
    SecureZero(recovery);
    SecureZero(own);
  }
};

// The recovery key file, examined before it is opened and opened without waiting, so a FIFO or
// a device there (or swapped in meanwhile) is refused rather than waited on.
tl::expected<Bytes, std::string> recoveryKey(const std::string& path) {
  platform::FileInfo st;
  if (platform::StatPath(path, &st) != 0 || !st.regular || !st.ownerOnly) {
    return tl::unexpected(std::string(kRecoveryKeyInsecure));
  }
  auto opened = OpenRegularFile(path, FinalLink::kRefuse, &st);
  if (!opened) {
    return tl::unexpected(std::string(kRecoveryKeyInvalid));
  }
  const int fd = *opened;
  if (!st.ownerOnly) {
    platform::CloseFd(fd);
    return tl::unexpected(std::string(kRecoveryKeyInsecure));
  }
  Bytes key(33);
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = platform::ReadFd(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  platform::CloseFd(fd);
  if (got != 32) {
    SecureZero(key);
    return tl::unexpected(std::string(kRecoveryKeyInvalid));
  }
  key.resize(32);
  return key;
}

// The backup file, at most kMaxHistoryBackup bytes. Only a regular file is read: a FIFO, a
// device or a folder under the name is refused at once ("open <path>: not a regular file").
tl::expected<std::string, std::string> readBackup(const std::string& path) {
  auto opened = OpenRegularFile(path, FinalLink::kFollow);
  if (!opened) {
    return tl::unexpected(opened.error());
  }
  const int fd = *opened;
  std::string text;
  bool failed = false;
  while (text.size() <= kMaxHistoryBackup) {
    const size_t had = text.size();
    text.resize(std::min(kMaxHistoryBackup + 1, had + (size_t{1} << 20)));
    ssize_t n = platform::ReadFd(fd, text.data() + had, text.size() - had);
    if (n < 0 && errno == EINTR) {
      text.resize(had);
      continue;
    }
    if (n < 0) {
      failed = true;
    }
    text.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) {
      break;
    }
  }
  platform::CloseFd(fd);
  if (failed || text.size() > kMaxHistoryBackup) {
    return tl::unexpected(std::string(kBackupTooLarge));
  }
  return text;
}

constexpr size_t kReasonsInWarning = 10;

// A value of the archive that does not open under the history key.
struct Unopened {
  std::string id;
  std::string file;
  std::string reason;
};

// What a backup could not carry: one entry per record that can be named (a value that does not
// open, a line that does not decode) and one per damaged file for what went with its bytes, in
// the order of their files. `records` sums them; `unknownBytes` is what was lost where nobody
// counted how many records it held.
struct LeftOut {
  JSON entries = JSON::array();
  int64_t records = 0;
  int64_t unknownBytes = 0;
  std::string reasons;
};

LeftOut leftOut(const std::vector<HistoryDamage>& damaged, const std::vector<Unopened>& unopened) {
  std::map<std::pair<std::string, std::string>, JSON> byPlace;  // (file, record)
  for (const auto& d : damaged) {
    for (const auto& key : d.Keys) {
      byPlace[{d.File, key}] =
          JSON{{"file", d.File}, {"record", key}, {"records", 1},
               {"reason", "local encryption history is damaged: the record of " + key + " in " +
                              d.File + " does not decode"}};
    }
    const int64_t rest = std::max<int64_t>(0, d.Records - static_cast<int64_t>(d.Keys.size()));
    // Damage that is known to have taken no archive value (all of it mended since, or only
    // records without one) leaves nothing out of a backup.
    if (rest > 0 || !d.Exact) {
      JSON e{{"file", d.File}, {"records", rest}};
      if (d.Exact) {
        e["reason"] = d.Reason + " (" + std::to_string(rest) + " archived message key" +
                      (rest == 1 ? "" : "s") + " lost)";
      } else {
        e["lost_bytes"] = d.Bytes;
        e["reason"] = d.Reason + " (" + std::to_string(d.Bytes) +
                      " bytes lost; how many records they held is not recorded)";
      }
      byPlace[{d.File, ""}] = std::move(e);
    }
  }
  for (const auto& u : unopened) {
    byPlace[{u.file, u.id}] =
        JSON{{"file", u.file}, {"record", u.id}, {"records", 1}, {"reason", u.reason}};
  }
  LeftOut out;
  for (auto& [place, e] : byPlace) {
    out.records += e["records"].get<int64_t>();
    if (e.contains("lost_bytes")) {
      out.unknownBytes += e["lost_bytes"].get<int64_t>();
    }
    // The warning line names the first few; `unreadable` has every one.
    if (out.entries.size() < kReasonsInWarning) {
      out.reasons += (out.reasons.empty() ? "" : "; ") + e["reason"].get<std::string>();
    }
    out.entries.push_back(std::move(e));
  }
  if (out.entries.size() > kReasonsInWarning) {
    out.reasons += "; and " + std::to_string(out.entries.size() - kReasonsInWarning) +
                   " more (listed in unreadable)";
  }
  return out;
}

}  // namespace

tl::expected<JSON, std::string> backupHistory(const ContextPtr& ctx, const std::string& out,
                                              const client::Config& cfg) {
  // The file is written once the state's lock is released: nothing the output folder holds (a
  // slow disk, a FIFO under a leftover's name) keeps other operations of the device waiting.
  std::string line;
  auto made = withCrypto(ctx, cfg, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
    if (!mlsWorkspace(s)) {
      return tl::unexpected(std::string(kBackupNeedsMLS));
    }
    KeyPair keys;
    auto history = historyKey(cfg);
    if (!history) {
      return tl::unexpected(history.error());
    }
    keys.own = std::move(*history);
    if (out.empty()) {
      return tl::unexpected(std::string(kBackupNeedsPath));
    }
    auto absolute = platform::AbsolutePath(out);
    if (!absolute) {
      return tl::unexpected(absolute.error());
    }
    HistoryBackup backup{s.RoomID, kBackupVersion, s.WorkspaceID, s.Root, {}};
    // Every value is opened as it is copied: a backup carries only what a restore can take.
    std::vector<HistoryDamage> damaged;
    std::vector<Unopened> unopened;
    auto listed = s.History.forEach(
        [&](const HistoryRecord& r) -> tl::expected<void, std::string> {
          if (r.Archive.empty()) {
            return {};
          }
          auto opened = openArchived(keys.own, s, r.ID, r.Archive);
          if (!opened) {
            unopened.push_back({r.ID, s.History.pathOfKey(r.ID), opened.error()});
            return {};
          }
          SecureZero(opened->Key);
          SecureZero(opened->Payload);
          backup.Archive[r.ID] = r.Archive;
          return {};
        },
        &damaged);
    if (!listed) {
      return tl::unexpected(listed.error());
    }
    const LeftOut left = leftOut(damaged, unopened);
    line = CanonicalJSON(ToGeneric(backup)) + "\n";
    JSON result{{"path", std::move(*absolute)},
                {"entries", backup.Archive.size()},
                {"history_key_path", cfg.CryptoPath + ".history.key"},
                {"next", std::string(kBackupNext)}};
    if (!left.entries.empty()) {
      result["unreadable_records"] = left.records;
      result["unreadable"] = left.entries;
      std::string warning = "the backup leaves out " + std::to_string(left.records) + " record" +
                            (left.records == 1 ? "" : "s") + " it could not read";
      if (left.unknownBytes > 0) {
        warning += ", and whatever " + std::to_string(left.unknownBytes) +
                   " lost bytes of history held (how many records is not recorded)";
      }
      result["warning"] = warning + ": " + left.reasons;
    }
    return result;
  });
  if (!made) {
    return made;
  }
  // A run stopped midway leaves no file under the path, only a recognisable temporary that the
  // next backup to the same path removes.
  if (auto written = WriteNewPrivateFile((*made)["path"].get<std::string>(), line); !written) {
    return tl::unexpected(written.error());
  }
  if (made->contains("warning")) {
    LogWarn("ostrel: " + (*made)["warning"].get<std::string>());
  }
  return made;
}

tl::expected<JSON, std::string> restoreHistory(const ContextPtr& ctx, const std::string& file,
                                               const std::string& keyFile,
                                               const client::Config& cfg) {
  // Both files are read before the state's lock is taken: one that is slow to read (a network
  // folder, a stick) holds up none of the device's other work meanwhile. Their failures are
  // reported in the restore's own order below.
  auto text = readBackup(file);
  KeyPair keys;
  auto recovery = recoveryKey(keyFile.empty() ? cfg.CryptoPath + ".history.key" : keyFile);
  if (recovery) {
    keys.recovery = std::move(*recovery);
  }
  return withCrypto(ctx, cfg, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
    if (!mlsWorkspace(s)) {
      return tl::unexpected(std::string(kRestoreNeedsMLS));
    }
    if (!text) {
      return tl::unexpected(text.error());
    }
    HistoryBackup backup;
    const bool decoded = static_cast<bool>(Decode(*text, backup));
    if (!decoded || backup.Version != kBackupVersion || backup.RoomID != s.RoomID ||
        backup.WorkspaceID != s.WorkspaceID || backup.Root != s.Root) {
      return tl::unexpected(std::string(kBackupForeign));
    }
    if (!recovery) {
      return tl::unexpected(recovery.error());
    }
    auto own = historyKey(cfg);
    if (!own) {
      return tl::unexpected(own.error());
    }
    keys.own = std::move(*own);
    // A backup sealed under this device's own key holds only values this device held: each one
    // it lacks now is one it lost, and a damaged file counts it back.
    const auto origin = ConstantTimeEqual(keys.recovery.data(), keys.recovery.size(),
                                          keys.own.data(), keys.own.size())
                            ? HistoryStore::Origin::kRecovered
                            : HistoryStore::Origin::kNew;

    std::map<std::string, Bytes> restored;
    std::map<std::string, Bytes> indexes;
    // An entry that does not open is left out; when none opens, the key is the wrong one.
    size_t unopened = 0;
    for (const auto& [id, sealed] : backup.Archive) {
      if (!entryIdentity(id)) {
        return tl::unexpected(std::string(kBadEntryIdentity));
      }
      const std::string aad = archiveAAD(s, id);
      auto opened = e2ee::OpenLocal(keys.recovery, sealed, e2ee::View(aad));
      if (!opened) {
        unopened += 1;
        continue;
      }
      ArchiveEntry entry;
      const bool ok = static_cast<bool>(Decode(
          std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()),
          entry));
      SecureZero(*opened);
      if (!ok || entry.Key.size() != 32 || entry.Payload.size() > kMaxArchivedPayload) {
        SecureZero(entry.Key);
        SecureZero(entry.Payload);
        return tl::unexpected(std::string(kBadArchivedContent));
      }
      auto existing = historyRecord(s, id);
      if (!existing) {
        SecureZero(entry.Key);
        SecureZero(entry.Payload);
        return tl::unexpected(existing.error());
      }
      // A local value that opens is kept. One that does not (damaged on disk) gives way to
      // the backup's, which opened above.
      if (!existing->Archive.empty()) {
        auto local = openArchived(keys.own, s, id, existing->Archive);
        if (local) {
          SecureZero(local->Key);
          SecureZero(local->Payload);
          SecureZero(entry.Key);
          SecureZero(entry.Payload);
          continue;
        }
      }
      std::string plain = Encode(entry);
      auto resealed = e2ee::SealLocal(keys.own, e2ee::View(plain), e2ee::View(aad));
      SecureZero(plain);
      if (!entry.Payload.empty()) {
        EncryptedBody body;
        if (Decode(std::string_view(reinterpret_cast<const char*>(entry.Payload.data()),
                                    entry.Payload.size()),
                   body)) {
          indexes[id] = historyIndex(keys.own, body.Text);
        }
        SecureZero(body.Text);
      }
      SecureZero(entry.Key);
      SecureZero(entry.Payload);
      if (!resealed) {
        return tl::unexpected(resealed.error());
      }
      restored[id] = std::move(*resealed);
    }
    if (unopened > 0 && unopened == backup.Archive.size()) {
      return tl::unexpected(std::string(kBackupAuthFailed));
    }
    const size_t added = restored.size();
    for (auto& [id, value] : restored) {
      auto record = historyRecord(s, id);
      if (!record) {
        return tl::unexpected(record.error());
      }
      record->Archive = std::move(value);
      if (auto index = indexes.find(id); index != indexes.end()) {
        record->Index = std::move(index->second);
      }
      if (auto ok = s.History.put(std::move(*record), origin); !ok) {
        return tl::unexpected(ok.error());
      }
    }
    JSON result{{"restored_entries", added}, {"session_state_restored", false}};
    if (unopened > 0) {
      result["unreadable_entries"] = unopened;
      result["warning"] = std::to_string(unopened) + " of the backup's " +
                          std::to_string(backup.Archive.size()) +
                          " entries do not open under its recovery key (damaged) and were left "
                          "out; every other entry was imported";
      LogWarn("ostrel: " + result["warning"].get<std::string>());
    }
    return result;
  });
}

}  // namespace ostrel::clientcrypto

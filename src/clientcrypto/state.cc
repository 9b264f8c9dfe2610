#include "clientcrypto/state.h"

#include <cerrno>
#include <future>
#include <mutex>
#include <ostream>
#include <system_error>
#include <tuple>
#include <type_traits>

#include "base/files.h"
#include "base/log.h"
#include "base/ids.h"
#include "base/platform/files.h"
#include "e2ee/crypto.h"
#include "e2ee/mls_bridge.h"

namespace ostrel::clientcrypto {

namespace {

// One mutex for every state file of the process: the lock file excludes other processes, this
// excludes the other threads of this one (flock would let them share).
std::mutex& cryptoMutex() {
  static std::mutex mu;
  return mu;
}

std::string baseOf(const std::string& path) { return platform::BaseNameOf(path); }

bool privateRegular(const platform::FileInfo& st) { return st.regular && st.ownerOnly; }

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reads a whole open file (bounded), zeroing what it read on failure.
tl::expected<std::string, std::string> readAll(int fd, const std::string& path) {
  std::string out;
  platform::FileInfo st;
  if (platform::StatFd(fd, &st) == 0 && st.size > 0) {
    if (static_cast<size_t>(st.size) > kMaxStateBytes) {
      return tl::unexpected(path + " is larger than " + std::to_string(kMaxStateBytes) + " bytes");
    }
    out.reserve(static_cast<size_t>(st.size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = platform::ReadFd(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::string e = ErrnoText("read", path);
      SecureZero(out);
      SecureZero(buf, sizeof buf);
      return tl::unexpected(e);
    }
    if (n == 0) {
      break;
    }
    if (out.size() + static_cast<size_t>(n) > kMaxStateBytes) {
      SecureZero(out);
      SecureZero(buf, sizeof buf);
      return tl::unexpected(path + " is larger than " + std::to_string(kMaxStateBytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  SecureZero(buf, sizeof buf);
  return out;
}

// One JSON string literal starting at s[i] (a quote); returns its unescaped text and moves i past
// it, or nullopt.
std::optional<std::string> stringToken(std::string_view s, size_t& i) {
  if (i >= s.size() || s[i] != '"') {
    return std::nullopt;
  }
  size_t j = i + 1;
  while (j < s.size() && s[j] != '"') {
    j += s[j] == '\\' ? 2 : 1;
  }
  if (j >= s.size()) {
    return std::nullopt;
  }
  try {
    auto v = JSON::parse(s.substr(i, j + 1 - i));
    i = j + 1;
    return v.get<std::string>();
  } catch (const JSON::exception&) {
    return std::nullopt;
  }
}

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) {
    ++i;
  }
}

bool expectChar(std::string_view s, size_t& i, char c) {
  skipSpace(s, i);
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

// Moves an orphan history key (one without a state) aside under a name that is not taken.
tl::expected<std::string, std::string> moveAside(const std::string& key) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t n = 0;
    RandomBytes(&n, sizeof n);
    std::string aside = key + ".orphan-" + std::to_string(n % 1000000000000ULL);
    if (platform::MoveNoReplace(key, aside) == 0) {
      return aside;
    }
    if (errno != EEXIST) {
      return tl::unexpected(ErrnoText("move aside", key));
    }
  }
  return tl::unexpected("move aside " + key + ": no free name");
}

tl::expected<void, std::string> writeHistoryKey(const std::string& path) {
  Bytes key = RandomBytes(32);
  int fd = platform::OpenFile(path, platform::kOpenWrite | platform::kOpenCreate |
                                        platform::kOpenExclusive | platform::kOpenNoFollow);
  if (fd < 0) {
    SecureZero(key);
    return tl::unexpected(ErrnoText("create", path));
  }
  ssize_t n = platform::WriteFd(fd, key.data(), key.size());
  SecureZero(key);
  if (n != 32) {
    std::string e = ErrnoText("write", path);
    platform::CloseFd(fd);
    return tl::unexpected(e);
  }
  if (platform::SyncFd(fd) != 0) {
    std::string e = ErrnoText("flush", path);
    platform::CloseFd(fd);
    return tl::unexpected(e);
  }
  if (platform::CloseFd(fd) != 0) {
    return tl::unexpected(ErrnoText("close", path));
  }
  return {};
}

// Whether `valid` (one JSON value) is already the text the canonical writer gives it, so that
// it can be written as it is: no space between tokens, nothing in a text the writer escapes
// ('<', '>', '&') and nothing outside ASCII (U+2028 and U+2029 are escaped too; other bytes are
// rare here and take the general path). Escapes are kept as written by the writer as well.
bool writtenAsHeld(std::string_view valid) {
  bool inString = false;
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c >= 0x80) {
      return false;
    }
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      } else if (c == '<' || c == '>' || c == '&') {
        return false;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    } else if (c == '"') {
      inString = true;
    }
  }
  return true;
}

// A held JSON text of the state as WriteValue writes it. Every held text of a state is one JSON
// value: it was either read from a state file that parsed as a whole, or made by the canonical
// writer (outbox entries, invitations) or by the parsed reply of the MLS module (group states).
// Most are already compact, and writing them as they are spares parsing each again on every
// save; an outbox of a thousand sends is most of a state.
void writeHeld(JsonWriter& w, const RawJSON& held) {
  if (!held.text.empty() && writtenAsHeld(held.text)) {
    w.RawValue(held.text);
    return;
  }
  WriteValue(w, held);
}

template <class T>
void writeStateValue(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, RawJSON>) {
    writeHeld(w, v);
  } else if constexpr (std::is_same_v<T, std::map<std::string, RawJSON>>) {
    w.BeginObject();
    for (const auto& [k, held] : v) {
      w.Key(k);
      writeHeld(w, held);
    }
    w.EndObject();
  } else {
    WriteValue(w, v);
  }
}

// The text of the withCrypto or RoomStates item running on this thread, if any.
thread_local HeldStateText* tHeldText = nullptr;

// Whether a DeferredJournalSave scope is open on this thread.
thread_local bool tJournalSaveDeferred = false;

// A state file of the single-file layout held its whole archive, index, consumed capsules and
// every outbox entry ever saved. They move into the history store, to be written by the next
// save, which then leaves them out of the state file. Outbox entries of such a file may or may
// not have been confirmed: each is kept whole under its key, so that a retry still posts the
// same envelope. (A state of the present layout that holds outbox entries has history_log set,
// since each sealing archives its key alongside; `singleFile` says whether it was unset as
// loaded.) Each record is merged onto the one already there: an earlier client may have written
// the state beside a history it did not count (adoptHistory).
tl::expected<void, std::string> carryForward(CryptoState& state, bool singleFile) {
  std::map<std::string, bool> consumed;
  if (!state.LegacyConsumed.text.empty() && state.LegacyConsumed.text != kHistoryLayout &&
      !Decode(state.LegacyConsumed.text, consumed)) {
    return tl::unexpected(std::string(kStateInvalid));
  }
  SecureZero(state.LegacyConsumed.text);
  state.LegacyConsumed.text = kHistoryLayout;
  std::map<std::string, HistoryRecord> records;
  for (auto& [id, sealed] : state.LegacyArchive) {
    records[id].Archive = std::move(sealed);
  }
  for (auto& [id, index] : state.LegacySearchIndex) {
    records[id].Index = std::move(index);
  }
  for (const auto& [id, was] : consumed) {
    records[id].Consumed = was;
  }
  state.LegacyArchive.clear();
  state.LegacySearchIndex.clear();
  if (singleFile) {
    for (auto& [key, entry] : state.Outbox) {
      records[sentKey(key)].Sent = SentRecord{"", std::move(entry)};
    }
    state.Outbox.clear();
  }
  for (auto& [id, r] : records) {
    auto found = state.History.get(id);
    if (!found) {
      return tl::unexpected(found.error());
    }
    HistoryRecord merged = *found ? std::move(**found) : HistoryRecord{};
    merged.ID = id;
    if (!r.Archive.empty()) {
      merged.Archive = std::move(r.Archive);
    }
    if (!r.Index.empty()) {
      merged.Index = std::move(r.Index);
    }
    merged.Consumed = merged.Consumed || r.Consumed;
    if (r.Sent) {
      merged.Sent = std::move(r.Sent);
    }
    if (auto ok = state.History.put(std::move(merged)); !ok) {
      return ok;
    }
  }
  return {};
}

// A state file that counts none of the history files beside it, although this version always
// marks its states (kHistoryLayout): a client from before the history files loaded it without
// them and wrote it back. Its history is still there, whole (such a client never writes those
// files): it is counted again, so that this state reads it and the next append does not cut it.
tl::expected<void, std::string> adoptHistory(const std::string& path, CryptoState& state) {
  if (!state.HistoryLog.empty() || state.LegacyConsumed.text == kHistoryLayout) {
    return {};
  }
  auto found = state.History.adoptUncounted(state.HistoryLog);
  if (!found) {
    return tl::unexpected(found.error());
  }
  if (*found > 0) {
    LogWarn("ostrel: " + path +
            " was written by an earlier client that does not know its history files; took back "
            "the " + std::to_string(*found) + " records of " + path + ".history/");
  }
  return {};
}

}  // namespace

tl::expected<e2ee::Device, std::string> CryptoState::OwnDevice(std::string_view agent) const {
  auto d = Identity.Device(agent);
  if (!d) {
    return d;
  }
  d->Protocol = Protocol;
  d->KeyPackage = KeyPackage;
  return d;
}

bool CryptoState::IsCreator() const {
  return Identity.SigningKey.size() == 64 && Root.size() == 32 &&
         std::equal(Root.begin(), Root.end(), Identity.SigningKey.begin() + 32);
}

void ZeroState(CryptoState& s) {
  SecureZero(s.Identity.Age);
  SecureZero(s.Identity.SigningKey);
  SecureZero(s.MLS.text);
  SecureZero(s.PrivateMLS.text);
  for (auto& [id, sealed] : s.LegacyArchive) {
    SecureZero(sealed);
  }
  for (auto& [id, index] : s.LegacySearchIndex) {
    SecureZero(index);
  }
  s.History = HistoryStore();
}

std::string privateTempPrefix(const std::string& target) {
  return ".e2ee-" + HexEncode(Sha256(baseOf(target))) + "-";
}

tl::expected<void, std::string> syncPrivateDirectory(const std::string& path) {
  const std::string dir = DirOf(path);
  if (platform::SyncDirectory(dir) != 0) {
    return tl::unexpected(ErrnoText("flush directory", dir));
  }
  return {};
}

tl::expected<void, std::string> replacePrivate(const std::string& tmp, const std::string& target) {
  if (platform::MoveIntoPlace(tmp, target) != 0) {
    return tl::unexpected(ErrnoText("replace", target));
  }
  return syncPrivateDirectory(target);
}

bool legacyTempIdentity(int fd, std::string_view ageText) {
  if (ageText.empty()) {
    return false;
  }
  char buf[1024];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = platform::ReadAt(fd, buf + got, sizeof buf - got, got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string_view s(buf, got);
  size_t i = 0;
  bool match = false;
  if (expectChar(s, i, '{')) {
    skipSpace(s, i);
    auto k1 = stringToken(s, i);
    if (k1 && *k1 == "identity" && expectChar(s, i, ':') && expectChar(s, i, '{')) {
      skipSpace(s, i);
      auto k2 = stringToken(s, i);
      if (k2 && *k2 == "age" && expectChar(s, i, ':')) {
        skipSpace(s, i);
        auto v = stringToken(s, i);
        match = v && *v == ageText;
        if (v) {
          SecureZero(*v);
        }
      }
    }
  }
  SecureZero(buf, sizeof buf);
  return match;
}

tl::expected<void, std::string> cleanupPrivateTemps(const std::string& target,
                                                    const e2ee::Identity* identity) {
  const std::string dir = DirOf(target);
  const std::string prefix = privateTempPrefix(target);
  std::vector<std::string> names;
  if (platform::ListDirectory(dir, &names) != 0) {
    return tl::unexpected(ErrnoText("list", dir));
  }
  bool removed = false;
  for (const std::string& name : names) {
    const bool current = name.starts_with(prefix);
    const bool legacy = !current && identity != nullptr && name.starts_with(".e2ee-") &&
                        allDigits(std::string_view(name).substr(6));
    if (!current && !legacy) {
      continue;
    }
    const std::string path = JoinPath(dir, name);
    platform::FileInfo st;
    if (platform::StatPath(path, &st) != 0) {
      if (errno == ENOENT) {
        continue;
      }
      return tl::unexpected(ErrnoText("examine", path));
    }
    if (!privateRegular(st)) {
      if (current) {
        return tl::unexpected(std::string(kInsecureTemp));
      }
      continue;
    }
    if (legacy) {
      int fd = platform::OpenFile(path, platform::kOpenRead | platform::kOpenNoFollow);
      if (fd < 0) {
        if (errno == ENOENT) {
          continue;
        }
        return tl::unexpected(ErrnoText("open", path));
      }
      platform::FileInfo opened;
      bool same = platform::StatFd(fd, &opened) == 0 && opened.device == st.device &&
                  opened.inode == st.inode;
      if (!same) {
        platform::CloseFd(fd);
        return tl::unexpected(std::string(kTempChanged));
      }
      bool ours = legacyTempIdentity(fd, identity->Age);
      platform::CloseFd(fd);
      if (!ours) {
        continue;
      }
    }
    if (platform::RemoveFile(path) != 0 && errno != ENOENT) {
      return tl::unexpected(ErrnoText("remove", path));
    }
    removed = true;
  }
  if (removed) {
    return syncPrivateDirectory(target);
  }
  return {};
}

tl::expected<void, std::string> privateJSONWithReplacement(const std::string& target,
                                                           std::string_view bytes,
                                                           const ReplaceFn& replace) {
  if (auto ok = MakePrivateDirs(DirOf(target)); !ok) {
    return ok;
  }
  if (auto ok = cleanupPrivateTemps(target, nullptr); !ok) {
    return ok;
  }
  return WritePrivateFile(target, bytes, SyncDir::kYes, privateTempPrefix(target), replace);
}

std::string encodeState(const CryptoState& state, size_t sizeHint) {
  // WriteRecord's loop, with the held texts written by writeHeld.
  JsonWriter w;
  if (sizeHint > 0) {
    w.Reserve(sizeHint + sizeHint / 8 + 4096);
  }
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& value = state.*(field.member);
          if (field.omit == Omit::kEmpty && IsEmptyValue(value)) {
            return;
          }
          w.Key(field.key);
          writeStateValue(w, value);
        };
        (one(f), ...);
      },
      CryptoState::Fields());
  w.EndObject();
  return w.Take();
}

HeldStateText::HeldStateText(const std::string& path, std::string& text)
    : path_(path), text_(text), outer_(tHeldText) {
  tHeldText = this;
}

HeldStateText::~HeldStateText() { tHeldText = outer_; }

DeferredJournalSave::DeferredJournalSave() : outer_(tJournalSaveDeferred) {
  tJournalSaveDeferred = true;
}

DeferredJournalSave::~DeferredJournalSave() { tJournalSaveDeferred = outer_; }

bool DeferredJournalSave::active() { return tJournalSaveDeferred; }

namespace {

// Binds the state's history store to `path` when it is not bound yet, and appends what waits in
// it; the state's history_log then counts it. The appends reach the disk in writeState.
tl::expected<void, std::string> flushHistory(const std::string& path, CryptoState& state) {
  if (!state.History.isOpen()) {
    state.History.open(path, state.HistoryLog, state.HistoryRecords);
  }
  auto flushed = state.History.flush(path, state.HistoryLog, HistoryStore::Sync::kLater);
  if (flushed) {
    state.HistoryRecords = state.History.counted();
  }
  return flushed;
}

// Writes the state's encoding at `path`. The history it counts goes to disk beside the state's
// own temporary file, and the rename that makes the state current waits for both: two flushes
// to disk side by side instead of one after the other.
tl::expected<void, std::string> writeState(const std::string& path, CryptoState& state,
                                           std::string_view encoded) {
  if (!state.History.unsynced()) {
    return privateJSONWithReplacement(path, encoded, replacePrivate);
  }
  auto synced = std::async(std::launch::async, [&state] { return state.History.sync(); });
  return privateJSONWithReplacement(
      path, encoded,
      [&synced](const std::string& tmp, const std::string& target)
          -> tl::expected<void, std::string> {
        if (auto ok = synced.get(); !ok) {
          return ok;
        }
        return replacePrivate(tmp, target);
      });
}

}  // namespace

tl::expected<void, std::string> saveState(const std::string& path, CryptoState& state) {
  if (state.Stale) {
    return tl::unexpected(std::string(kStaleOrCloned));
  }
  if (auto ok = flushHistory(path, state); !ok) {
    return ok;
  }
  HeldStateText* held = tHeldText != nullptr && tHeldText->path_ == path ? tHeldText : nullptr;
  std::string encoded = encodeState(state, held != nullptr ? held->text_.size() : 0);
  auto written = writeState(path, state, encoded);
  if (written && held != nullptr) {
    SecureZero(held->text_);
    held->text_ = std::move(encoded);
    held->saved_ = true;
  } else {
    SecureZero(encoded);
  }
  return written;
}

tl::expected<void, std::string> newCrypto(const ContextPtr& ctx, const std::string& path,
                                          const std::string& server, const Bytes& root,
                                          std::ostream* notice) {
  if (auto ok = MakePrivateDirs(DirOf(path)); !ok) {
    return ok;
  }
  auto lock = TakeLock(path);
  if (!lock) {
    return tl::unexpected(lock.error());
  }
  platform::FileInfo st;
  if (platform::StatPath(path, &st) == 0 || errno != ENOENT) {
    return tl::unexpected(std::string(kStateExists));
  }
  auto identity = e2ee::NewIdentity();
  if (!identity) {
    return tl::unexpected(identity.error());
  }
  CryptoState state;
  state.Protocol = e2ee::kProtocolMLS;
  state.LegacyConsumed.text = kHistoryLayout;
  state.Identity = std::move(*identity);
  auto device = state.Identity.Device("");
  if (!device) {
    ZeroState(state);
    return tl::unexpected(device.error());
  }
  state.Root = root.empty() ? device->SigningKey : Bytes(root.begin(), root.end());
  state.Server = server;
  state.AutomaticInvites = root.empty();

  e2ee::MLSRequest req;
  req.Op = "key_package";
  req.SigningKey = state.Identity.SigningKey;
  auto kp = e2ee::MLS(ctx, req);
  SecureZero(req.SigningKey);
  if (!kp) {
    ZeroState(state);
    return tl::unexpected(kp.error().message);
  }
  state.MLS = kp->State;
  state.KeyPackage = kp->Data;

  if (auto ok = MakePrivateDirs(DirOf(path)); !ok) {
    ZeroState(state);
    return ok;
  }
  // A key without a state is what a crash between the two writes leaves behind. It is kept
  // under another name: it may still open an old history backup.
  const std::string keyPath = path + ".history.key";
  if (platform::StatPath(keyPath, &st) == 0) {
    auto aside = moveAside(keyPath);
    if (!aside) {
      ZeroState(state);
      return tl::unexpected(aside.error());
    }
    if (notice != nullptr) {
      *notice << "ostrel: found a history key without an encryption state; kept it as " << *aside
              << '\n';
      notice->flush();
    }
  }
  if (auto ok = writeHistoryKey(keyPath); !ok) {
    ZeroState(state);
    return ok;
  }
  auto saved = saveState(path, state);
  ZeroState(state);
  return saved;
}

tl::expected<void, std::string> CryptoLock::acquire(const ContextPtr& ctx,
                                                   const std::string& path) {
  if (path.empty()) {
    return tl::unexpected(std::string(kNoCryptoPath));
  }
  const ContextPtr c = ctx ? ctx : Context::Background();
  process_ = std::unique_lock(cryptoMutex());
  while (true) {
    std::string error;
    auto r = file_.TryLock(path, &error);
    if (r == LockFile::Result::kAcquired) {
      return {};
    }
    if (r == LockFile::Result::kError) {
      return tl::unexpected(error);
    }
    if (c->WaitFor(kLockRetry)) {
      return tl::unexpected(c->Err().value_or(Context::kCanceled));
    }
  }
}

tl::expected<void, std::string> loadCryptoState(const client::Config& cfg, std::string& text,
                                                CryptoState& state,
                                                const CryptoDecoded& decoded) {
  const std::string& path = cfg.CryptoPath;
  platform::FileInfo st;
  if (platform::StatPath(path, &st) != 0) {
    return tl::unexpected(std::string(kStateMissing));
  }
  if (!privateRegular(st)) {
    return tl::unexpected(std::string(kStateNotPrivate));
  }
  int fd = platform::OpenFile(path, platform::kOpenRead | platform::kOpenNoFollow);
  if (fd < 0) {
    return tl::unexpected(ErrnoText("open", path));
  }
  auto read = readAll(fd, path);
  platform::CloseFd(fd);
  if (!read) {
    return tl::unexpected(read.error());
  }
  text = std::move(*read);
  if (!Decode(text, state)) {
    return tl::unexpected(std::string(kStateInvalid));
  }
  state.History.open(path, state.HistoryLog, state.HistoryRecords);
  const bool singleFile = state.HistoryLog.empty();
  if (auto ok = adoptHistory(path, state); !ok) {
    return ok;
  }
  if (auto ok = carryForward(state, singleFile); !ok) {
    return ok;
  }
  // The checks after decoding: the keys, the server, and leftover temporary files.
  auto checked = [&cfg, &path, &state]() -> tl::expected<void, std::string> {
    if (auto d = state.Identity.Device(state.AgentID); !d) {
      return tl::unexpected(d.error());
    }
    if (cfg.Server != state.Server) {
      return tl::unexpected(std::string(kOtherServer));
    }
    return cleanupPrivateTemps(path, &state.Identity);
  };
  if (!decoded || cfg.Server != state.Server) {
    return checked();
  }
  // They run on a thread of their own while the caller starts its reads: the keys' check is the
  // process's first use of OpenSSL, which readies itself for about as long as a read takes.
  std::future<tl::expected<void, std::string>> checks;
  try {
    checks = std::async(std::launch::async, checked);
  } catch (const std::system_error&) {
    // No thread to spare: they run after the caller's start.
  }
  decoded(state);
  return checks.valid() ? checks.get() : checked();
}

tl::expected<JSON, std::string> withCrypto(const ContextPtr& ctx, const client::Config& cfg,
                                           const CryptoOp<JSON>& op,
                                           const CryptoDecoded& decoded) {
  const std::string& path = cfg.CryptoPath;
  // OpenSSL readies its algorithms beside the lock, the state's loading and the trust check's
  // reads, once per process.
  std::future<void> warm;
  if (!e2ee::WarmUpStarted()) {
    try {
      warm = std::async(std::launch::async, e2ee::WarmUp);
    } catch (const std::system_error&) {
      // No thread to spare: each algorithm readies itself on first use.
    }
  }
  CryptoLock lock;
  if (auto ok = lock.acquire(ctx, path); !ok) {
    return tl::unexpected(ok.error());
  }
  std::string text;
  CryptoState state;
  struct Wipe {
    std::string& text;
    CryptoState& state;
    ~Wipe() {
      SecureZero(text);
      ZeroState(state);
    }
  } wipe{text, state};
  if (auto ok = loadCryptoState(cfg, text, state, decoded); !ok) {
    return tl::unexpected(ok.error());
  }
  tl::expected<JSON, std::string> result;
  {
    HeldStateText held(path, text);
    result = op(state);
  }
  // Progress made before a failure (an advanced group, a consumed capsule, a quarantined
  // message) is kept, unless the failure is that the state is stale or cloned. A state the
  // operation left as it was, or as it last saved it, is not written again.
  auto written = commitState(path, state, text);
  if (!result) {
    return result;
  }
  if (!written) {
    return tl::unexpected(written.error());
  }
  return result;
}

tl::expected<void, std::string> commitState(const std::string& path, CryptoState& state,
                                            std::string& text) {
  if (state.Stale) {
    return tl::unexpected(std::string(kStaleOrCloned));
  }
  if (auto ok = flushHistory(path, state); !ok) {
    return ok;
  }
  std::string encoded = encodeState(state, text.size());
  if (encoded == text) {
    SecureZero(encoded);
    return {};
  }
  auto written = writeState(path, state, encoded);
  if (!written) {
    SecureZero(encoded);
    return written;
  }
  SecureZero(text);
  text = std::move(encoded);
  return {};
}

tl::expected<Bytes, std::string> historyKey(const client::Config& cfg) {
  const std::string path = cfg.CryptoPath + ".history.key";
  platform::FileInfo st;
  if (cfg.CryptoPath.empty() || platform::StatPath(path, &st) != 0 || !privateRegular(st)) {
    return tl::unexpected(
        std::string("local history key is missing or insecure; restore the separate history "
                    "backup"));
  }
  int fd = platform::OpenFile(path, platform::kOpenRead | platform::kOpenNoFollow);
  if (fd < 0) {
    return tl::unexpected(std::string("invalid local history key"));
  }
  Bytes key(33);
  ssize_t n = platform::ReadFd(fd, key.data(), key.size());
  platform::CloseFd(fd);
  if (n != 32) {
    SecureZero(key);
    return tl::unexpected(std::string("invalid local history key"));
  }
  key.resize(32);
  return key;
}

}  // namespace ostrel::clientcrypto

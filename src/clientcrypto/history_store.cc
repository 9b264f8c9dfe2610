#include "clientcrypto/history_store.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>

#include "base/files.h"
#include "base/ids.h"
#include "base/platform/files.h"

namespace ostrel::clientcrypto {

namespace {

constexpr std::string_view kDamaged = "local encryption history is damaged: ";

// Reads exactly `n` bytes from the start of an open file.
tl::expected<std::string, std::string> readPrefix(int fd, size_t n, const std::string& path) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = platform::ReadAt(fd, out.data() + got, n - got, got);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      SecureZero(out);
      return tl::unexpected(ErrnoText("read", path));
    }
    if (r == 0) {
      SecureZero(out);
      return tl::unexpected(std::string(kDamaged) + path + " is shorter than its state records");
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

tl::expected<void, std::string> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = platform::WriteFd(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return tl::unexpected(ErrnoText("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The start of the line that holds `key`'s record: every line is the canonical JSON of a
// HistoryRecord, whose first member is its key.
std::string linePrefix(std::string_view key) {
  return "{\"id\":" + Encode(std::string(key));
}

}  // namespace

HistoryStore::File::~File() { SecureZero(text); }

std::string sentKey(std::string_view idempotencyKey) { return "send/" + Hash(idempotencyKey); }

int historyFileOf(std::string_view key) { return Sha256(key.substr(0, key.find(':')))[0]; }

std::string historyFileName(int n) {
  char name[3];
  std::snprintf(name, sizeof name, "%02x", n & 0xff);
  return name;
}

HistoryStore::HistoryStore(const HistoryStore& other)
    : dir_(other.dir_), committed_(other.committed_), written_(other.written_),
      broken_(other.broken_) {
  for (const auto& [n, f] : other.files_) {
    files_[n] = std::make_unique<File>(File{f->loaded, f->text, f->added});
  }
}

HistoryStore& HistoryStore::operator=(const HistoryStore& other) {
  if (this != &other) {
    HistoryStore copy(other);
    *this = std::move(copy);
  }
  return *this;
}

HistoryStore::HistoryStore(HistoryStore&& other) noexcept { *this = std::move(other); }

HistoryStore& HistoryStore::operator=(HistoryStore&& other) noexcept {
  if (this != &other) {
    closeUnsynced();
    dir_ = std::move(other.dir_);
    committed_ = std::move(other.committed_);
    files_ = std::move(other.files_);
    written_ = other.written_;
    unsynced_ = std::move(other.unsynced_);
    syncFolders_ = other.syncFolders_;
    newFolder_ = other.newFolder_;
    broken_ = std::move(other.broken_);
    other.unsynced_.clear();
    other.syncFolders_ = false;
    other.newFolder_ = false;
  }
  return *this;
}
HistoryStore::~HistoryStore() { closeUnsynced(); }

void HistoryStore::closeUnsynced() {
  for (const auto& [fd, path] : unsynced_) {
    platform::CloseFd(fd);
  }
  unsynced_.clear();
  syncFolders_ = false;
  newFolder_ = false;
}

void HistoryStore::open(const std::string& statePath,
                        const std::map<std::string, int64_t>& committed) {
  closeUnsynced();
  dir_ = statePath + ".history";
  committed_ = committed;
  files_.clear();
  written_ = 0;
  broken_.clear();
}

std::string HistoryStore::pathOf(int n) const { return dir_ + "/" + historyFileName(n) + ".log"; }

tl::expected<HistoryStore::File*, std::string> HistoryStore::load(int n) const {
  auto& slot = files_[n];
  if (!slot) {
    slot = std::make_unique<File>();
  }
  File& f = *slot;
  if (f.loaded) {
    return &f;
  }
  auto it = committed_.find(historyFileName(n));
  const int64_t length = it == committed_.end() ? 0 : it->second;
  if (length < 0 || length > kMaxFileBytes) {
    return tl::unexpected(std::string(kDamaged) + "invalid length of " + pathOf(n));
  }
  if (length > 0) {
    if (dir_.empty()) {
      return tl::unexpected(std::string(kDamaged) + "no state path");
    }
    const std::string path = pathOf(n);
    int fd = platform::OpenFile(path, platform::kOpenRead | platform::kOpenNoFollow);
    if (fd < 0) {
      return tl::unexpected(std::string(kDamaged) + ErrnoText("open", path));
    }
    platform::FileInfo st;
    if (platform::StatFd(fd, &st) != 0 || !st.regular || !st.ownerOnly) {
      platform::CloseFd(fd);
      return tl::unexpected(std::string(kDamaged) + path + " is not a private regular file");
    }
    auto text = readPrefix(fd, static_cast<size_t>(length), path);
    platform::CloseFd(fd);
    if (!text) {
      return tl::unexpected(text.error());
    }
    f.text = std::move(*text);
  }
  f.loaded = true;
  return &f;
}

tl::expected<std::optional<HistoryRecord>, std::string> HistoryStore::get(
    const std::string& key) const {
  auto f = load(historyFileOf(key));
  if (!f) {
    return tl::unexpected(f.error());
  }
  if (auto a = (*f)->added.find(key); a != (*f)->added.end()) {
    return a->second;
  }
  // The last line of the key is its record. Lines start at the text's start or after a line
  // feed, and no JSON text of a record holds a raw line feed.
  const std::string_view text = (*f)->text;
  const std::string prefix = linePrefix(key);
  size_t end = text.size();
  while (end > 0) {
    size_t start = text.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = text.substr(start, end - start);
    if (line.size() > prefix.size() && line.starts_with(prefix) &&
        (line[prefix.size()] == ',' || line[prefix.size()] == '}')) {
      HistoryRecord r;
      if (!Decode(line, r) || r.ID != key) {
        return tl::unexpected(std::string(kDamaged) + "unreadable record in " +
                              pathOf(historyFileOf(key)));
      }
      return r;
    }
    if (start == 0) {
      break;
    }
    end = start - 1;
  }
  return std::nullopt;
}

tl::expected<std::vector<HistoryRecord>, std::string> HistoryStore::ofMessage(
    const std::string& message) const {
  const std::string prefix = message + ":";
  auto f = load(historyFileOf(prefix));
  if (!f) {
    return tl::unexpected(f.error());
  }
  std::vector<std::string> keys;
  const std::string start = linePrefix(prefix);
  const std::string_view text = (*f)->text;
  // The key's JSON text up to its closing quote: a record of the message starts its line with
  // the prefix without that quote.
  const std::string_view open(start.data(), start.size() - 1);
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    if (line.starts_with(open)) {
      HistoryRecord r;
      if (!Decode(line, r)) {
        return tl::unexpected(std::string(kDamaged) + "unreadable record in " +
                              pathOf(historyFileOf(prefix)));
      }
      keys.push_back(r.ID);
    }
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  for (const auto& [key, r] : (*f)->added) {
    if (key.starts_with(prefix)) {
      keys.push_back(key);
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<HistoryRecord> out;
  for (const auto& key : keys) {
    auto r = get(key);
    if (!r) {
      return tl::unexpected(r.error());
    }
    if (*r) {
      out.push_back(std::move(**r));
    }
  }
  return out;
}

tl::expected<void, std::string> HistoryStore::put(HistoryRecord record) {
  auto f = load(historyFileOf(record.ID));
  if (!f) {
    return tl::unexpected(f.error());
  }
  std::string key = record.ID;
  (*f)->added[key] = std::move(record);
  return {};
}

tl::expected<void, std::string> HistoryStore::forEach(
    const std::function<tl::expected<void, std::string>(const HistoryRecord&)>& fn) const {
  for (int n = 0; n < kFiles; ++n) {
    auto f = load(n);
    if (!f) {
      return tl::unexpected(f.error());
    }
    std::map<std::string, HistoryRecord> latest;
    std::string_view text = (*f)->text;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (line.empty()) {
        continue;
      }
      HistoryRecord r;
      if (!Decode(line, r)) {
        return tl::unexpected(std::string(kDamaged) + "unreadable record in " + pathOf(n));
      }
      std::string key = r.ID;
      latest[key] = std::move(r);
    }
    for (const auto& [key, r] : (*f)->added) {
      latest[key] = r;
    }
    for (const auto& [key, r] : latest) {
      if (auto ok = fn(r); !ok) {
        return ok;
      }
    }
  }
  return {};
}

tl::expected<std::map<std::string, HistoryRecord>, std::string> HistoryStore::records() const {
  std::map<std::string, HistoryRecord> out;
  auto listed = forEach([&](const HistoryRecord& r) -> tl::expected<void, std::string> {
    out[r.ID] = r;
    return {};
  });
  if (!listed) {
    return tl::unexpected(listed.error());
  }
  return out;
}

bool HistoryStore::pending() const {
  for (const auto& [n, f] : files_) {
    if (f && !f->added.empty()) {
      return true;
    }
  }
  return false;
}

tl::expected<void, std::string> HistoryStore::flush(const std::string& statePath,
                                                    std::map<std::string, int64_t>& committed,
                                                    Sync sync) {
  if (!broken_.empty()) {
    return tl::unexpected(broken_);
  }
  // A state whose history is empty may be saved anywhere; one with a history only beside the
  // file its history belongs to.
  if (dir_ != statePath + ".history" && (pending() || !committed_.empty())) {
    return tl::unexpected("the encryption history of " + dir_ + " cannot be saved with " +
                          statePath);
  }
  if (!pending()) {
    committed = committed_;
    return sync == Sync::kNow ? this->sync() : tl::expected<void, std::string>{};
  }
  platform::FileInfo dirInfo;
  if (platform::StatPath(dir_, &dirInfo) != 0) {
    newFolder_ = true;
    syncFolders_ = true;
  }
  if (auto ok = MakePrivateDirs(dir_); !ok) {
    return ok;
  }
  for (auto& [n, f] : files_) {
    if (!f || f->added.empty()) {
      continue;
    }
    std::string lines;
    for (const auto& [key, r] : f->added) {
      lines += Encode(r);
      lines += '\n';
    }
    const std::string name = historyFileName(n);
    const std::string path = pathOf(n);
    const int64_t length = committed_[name];
    platform::FileInfo st;
    if (platform::StatPath(path, &st) != 0) {
      syncFolders_ = true;
    }
    int fd = platform::OpenFile(
        path, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenNoFollow);
    if (fd < 0) {
      SecureZero(lines);
      return tl::unexpected(ErrnoText("open", path));
    }
    auto fail = [&](std::string e) -> tl::expected<void, std::string> {
      platform::CloseFd(fd);
      SecureZero(lines);
      return tl::unexpected(std::move(e));
    };
    if (platform::StatFd(fd, &st) != 0 || !st.regular || !st.ownerOnly) {
      return fail(std::string(kDamaged) + path + " is not a private regular file");
    }
    const auto size = static_cast<int64_t>(st.size);
    if (size < length) {
      return fail(std::string(kDamaged) + path + " is shorter than its state records");
    }
    // Bytes past the committed length belong to no state: an append whose state was never
    // written, or one an older state file put back does not count.
    if (size > length && platform::TruncateFd(fd, static_cast<uint64_t>(length)) != 0) {
      return fail(ErrnoText("truncate", path));
    }
    if (platform::SeekFd(fd, length, SEEK_SET) != length) {
      return fail(ErrnoText("seek", path));
    }
    if (auto ok = writeAll(fd, lines, path); !ok) {
      return fail(ok.error());
    }
    unsynced_.emplace_back(fd, path);
    committed_[name] = length + static_cast<int64_t>(lines.size());
    written_ += static_cast<int64_t>(lines.size());
    f->text += lines;
    SecureZero(lines);
    f->added.clear();
  }
  committed = committed_;
  return sync == Sync::kNow ? this->sync() : tl::expected<void, std::string>{};
}

tl::expected<void, std::string> HistoryStore::sync() {
  std::string error;
  for (const auto& [fd, path] : unsynced_) {
    if (platform::SyncFd(fd) != 0 && error.empty()) {
      error = ErrnoText("flush", path);
    }
    if (platform::CloseFd(fd) != 0 && error.empty()) {
      error = ErrnoText("close", path);
    }
  }
  unsynced_.clear();
  if (error.empty() && syncFolders_) {
    if (platform::SyncDirectory(dir_) != 0) {
      error = ErrnoText("flush directory", dir_);
    } else if (newFolder_ && platform::SyncDirectory(DirOf(dir_)) != 0) {
      error = ErrnoText("flush directory", DirOf(dir_));
    }
  }
  syncFolders_ = false;
  newFolder_ = false;
  if (!error.empty()) {
    broken_ = error;
    return tl::unexpected(error);
  }
  return {};
}

}  // namespace ostrel::clientcrypto

#include "clientcrypto/history_store.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <future>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/ids.h"
#include "base/platform/files.h"

namespace ostrel::clientcrypto {

namespace {

constexpr std::string_view kDamaged = "local encryption history is damaged: ";

// Reads up to `n` bytes from the start of an open file; fewer when the file is shorter (`error`
// then says why).
std::string readPrefix(int fd, size_t n, const std::string& path, std::string& error) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = platform::ReadAt(fd, out.data() + got, n - got, got);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      error = std::string(kDamaged) + ErrnoText("read", path);
      break;
    }
    if (r == 0) {
      error = std::string(kDamaged) + path + " is shorter than its state records (" +
              std::to_string(got) + " of " + std::to_string(n) + " bytes)";
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got < n) {
    SecureZero(out.data() + got, n - got);
    out.resize(got);
  }
  return out;
}

// A record that marks where a file cut short went on: bytes `from` to `to` of the file named
// `name` were lost. Its key is never a message's.
constexpr std::string_view kLostPrefix = "lost/";
std::string lostKey(const std::string& name, int64_t from, int64_t to) {
  return std::string(kLostPrefix) + name + "/" + std::to_string(from) + "-" + std::to_string(to);
}

// The bytes a lost record's key ("<file>/<from>-<to>", without "lost/") says were lost.
int64_t lostSpan(std::string_view key) {
  const size_t slash = key.find('/');
  const size_t dash = key.find('-', slash == std::string_view::npos ? 0 : slash);
  if (slash == std::string_view::npos || dash == std::string_view::npos) {
    return 0;
  }
  int64_t from = 0, to = 0;
  const char* a = key.data() + slash + 1;
  const char* b = key.data() + dash + 1;
  if (std::from_chars(a, key.data() + dash, from).ec != std::errc() ||
      std::from_chars(b, key.data() + key.size(), to).ec != std::errc() || to < from) {
    return 0;
  }
  return to - from;
}

std::string notPrivate(const std::string& path) {
  return std::string(kDamaged) + path + " is not a private regular file; make it one (" +
         std::string(platform::PrivateFileWording()) + ", owned by this user) to read its records";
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

// Calls `fn` with each non-empty line of `text`.
template <class Fn>
void eachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty()) {
      fn(line);
    }
  }
}

// The key a line that does not decode was written for, when its start still says it plainly.
std::optional<std::string> keyOfBadLine(std::string_view line) {
  constexpr std::string_view kStart = "{\"id\":\"";
  constexpr size_t kMaxKey = 256;
  if (!line.starts_with(kStart)) {
    return std::nullopt;
  }
  const std::string_view rest = line.substr(kStart.size(), kMaxKey + 1);
  const size_t end = rest.find('"');
  if (end == 0 || end == std::string_view::npos ||
      rest.substr(0, end).find_first_of("\\\n") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(rest.substr(0, end));
}

// The last record of `key` in a file's text that decodes. Lines start at the text's start or
// after a line feed, and no JSON text of a record holds a raw line feed. `badAfter`, when given,
// says whether a later line of the key does not decode.
std::optional<HistoryRecord> lastRecord(std::string_view text, const std::string& key,
                                        bool* badAfter = nullptr) {
  const std::string prefix = linePrefix(key);
  size_t end = text.size();
  while (end > 0) {
    size_t start = text.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = text.substr(start, end - start);
    if (line.size() > prefix.size() && line.starts_with(prefix) &&
        (line[prefix.size()] == ',' || line[prefix.size()] == '}')) {
      // A line of the key that does not decode is lost; the one before it is what the record
      // was before that write (records only gain), as forEach reads it too.
      HistoryRecord r;
      if (Decode(line, r) && r.ID == key) {
        return r;
      }
      SecureZero(r.Archive);
      if (badAfter != nullptr) {
        *badAfter = true;
      }
    }
    if (start == 0) {
      break;
    }
    end = start - 1;
  }
  return std::nullopt;
}

// What a file's text holds, read line by line.
struct TextSummary {
  // By key: whether its latest record that decodes holds an archive value.
  std::map<std::string, bool> archived;
  int64_t badLines = 0;
  // The keys of the lines that do not decode, where their start still says them; each once.
  std::vector<std::string> badKeys;
  // The `lost/` records by key (without "lost/"): the latest count of each, if it has one.
  std::map<std::string, std::optional<int64_t>> lost;
  std::string lastLost;  // the key of the last of them

  [[nodiscard]] int64_t readable() const {
    return std::count_if(archived.begin(), archived.end(), [](const auto& a) { return a.second; });
  }
};

// Reads every line of `text`; the latest record of each key goes to `latest` when given.
TextSummary summarize(std::string_view text, std::map<std::string, HistoryRecord>* latest) {
  TextSummary out;
  eachLine(text, [&](std::string_view line) {
    HistoryRecord r;
    if (!Decode(line, r) || r.ID.empty()) {
      SecureZero(r.Archive);
      out.badLines += 1;
      if (auto key = keyOfBadLine(line)) {
        out.badKeys.push_back(std::move(*key));
      }
      return;
    }
    if (r.ID.starts_with(kLostPrefix)) {
      out.lastLost = r.ID.substr(kLostPrefix.size());
      out.lost[out.lastLost] = r.Lost;
      return;
    }
    out.archived[r.ID] = !r.Archive.empty();
    if (latest != nullptr) {
      std::string key = r.ID;
      (*latest)[key] = std::move(r);
    } else {
      SecureZero(r.Archive);
    }
  });
  std::sort(out.badKeys.begin(), out.badKeys.end());
  out.badKeys.erase(std::unique(out.badKeys.begin(), out.badKeys.end()), out.badKeys.end());
  return out;
}

// How many keys of a file's text hold an archive value in their latest record that decodes.
int64_t archiveValues(std::string_view text) { return summarize(text, nullptr).readable(); }

// The values a file is known to lack, as records put back into it fill them: counted values
// whose lines no longer decode (by key where a line still says it), and the counts of its
// `lost/` records. A value comes back for certain where its key is named; where no key is, only
// a value this device held before (one it recovers) is taken to be one of those that went.
class Gaps {
 public:
  // `values`: the archive values the file's text is counted to hold.
  Gaps(std::string_view text, int64_t values) {
    TextSummary t = summarize(text, nullptr);
    missing_ = std::max<int64_t>(0, values - t.readable());
    for (auto& key : t.badKeys) {
      auto held = t.archived.find(key);
      if ((held == t.archived.end() || !held->second) && !key.starts_with(kLostPrefix)) {
        named_.insert(std::move(key));
      }
    }
    for (const auto& [key, count] : t.lost) {
      if (count.value_or(0) > 0) {
        lost_[key] = *count;
      }
    }
  }
  // A cut this flush records, with the values it took.
  void addLost(const std::string& key, int64_t count) {
    if (count > 0) {
      lost_[key] = count;
    }
  }

  enum class Fill { kCounted, kLost, kNone };
  // A value put back under `key`: kCounted when it takes the place of a counted value that no
  // longer reads, kLost when it stands for one a `lost/` record counts, kNone when it is new.
  Fill fill(const std::string& key, bool recovered) {
    if (missing_ > 0 && named_.erase(key) > 0) {
      missing_ -= 1;
      return Fill::kCounted;
    }
    if (!recovered) {
      return Fill::kNone;
    }
    if (missing_ > static_cast<int64_t>(named_.size())) {
      missing_ -= 1;
      return Fill::kCounted;
    }
    for (auto& [lostKey, count] : lost_) {
      if (count > 0) {
        count -= 1;
        changed_.insert(lostKey);
        return Fill::kLost;
      }
    }
    return Fill::kNone;
  }
  // The `lost/` records whose counts went down, with what is still missing of each.
  [[nodiscard]] std::map<std::string, int64_t> changed() const {
    std::map<std::string, int64_t> out;
    for (const auto& key : changed_) {
      out[key] = lost_.at(key);
    }
    return out;
  }

 private:
  int64_t missing_ = 0;
  std::set<std::string> named_;
  std::map<std::string, int64_t> lost_;
  std::set<std::string> changed_;
};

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
    : dir_(other.dir_), committed_(other.committed_), counted_(other.counted_),
      written_(other.written_),
      broken_(other.broken_) {
  for (const auto& [n, f] : other.files_) {
    files_[n] = std::make_unique<File>(
        File{f->loaded, f->text, f->added, f->damage, f->exposed, f->recovered});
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
    counted_ = std::move(other.counted_);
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
                        const std::map<std::string, int64_t>& committed,
                        const std::map<std::string, int64_t>& counted) {
  closeUnsynced();
  dir_ = statePath + ".history";
  committed_ = committed;
  counted_ = counted;
  files_.clear();
  written_ = 0;
  broken_.clear();
}

std::string HistoryStore::pathOfKey(std::string_view key) const {
  return pathOf(historyFileOf(key));
}

std::string HistoryStore::pathOf(int n) const {
  return JoinPath(dir_, historyFileName(n) + ".log");
}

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
    // What cannot be read of one file is that file's loss: it is noted, and the store goes on.
    const std::string path = pathOf(n);
    int fd = platform::OpenFile(path, platform::kOpenRead | platform::kOpenNoFollow);
    platform::FileInfo st;
    if (fd < 0) {
      f.damage = std::string(kDamaged) +
                 (errno == ENOENT ? path + " is missing" : ErrnoText("open", path));
    } else if (platform::StatFd(fd, &st) != 0 || !st.regular || !st.ownerOnly) {
      f.damage = notPrivate(path);
      f.exposed = true;
    } else {
      f.text = readPrefix(fd, static_cast<size_t>(length), path, f.damage);
    }
    if (fd >= 0) {
      platform::CloseFd(fd);
    }
  }
  f.loaded = true;
  return &f;
}

std::optional<HistoryDamage> HistoryStore::scan(
    int n, const File& f, std::map<std::string, HistoryRecord>* latest) const {
  const std::string name = historyFileName(n);
  HistoryDamage d;
  d.File = pathOf(n);
  d.Reason = f.damage;
  TextSummary t = summarize(f.text, latest);
  // The latest count of each `lost/` record: a later one says how many of its values are still
  // missing after some came back.
  int64_t lostValues = 0;
  bool lostUnknown = false;
  int64_t lostBytes = 0;
  for (const auto& [key, count] : t.lost) {
    lostValues += count.value_or(0);
    if (!count) {
      // Uncounted: what is known is the bytes it names ("<file>/<from>-<to>").
      lostUnknown = true;
      lostBytes += lostSpan(key);
    }
  }
  const int64_t readable = t.readable();
  if (!f.damage.empty()) {
    auto it = committed_.find(name);
    const int64_t length = it == committed_.end() ? 0 : it->second;
    d.Bytes = std::max<int64_t>(0, length - static_cast<int64_t>(f.text.size()));
  }
  // What the damage took: the file's counted values less those still readable; uncounted, the
  // lines known to be bad (and, for bytes that could not be read, nothing exact).
  const auto counted = counted_.find(name);
  if (counted != counted_.end()) {
    d.Records = std::max<int64_t>(0, counted->second - readable);
  } else {
    d.Records = t.badLines;
    d.Exact = d.Bytes == 0;
    if (f.damage.empty() && t.badLines == 0 && !f.text.empty()) {
      counted_[name] = readable;  // read whole: from now on a loss of this file is counted
    }
  }
  d.Records += lostValues;
  d.Exact = d.Exact && !lostUnknown;
  d.Bytes += lostBytes;
  // A key is named when none of its records reads any more (an older line still standing in
  // for a bad one is not a loss).
  for (auto& key : t.badKeys) {
    if (!t.archived.contains(key) && !key.starts_with(kLostPrefix)) {
      d.Keys.push_back(std::move(key));
    }
  }
  if (d.Reason.empty() && !t.lastLost.empty()) {
    d.Reason = std::string(kDamaged) + d.File + " lost records once (bytes " +
               t.lastLost.substr(t.lastLost.find('/') + 1) + " were cut off or removed)";
  }
  if (d.Reason.empty() && t.badLines > 0) {
    d.Reason = std::string(kDamaged) + d.File + " holds " + std::to_string(t.badLines) +
               " unreadable record" + (t.badLines == 1 ? "" : "s");
  }
  if (d.Reason.empty()) {
    return std::nullopt;
  }
  return d;
}

std::optional<HistoryDamage> HistoryStore::damageOf(const std::string& key) const {
  const int n = historyFileOf(key);
  auto f = load(n);
  if (!f) {
    HistoryDamage d;
    d.File = pathOf(n);
    d.Exact = false;
    d.Reason = f.error();
    return d;
  }
  return scan(n, **f, nullptr);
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
  return lastRecord((*f)->text, key);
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
      if (Decode(line, r)) {
        keys.push_back(r.ID);
      }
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

tl::expected<void, std::string> HistoryStore::put(HistoryRecord record, Origin origin) {
  auto f = load(historyFileOf(record.ID));
  if (!f) {
    return tl::unexpected(f.error());
  }
  std::string key = record.ID;
  if (origin == Origin::kRecovered) {
    (*f)->recovered.insert(key);
  }
  (*f)->added[key] = std::move(record);
  return {};
}

tl::expected<void, std::string> HistoryStore::forEach(
    const std::function<tl::expected<void, std::string>(const HistoryRecord&)>& fn,
    std::vector<HistoryDamage>* damaged) const {
  for (int n = 0; n < kFiles; ++n) {
    auto f = load(n);
    if (!f) {
      return tl::unexpected(f.error());
    }
    std::map<std::string, HistoryRecord> latest;
    auto damage = scan(n, **f, &latest);
    if (damage && damaged != nullptr) {
      damaged->push_back(std::move(*damage));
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

tl::expected<int64_t, std::string> HistoryStore::adoptUncounted(
    std::map<std::string, int64_t>& committed) {
  if (dir_.empty()) {
    return tl::unexpected(std::string(kDamaged) + "no state path");
  }
  int64_t found = 0;
  for (int n = 0; n < kFiles; ++n) {
    const std::string path = pathOf(n);
    int fd = platform::OpenFile(path, platform::kOpenRead | platform::kOpenNoFollow);
    if (fd < 0) {
      if (errno == ENOENT) {
        continue;
      }
      return tl::unexpected(std::string(kDamaged) + ErrnoText("open", path));
    }
    platform::FileInfo st;
    if (platform::StatFd(fd, &st) != 0 || !st.regular || !st.ownerOnly) {
      platform::CloseFd(fd);
      return tl::unexpected(notPrivate(path));
    }
    std::string error;
    std::string text = readPrefix(
        fd, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(st.size), kMaxFileBytes)),
        path, error);
    platform::CloseFd(fd);
    // Only whole lines: a last line without its line feed is an append cut short by a crash.
    const size_t end = text.rfind('\n');
    const size_t whole = end == std::string::npos ? 0 : end + 1;
    SecureZero(text.data() + whole, text.size() - whole);
    text.resize(whole);
    if (whole == 0) {
      continue;
    }
    const std::string name = historyFileName(n);
    committed_[name] = static_cast<int64_t>(whole);
    auto& slot = files_[n];
    slot = std::make_unique<File>();
    slot->text = std::move(text);
    slot->loaded = true;
    std::map<std::string, HistoryRecord> latest;
    (void)scan(n, *slot, &latest);
    for (auto& [key, r] : latest) {
      found += 1;
      if (r.Consumed) {
        r.Consumed = false;
        slot->added[key] = std::move(r);
      }
    }
  }
  committed = committed_;
  return found;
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
    const std::string name = historyFileName(n);
    const std::string path = pathOf(n);
    int64_t length = committed_[name];
    platform::FileInfo st;
    if (platform::StatPath(path, &st) != 0) {
      syncFolders_ = true;
    }
    int fd = platform::OpenFile(
        path, platform::kOpenWrite | platform::kOpenCreate | platform::kOpenNoFollow);
    if (fd < 0) {
      return tl::unexpected(ErrnoText("open", path));
    }
    auto fail = [&](std::string e) -> tl::expected<void, std::string> {
      platform::CloseFd(fd);
      SecureZero(lines);
      return tl::unexpected(std::move(e));
    };
    if (platform::StatFd(fd, &st) != 0 || !st.regular || !st.ownerOnly) {
      return fail(notPrivate(path));
    }
    const auto size = static_cast<int64_t>(st.size);
    std::optional<int64_t> values;  // archive values in the committed text, where counted
    if (auto c = counted_.find(name); c != counted_.end()) {
      values = c->second;
    }
    std::optional<HistoryRecord> cut;
    if (size < length) {
      // Cut short or removed: what is left stays readable, and the file goes on after it,
      // behind a record of what was lost (on a line of its own), with how many archive values
      // went when the file was counted.
      // What is left may end inside a line; an empty line is passed over by every reader.
      if (f->text.size() > static_cast<size_t>(size)) {
        SecureZero(f->text.data() + size, f->text.size() - static_cast<size_t>(size));
        f->text.resize(static_cast<size_t>(size));
      }
      const int64_t left = archiveValues(f->text);
      cut.emplace();
      cut->ID = lostKey(name, size, length);
      if (values) {
        cut->Lost = std::max<int64_t>(0, *values - left);
      }
      length = size;
      values = left;
    }
    if (!values) {
      values = archiveValues(f->text);
    }
    // What the file is known to lack, read only when a record may bring some of it back.
    const int64_t committedValues = *values;
    std::optional<Gaps> gaps;
    for (const auto& [key, r] : f->added) {
      bool badBefore = false;
      auto before = lastRecord(f->text, key, &badBefore);
      const bool had = before && !before->Archive.empty();
      if (before) {
        SecureZero(before->Archive);
      }
      const bool recovered = f->recovered.contains(key);
      if (!r.Archive.empty() && !had && (badBefore || recovered)) {
        if (!gaps) {
          gaps.emplace(f->text, committedValues);
          if (cut) {
            gaps->addLost(cut->ID.substr(kLostPrefix.size()), cut->Lost.value_or(0));
          }
        }
        if (gaps->fill(key, recovered) == Gaps::Fill::kCounted) {
          continue;  // it takes the place of a value the count still holds
        }
      }
      *values += (r.Archive.empty() ? 0 : 1) - (had ? 1 : 0);
    }
    std::map<std::string, int64_t> stillLost;
    if (gaps) {
      stillLost = gaps->changed();
    }
    if (cut) {
      if (auto now = stillLost.find(cut->ID.substr(kLostPrefix.size())); now != stillLost.end()) {
        cut->Lost = now->second;
        stillLost.erase(now);
      }
      lines = (size > 0 ? "\n" : "") + Encode(*cut) + "\n";
    }
    for (const auto& [key, r] : f->added) {
      lines += Encode(r);
      lines += '\n';
    }
    // A loss recorded before, of which records put back now brought some: the same record again,
    // with what is still missing (the last line of a key is its whole record).
    for (const auto& [key, missing] : stillLost) {
      HistoryRecord lost;
      lost.ID = std::string(kLostPrefix) + key;
      lost.Lost = missing;
      lines += Encode(lost) + "\n";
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
    counted_[name] = *values;
    written_ += static_cast<int64_t>(lines.size());
    f->text += lines;
    SecureZero(lines);
    f->added.clear();
    f->recovered.clear();
  }
  committed = committed_;
  return sync == Sync::kNow ? this->sync() : tl::expected<void, std::string>{};
}

tl::expected<void, std::string> HistoryStore::sync() {
  // The folder entries of new files go to disk beside the files' bytes: the state that counts
  // them needs both, and neither needs the other first (bytes without their state are never
  // read). A new file then costs one flush's wait, not two in a row.
  auto syncFolders = [dir = dir_, parent = newFolder_]() -> std::string {
    if (platform::SyncDirectory(dir) != 0) {
      return ErrnoText("flush directory", dir);
    }
    if (parent && platform::SyncDirectory(DirOf(dir)) != 0) {
      return ErrnoText("flush directory", DirOf(dir));
    }
    return "";
  };
  std::future<std::string> folders;
  if (syncFolders_ && !unsynced_.empty()) {
    try {
      folders = std::async(std::launch::async, syncFolders);
    } catch (const std::system_error&) {
      // No thread to spare: the folders follow the files.
    }
  }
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
  if (syncFolders_) {
    std::string folderError = folders.valid() ? folders.get() : syncFolders();
    if (error.empty()) {
      error = std::move(folderError);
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

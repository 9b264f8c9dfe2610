#include "clientcrypto/export.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/platform/files.h"
#include "base/record.h"
#include "client/rest.h"
#include "clientcrypto/files.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/page_signatures.h"
#include "clientcrypto/room_states.h"
#include "clientcrypto/routing.h"
#include "core/messages/message.h"
#include "core/rooms/room.h"
#include "e2ee/mls_bridge.h"

namespace ostrel::clientcrypto {

namespace {

// One JSON record of a stream is at most this long; a message record is far smaller.
constexpr size_t kMaxStreamRecord = size_t{64} << 20;
constexpr size_t kReadChunk = 64 * 1024;
// Messages opened per batch; their signatures are checked side by side first.
constexpr size_t kMessageBatch = 100;
// Deflate's level for the entries written here. Level 6, zlib's own default, packs text and
// JSON nearly as tightly as 9 in a fraction of the time.
constexpr zip_uint32_t kDeflateLevel = 6;

enum class Packing { kDeflate, kStore };

// Whether content looks already compressed or random: about 8 bits of information in each byte
// of its first 64 KiB. Deflating such a file costs time and saves nothing, so it is stored.
bool looksIncompressible(std::string_view content) {
  constexpr size_t kSample = 64 * 1024;
  constexpr size_t kSmall = 4 * 1024;  // below this, deflating costs next to nothing anyway
  const size_t n = std::min(content.size(), kSample);
  if (n < kSmall) {
    return false;
  }
  std::array<uint32_t, 256> counts{};
  for (size_t i = 0; i < n; ++i) {
    counts[static_cast<unsigned char>(content[i])] += 1;
  }
  double bits = 0;
  for (uint32_t c : counts) {
    if (c != 0) {
      const double p = static_cast<double>(c) / static_cast<double>(n);
      bits -= p * std::log2(p);
    }
  }
  return bits > 7.5;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = platform::WriteFd(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// An owner-only scratch file without a name: nothing of it outlives its descriptor, and it is
// only ever read through that descriptor (never opened again by name, which Windows would refuse
// while it is open for deletion).
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) {
      platform::CloseFd(fd_);
    }
  }
  // Creates it in the system's temporary folder, its name starting with `prefix`.
  tl::expected<void, std::string> create(std::string_view prefix) {
    auto dir = platform::TempDirectory();
    if (!dir) {
      return tl::unexpected(dir.error());
    }
    std::string tmpl = JoinPath(*dir, std::string(prefix) + "XXXXXX");
    fd_ = platform::MakeTempFile(&tmpl, true);
    if (fd_ < 0) {
      return tl::unexpected(ErrnoText("create temporary file"));
    }
    return {};
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// ---- libzip sources ----

// A byte range of a scratch file, read through its descriptor: a range of the spool file that
// libzip copies into the archive it writes, or the whole downloaded archive that it reads.
struct SpoolRange {
  int fd = -1;
  zip_uint64_t offset = 0;
  zip_uint64_t length = 0;
  zip_uint64_t pos = 0;
  zip_error_t error{};
};

zip_int64_t spoolRange(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* r = static_cast<SpoolRange*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      r->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const zip_uint64_t n = std::min(len, r->length - r->pos);
      if (n == 0) {
        return 0;
      }
      ssize_t got = platform::ReadAt(r->fd, data, n, r->offset + r->pos);
      if (got < 0) {
        zip_error_set(&r->error, ZIP_ER_READ, errno);
        return -1;
      }
      r->pos += static_cast<zip_uint64_t>(got);
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t at =
          zip_source_seek_compute_offset(r->pos, r->length, data, len, &r->error);
      if (at < 0) {
        return -1;
      }
      r->pos = static_cast<zip_uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(r->pos);
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &r->error);
      if (st == nullptr) {
        return -1;
      }
      zip_stat_init(st);
      st->size = r->length;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&r->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&r->error);
      delete r;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                            -1);
    default:
      zip_error_set(&r->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The output's temporary as libzip's target: written in place through its descriptor, so
// libzip never makes a file of its own next to it.
struct OutputTarget {
  int fd = -1;
  zip_error_t error{};
};

zip_int64_t outputTarget(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* t = static_cast<OutputTarget*>(state);
  auto fail = [&](int code) -> zip_int64_t {
    zip_error_set(&t->error, code, errno);
    return -1;
  };
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &t->error);
      if (st == nullptr) {
        return -1;
      }
      zip_stat_init(st);
      st->size = 0;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_BEGIN_WRITE:
      if (platform::SeekFd(t->fd, 0, SEEK_SET) < 0 || platform::TruncateFd(t->fd, 0) != 0) {
        return fail(ZIP_ER_WRITE);
      }
      return 0;
    case ZIP_SOURCE_WRITE:
      if (!writeAll(t->fd, std::string_view(static_cast<const char*>(data), len))) {
        return fail(ZIP_ER_WRITE);
      }
      return static_cast<zip_int64_t>(len);
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &t->error);
      if (args == nullptr) {
        return -1;
      }
      if (platform::SeekFd(t->fd, args->offset, args->whence) < 0) {
        return fail(ZIP_ER_SEEK);
      }
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      int64_t at = platform::SeekFd(t->fd, 0, SEEK_CUR);
      if (at < 0) {
        return fail(ZIP_ER_TELL);
      }
      return at;
    }
    case ZIP_SOURCE_COMMIT_WRITE:
      return 0;  // NewPrivateFile::Commit flushes it once it is complete
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&t->error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
          ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_COMMIT_WRITE,
          ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
          ZIP_SOURCE_REMOVE, -1);
    default:
      zip_error_set(&t->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Reads the JSON values of a stream one after another (whitespace between them), each at most
// kMaxStreamRecord bytes.
class JSONStream {
 public:
  explicit JSONStream(zip_file_t* file) : file_(file) {}

  // The next value's text; nullopt at the end of the stream.
  tl::expected<std::optional<std::string>, std::string> next() {
    std::string value;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    bool started = false;
    bool scalar = false;
    while (true) {
      if (pos_ == buf_.size()) {
        if (auto ok = fill(); !ok) {
          return tl::unexpected(ok.error());
        }
        if (buf_.empty()) {
          if (inString || depth > 0) {
            return tl::unexpected(std::string("unexpected end of JSON stream"));
          }
          if (started) {
            return value;
          }
          return std::nullopt;
        }
      }
      const char c = buf_[pos_];
      if (!started) {
        ++pos_;
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
          continue;
        }
        started = true;
        value += c;
        if (c == '{' || c == '[') {
          depth = 1;
        } else if (c == '"') {
          inString = true;
        } else {
          scalar = true;
        }
        continue;
      }
      if (scalar) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '{' || c == '[' ||
            c == '"') {
          return value;
        }
        ++pos_;
        value += c;
      } else {
        ++pos_;
        value += c;
        if (inString) {
          if (escaped) {
            escaped = false;
          } else if (c == '\\') {
            escaped = true;
          } else if (c == '"') {
            inString = false;
            if (depth == 0) {
              return value;
            }
          }
        } else if (c == '"') {
          inString = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) {
            return value;
          }
        }
      }
      if (value.size() > kMaxStreamRecord) {
        return tl::unexpected(std::string("JSON stream record is too large"));
      }
    }
  }

 private:
  tl::expected<void, std::string> fill() {
    buf_.resize(kReadChunk);
    pos_ = 0;
    zip_int64_t n = zip_fread(file_, buf_.data(), buf_.size());
    if (n < 0) {
      buf_.clear();
      return tl::unexpected("read export entry: " + std::string(zip_file_strerror(file_)));
    }
    buf_.resize(static_cast<size_t>(n));
    return {};
  }

  zip_file_t* file_;
  std::string buf_;
  size_t pos_ = 0;
};

// Calls `each` with the text of every JSON value of the stream in order; the first error ends it.
tl::expected<void, std::string> eachRecord(
    zip_file_t* file, const std::function<tl::expected<void, std::string>(std::string&)>& each) {
  JSONStream stream(file);
  while (true) {
    auto text = stream.next();
    if (!text) {
      return tl::unexpected(text.error());
    }
    if (!*text) {
      return {};
    }
    if (auto ok = each(**text); !ok) {
      return ok;
    }
  }
}

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

// The whole run of one export; every resource is released by its destructor.
class Exporter {
 public:
  Exporter(const ContextPtr& ctx, std::string out, const client::Config& cfg)
      : ctx_(ctx), out_(std::move(out)), cfg_(cfg) {}
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  ~Exporter() {
    if (writer_ != nullptr) {
      zip_discard(writer_);
    }
    if (reader_ != nullptr) {
      zip_discard(reader_);
    }
    // An unfinished output goes with `output_`: nothing of it ever showed under `out_`.
    zip_error_fini(&target_.error);
  }

  tl::expected<void, std::string> run() {
    if (auto ok = download(); !ok) {
      return ok;
    }
    if (auto ok = classifyBlobs(); !ok) {
      return ok;
    }
    if (auto ok = openOutput(); !ok) {
      return ok;
    }
    const zip_int64_t count = zip_get_num_entries(reader_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      if (auto ok = entry(static_cast<zip_uint64_t>(i)); !ok) {
        return ok;
      }
    }
    JSON summary{{"decrypted_locally", true},
                 {"mode", "e2ee"},
                 {"note", std::string(kExportNote)},
                 {"rejected_entries", rejected_},
                 {"unavailable_historical_entries", unavailable_}};
    if (auto ok = addSpooled("encryption.json", CanonicalJSON(summary) + "\n"); !ok) {
      return ok;
    }
    if (zip_close(writer_) != 0) {
      std::string why = zip_strerror(writer_);
      return tl::unexpected("write export: " + why);
    }
    writer_ = nullptr;
    target_.fd = -1;
    // Flushed to disk, then moved to `out_` unless something took that name meanwhile.
    return output_.Commit();
  }

 private:
  tl::expected<void, std::string> download() {
    if (auto ok = download_.create("ostrel-encrypted-export-"); !ok) {
      return ok;
    }
    bool writeFailed = false;
    client::BodySink sink = [&](std::string_view chunk) {
      if (!writeAll(download_.fd(), chunk)) {
        writeFailed = true;
        return false;
      }
      return true;
    };
    auto res = client::requestPlainContext(ctx_, "GET", "/export", std::nullopt, cfg_, &sink);
    if (writeFailed) {
      return tl::unexpected(ErrnoText("write temporary export"));
    }
    if (!res) {
      return tl::unexpected(res.error());
    }
    // libzip reads the archive through the descriptor it was written to.
    const int64_t size = platform::SeekFd(download_.fd(), 0, SEEK_END);
    if (size < 0) {
      return tl::unexpected(ErrnoText("read temporary export"));
    }
    auto* whole = new SpoolRange{download_.fd(), 0, static_cast<zip_uint64_t>(size), 0, {}};
    zip_error_init(&whole->error);
    zip_error_t e;
    zip_error_init(&e);
    zip_source_t* src = zip_source_function_create(&spoolRange, whole, &e);
    if (src == nullptr) {
      zip_error_fini(&whole->error);
      delete whole;
    } else if (reader_ = zip_open_from_source(src, ZIP_RDONLY, &e); reader_ == nullptr) {
      zip_source_free(src);
    }
    if (reader_ == nullptr) {
      std::string why = zip_error_strerror(&e);
      zip_error_fini(&e);
      return tl::unexpected("read export archive: " + why);
    }
    zip_error_fini(&e);
    return {};
  }

  tl::expected<ZipFile, std::string> open(zip_uint64_t index) {
    ZipFile f(zip_fopen_index(reader_, index, 0));
    if (!f) {
      return tl::unexpected("read export archive: " + std::string(zip_strerror(reader_)));
    }
    return f;
  }

  // Whether each blob of blobs.jsonl was posted where no key is needed: no channel, or a channel
  // the service lists outside end-to-end encryption. The channel list is asked for once.
  tl::expected<void, std::string> classifyBlobs() {
    std::optional<std::map<std::string, bool>> modes;
    const zip_int64_t count = zip_get_num_entries(reader_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* name = zip_get_name(reader_, static_cast<zip_uint64_t>(i), 0);
      if (name == nullptr || std::string_view(name) != "blobs.jsonl") {
        continue;
      }
      auto file = open(static_cast<zip_uint64_t>(i));
      if (!file) {
        return tl::unexpected(file.error());
      }
      auto read = eachRecord(file->get(), [&](std::string& text) -> tl::expected<void, std::string> {
        auto parsed = ParseGenericJSON(text);
        if (!parsed) {
          return tl::unexpected(parsed.error());
        }
        const JSON& value = *parsed;
        if (!value.is_object()) {
          return tl::unexpected(std::string("invalid blob record"));
        }
        auto id = value.find("id");
        auto channel = value.find("channel_id");
        if (id == value.end() || !id->is_string() ||
            (channel != value.end() && !channel->is_null() && !channel->is_string())) {
          return tl::unexpected(std::string("invalid blob record"));
        }
        const std::string ch =
            channel != value.end() && channel->is_string() ? channel->get<std::string>() : "";
        bool plain = ch.empty();
        if (!plain) {
          if (!modes) {
            modes.emplace();
            auto listed = client::rawCallContext(ctx_, "GET", "/channels", std::nullopt, cfg_);
            auto channels = listed ? FromGeneric<std::vector<core::Channel>>(*listed)
                                   : tl::expected<std::vector<core::Channel>, std::string>(
                                         tl::unexpected(listed.error()));
            // A failed list leaves every channel unlisted: nothing is taken for plain.
            if (channels) {
              for (const auto& c : *channels) {
                (*modes)[c.ID] = c.EncryptionMode != core::kModeE2EE;
              }
            }
          }
          auto it = modes->find(ch);
          plain = it != modes->end() && it->second;
        }
        plainBlobs_[id->get<std::string>()] = plain;
        return {};
      });
      if (!read) {
        return read;
      }
    }
    return {};
  }

  // The archive is written to a temporary beside `out_` that takes its name only once complete
  // and on disk, so a stopped export leaves nothing under it; an existing `out_` fails here.
  tl::expected<void, std::string> openOutput() {
    if (auto created = output_.Create(out_); !created) {
      return created;
    }
    target_.fd = output_.fd();
    if (auto ok = spool_.create("ostrel-encrypted-export-spool-"); !ok) {
      return ok;
    }
    zip_error_init(&target_.error);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&outputTarget, &target_, &err);
    if (src == nullptr) {
      zip_error_fini(&err);
      return tl::unexpected(std::string("create export archive"));
    }
    writer_ = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    if (writer_ == nullptr) {
      std::string why = zip_error_strerror(&err);
      zip_error_fini(&err);
      zip_source_free(src);
      return tl::unexpected("create export archive: " + why);
    }
    zip_error_fini(&err);
    return {};
  }

  tl::expected<void, std::string> add(const std::string& name, zip_source_t* src,
                                      Packing packing = Packing::kDeflate) {
    if (src == nullptr) {
      return tl::unexpected("write export: " + std::string(zip_strerror(writer_)));
    }
    const zip_int64_t at = zip_file_add(writer_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (at < 0) {
      zip_source_free(src);
      return tl::unexpected("write export: " + std::string(zip_strerror(writer_)));
    }
    const bool stored = packing == Packing::kStore;
    if (zip_set_file_compression(writer_, static_cast<zip_uint64_t>(at),
                                 stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 stored ? 0 : kDeflateLevel) != 0) {
      return tl::unexpected("write export: " + std::string(zip_strerror(writer_)));
    }
    return {};
  }

  // The entry as the service stored it, read again from the download when the archive is
  // written.
  tl::expected<void, std::string> addCopy(const std::string& name, zip_uint64_t index) {
    return add(name, zip_source_zip(writer_, reader_, index, 0, 0, -1));
  }

  // Content written now to the spool file and read back by libzip when it writes the archive,
  // so no entry stays in memory.
  tl::expected<void, std::string> addSpooled(const std::string& name, std::string_view content,
                                             Packing packing = Packing::kDeflate) {
    const int64_t at = platform::SeekFd(spool_.fd(), 0, SEEK_END);
    if (at < 0 || !writeAll(spool_.fd(), content)) {
      return tl::unexpected(ErrnoText("write export spool"));
    }
    return addSpoolRange(name, static_cast<zip_uint64_t>(at), content.size(), packing);
  }

  tl::expected<void, std::string> addSpoolRange(const std::string& name, zip_uint64_t offset,
                                                zip_uint64_t length,
                                                Packing packing = Packing::kDeflate) {
    auto* range = new SpoolRange{spool_.fd(), offset, length, 0, {}};
    zip_error_init(&range->error);
    zip_source_t* src = zip_source_function(writer_, &spoolRange, range);
    if (src == nullptr) {
      zip_error_fini(&range->error);
      delete range;
    }
    return add(name, src, packing);
  }

  tl::expected<void, std::string> entry(zip_uint64_t index) {
    const char* raw = zip_get_name(reader_, index, 0);
    if (raw == nullptr) {
      return tl::unexpected("read export archive: " + std::string(zip_strerror(reader_)));
    }
    const std::string name = raw;
    if (name == "EXPORT_ERROR.txt") {
      return tl::unexpected(std::string(kExportIncomplete));
    }
    if (name.find("..") != std::string::npos || name.starts_with("/") ||
        name.find('\\') != std::string::npos) {
      return tl::unexpected(std::string(kBadExportEntry));
    }
    auto file = open(index);
    if (!file) {
      return tl::unexpected(file.error());
    }
    if (name == "messages.jsonl") {
      return messages(file->get());
    }
    if (name.starts_with("attachments/")) {
      return attachment(name, index, file->get());
    }
    return addCopy(name, index);
  }

  tl::expected<void, std::string> messages(zip_file_t* file) {
    const int64_t start = platform::SeekFd(spool_.fd(), 0, SEEK_END);
    if (start < 0) {
      return tl::unexpected(ErrnoText("write export spool"));
    }
    zip_uint64_t length = 0;
    // Messages are taken a batch at a time, so that the signatures of a batch are checked side
    // by side before its messages open one by one, in order.
    std::vector<core::Message> batch;
    auto flush = [&]() -> tl::expected<void, std::string> {
      auto written = openBatch(batch, length);
      batch.clear();
      return written;
    };
    auto read = eachRecord(file, [&](std::string& text) -> tl::expected<void, std::string> {
      // Decoded straight from the text: a message with its envelope is large, and a detour
      // through a generic value would read it twice more.
      if (auto ok = Decode(text, batch.emplace_back()); !ok) {
        return tl::unexpected(ok.error());
      }
      if (batch.size() < kMessageBatch) {
        return {};
      }
      return flush();
    });
    if (!read) {
      return read;
    }
    if (auto ok = flush(); !ok) {
      return ok;
    }
    return addSpoolRange("messages.jsonl", static_cast<zip_uint64_t>(start), length);
  }

  // The roster entry of a message's epoch in the state of its room, when this export holds it.
  const RosterCache::Entry* heldRoster(const core::Message& m) {
    auto [route, added] = routes_.try_emplace(m.ChannelID);
    if (added) {
      if (auto routed = cryptoConfigForChannel(m.ChannelID, cfg_)) {
        route->second = std::move(*routed);
      }
    }
    return route->second ? states_.cachedRoster(*route->second, m.Encrypted->Epoch) : nullptr;
  }

  // Opens the messages of a batch in order and writes each as a line of the spool.
  tl::expected<void, std::string> openBatch(std::vector<core::Message>& batch,
                                            zip_uint64_t& length) {
    PageSignatures signatures(batch.size());
    auto rosterOf = [&](const core::Message& m) { return heldRoster(m); };
    bool rostersGrew = true;
    for (size_t j = 0; j < batch.size(); ++j) {
      core::Message& message = batch[j];
      if (rostersGrew) {
        signatures.prepare(batch, j, rosterOf);
        rostersGrew = false;
      }
      const core::Message stored = message;
      const SignatureVerdict* checked = signatures.at(j);
      auto opened = decryptRoomMessage(ctx_, message, cfg_, &states_, checked);
      // An item without a verdict may have brought its state or its epoch's roster.
      rostersGrew = checked == nullptr && message.Encrypted.has_value();
      if (!opened) {
        switch (opened.error().kind) {
          case MessageError::Kind::kPredates:
            unavailable_ += 1;
            message = stored;
            break;
          case MessageError::Kind::kVerdict:
            // A message that does not verify is this export's finding, not its failure: it is
            // kept as stored and counted, so one tampered message cannot block every export.
            rejected_ += 1;
            message = stored;
            break;
          case MessageError::Kind::kFailure:
            return tl::unexpected(opened.error().message);
        }
      } else if (!message.EncryptionError.empty()) {
        rejected_ += 1;
      }
      std::string line = CanonicalJSON(ToGeneric(message));
      line += '\n';
      const bool wrote = writeAll(spool_.fd(), line);
      SecureZero(line);
      SecureZero(message.Text);
      if (!wrote) {
        return tl::unexpected(ErrnoText("write export spool"));
      }
      length += line.size();
    }
    return {};
  }

  tl::expected<void, std::string> attachment(const std::string& name, zip_uint64_t index,
                                             zip_file_t* file) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    while (true) {
      size_t slash = name.find('/', from);
      parts.emplace_back(std::string_view(name).substr(from, slash - from));
      if (slash == std::string::npos) {
        break;
      }
      from = slash + 1;
    }
    if (parts.size() != 3) {
      return tl::unexpected(std::string(kBadAttachmentPath));
    }
    const std::string blob(parts[1]);
    auto known = plainBlobs_.find(blob);
    if (blob.starts_with("blob_plain_") || (known != plainBlobs_.end() && known->second)) {
      return addCopy(name, index);
    }
    std::string bytes;
    while (bytes.size() < kMaxBlobRead) {
      const size_t had = bytes.size();
      bytes.resize(std::min(kMaxBlobRead, had + kReadChunk));
      zip_int64_t n = zip_fread(file, bytes.data() + had, bytes.size() - had);
      if (n < 0) {
        return tl::unexpected("read export entry: " + std::string(zip_file_strerror(file)));
      }
      bytes.resize(had + static_cast<size_t>(n));
      if (n == 0) {
        break;
      }
    }
    auto opened = openRoomFile(ctx_, blob, "", bytes, cfg_, &states_);
    if (!opened) {
      if (opened.error().kind == MessageError::Kind::kPredates) {
        unavailable_ += 1;
        return addCopy(name, index);
      }
      if (opened.error().message == e2ee::ErrInvalidApplicationMessage.message) {
        rejected_ += 1;
        return addCopy(name, index);
      }
      return tl::unexpected(opened.error().message);
    }
    // The sealed name is the sender's word: one that could climb out of the blob's folder keeps
    // the stored entry name (the content is still the decrypted file).
    const std::string& sealed = opened->Record.Name;
    const bool safe = sealed != "." && sealed.find("..") == std::string::npos;
    auto added = addSpooled(safe ? "attachments/" + blob + "/" + sealed : name, opened->Content,
                            looksIncompressible(opened->Content) ? Packing::kStore
                                                                 : Packing::kDeflate);
    SecureZero(opened->Content);
    return added;
  }

  ContextPtr ctx_;
  std::string out_;
  client::Config cfg_;
  TempFile download_;
  TempFile spool_;
  zip_t* reader_ = nullptr;
  zip_t* writer_ = nullptr;
  NewPrivateFile output_;
  OutputTarget target_;
  std::map<std::string, bool> plainBlobs_;
  // Each message and attachment is one locked item of the state of its own room.
  RoomStates states_;
  // The crypto configuration of each channel met, for checking signatures ahead.
  std::map<std::string, std::optional<client::Config>> routes_;
  int64_t rejected_ = 0;
  int64_t unavailable_ = 0;
};

}  // namespace

tl::expected<void, std::string> cryptoExport(const ContextPtr& ctx, const std::string& out,
                                             const client::Config& cfg) {
  Exporter exporter(ctx, out, cfg);
  return exporter.run();
}

}  // namespace ostrel::clientcrypto

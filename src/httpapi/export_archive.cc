#include "httpapi/export_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/record.h"
#include "core/db/db.h"
#include "core/messages/message_row.h"
#include "core/service.h"
#include "core/workspace/visibility.h"
#include "httpapi/blob_access.h"
#include "httpapi/blob_store.h"

namespace ostrel::httpapi {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMessagePage = 1000;

// A private file being written in the export folder, closed on every way out.
class Output {
 public:
  explicit Output(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {}
  ~Output() { Close(); }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  bool Write(std::string_view data) {
    buf_.append(data);
    return buf_.size() < (size_t{1} << 20) || flush();
  }
  bool Close() {
    if (fd_ < 0) {
      return true;
    }
    bool ok = flush();
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    return ok;
  }

 private:
  bool flush() {
    std::string_view rest = buf_;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    buf_.clear();
    return true;
  }

  int fd_;
  std::string buf_;
};

// The private folder, removed with everything in it on every way out.
struct Folder {
  std::string path;
  ~Folder() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

struct Archive {
  zip_t* zip = nullptr;
  ~Archive() {
    if (zip != nullptr) {
      zip_discard(zip);
    }
  }
  // Adds the file at `path` under `name`, compressed with Deflate.
  tl::expected<void, std::string> addFile(const std::string& name, const std::string& path) {
    zip_source_t* src = zip_source_file(zip, path.c_str(), 0, -1);
    if (src == nullptr) {
      return tl::unexpected("export: " + std::string(zip_strerror(zip)));
    }
    const zip_int64_t at = zip_file_add(zip, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (at < 0) {
      zip_source_free(src);
      return tl::unexpected("export: " + std::string(zip_strerror(zip)));
    }
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 0);
    return {};
  }
};

// The messages of every channel the caller can see, oldest first, written as lines.
bool writeMessages(const ContextPtr& ctx, core::Tx& tx, const core::Agent& agent, Output& out) {
  static const core::Prepared kPage(
      "SELECT " + std::string(core::kMessageColumns) +
      " FROM messages m LEFT JOIN agents a ON a.id = m.agent_id"
      " WHERE m.workspace_id = $2 AND m.seq > $3::bigint AND m.channel_id IN ("
      "  SELECT c.id FROM channels c JOIN rooms r ON r.id = c.room_id"
      "  WHERE r.workspace_id = $2 AND " + core::roomVisible("r", "$1") + ")"
      " ORDER BY m.seq LIMIT " + std::to_string(kMessagePage));
  int64_t after = 0;
  for (;;) {
    const pqxx::result rows =
        tx.Exec(ctx, kPage, {agent.ID, agent.WorkspaceID, static_cast<long long>(after)});
    for (const auto& row : rows) {
      const core::Message m = core::scanMessage(row);
      after = m.Seq;
      if (!out.Write(Encode(m)) || !out.Write("\n")) {
        return false;
      }
    }
    if (rows.size() < static_cast<size_t>(kMessagePage)) {
      return true;
    }
  }
}

// The entry name of an attachment; a stored name always passed the upload's rule, but nothing
// read from the database becomes a path unchecked.
std::optional<std::string> attachmentEntry(const ReadableBlob& b) {
  if (!ValidObjectKey(b.id) || !ValidObjectKey(b.name)) {
    return std::nullopt;
  }
  return "attachments/" + b.id + "/" + b.name;
}

}  // namespace

ExportFile::~ExportFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

ExportFile::ExportFile(ExportFile&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
}

tl::expected<ExportFile, std::string> BuildExport(Server& server, const ContextPtr& ctx,
                                                  const core::Agent& agent,
                                                  const std::string& tmpRoot) {
  std::string root = tmpRoot;
  if (root.empty()) {
    std::error_code ec;
    root = fs::temp_directory_path(ec).string();
    if (ec) {
      root = "/tmp";
    }
  }
  std::string pattern = root + "/ostrel-export-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return tl::unexpected(ErrnoText("export folder"));
  }
  Folder folder{pattern};

  // One snapshot for messages and attachments alike.
  core::Tx tx(*server.Core->DB, ctx);
  tx.ExecFirst(ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");

  const std::string messagesPath = folder.path + "/messages.jsonl";
  {
    Output out(messagesPath);
    if (!out.ok() || !writeMessages(ctx, tx, agent, out) || !out.Close()) {
      return tl::unexpected(ErrnoText("export messages"));
    }
  }
  const std::vector<ReadableBlob> blobs = readableBlobs(ctx, tx, agent);
  tx.Commit();

  const std::string blobsPath = folder.path + "/blobs.jsonl";
  {
    Output out(blobsPath);
    bool ok = out.ok();
    for (const ReadableBlob& b : blobs) {
      ok = ok && out.Write(CanonicalJSON(JSON{{"id", b.id},
                                               {"channel_id", b.channelID},
                                               {"name", b.name},
                                               {"mime", b.mime},
                                               {"bytes", b.bytes}})) &&
           out.Write("\n");
    }
    if (!ok || !out.Close()) {
      return tl::unexpected(ErrnoText("export attachment list"));
    }
  }

  const std::string zipPath = folder.path + "/export.zip";
  int zerr = 0;
  Archive archive{zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_EXCL, &zerr)};
  if (archive.zip == nullptr) {
    return tl::unexpected("export: cannot create the archive (libzip error " +
                          std::to_string(zerr) + ")");
  }
  for (const auto& [name, path] : {std::pair{"messages.jsonl", messagesPath},
                                   std::pair{"blobs.jsonl", blobsPath}}) {
    if (auto ok = archive.addFile(name, path); !ok) {
      return tl::unexpected(ok.error());
    }
  }

  std::string errors;
  size_t n = 0;
  for (const ReadableBlob& b : blobs) {
    const auto entry = attachmentEntry(b);
    if (!entry) {
      errors += b.id + ": the stored name cannot be an archive path\n";
      continue;
    }
    auto bytes = server.Blobs->Get(ctx, b.objectKey);
    if (!bytes) {
      if (bytes.error().fault == BlobFault::kStore) {
        LogWarn("export: reading an attachment failed: " + bytes.error().message);
      }
      errors += *entry + ": " +
                (bytes.error().fault == BlobFault::kMissing ? "missing from the store"
                 : bytes.error().fault == BlobFault::kUnopened ? "does not open"
                                                               : "could not be read") +
                "\n";
      continue;
    }
    const std::string path = folder.path + "/attachment-" + std::to_string(n++);
    Output out(path);
    if (!out.ok() || !out.Write(*bytes) || !out.Close()) {
      return tl::unexpected(ErrnoText("export attachment"));
    }
    if (auto ok = archive.addFile(*entry, path); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  if (!errors.empty()) {
    const std::string path = folder.path + "/EXPORT_ERROR.txt";
    Output out(path);
    if (!out.ok() ||
        !out.Write("These attachments could not be exported and are left out:\n" + errors) ||
        !out.Close()) {
      return tl::unexpected(ErrnoText("export error list"));
    }
    if (auto ok = archive.addFile("EXPORT_ERROR.txt", path); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  if (zip_close(archive.zip) != 0) {
    const std::string why = zip_strerror(archive.zip);
    return tl::unexpected("export: writing the archive failed: " + why);
  }
  archive.zip = nullptr;

  const int fd = ::open(zipPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return tl::unexpected(ErrnoText("export archive"));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return tl::unexpected(ErrnoText("export archive"));
  }
  // The folder goes now; the open descriptor keeps the archive until it is read.
  return ExportFile(fd, static_cast<uint64_t>(st.st_size));
}

}  // namespace ostrel::httpapi

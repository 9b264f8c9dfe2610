// The workspace export: one ZIP archive of everything a caller may read.
//   messages.jsonl         every message of every visible channel (the vault included), by seq,
//                          one canonical JSON Message per line
//   blobs.jsonl            one line per readable attachment: id, channel_id, name, mime, bytes
//   attachments/ID/NAME    the attachment's bytes as opened from the blob store (a sealed file
//                          envelope stays the envelope the client uploaded)
//   EXPORT_ERROR.txt       last, only when an attachment was missing or would not open: one
//                          line per attachment left out
// The archive is built in a private temporary folder (0700), from files written there one at a
// time, so memory holds one attachment at most; the folder is gone before the archive is read.
#ifndef OSTREL_HTTPAPI_EXPORT_ARCHIVE_H_
#define OSTREL_HTTPAPI_EXPORT_ARCHIVE_H_

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "base/context.h"
#include "core/accounts/agent.h"
#include "httpapi/catalog.h"

namespace ostrel::httpapi {

// A finished archive, open for reading from its start; its file has no name any more and goes
// away when this closes.
class ExportFile {
 public:
  ExportFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~ExportFile();
  ExportFile(ExportFile&& other) noexcept;
  ExportFile& operator=(ExportFile&&) = delete;
  ExportFile(const ExportFile&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] uint64_t size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

// Builds the caller's export. `tmpRoot` is where the private folder goes (the system's
// temporary folder when empty). Database failures throw; store and file failures are errors.
tl::expected<ExportFile, std::string> BuildExport(Server& server, const ContextPtr& ctx,
                                                  const core::Agent& agent,
                                                  const std::string& tmpRoot = "");

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_EXPORT_ARCHIVE_H_

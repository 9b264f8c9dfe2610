// Private files: atomic replacement and exclusive lock files.
#ifndef OSTREL_BASE_FILES_H_
#define OSTREL_BASE_FILES_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel {

enum class SyncDir { kNo, kYes };

// Writes `data` to a fresh temporary file in the target's directory (created exclusively, 0600),
// flushes it to disk and renames it over `path`, so a reader in another process sees either the
// old or the new file, never a mix. Missing parent directories are created 0700. With
// SyncDir::kYes the directory is flushed too, so the rename itself survives a crash.
tl::expected<void, std::string> WritePrivateFile(const std::string& path, std::string_view data,
                                                 SyncDir sync = SyncDir::kNo);

// Moves a finished temporary file over its target.
using ReplaceFn =
    std::function<tl::expected<void, std::string>(const std::string& tmp, const std::string& target)>;

// The same write with the temporary file named `tempPrefix` followed by random decimal digits
// (a prefix a clean-up pass can recognise), moved into place by `replace` (a plain rename when
// empty, plus the directory flush of `sync`). The temporary file never outlives the call.
tl::expected<void, std::string> WritePrivateFile(const std::string& path, std::string_view data,
                                                 SyncDir sync, std::string_view tempPrefix,
                                                 const ReplaceFn& replace = {});

// Writes `data` as a new private file at `path`, never replacing anything there, so that the
// name only ever shows a complete file: the bytes go to `<name>.partial-` and six characters
// beside it (created exclusively, 0600, locked while written), are flushed to disk, and the
// temporary is moved to `path` only while that name is free, then the folder is flushed. An
// existing `path` fails ("create <path>: File exists") untouched. On any failure nothing is left
// under either name. A run killed midway leaves only its temporary, which the next call for the
// same `path` removes (one no live writer holds locked), so they neither block nor pile up.
tl::expected<void, std::string> WriteNewPrivateFile(const std::string& path,
                                                    std::string_view data);
// The start of the names WriteNewPrivateFile gives its temporaries for `path`.
std::string PartialPrefix(const std::string& path);

// "<what> <path>: <strerror(errno)>", for a failed system call on a path.
std::string ErrnoText(std::string_view what, const std::string& path);
// "<what>: <strerror(errno)>", for a failed system call.
std::string ErrnoText(std::string_view what);

// The folder part of a path: "." without a slash, "/" for a file at the root.
std::string DirOf(const std::string& path);
// `name` inside `dir`, joined with the system's own separator ('\\' on Windows) unless `dir`
// already ends in a separator, so a printed path never mixes the two.
std::string JoinPath(const std::string& dir, std::string_view name);

// Whether anything is at `path` (a link counts itself, followed or not); a missing folder on
// the way means false, and any other failure to look is the error.
tl::expected<bool, std::string> PathExists(const std::string& path);
// Removes the file at `path`; one that is already gone is no failure.
tl::expected<void, std::string> RemoveFileIfPresent(const std::string& path);

// Creates the directory and its missing parents with mode 0700.
tl::expected<void, std::string> MakePrivateDirs(const std::string& dir);

// Reads a whole file, refusing one larger than `max_bytes`.
tl::expected<std::string, std::string> ReadFileBounded(const std::string& path, size_t max_bytes);

// Reads an open descriptor to its end, but at most `limit` + 1 bytes (so a caller can tell a
// file over the limit), and closes it; nullopt when a read fails.
std::optional<std::string> ReadAndClose(int fd, size_t limit);

// An exclusive advisory lock on `<target>.lock` (created 0600, left on disk), taken without
// waiting. Released when the object is destroyed.
class LockFile {
 public:
  enum class Result { kAcquired, kBusy, kError };

  LockFile() = default;
  ~LockFile();
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Tries once. kBusy means another holder (this or another process) has it.
  [[nodiscard]] Result TryLock(const std::string& target, std::string* error = nullptr);
  void Unlock();
  [[nodiscard]] bool Held() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace ostrel

#endif  // OSTREL_BASE_FILES_H_

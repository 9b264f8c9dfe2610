// Private files: atomic replacement and exclusive lock files.
#ifndef OSTREL_BASE_FILES_H_
#define OSTREL_BASE_FILES_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel {

namespace platform {
struct FileInfo;
}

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

// A new private file at `path`, written in any number of steps, that appears under its name only
// complete and on disk, never over anything there. The bytes go to a temporary beside it,
// `<name>.partial-` and six characters, created exclusively and private, held locked and
// marked unfinished (platform::MarkUnfinished) while written; Commit flushes it to disk, clears
// the mark and moves it to `path` only while that name is free, then flushes the folder.
// Whatever does not reach a successful Commit leaves nothing under either name. A run killed
// midway leaves only its temporary, which the next Create for the same `path` removes; what
// else goes by such a name (a link, a FIFO, another user's file, one without the mark, one a
// live writer holds locked) is left alone, and nothing there makes Create wait. On a file system
// that refuses the mark (FAT, exFAT) the file is written all the same, unmarked: a run killed
// there leaves a temporary that is never removed by itself.
class NewPrivateFile {
 public:
  NewPrivateFile() = default;
  ~NewPrivateFile();  // discards an uncommitted temporary
  NewPrivateFile(const NewPrivateFile&) = delete;
  NewPrivateFile& operator=(const NewPrivateFile&) = delete;

  // Refuses an existing `path` ("create <path>: File exists", untouched), clears away the
  // leftovers of dead writers for it and creates the temporary.
  [[nodiscard]] tl::expected<void, std::string> Create(const std::string& path);
  // The temporary, open for reading and writing. REQUIRES: Create succeeded, no Commit yet.
  [[nodiscard]] int fd() const { return fd_; }
  // Puts the finished file in place; on failure nothing is left.
  [[nodiscard]] tl::expected<void, std::string> Commit();
  // Removes the temporary and forgets it.
  void Discard();

 private:
  int fd_ = -1;
  bool marked_ = false;  // the temporary carries the unfinished mark
  std::string path_;
  std::string tmp_;
};

// A NewPrivateFile holding `data`. An existing `path` fails ("create <path>: File exists").
tl::expected<void, std::string> WriteNewPrivateFile(const std::string& path,
                                                    std::string_view data);
// The start of the names NewPrivateFile gives its temporaries for `path`.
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

enum class FinalLink { kFollow, kRefuse };

// Opens `path` for reading only when it is a regular file, and never waits doing so: the name is
// examined before it is opened (nothing else is opened at all), opened without blocking, and
// what was opened is examined again, so a FIFO, a device or a socket there, or swapped in
// meanwhile, never holds the caller up. With FinalLink::kRefuse a symbolic link as the last
// component is refused too. `info`, when given, gets what the open file is. Errors:
// "open <path>: <reason>", or "open <path>: not a regular file".
tl::expected<int, std::string> OpenRegularFile(const std::string& path, FinalLink link,
                                               platform::FileInfo* info = nullptr);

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

// A LockFile on `target` taken at once, or why not: "lock <target>.lock: held by another ostrel
// process" while another holder has it (worded so on every system: the C runtimes do not all
// name EWOULDBLOCK), else the system's reason.
[[nodiscard]] tl::expected<LockFile, std::string> TakeLock(const std::string& target);

}  // namespace ostrel

#endif  // OSTREL_BASE_FILES_H_

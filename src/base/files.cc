#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/ids.h"
#include "base/platform/files.h"

namespace ostrel {

std::string ErrnoText(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

std::string ErrnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string DirOf(const std::string& path) { return platform::DirectoryOf(path); }

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && !platform::IsPathSeparator(out.back())) {
    out.push_back(platform::PathSeparator());
  }
  out.append(name);
  return out;
}

namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = platform::WriteFd(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

tl::expected<bool, std::string> PathExists(const std::string& path) {
  platform::FileInfo info;
  if (platform::StatPath(path, &info) == 0) {
    return true;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    return false;
  }
  return tl::unexpected(ErrnoText("examine", path));
}

tl::expected<void, std::string> RemoveFileIfPresent(const std::string& path) {
  if (platform::RemoveFile(path) != 0 && errno != ENOENT) {
    return tl::unexpected(ErrnoText("remove", path));
  }
  return {};
}

tl::expected<void, std::string> MakePrivateDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || DirOf(dir) == dir) {
    return {};  // the current folder or a root
  }
  if (platform::FileInfo info; platform::StatTarget(dir, &info) == 0) {
    if (!info.directory) {
      return tl::unexpected(dir + " is not a directory");
    }
    return {};
  }
  if (auto r = MakePrivateDirs(DirOf(dir)); !r) {
    return r;
  }
  if (platform::MakePrivateDir(dir) != 0 && errno != EEXIST) {
    return tl::unexpected(ErrnoText("create directory", dir));
  }
  return {};
}

tl::expected<void, std::string> WritePrivateFile(const std::string& path, std::string_view data,
                                                 SyncDir sync) {
  return WritePrivateFile(path, data, sync, std::string_view());
}

tl::expected<void, std::string> WritePrivateFile(const std::string& path, std::string_view data,
                                                 SyncDir sync, std::string_view tempPrefix,
                                                 const ReplaceFn& replace) {
  const std::string dir = DirOf(path);
  if (auto r = MakePrivateDirs(dir); !r) {
    return r;
  }
  const std::string dirSlash = JoinPath(dir, "");
  int fd = -1;
  std::string tmp;
  if (tempPrefix.empty()) {
    tmp = dirSlash + "." + platform::BaseNameOf(path) + ".tmp-XXXXXX";
    fd = platform::MakeTempFile(&tmp, false);  // created exclusively, private
  } else {
    // Decimal digits after the prefix, drawn until a name is free.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      uint64_t n = 0;
      RandomBytes(&n, sizeof n);
      tmp = dirSlash + std::string(tempPrefix) + std::to_string(n % 10000000000000000000ULL);
      fd = platform::OpenFile(tmp, platform::kOpenWrite | platform::kOpenCreate |
                                       platform::kOpenExclusive | platform::kOpenNoFollow);
      if (fd < 0 && errno != EEXIST) {
        break;
      }
    }
  }
  if (fd < 0) {
    return tl::unexpected(ErrnoText("create temporary file for", path));
  }
  auto fail = [&](std::string_view what) {
    std::string e = ErrnoText(what, path);
    platform::CloseFd(fd);
    platform::RemoveFile(tmp);
    return tl::unexpected(e);
  };
  if (!writeAll(fd, data)) {
    return fail("write");
  }
  if (platform::SyncFd(fd) != 0) {
    return fail("flush");
  }
  if (platform::CloseFd(fd) != 0) {
    platform::RemoveFile(tmp);
    return tl::unexpected(ErrnoText("close", path));
  }
  if (replace) {
    auto moved = replace(tmp, path);
    platform::RemoveFile(tmp);  // nothing is left after a successful rename
    return moved;
  }
  if (platform::MoveIntoPlace(tmp, path) != 0) {
    std::string e = ErrnoText("replace", path);
    platform::RemoveFile(tmp);
    return tl::unexpected(e);
  }
  if (sync == SyncDir::kYes) {
    platform::SyncDirectory(dir);
  }
  return {};
}

std::string PartialPrefix(const std::string& path) {
  return platform::BaseNameOf(path) + ".partial-";
}

namespace {

constexpr size_t kPartialSuffix = 6;  // the characters MakeTempFile puts for "XXXXXX"

// Whether `path` still names the open file `fd`.
bool namesFile(const std::string& path, int fd) {
  platform::FileInfo byName, byFd;
  return platform::StatPath(path, &byName) == 0 && platform::StatFd(fd, &byFd) == 0 &&
         byName.device == byFd.device && byName.inode == byFd.inode;
}

// What a temporary of NewPrivateFile whose writer stopped looks like: a private regular file of
// this user that still carries the unfinished mark.
bool ownLeftover(const platform::FileInfo& st) {
  return st.regular && !st.symlink && st.ownedByCaller && st.ownerOnly && st.unfinished;
}

// Removes the temporaries of `path` left by writers that are gone. A live writer holds its
// temporary locked from before its mark to the move, so a marked temporary whose lock can be
// taken has none. Each name is examined without being opened first, and opened without
// waiting, so a FIFO or a device under such a name can neither be taken nor hold this up.
void removeDeadPartials(const std::string& path) {
  const std::string dir = DirOf(path);
  const std::string prefix = PartialPrefix(path);
  std::vector<std::string> names;
  if (platform::ListDirectory(dir, &names) != 0) {
    return;
  }
  for (const auto& name : names) {
    if (name.size() != prefix.size() + kPartialSuffix || !name.starts_with(prefix)) {
      continue;
    }
    const std::string tmp = JoinPath(dir, name);
    platform::FileInfo seen;
    if (platform::StatPath(tmp, &seen) != 0 || !ownLeftover(seen)) {
      continue;
    }
    int fd = platform::OpenFile(
        tmp, platform::kOpenRead | platform::kOpenNoFollow | platform::kOpenNonBlocking);
    if (fd < 0) {
      continue;
    }
    platform::FileInfo st;
    // Still the file examined (not swapped for another since), and no writer holds it.
    if (platform::StatFd(fd, &st) == 0 && st.device == seen.device && st.inode == seen.inode &&
        ownLeftover(st) && platform::TryLockFd(fd) == platform::LockResult::kAcquired &&
        namesFile(tmp, fd)) {
      platform::RemoveFile(tmp);
    }
    platform::CloseFd(fd);
  }
}

}  // namespace

NewPrivateFile::~NewPrivateFile() { Discard(); }

void NewPrivateFile::Discard() {
  if (fd_ < 0) {
    return;
  }
  // Removed while still locked, so no clean-up takes it for another writer's.
  platform::RemoveFile(tmp_);
  platform::CloseFd(fd_);
  fd_ = -1;
}

tl::expected<void, std::string> NewPrivateFile::Create(const std::string& path) {
  Discard();
  if (PathExists(path).value_or(false)) {
    errno = EEXIST;
    return tl::unexpected(ErrnoText("create", path));
  }
  removeDeadPartials(path);
  const std::string dir = DirOf(path);
  int fd = -1;
  std::string tmp;
  // A clean-up of another process may take the lock of a temporary between its creation and
  // the writer's lock (it then removes the name): the writer leaves that one and makes another.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = JoinPath(dir, PartialPrefix(path) + std::string(kPartialSuffix, 'X'));
    fd = platform::MakeTempFile(&tmp, false);  // created exclusively, private
    if (fd < 0) {
      return tl::unexpected(ErrnoText("create temporary file for", path));
    }
    const auto locked = platform::TryLockFd(fd);
    // A file system without locks still gets its file; its temporaries are then never taken
    // for dead ones (the clean-up cannot lock them either).
    if (locked == platform::LockResult::kBusy ||
        (locked == platform::LockResult::kAcquired && !namesFile(tmp, fd))) {
      platform::CloseFd(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    return tl::unexpected("create temporary file for " + path + ": taken by another process");
  }
  fd_ = fd;
  path_ = path;
  tmp_ = std::move(tmp);
  // Marked only once locked: a clean-up never meets a marked temporary of a live writer unlocked.
  // A file system that refuses the mark (FAT and exFAT: a USB stick) still gets its file; a
  // temporary left there unmarked is never taken for a dead writer's, and stays for its user.
  marked_ = platform::MarkUnfinished(fd_, true) == 0;
  return {};
}

tl::expected<void, std::string> NewPrivateFile::Commit() {
  auto fail = [&](std::string_view what) {
    std::string e = ErrnoText(what, path_);
    Discard();
    return tl::unexpected(e);
  };
  if (fd_ < 0) {
    errno = EBADF;
    return fail("write");
  }
  if (platform::SyncFd(fd_) != 0) {
    return fail("flush");
  }
  // Whole and on disk: only the move is left. (The cleared mark need not reach the disk: it
  // matters only under a temporary's name, and the move is flushed after. Nor does a refusal to
  // clear it stop the save: the mark means nothing under the file's own name.)
  if (marked_) {
    (void)platform::MarkUnfinished(fd_, false);
  }
  // Still locked: a clean-up cannot take the temporary away before it has its name.
  if (platform::MoveNoReplace(tmp_, path_) != 0) {
    return fail("create");
  }
  const int fd = fd_;
  fd_ = -1;
  if (platform::SyncDirectory(DirOf(path_)) != 0) {
    std::string e = ErrnoText("flush directory of", path_);
    if (namesFile(path_, fd)) {
      platform::RemoveFile(path_);
    }
    platform::CloseFd(fd);
    return tl::unexpected(e);
  }
  // The bytes are on disk: closing releases the lock and has nothing left to report.
  platform::CloseFd(fd);
  return {};
}

tl::expected<void, std::string> WriteNewPrivateFile(const std::string& path,
                                                    std::string_view data) {
  NewPrivateFile file;
  if (auto created = file.Create(path); !created) {
    return created;
  }
  if (!writeAll(file.fd(), data)) {
    std::string e = ErrnoText("write", path);
    file.Discard();
    return tl::unexpected(e);
  }
  return file.Commit();
}

tl::expected<int, std::string> OpenRegularFile(const std::string& path, FinalLink link,
                                               platform::FileInfo* info) {
  const std::string notRegular = "open " + path + ": not a regular file";
  platform::FileInfo seen;
  const int examined = link == FinalLink::kRefuse ? platform::StatPath(path, &seen)
                                                  : platform::StatTarget(path, &seen);
  if (examined != 0) {
    return tl::unexpected(ErrnoText("open", path));
  }
  if (!seen.regular || seen.symlink) {
    return tl::unexpected(notRegular);
  }
  unsigned flags = platform::kOpenRead | platform::kOpenNonBlocking;
  if (link == FinalLink::kRefuse) {
    flags |= platform::kOpenNoFollow;
  }
  const int fd = platform::OpenFile(path, flags);
  if (fd < 0) {
    return tl::unexpected(ErrnoText("open", path));
  }
  platform::FileInfo st;
  if (platform::StatFd(fd, &st) != 0) {
    std::string e = ErrnoText("examine", path);
    platform::CloseFd(fd);
    return tl::unexpected(e);
  }
  if (!st.regular) {
    platform::CloseFd(fd);
    return tl::unexpected(notRegular);
  }
  if (info != nullptr) {
    *info = st;
  }
  return fd;
}

tl::expected<std::string, std::string> ReadFileBounded(const std::string& path, size_t max_bytes) {
  int fd = platform::OpenFile(path, platform::kOpenRead);
  if (fd < 0) {
    return tl::unexpected(ErrnoText("open", path));
  }
  std::string out;
  // Sized once from the file's length (bounded): appending chunk by chunk to a growing string
  // copies it into ever larger blocks, each of them page-faulted in anew.
  platform::FileInfo st;
  if (platform::StatFd(fd, &st) == 0 && st.regular && st.size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.size), max_bytes) + 1);
  }
  char buf[65536];
  while (true) {
    ssize_t n = platform::ReadFd(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::string e = ErrnoText("read", path);
      platform::CloseFd(fd);
      return tl::unexpected(e);
    }
    if (n == 0) {
      break;
    }
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      platform::CloseFd(fd);
      return tl::unexpected(path + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  platform::CloseFd(fd);
  return out;
}

std::optional<std::string> ReadAndClose(int fd, size_t limit) {
  std::string out;
  char buf[8192];
  bool failed = false;
  while (out.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = platform::ReadFd(fd, buf, want);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  platform::CloseFd(fd);
  if (failed) {
    return std::nullopt;
  }
  return out;
}

LockFile::~LockFile() { Unlock(); }

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    Unlock();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

LockFile::Result LockFile::TryLock(const std::string& target, std::string* error) {
  Unlock();
  std::string path = target + ".lock";
  if (auto r = MakePrivateDirs(DirOf(path)); !r) {
    if (error) {
      *error = r.error();
    }
    return Result::kError;
  }
  int fd = platform::OpenFile(path, platform::kOpenRead | platform::kOpenWrite |
                                        platform::kOpenCreate | platform::kOpenNoFollow);
  if (fd < 0) {
    if (error) {
      *error = ErrnoText("open lock", path);
    }
    return Result::kError;
  }
  if (auto locked = platform::TryLockFd(fd); locked != platform::LockResult::kAcquired) {
    int saved = errno;
    platform::CloseFd(fd);
    if (locked == platform::LockResult::kBusy) {
      return Result::kBusy;
    }
    errno = saved;
    if (error) {
      *error = ErrnoText("lock", path);
    }
    return Result::kError;
  }
  fd_ = fd;
  path_ = std::move(path);
  return Result::kAcquired;
}

tl::expected<LockFile, std::string> TakeLock(const std::string& target) {
  LockFile lock;
  std::string error;
  switch (lock.TryLock(target, &error)) {
    case LockFile::Result::kAcquired:
      return lock;
    case LockFile::Result::kBusy:
      return tl::unexpected("lock " + target + ".lock: held by another ostrel process");
    case LockFile::Result::kError:
      break;
  }
  return tl::unexpected(error);
}

void LockFile::Unlock() {
  if (fd_ >= 0) {
    platform::UnlockFd(fd_);
    platform::CloseFd(fd_);
    fd_ = -1;
  }
}

}  // namespace ostrel

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/platform/files.h"

namespace ostrel::platform {

namespace {

void fillInfo(const struct stat& st, FileInfo* info) {
  info->regular = S_ISREG(st.st_mode);
  info->directory = S_ISDIR(st.st_mode);
  info->symlink = S_ISLNK(st.st_mode);
  info->ownerOnly = (st.st_mode & 077) == 0;
  info->ownedByCaller = st.st_uid == ::geteuid();
  info->unfinished = S_ISREG(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  info->size = static_cast<uint64_t>(st.st_size);
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
  info->modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info->changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

}  // namespace

int OpenFile(const std::string& path, unsigned flags) {
  int mode = O_CLOEXEC;
  if ((flags & kOpenRead) && (flags & kOpenWrite)) {
    mode |= O_RDWR;
  } else if (flags & kOpenWrite) {
    mode |= O_WRONLY;
  } else {
    mode |= O_RDONLY;
  }
  if (flags & kOpenCreate) mode |= O_CREAT;
  if (flags & kOpenExclusive) mode |= O_EXCL;
  if (flags & kOpenNoFollow) mode |= O_NOFOLLOW;
  if (flags & kOpenTruncate) mode |= O_TRUNC;
  if (flags & kOpenDirectory) mode |= O_DIRECTORY;
  if (flags & kOpenNonBlocking) mode |= O_NONBLOCK;
  return ::open(path.c_str(), mode, 0600);
}

ssize_t ReadFd(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t WriteFd(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
ssize_t ReadAt(int fd, void* buf, size_t n, uint64_t offset) {
  return ::pread(fd, buf, n, static_cast<off_t>(offset));
}
ssize_t WriteAt(int fd, const void* buf, size_t n, uint64_t offset) {
  return ::pwrite(fd, buf, n, static_cast<off_t>(offset));
}
int64_t SeekFd(int fd, int64_t offset, int whence) {
  return ::lseek(fd, static_cast<off_t>(offset), whence);
}
int TruncateFd(int fd, uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }
int MarkUnfinished(int fd, bool unfinished) {
  return ::fchmod(fd, unfinished ? (S_ISVTX | 0600) : 0600);
}
namespace {

// fsync, where a file system that has no flush of its own (it answers that it cannot: some FUSE
// and network file systems) counts as flushed: there is nothing more to wait for.
int flush(int fd) {
  if (::fsync(fd) == 0) {
    return 0;
  }
  return errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS ? 0 : -1;
}

}  // namespace

int SyncFd(int fd) { return flush(fd); }
int CloseFd(int fd) { return ::close(fd); }

int SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  int rc = flush(fd);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return rc;
}

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()); }
int LinkFile(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str());
}
int MoveIntoPlace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}
int MoveNoReplace(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // Only a file system (or kernel) without the flag falls back; any other answer is final.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return -1;
  }
#endif
  if (::link(from.c_str(), to.c_str()) == 0) {
    // The file is in place; a first name that cannot be removed stays as a second name of it.
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOTSUP && errno != ENOSYS) {
    return -1;
  }
  // Nor a second name (FAT and exFAT have none): the name is taken by an empty file created
  // exclusively, which the rename then replaces. Whoever took the name first wins, as with a
  // link; only a stop between the two leaves that empty file there.
  const int held = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (held < 0) {
    return -1;
  }
  struct stat reserved;
  const bool known = ::fstat(held, &reserved) == 0;
  ::close(held);
  if (::rename(from.c_str(), to.c_str()) == 0) {
    return 0;
  }
  const int saved = errno;
  // The empty file goes again, unless someone has put another one there meanwhile.
  struct stat now;
  if (known && ::lstat(to.c_str(), &now) == 0 && now.st_dev == reserved.st_dev &&
      now.st_ino == reserved.st_ino && now.st_size == 0) {
    ::unlink(to.c_str());
  }
  errno = saved;
  return -1;
}
int MakePrivateDir(const std::string& dir) { return ::mkdir(dir.c_str(), 0700); }

namespace {

// `examine` is lstat (the link itself) or stat (what it names).
int statWith(int (*examine)(const char*, struct stat*), const std::string& path, FileInfo* info) {
  struct stat st;
  if (examine(path.c_str(), &st) != 0) {
    return -1;
  }
  fillInfo(st, info);
  return 0;
}

}  // namespace

int StatPath(const std::string& path, FileInfo* info) { return statWith(::lstat, path, info); }

int StatTarget(const std::string& path, FileInfo* info) { return statWith(::stat, path, info); }

int StatFd(int fd, FileInfo* info) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return -1;
  }
  fillInfo(st, info);
  return 0;
}

int ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return -1;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      names->emplace_back(name);
    }
  }
  ::closedir(d);
  return 0;
}

int MakeTempFile(std::string* pathTemplate, bool anonymous) {
  int fd = ::mkostemp(pathTemplate->data(), O_CLOEXEC);  // O_CREAT|O_EXCL, mode 0600
  if (fd >= 0 && anonymous && ::unlink(pathTemplate->c_str()) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

LockResult TryLockFd(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    return errno == EWOULDBLOCK ? LockResult::kBusy : LockResult::kError;
  }
  return LockResult::kAcquired;
}

void UnlockFd(int fd) { ::flock(fd, LOCK_UN); }

bool IsPathSeparator(char c) { return c == '/'; }

char PathSeparator() { return '/'; }

std::string_view PrivateFileWording() { return "0600"; }

std::string DirectoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string Utf8OfPath(const std::filesystem::path& path) { return path.native(); }

}  // namespace ostrel::platform

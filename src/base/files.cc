#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  const std::string dirSlash =
      !dir.empty() && platform::IsPathSeparator(dir.back()) ? dir : dir + "/";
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
  if (platform::MakeOwnerOnly(fd) != 0) {
    return fail("set mode of");
  }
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

void LockFile::Unlock() {
  if (fd_ >= 0) {
    platform::UnlockFd(fd_);
    platform::CloseFd(fd_);
    fd_ = -1;
  }
}

}  // namespace ostrel

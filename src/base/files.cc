#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/ids.h"

namespace ostrel {

std::string ErrnoText(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

std::string ErrnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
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

tl::expected<void, std::string> MakePrivateDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") {
    return {};
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return tl::unexpected(dir + " is not a directory");
    }
    return {};
  }
  if (auto r = MakePrivateDirs(DirOf(dir)); !r) {
    return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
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
  const std::string dirSlash = dir == "/" ? std::string("/") : dir + "/";
  int fd = -1;
  std::string tmp;
  if (tempPrefix.empty()) {
    std::string base = path.substr(path.find_last_of('/') == std::string::npos
                                       ? 0
                                       : path.find_last_of('/') + 1);
    std::string tmpl = dirSlash + "." + base + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd = ::mkstemp(name.data());  // O_CREAT|O_EXCL, mode 0600
    tmp = name.data();
  } else {
    // Decimal digits after the prefix, drawn until a name is free.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      uint64_t n = 0;
      RandomBytes(&n, sizeof n);
      tmp = dirSlash + std::string(tempPrefix) + std::to_string(n % 10000000000000000000ULL);
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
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
    ::close(fd);
    ::unlink(tmp.c_str());
    return tl::unexpected(e);
  };
  if (::fchmod(fd, 0600) != 0) {
    return fail("set mode of");
  }
  if (!writeAll(fd, data)) {
    return fail("write");
  }
  if (::fsync(fd) != 0) {
    return fail("flush");
  }
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return tl::unexpected(ErrnoText("close", path));
  }
  if (replace) {
    auto moved = replace(tmp, path);
    ::unlink(tmp.c_str());  // nothing is left after a successful rename
    return moved;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = ErrnoText("replace", path);
    ::unlink(tmp.c_str());
    return tl::unexpected(e);
  }
  if (sync == SyncDir::kYes) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

tl::expected<std::string, std::string> ReadFileBounded(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return tl::unexpected(ErrnoText("open", path));
  }
  std::string out;
  // Sized once from the file's length (bounded): appending chunk by chunk to a growing string
  // copies it into ever larger blocks, each of them page-faulted in anew.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size), max_bytes) + 1);
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::string e = ErrnoText("read", path);
      ::close(fd);
      return tl::unexpected(e);
    }
    if (n == 0) {
      break;
    }
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return tl::unexpected(path + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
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
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) {
      *error = ErrnoText("open lock", path);
    }
    return Result::kError;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK) {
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
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace ostrel

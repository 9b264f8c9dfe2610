// windows.h first: the Win32 headers below rely on its definitions.
#include "base/platform/windows_util.h"

#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/platform/files.h"
#include "base/platform/system.h"

namespace ostrel::platform {

namespace {

using win::Fail;
using win::FailWith;
using win::Widen;

// The handle is borrowed: the descriptor still owns it, so it is released through CloseFd and not
// by CloseHandle.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Takes over `h`. On success the descriptor owns it and _close releases it; on failure it is
// closed here, so OpenFile and MakeTempFile can return the result as it comes.
int fdOf(HANDLE h, unsigned flags) {
  // Binary mode keeps the C runtime from translating line ends, so _read and _write count the same
  // bytes that ReadAt and WriteAt see.
  int mode = _O_BINARY | _O_NOINHERIT;
  if ((flags & kOpenRead) && (flags & kOpenWrite)) {
    mode |= _O_RDWR;
  } else if (flags & kOpenWrite) {
    mode |= _O_WRONLY;
  } else {
    mode |= _O_RDONLY;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), mode);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

int64_t fileTimeNs(const LARGE_INTEGER& t) { return static_cast<int64_t>(t.QuadPart) * 100; }

int statHandle(HANDLE h, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION bh;
  // The second query is there for ChangeTime, which BY_HANDLE_FILE_INFORMATION lacks. Both run
  // before a field is written, so a failure leaves `*info` as it was.
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(h, &bh) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return Fail();
  }
  const DWORD attrs = bh.dwFileAttributes;
  // Decided first because a junction or directory link carries the directory attribute too. The
  // two lines below exclude it, so exactly one of the three kinds is set.
  info->symlink = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info->directory = !info->symlink && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->regular = !info->symlink && !info->directory;
  info->ownerOnly = win::HandleOwnerOnly(h);
  info->ownedByCaller = win::HandleOwnedByCaller(h);
  info->unfinished = info->regular && (attrs & FILE_ATTRIBUTE_TEMPORARY) != 0;
  // Two 32-bit halves: high 1 and low 0 give 4294967296 bytes. The file index below is joined the
  // same way, and with the volume serial number it identifies the file.
  info->size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  info->device = bh.dwVolumeSerialNumber;
  info->inode = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  info->modifiedNs = fileTimeNs(basic.LastWriteTime);
  info->changedNs = fileTimeNs(basic.ChangeTime);
  return 0;
}

// Access denied counts as passing because Windows also reports it for a target that is in use. A
// real refusal of rights therefore surfaces only after moveRetried has used up its attempts.
bool retryableReplace(DWORD e) {
  return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION;
}

// FILE_RENAME_INFO as FileRenameInfoEx takes it (flags in place of the boolean); mingw's headers
// know only the older class.
struct RenameInfoEx {
  ULONG Flags;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
};
constexpr int kFileRenameInfoEx = 22;
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenamePosixSemantics = 0x2;

// The POSIX rename Windows 10 (1709 and later) offers: the name moves even while other
// handles hold the target open. Returns ERROR_SUCCESS, or why it did not happen.
DWORD posixRename(const std::wstring& from, const std::wstring& to) {
  // Renaming through a handle needs DELETE access. The reparse flag makes a link move as itself
  // rather than the file it points to.
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return GetLastError();
  }
  // The struct already has room for one WCHAR, which the zeroed buffer leaves as the terminator. A
  // target of 10 characters adds 20 bytes, and FileNameLength is 20: bytes, not characters,
  // terminator left out.
  std::vector<unsigned char> buf(sizeof(RenameInfoEx) + to.size() * sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
  info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  // With no root directory the name must stand on its own, which is why MoveIntoPlace passes it
  // through fullPath first.
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<ULONG>(to.size() * sizeof(WCHAR));
  std::memcpy(info->FileName, to.data(), to.size() * sizeof(WCHAR));
  DWORD rc =
      SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileRenameInfoEx), info,
                                 static_cast<DWORD>(buf.size()))
          ? ERROR_SUCCESS
          : GetLastError();
  CloseHandle(h);
  return rc;
}

// The path made absolute, or `p` unchanged when the system cannot resolve it; the call that then
// uses it reports the error.
std::wstring fullPath(const std::wstring& p) {
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) {
    return p;
  }
  // The sizing call counts the terminator and the filling call does not: for "C:\a" they return 5
  // and then 4, so the resize drops the extra character.
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
  out.resize(n);
  return out;
}

}  // namespace

int OpenFile(const std::string& path, unsigned flags) {
  // Asked for whatever the flags, so that StatFd can read the owner, access list and attributes
  // even through a write-only descriptor.
  DWORD access = READ_CONTROL | FILE_READ_ATTRIBUTES;
  // Neither read nor write means read, as in the POSIX version.
  if (flags & kOpenRead || !(flags & kOpenWrite)) access |= GENERIC_READ;
  if (flags & kOpenWrite) access |= GENERIC_WRITE;
  // The exclusive case is tested first: a file that must be new is empty anyway, so kOpenTruncate
  // adds nothing to it. Without kOpenCreate, kOpenExclusive has no effect here.
  DWORD disposition = OPEN_EXISTING;
  if ((flags & kOpenCreate) && (flags & kOpenExclusive)) {
    disposition = CREATE_NEW;
  } else if ((flags & kOpenCreate) && (flags & kOpenTruncate)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & kOpenCreate) {
    disposition = OPEN_ALWAYS;
  } else if (flags & kOpenTruncate) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  // CreateFileW opens a directory only with this flag.
  if (flags & kOpenDirectory) attrs |= FILE_FLAG_BACKUP_SEMANTICS;
  if (flags & kOpenNoFollow) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  // The owner-only attributes apply when this call creates the file; an existing file keeps the
  // access list it has.
  HANDLE h = CreateFileW(Widen(path).c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         win::OwnerOnlyAttributes(false), disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail();
  }
  // The reparse flag opens a link itself instead of failing, so the refusal is made here, with the
  // errno that O_NOFOLLOW gives.
  if (flags & kOpenNoFollow) {
    BY_HANDLE_FILE_INFORMATION bh;
    if (GetFileInformationByHandle(h, &bh) &&
        (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      CloseHandle(h);
      errno = ELOOP;
      return -1;
    }
  }
  return fdOf(h, flags);
}

// _read returns an int, so a larger request is cut to INT_MAX: asking for 3 GiB yields at most
// 2147483647 bytes. As with read, callers must expect a short count; WriteFd does the same.
ssize_t ReadFd(int fd, void* buf, size_t n) {
  return _read(fd, buf, static_cast<unsigned>(n > INT_MAX ? INT_MAX : n));
}

ssize_t WriteFd(int fd, const void* buf, size_t n) {
  return _write(fd, buf, static_cast<unsigned>(n > INT_MAX ? INT_MAX : n));
}

ssize_t ReadAt(int fd, void* buf, size_t n, uint64_t offset) {
  OVERLAPPED ov{};
  // The offset travels in two halves: 0x100000002 becomes Offset 2 and OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(handleOf(fd), buf, static_cast<DWORD>(n > INT_MAX ? INT_MAX : n), &got, &ov)) {
    DWORD e = GetLastError();
    // A positioned read at or past the end is an error to Windows; pread answers 0, and so does
    // this.
    if (e == ERROR_HANDLE_EOF) {
      return 0;
    }
    return FailWith(e);
  }
  return static_cast<ssize_t>(got);
}

ssize_t WriteAt(int fd, const void* buf, size_t n, uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD put = 0;
  if (!WriteFile(handleOf(fd), buf, static_cast<DWORD>(n > INT_MAX ? INT_MAX : n), &put, &ov)) {
    return Fail();
  }
  return static_cast<ssize_t>(put);
}

int64_t SeekFd(int fd, int64_t offset, int whence) { return _lseeki64(fd, offset, whence); }

// _chsize_s returns the error code itself, so it is copied into errno to keep the -1 convention.
int TruncateFd(int fd, uint64_t size) {
  errno_t e = _chsize_s(fd, static_cast<int64_t>(size));
  if (e != 0) {
    errno = e;
    return -1;
  }
  return 0;
}

// Starts from the current attributes so that others, such as hidden, survive. Changing them needs
// write access to the attributes, which a descriptor opened with kOpenWrite has.
int MarkUnfinished(int fd, bool unfinished) {
  HANDLE h = handleOf(fd);
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return Fail();
  }
  // NORMAL is taken out before TEMPORARY may join it. Clearing the mark of a file with no other
  // attribute leaves 0, which Windows reads as "no change", so the mark would stay; hence the
  // NORMAL put back below.
  DWORD attrs = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
  attrs = unfinished ? (attrs | FILE_ATTRIBUTE_TEMPORARY) : (attrs & ~FILE_ATTRIBUTE_TEMPORARY);
  // FILE_ATTRIBUTE_NORMAL stands alone: a file with no other attribute says that.
  basic.FileAttributes = attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
  // Zero times leave the file's times as they are.
  basic.CreationTime.QuadPart = 0;
  basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = 0;
  basic.ChangeTime.QuadPart = 0;
  return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) ? 0 : Fail();
}

// FlushFileBuffers requires write access, so the descriptor must have been opened with kOpenWrite.
int SyncFd(int fd) {
  if (FlushFileBuffers(handleOf(fd))) {
    return 0;
  }
  // A redirector or file system without a flush of its own has nothing more to wait for.
  const DWORD e = GetLastError();
  return e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED ? 0 : FailWith(e);
}

int CloseFd(int fd) { return _close(fd); }

int SyncDirectory(const std::string&) { return 0; }

int RemoveFile(const std::string& path) { return DeleteFileW(Widen(path).c_str()) ? 0 : Fail(); }

// CreateHardLinkW takes the new name first, the reverse of link.
int LinkFile(const std::string& from, const std::string& to) {
  return CreateHardLinkW(Widen(to).c_str(), Widen(from).c_str(), nullptr) ? 0 : Fail();
}

namespace {

// MoveFileExW with `flags`; a target or source held open without delete sharing (readers of
// this system, a scanner or indexer) refuses until it closes: retried for a bounded time.
int moveRetried(const std::wstring& from, const std::wstring& to, DWORD flags) {
  // The last attempt does not sleep, which leaves 49 pauses: 10 of 10 ms and 39 of 50 ms, about 2
  // seconds in all, during which the calling thread is blocked.
  constexpr int kAttempts = 50;
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) {
      return 0;
    }
    DWORD e = GetLastError();
    if (!retryableReplace(e) || attempt + 1 >= kAttempts) {
      return FailWith(e);
    }
    Sleep(static_cast<DWORD>(attempt < 10 ? 10 : 50));
  }
}

}  // namespace

// Any failure of the POSIX rename leads to the plain replace, whose error is the one reported.
// Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of becoming a copy, which
// would not be atomic.
int MoveIntoPlace(const std::string& from, const std::string& to) {
  const std::wstring wfrom = Widen(from);
  const std::wstring wto = fullPath(Widen(to));
  DWORD e = posixRename(wfrom, wto);
  if (e == ERROR_SUCCESS) {
    return 0;
  }
  // Older systems (and wine) lack the POSIX rename: a plain replace.
  return moveRetried(wfrom, wto, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

int MoveNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move (EEXIST).
  return moveRetried(Widen(from), fullPath(Widen(to)), MOVEFILE_WRITE_THROUGH);
}

// The access list is given at creation, so the folder never exists with wider access.
int MakePrivateDir(const std::string& dir) {
  return CreateDirectoryW(Widen(dir).c_str(), win::OwnerOnlyAttributes(true)) ? 0 : Fail();
}

namespace {

// The handle's facts; `flags` decides whether a reparse point is opened itself or followed.
int statOpened(const std::string& path, DWORD flags, FileInfo* info) {
  // No right to the contents is requested, so a file whose data this user may not read can still
  // be examined. Backup semantics let directories be opened as well.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail();
  }
  int rc = statHandle(h, info);
  // Read before CloseHandle, which may replace the last error.
  DWORD e = GetLastError();
  CloseHandle(h);
  if (rc != 0) {
    return FailWith(e);
  }
  return 0;
}

}  // namespace

int StatPath(const std::string& path, FileInfo* info) {
  return statOpened(path, FILE_FLAG_OPEN_REPARSE_POINT, info);
}

int StatTarget(const std::string& path, FileInfo* info) { return statOpened(path, 0, info); }

int StatFd(int fd, FileInfo* info) { return statHandle(handleOf(fd), info); }

// Appends to `names` without clearing it.
int ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(Widen(dir + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // No match at all means an empty folder without "." entries, such as a drive's root. A missing
    // folder gives a different error and fails.
    return e == ERROR_FILE_NOT_FOUND ? 0 : FailWith(e);
  }
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") {
      names->push_back(win::Narrow(name));
    }
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return 0;
}

// Draws random names until CREATE_NEW finds a free one. The last "XXXXXX" is overwritten in place,
// so `at` holds for every attempt, and the caller's string keeps the last name tried even on
// failure.
int MakeTempFile(std::string* pathTemplate, bool anonymous) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const size_t at = pathTemplate->rfind("XXXXXX");
  if (at == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  // Delete-on-close needs the DELETE access requested below.
  DWORD attrs = FILE_ATTRIBUTE_NORMAL | (anonymous ? FILE_FLAG_DELETE_ON_CLOSE : 0);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6];
    FillRandom(r, sizeof r);
    // sizeof counts the terminator, so the divisor is 36: a byte of 250 gives index 34, the
    // character '8'.
    for (size_t i = 0; i < 6; ++i) {
      (*pathTemplate)[at + i] = kChars[r[i] % (sizeof kChars - 1)];
    }
    HANDLE h = CreateFileW(Widen(*pathTemplate).c_str(),
                           GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           win::OwnerOnlyAttributes(false), CREATE_NEW, attrs, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return fdOf(h, kOpenRead | kOpenWrite);
    }
    DWORD e = GetLastError();
    // Only a taken name is worth another draw; other errors would meet the next name too.
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) {
      return FailWith(e);
    }
  }
  errno = EEXIST;
  return -1;
}

// Locks the whole range from offset 0. Unlike flock this lock is mandatory: while it is held,
// reads and writes of the file through other handles fail.
LockResult TryLockFd(int fd) {
  OVERLAPPED ov{};
  if (LockFileEx(handleOf(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                 MAXDWORD, &ov)) {
    return LockResult::kAcquired;
  }
  DWORD e = GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) {
    return LockResult::kBusy;
  }
  // Called for the errno it sets; its -1 has no use here.
  FailWith(e);
  return LockResult::kError;
}

// Must name the same range as TryLockFd, since Windows does not release part of a lock.
void UnlockFd(int fd) {
  OVERLAPPED ov{};
  UnlockFileEx(handleOf(fd), 0, MAXDWORD, MAXDWORD, &ov);
}

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

char PathSeparator() { return '\\'; }

std::string_view PrivateFileWording() { return "access for its owner only"; }

namespace {

// The length of a path's root: "C:\" (3), "C:" (2), "\\server\share\" or "\" (1 for a rooted
// path without a drive), else 0.
size_t rootLength(const std::string& p) {
  // The cast matters for UTF-8 bytes above 127, which may be negative as char and are then
  // undefined input to isalpha.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    return p.size() >= 3 && IsPathSeparator(p[2]) ? 3 : 2;
  }
  if (p.size() >= 2 && IsPathSeparator(p[0]) && IsPathSeparator(p[1])) {
    // \\server\share\ : the root reaches past the share name.
    size_t server = p.find_first_of("/\\", 2);
    // "\\server\share\x" has separators at 8 and 14, so its root is 15 long; "\\server\share" is
    // all root.
    if (server == std::string::npos) return p.size();
    size_t share = p.find_first_of("/\\", server + 1);
    return share == std::string::npos ? p.size() : share + 1;
  }
  return !p.empty() && IsPathSeparator(p[0]) ? 1 : 0;
}

}  // namespace

// "C:\a\b" gives "C:\a"; "C:\a" has its last separator inside the root and gives "C:\"; "C:a"
// gives "C:" and "a" gives ".".
std::string DirectoryOf(const std::string& path) {
  const size_t root = rootLength(path);
  auto sep = path.find_last_of("/\\");
  if (sep == std::string::npos || sep < root) {
    return root > 0 ? path.substr(0, root) : ".";
  }
  if (sep + 1 <= root) {
    return path.substr(0, root);
  }
  return path.substr(0, sep);
}

std::string BaseNameOf(const std::string& path) {
  auto sep = path.find_last_of("/\\");
  if (sep == std::string::npos) {
    // Without a separator a drive may still lead the name: "C:a" gives "a". A path that ends in a
    // separator gives an empty name below.
    size_t root = rootLength(path);
    return path.substr(root);
  }
  return path.substr(sep + 1);
}

// "C:x" and "\x" are not absolute: they depend on the drive's current folder and on the current
// drive.
bool IsAbsolutePath(const std::string& path) {
  if (path.size() >= 3 && path[1] == ':' && IsPathSeparator(path[2]) &&
      std::isalpha(static_cast<unsigned char>(path[0]))) {
    return true;
  }
  return path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]);
}

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(Widen(std::string(text)));
}

std::string Utf8OfPath(const std::filesystem::path& path) { return win::Narrow(path.native()); }

}  // namespace ostrel::platform

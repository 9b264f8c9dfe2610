// File primitives that differ between POSIX and Windows, in POSIX shape: a descriptor is an
// int, a failure returns -1 and leaves errno set (Windows errors are mapped onto errno values),
// so callers keep one error path and one message format (ErrnoText).
//
// On Windows a descriptor is a C runtime descriptor over a handle this layer opened: binary
// mode, not inherited by children, shared for delete (so a private replace can move a new file
// over one another handle reads), and "private" means an owner-only protected DACL where POSIX
// has mode 0600/0700.
#ifndef OSTREL_BASE_PLATFORM_FILES_H_
#define OSTREL_BASE_PLATFORM_FILES_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::platform {

// Flags of OpenFile; every descriptor is close-on-exec (not inherited) and binary.
enum OpenFlag : unsigned {
  kOpenRead = 1u << 0,
  kOpenWrite = 1u << 1,
  kOpenCreate = 1u << 2,     // create when missing, private (0600 / owner-only)
  kOpenExclusive = 1u << 3,  // with kOpenCreate: fail with EEXIST when the name is taken
  kOpenNoFollow = 1u << 4,   // refuse a symbolic link (or reparse point) as the last component
  kOpenTruncate = 1u << 5,
  kOpenDirectory = 1u << 6,  // a directory, opened only to flush it
  // Never wait in the open itself: a FIFO without a writer, or a file another process holds a
  // lease on, answers at once (POSIX O_NONBLOCK; Windows files never wait there).
  kOpenNonBlocking = 1u << 7,
};

int OpenFile(const std::string& path, unsigned flags);
ssize_t ReadFd(int fd, void* buf, size_t n);
ssize_t WriteFd(int fd, const void* buf, size_t n);
// Reads at `offset` without moving the descriptor's position on POSIX; on Windows the
// position is left undefined, so callers use it only on descriptors they read this way.
ssize_t ReadAt(int fd, void* buf, size_t n, uint64_t offset);
// Writes at `offset` in one call, the same way: the position stays on POSIX, and is left
// undefined on Windows.
ssize_t WriteAt(int fd, const void* buf, size_t n, uint64_t offset);
// Moves the position (whence: SEEK_SET, SEEK_CUR, SEEK_END); returns it, or -1.
int64_t SeekFd(int fd, int64_t offset, int whence);
// Cuts or extends the file to `size` bytes.
int TruncateFd(int fd, uint64_t size);
// Marks an open private file as unfinished, or clears the mark. A writer marks the temporary it
// builds a file in until its bytes are complete, so that a clean-up can tell a temporary whose
// writer died midway from any other file under such a name: the sticky bit of a regular file
// on POSIX (01600, which means nothing else there), FILE_ATTRIBUTE_TEMPORARY on Windows. Some
// file systems refuse it (FAT and exFAT take no mode bit but the write ones: EPERM).
int MarkUnfinished(int fd, bool unfinished);
// Flushes the file's data to the device. A file system that has no flush (it answers that it
// cannot, as some network and FUSE file systems do) counts as flushed, here and in
// SyncDirectory; a flush that fails (EIO, ENOSPC) is the error.
int SyncFd(int fd);
int CloseFd(int fd);
// Flushes a directory so a rename in it survives a crash; Windows has no such call (NTFS
// journals the rename), so it succeeds there without doing anything.
int SyncDirectory(const std::string& dir);

int RemoveFile(const std::string& path);
// A second name for a file that fails with EEXIST rather than replace anything.
int LinkFile(const std::string& from, const std::string& to);
// Moves `from` over `to`, replacing it atomically. On Windows a replace that meets a sharing
// violation (a reader without delete sharing, a virus scanner) is retried for a bounded time.
int MoveIntoPlace(const std::string& from, const std::string& to);
// Moves `from` to `to` only while `to` names nothing, atomically: EEXIST (the existing file
// untouched) otherwise. Where the file system cannot rename without replacing, a second name
// and the removal of the first (the file then shows under both names for a moment); where it
// has no second names either (FAT, exFAT), an empty file made exclusively under `to` holds the
// name and the rename replaces it (a stop between the two leaves that empty file).
int MoveNoReplace(const std::string& from, const std::string& to);
// One directory, private (0700 / owner-only); EEXIST when it exists.
int MakePrivateDir(const std::string& dir);

// What the private-file checks need to know about a file.
struct FileInfo {
  bool regular = false;
  bool directory = false;
  bool symlink = false;    // a symbolic link or reparse point, not followed
  bool ownerOnly = false;  // no access for anyone but the owner (mode & 077 == 0 / owner DACL)
  // Owned by the user this process runs as (its effective user id / the token's user or
  // default owner).
  bool ownedByCaller = false;
  bool unfinished = false;  // a regular file that carries the mark of MarkUnfinished
  uint64_t size = 0;
  // Identity and change stamps: equal values mean the same, unchanged file.
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
};

// Examines the path itself (a link is not followed).
int StatPath(const std::string& path, FileInfo* info);
int StatFd(int fd, FileInfo* info);

// Names in a directory, "." and ".." left out.
int ListDirectory(const std::string& dir, std::vector<std::string>* names);

// Creates a private temporary file from `pathTemplate` ending in "XXXXXX" (the name taken is
// written back). With `anonymous` nothing of it outlives the descriptor: POSIX unlinks the name
// at once, Windows deletes the file when the descriptor closes.
int MakeTempFile(std::string* pathTemplate, bool anonymous);

enum class LockResult { kAcquired, kBusy, kError };
// An exclusive lock on an open descriptor, taken without waiting (flock / LockFileEx). A
// second descriptor of the same process is refused too.
LockResult TryLockFd(int fd);
void UnlockFd(int fd);

// The folder part and the last component of a path, split at the platform's separators
// ('/' and, on Windows, '\\' too). DirectoryOf gives "." without a separator and the root
// itself ("/", "C:\\") for a file at the root.
std::string DirectoryOf(const std::string& path);
std::string BaseNameOf(const std::string& path);
// "/x" on POSIX; "C:\\x", "C:/x" and "\\\\server\\share" on Windows.
bool IsAbsolutePath(const std::string& path);
// Whether `c` separates path components here.
bool IsPathSeparator(char c);
// The separator this system writes: '/'; '\\' on Windows.
char PathSeparator();

// How the system words the permissions of a private file, for errors that ask for one: the mode
// "0600" on POSIX, an owner-only access list on Windows.
std::string_view PrivateFileWording();

// Paths are UTF-8 text throughout this program; these two are its one crossing to and from
// std::filesystem. A POSIX path is the bytes themselves. A Windows path is UTF-16, and
// libstdc++ widens a narrow string byte by byte whatever the code page (a folder "Zoë" would
// become "ZoÃ«"), so the text is converted as UTF-8 there; a byte sequence that is not UTF-8
// becomes U+FFFD instead of an exception.
std::filesystem::path PathFromUtf8(std::string_view text);
std::string Utf8OfPath(const std::filesystem::path& path);

// `path` made absolute against the working folder (Windows also resolves its "." and ".."
// steps, as GetFullPathName does); the error is the system's reason.
tl::expected<std::string, std::string> AbsolutePath(const std::string& path);
// `path` cleaned lexically: "." and ".." steps resolved without looking at the disk, and on
// Windows every separator written as a backslash.
std::string NormalPath(const std::string& path);
// The system's folder for temporary files ($TMPDIR, else /tmp; %TMP% or %TEMP% on Windows).
tl::expected<std::string, std::string> TempDirectory();
// What `path` names, a link followed (StatPath examines the link itself).
int StatTarget(const std::string& path, FileInfo* info);

}  // namespace ostrel::platform

#endif  // OSTREL_BASE_PLATFORM_FILES_H_

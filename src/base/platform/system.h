// What the process asks of the operating system that differs between POSIX and Windows:
// randomness, memory hints, its own executable, environment, folders and the names agent
// metadata reports.
#ifndef OSTREL_BASE_PLATFORM_SYSTEM_H_
#define OSTREL_BASE_PLATFORM_SYSTEM_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <tl/expected.hpp>

namespace ostrel::platform {

// The system's CSPRNG (getrandom / BCryptGenRandom); aborts the process when it fails, since
// nothing safe can follow without it.
void FillRandom(void* out, size_t n);

size_t PageSize();
// Memory hints; each is only advice, and the memory reads the same without it.
void AdviseHugePages(void* from, size_t n);
void CollapseHugePages(void* from, size_t n);
// Gives whole pages back to the system; they read back as zeros (POSIX) or keep their bytes.
void ReleasePages(void* from, size_t n);
// Returns freed heap memory to the system where the allocator can.
void TrimHeap();

// SIGPIPE would end the process on a write to a closed pipe or socket; ignored, such a write
// fails with EPIPE instead. Windows has no such signal.
void IgnoreBrokenPipes();

// A shared library opened at run time: the file name of `name` at its major `version`
// ("libcurl.so.4" / "libcurl-4.dll"), opened, and a symbol looked up in it. OpenLibrary
// returns null and sets `error` when the library cannot be opened.
std::string LibraryFileName(std::string_view name, int version);
void* OpenLibrary(const std::string& file, std::string* error);
void* LibrarySymbol(void* library, const char* symbol);

// The running program's own path (for the files installed beside it), empty when unknown.
std::string OwnExecutablePath();

// The program's arguments after its name, as UTF-8 (Windows hands main them in the ANSI code
// page, so they are taken from the wide command line there).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// A variable of this process's environment as UTF-8, nullopt when it is unset. Windows' C
// runtime hands getenv's value over in the ANSI code page (a folder outside it loses its
// letters), so it is read in UTF-16 there.
std::optional<std::string> GetEnv(const std::string& name);

// Sets or removes a variable of this process's environment (children inherit it).
bool SetEnv(const std::string& name, const std::string& value);
bool UnsetEnv(const std::string& name);

// The platform's folder for user configuration: $XDG_CONFIG_HOME when absolute, else
// $HOME/.config; on Windows %APPDATA%.
tl::expected<std::string, std::string> UserConfigHome();
// The user's home folder: $HOME; on Windows %USERPROFILE%, never HOME (see system_windows.cc).
// The error names the variable that is not defined.
tl::expected<std::string, std::string> HomeDir();

// The names agent metadata reports: "linux", "darwin", "windows"; "amd64", "arm64".
std::string_view OsName();
std::string_view ArchName();

}  // namespace ostrel::platform

#endif  // OSTREL_BASE_PLATFORM_SYSTEM_H_

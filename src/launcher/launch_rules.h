// The launcher's decisions, kept free of windows.h so the same code runs in the Windows program
// and in the native tests: which build a machine gets, how the child's command line is formed,
// how the console handler answers and which exit code each ending gives.
//
// Command lines are UTF-16 on Windows; here they are std::wstring, whose code units are 16 bits
// there and 32 bits on Linux. The rules below look only at space, tab, quote and backslash, so
// every other code unit, non-ASCII text included, passes through untouched either way.
#ifndef OSTREL_LAUNCHER_LAUNCH_RULES_H_
#define OSTREL_LAUNCHER_LAUNCH_RULES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::launcher {

// IMAGE_FILE_MACHINE_* values of the machines a build of `ostrel` exists for.
inline constexpr std::uint16_t kMachineAmd64 = 0x8664;
inline constexpr std::uint16_t kMachineArm64 = 0xAA64;

// The launcher's own failures (architecture, own path, starting the child).
inline constexpr int kLauncherFailure = 126;

// The folder of the build for a native machine, or the reason there is none. The launcher is a
// small separate program without the service's libraries, so this is a plain pair rather than
// the project's expected type.
struct TargetChoice {
  std::string folder;  // "windows-amd64" or "windows-arm64" when error is empty
  std::string error;
  [[nodiscard]] bool ok() const { return error.empty(); }
};

// REQUIRES: `machine` is the native machine reported for the current process.
[[nodiscard]] TargetChoice targetForMachine(std::uint16_t machine);

// The error text when the architecture query itself fails; `systemText` is the system's own
// description of the failure.
[[nodiscard]] std::string detectArchitectureError(std::string_view systemText);

// The console control handler's answer: true (handled, so the launcher survives) for Ctrl-C (0)
// and Ctrl-Break (1); false for close, log-off and shutdown, which keep their default handling.
[[nodiscard]] bool handlesConsoleEvent(std::uint32_t event);

// The child's full path: the launcher's folder, the architecture folder and "ostrel.exe".
// `launcherPath` is the launcher's own full path (backslashes; a slash is accepted too).
[[nodiscard]] std::wstring childPathFor(std::wstring_view launcherPath, std::string_view folder);

// Where the program name ends in a command line, by the rule the C runtime and
// CommandLineToArgvW apply to it alone: a name that starts with a quote runs to the next quote
// (no backslash escapes), any other name to the first space or tab.
[[nodiscard]] std::size_t programNameEnd(std::wstring_view commandLine);

// `arg` quoted so that CommandLineToArgvW and the C runtime give it back unchanged: left alone
// when it is non-empty and has no space, tab or quote; otherwise in quotes, with each quote
// escaped and the backslashes that precede a quote (or the closing quote) doubled.
[[nodiscard]] std::wstring quoteArgument(std::wstring_view arg);

// The child's command line: its quoted path, then everything after the program name in the
// launcher's own command line, byte for byte, so every argument reaches the child exactly as
// the caller wrote it (a separating space is added when the tail does not start with one).
[[nodiscard]] std::wstring childCommandLine(std::wstring_view childPath,
                                            std::wstring_view launcherCommandLine);

// The same from separate arguments: the quoted path and each argument quoted.
[[nodiscard]] std::wstring commandLineFromArguments(std::wstring_view childPath,
                                                    const std::vector<std::wstring>& args);

// Splits a command line into arguments by the C runtime's documented rules, which
// CommandLineToArgvW shares for everything quoteArgument writes: the program name by the rule
// of programNameEnd; then arguments split at spaces and tabs outside quotes; 2n backslashes and
// a quote give n backslashes and open or close quoting; 2n+1 backslashes and a quote give n
// backslashes and a literal quote; other backslashes are literal; a quote right after a closing
// quote is literal.
[[nodiscard]] std::vector<std::wstring> splitCommandLine(std::wstring_view commandLine);

// How waiting for the child ended.
enum class ChildEnd {
  kExited,               // the child ended and its exit code was read
  kExitCodeUnavailable,  // the child ended but GetExitCodeProcess failed
  kStartFailed,          // CreateProcessW failed
  kWaitFailed,           // WaitForSingleObject failed
};

// The launcher's exit code: the child's code as Windows reports it (0 on success), -1 when no
// code is available, kLauncherFailure when starting or waiting failed.
[[nodiscard]] int exitCodeFor(ChildEnd end, std::uint32_t childCode);

// The lines written to standard error, each ending in a newline.
[[nodiscard]] std::string failureLine(std::string_view error);
[[nodiscard]] std::string reinstallLine(std::string_view error);

}  // namespace ostrel::launcher

#endif  // OSTREL_LAUNCHER_LAUNCH_RULES_H_

// Child processes: started in a group of their own (a process group on POSIX, a job object on
// Windows) so one kill reaches everything they start, fed and read through pipes, waited for
// within a context.
#ifndef OSTREL_BASE_PLATFORM_PROCESS_H_
#define OSTREL_BASE_PLATFORM_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"

namespace ostrel::platform {

// How a child ended, as a wait status: on POSIX what waitpid gave, on Windows the exit code.
// "exit status N", or "signal: <name>" for a child a signal ended.
std::string WaitStatusText(int status);
// Whether the status is a normal exit with code 0.
bool WaitStatusSuccess(int status);

// The executable `name` resolves to on `searchPath` (the PATH variable's form: colon-separated,
// an empty entry the working folder; on Windows semicolon-separated, never the working folder,
// each PATHEXT extension tried): the first regular file there this process may execute. A name
// with a folder part is taken as it is. Fails with
// `exec: "<name>": executable file not found in $PATH`.
tl::expected<std::string, std::string> LookPath(std::string_view name, std::string_view searchPath);
// 0 when `path` is a regular file this process may execute, else the errno value saying why.
int ExecutableFileError(const std::string& path);

// This process's environment as "NAME=value" entries.
std::vector<std::string> EnvironmentEntries();

struct PipedRun {
  std::vector<std::string> argv;  // argv[0] found on PATH (and PATHEXT on Windows) when bare
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  std::string_view input;         // written to its standard input, which then closes
  std::function<void(std::string_view)> onOutput;  // its standard output, as it comes
  // After a kill, how long output is still read (a process that left the group may hold the
  // pipe open).
  std::chrono::milliseconds drainLimit{1000};
  // Standard error joins standard output (else the child shares this process's).
  bool withErrors = false;
  // The run ends when the child exits, even while something it started still holds the output
  // open; its group is killed then, so nothing it started stays behind.
  bool untilExit = false;
};

// Runs the child to its end. When `ctx` ends first its group is killed, `*killed` is set and
// the status is that of the killed child. Errors: the child could not be started ("exec: ..."
// for a program not found). On Windows a .cmd or .bat runs through cmd.exe /d /c, and an
// argument cmd.exe cannot pass on safely (a quote, %, !, or a line break) is refused.
// `*consoleCodePage`, where given, becomes the output code page of the child's console as it
// stood when the child ended, 0 where none is known (always on POSIX). On Windows a child
// shares this process's console; a process started without one gives each child a console of
// its own without a window, except cmd.exe (a .cmd or .bat, or cmd.exe itself): that runs in one
// console of this process's own that nobody sees, made at its first run (no window, no tab), in
// the code pages a new console starts in (the user's console settings, by default the system's
// OEM code page); a Ctrl-C, Ctrl-Break or close a child sends there stops nothing in this
// process (see stop_signals.h). Where that console cannot be had, cmd.exe gets a console of its
// own and its code page is not known. cmd.exe children that share a console run one at a time (a
// run waits for its turn within `ctx`; when `ctx` ends first the child never starts and
// `*killed` is set).
tl::expected<int, std::string> RunPiped(const ContextPtr& ctx, const PipedRun& run,
                                        bool* killed, unsigned* consoleCodePage = nullptr);

// What a child run with `argv` wrote, as this program's UTF-8 text. Output that is well-formed
// UTF-8 is kept byte for byte. Other output is read in the code page it was written in where
// that is known: on Windows, cmd.exe (a .cmd or .bat, or cmd.exe itself) writes to a pipe in its
// console's output code page, `consoleCodePage` as RunPiped gave it (0: not known). Anything
// else fails with why, worded to follow "the output of <program> is ": "not UTF-8 text", "not
// UTF-8 text, and the code page of the console it was written in is not known", or "neither
// UTF-8 nor text of code page N".
tl::expected<std::string, std::string> ChildOutputText(const std::vector<std::string>& argv,
                                                       std::string_view output,
                                                       unsigned consoleCodePage);

// Whether every argument of `argv` can reach the program unchanged, so a caller that will run
// it many times can refuse it once, up front: on Windows the arguments of a .cmd or .bat (found
// as RunPiped finds it) are checked as RunPiped checks them, with its error. A program not
// found is no error here; each run looks for it again. Always succeeds on POSIX.
tl::expected<void, std::string> CheckArguments(const std::vector<std::string>& argv);

// Runs argv[0], looked up on PATH, with exactly `env` ("NAME=value" entries), sharing this
// process's standard streams, and waits for it: the wait status, or why it could not start.
// POSIX: a new process group with no signal blocked or ignored and no other descriptor; the
// terminal's foreground passes to it while it runs, a child stopped from the terminal stops
// this process too, and SIGINT, SIGTERM and SIGHUP are passed on to its group. Windows: a job
// object holds it and all it starts; Ctrl-C and Ctrl-Break reach it through the shared console,
// and this process ignores them while it runs, as the launcher does.
tl::expected<int, std::string> RunAttached(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env);

// A long-lived child with its three standard streams on pipes (socket pairs for input and
// output on POSIX, so a write to a child that went away fails with EPIPE rather than raising
// SIGPIPE), in a group of its own, with this process's environment.
class ChildProcess {
 public:
  // argv[0] is found on PATH when bare. The error is the system's reason.
  static tl::expected<std::unique_ptr<ChildProcess>, std::string> Start(
      const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // This side's ends of the child's streams; the caller owns them (platform::CloseFd).
  int in = -1;
  int out = -1;
  int err = -1;

  [[nodiscard]] pid_t pid() const;
  // Kills the whole group, while the child is not yet reaped (so its number is still its own).
  void Kill();
  // Waits for the exit once; later calls return at once. The wait status.
  int Reap();

 private:
  ChildProcess();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::platform

#endif  // OSTREL_BASE_PLATFORM_PROCESS_H_

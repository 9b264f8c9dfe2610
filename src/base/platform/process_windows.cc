// windows.h first: the Win32 headers below rely on its definitions.
#include "base/platform/windows_util.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <io.h>

#include "base/platform/child_state.h"
#include "base/platform/process.h"
#include "base/utf8.h"
#include "launcher/launch_rules.h"

namespace ostrel::platform {

using win::Narrow;
using win::Widen;

std::string WaitStatusText(int status) {
  return "exit status " + std::to_string(static_cast<unsigned>(status));
}

bool WaitStatusSuccess(int status) { return status == 0; }

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) {
    return out;
  }
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    if (*p != L'=') {  // "=C:=C:\dir": the shell's per-drive folders, not variables
      out.push_back(Narrow(p));
    }
  }
  FreeEnvironmentStringsW(block);
  return out;
}

namespace {

// Handles made inheritable for one child must not reach another started at the same moment.
std::mutex& spawnMutex() {
  static std::mutex mu;
  return mu;
}

struct OwnedHandle {
  HANDLE h = nullptr;
  ~OwnedHandle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
    }
    h = nullptr;
  }
};

bool isFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::wstring> split(const std::wstring& s, wchar_t sep) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::wstring::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::wstring lowered(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool hasExtension(const std::wstring& name) {
  size_t sep = name.find_last_of(L"/\\");
  size_t dot = name.rfind(L'.');
  return dot != std::wstring::npos && (sep == std::wstring::npos || dot > sep);
}

// The file `name` names: as given when it has a folder part, else the first match on
// `searchPath` (never the current folder), trying the name itself when it has an extension and
// then each PATHEXT extension.
std::wstring findProgram(const std::wstring& name, const std::wstring& searchPath) {
  std::wstring exts = win::EnvWide(L"PATHEXT");
  if (exts.empty()) exts = L".COM;.EXE;.BAT;.CMD";
  auto tryIn = [&](const std::wstring& base) -> std::wstring {
    if (hasExtension(base) && isFile(base)) return base;
    for (const auto& ext : split(exts, L';')) {
      if (isFile(base + ext)) return base + ext;
    }
    return {};
  };
  if (name.find_first_of(L"/\\:") != std::wstring::npos) {
    return tryIn(name);
  }
  for (auto dir : split(searchPath, L';')) {
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (dir.empty()) continue;
    std::wstring base = dir;
    if (base.back() != L'\\' && base.back() != L'/') base.push_back(L'\\');
    if (auto found = tryIn(base + name); !found.empty()) return found;
  }
  return {};
}

bool isBatch(const std::wstring& path) {
  std::wstring l = lowered(path);
  return l.ends_with(L".cmd") || l.ends_with(L".bat");
}

// Whether what `path` writes to a pipe is in its console's output code page: cmd.exe, run
// directly or for a batch file, converts its own text so.
bool writesConsoleCodePage(const std::wstring& path) {
  const std::wstring l = lowered(path);
  return isBatch(path) || l.substr(l.find_last_of(L"/\\") + 1) == L"cmd.exe";
}

// The code page a new console starts in: the user's console setting, else the system's OEM code
// page. Both come from the registry: GetOEMCP answers for this process, which its manifest
// makes UTF-8 throughout.
UINT newConsoleCodePage() {
  DWORD chosen = 0;
  DWORD size = sizeof chosen;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Console", L"CodePage", RRF_RT_REG_DWORD, nullptr, &chosen,
                   &size) == ERROR_SUCCESS &&
      chosen != 0) {
    return chosen;
  }
  wchar_t oem[16] = {};
  size = sizeof oem;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage",
                   L"OEMCP", RRF_RT_REG_SZ, nullptr, oem, &size) == ERROR_SUCCESS) {
    if (const auto cp = static_cast<UINT>(wcstoul(oem, nullptr, 10)); cp != 0) {
      return cp;
    }
  }
  return GetOEMCP();
}

// The command interpreter: %ComSpec%, else cmd.exe of the system folder.
std::wstring commandInterpreter() {
  std::wstring comspec = win::EnvWide(L"ComSpec");
  if (comspec.empty()) {
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    comspec = std::wstring(sys, n) + L"\\cmd.exe";
  }
  return comspec;
}

// Whether this process started with a console, which its children then share. Asked before
// anything here attaches a console of its own.
bool startedWithConsole() {
  static const bool own = GetConsoleOutputCP() != 0;
  return own;
}

// How long a helper's new console may take to appear.
constexpr DWORD kConsoleAppearLimitMs = 10'000;

// Attaches this process to a console nobody sees: a helper command interpreter starts with a
// console of its own without a window, waiting on an input pipe held here; this process
// attaches to that console, and the helper ends (the console lives on while this process is
// attached). AllocConsole would show a window, or a tab where Windows Terminal is the default.
// This process's standard handles stay what they were, and it takes no Ctrl-C, Ctrl-Break or
// close of that console as a stop (only a child can send one there). Whether it is attached.
bool attachHiddenConsole() {
  const std::wstring comspec = commandInterpreter();
  OwnedHandle inRead, inWrite, nul, process;
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard lock(spawnMutex());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&inRead.h, &inWrite.h, &inherit, 0)) {
      return false;
    }
    SetHandleInformation(inWrite.h, HANDLE_FLAG_INHERIT, 0);
    nul.h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr);
    if (nul.h == INVALID_HANDLE_VALUE) {
      return false;
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead.h;
    si.hStdOutput = nul.h;
    si.hStdError = nul.h;
    // /d: no AutoRun commands; /q: no echo; /k: it reads its input, and so waits on the pipe.
    std::wstring cmd = launcher::quoteArgument(comspec) + L" /d /q /k";
    if (!CreateProcessW(comspec.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
      return false;
    }
    process.h = pi.hProcess;
    CloseHandle(pi.hThread);
    inRead.reset();
    nul.reset();
  }
  // The helper's console exists only once it has started; until then the attach fails with
  // ERROR_INVALID_HANDLE. ERROR_ACCESS_DENIED: this process already counts as attached to a
  // console it cannot use (Wine's for a program started without a terminal), which it leaves.
  bool attached = false;
  bool left = false;
  const ULONGLONG until = GetTickCount64() + kConsoleAppearLimitMs;
  for (;;) {
    DWORD error = 0;
    {
      // The attach may replace the standard handles with the console's: they are put back
      // before any child is given them.
      std::lock_guard lock(spawnMutex());
      const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
      HANDLE saved[3];
      for (int i = 0; i < 3; ++i) {
        saved[i] = GetStdHandle(which[i]);
      }
      attached = AttachConsole(pi.dwProcessId) != 0;
      error = GetLastError();
      for (int i = 0; i < 3; ++i) {
        HANDLE now = GetStdHandle(which[i]);
        if (now != saved[i]) {
          SetStdHandle(which[i], saved[i]);
          if (now != nullptr && now != INVALID_HANDLE_VALUE) {
            CloseHandle(now);
          }
        }
      }
    }
    if (attached) {
      win::HiddenConsoleAttached();
      break;
    }
    if (error == ERROR_ACCESS_DENIED && !left) {
      FreeConsole();
      left = true;
      continue;
    }
    if (error != ERROR_INVALID_HANDLE || GetTickCount64() >= until ||
        WaitForSingleObject(process.h, 10) != WAIT_TIMEOUT) {
      break;
    }
  }
  TerminateProcess(process.h, 0);
  return attached && GetConsoleOutputCP() != 0;
}

// Whether this process, started without a console, has one of its own that nobody sees; made at
// the first call.
bool hiddenConsole() {
  static const bool attached = !startedWithConsole() && attachHiddenConsole();
  return attached;
}

// Children that write in the code page of the console they share with this process run one at
// a time, so the code page it ends in is that of the one that ran.
std::timed_mutex& sharedConsoleTurn() {
  static std::timed_mutex mu;
  return mu;
}

// The console a child of RunPiped runs in, and that console's output code page once the child
// ended, where this process can read it.
class ChildConsole {
 public:
  // Chooses for a child that writes in its console's code page (`consoleText`) or not. False
  // when `ctx` ended while another such child had the console.
  bool Enter(const ContextPtr& ctx, bool consoleText) {
    const bool own = startedWithConsole();
    if (!own && !(consoleText && hiddenConsole())) {
      return true;  // a console of the child's own
    }
    shared_ = true;
    if (!consoleText) {
      return true;
    }
    turn_ = std::unique_lock(sharedConsoleTurn(), std::defer_lock);
    while (!turn_.try_lock_for(std::chrono::milliseconds(50))) {
      if (ctx->Done()) {
        return false;
      }
    }
    if (!own) {
      // Each child starts as in a new console, whatever the one before it chose. (The console
      // this process started in keeps what its user, or a child, chose.)
      const UINT cp = newConsoleCodePage();
      SetConsoleCP(cp);
      SetConsoleOutputCP(cp);
    }
    return true;
  }

  // The creation flag of the child's console: this process's, or else one of the child's own
  // without a window (not a new console window, nor, as Wine does without it, no console).
  [[nodiscard]] DWORD CreationFlags() const { return shared_ ? 0 : CREATE_NO_WINDOW; }

  // The output code page of the console the child shared, as it stands now; 0 for a console of
  // the child's own, which is gone with it.
  [[nodiscard]] unsigned CodePage() const { return shared_ ? GetConsoleOutputCP() : 0; }

 private:
  std::unique_lock<std::timed_mutex> turn_;
  bool shared_ = false;
};

// One argument for cmd.exe, which knows no escape a script receives unchanged for a quote, a
// percent sign or an exclamation mark (expanded even inside quotes), nor for a line break:
// those are refused. Anything else with a blank or a character cmd.exe acts on goes in quotes,
// where cmd.exe leaves it alone.
tl::expected<std::wstring, std::string> batchArgument(const std::wstring& arg) {
  if (arg.find_first_of(L"\"%!\r\n") != std::wstring::npos) {
    return tl::unexpected("argument " + Narrow(arg) +
                          " cannot be passed to a batch file safely (it holds \", %, ! or a "
                          "line break)");
  }
  if (arg.empty() || arg.find_first_of(L" \t&|<>^(),;=") != std::wstring::npos) {
    return L"\"" + arg + L"\"";
  }
  return arg;
}

// What cmd.exe runs for the batch file `script` with the arguments after argv[0].
tl::expected<std::wstring, std::string> batchCommand(const std::wstring& script,
                                                     const std::vector<std::string>& argv) {
  auto quoted = batchArgument(script);
  if (!quoted) return tl::unexpected(quoted.error());
  std::wstring inner = *quoted;
  for (size_t i = 1; i < argv.size(); ++i) {
    auto a = batchArgument(Widen(argv[i]));
    if (!a) return tl::unexpected(a.error());
    inner += L" " + *a;
  }
  return inner;
}

// The program CreateProcessW runs and the command line it gets.
struct Launch {
  std::wstring program;
  std::wstring commandLine;
  bool consoleText = false;  // what it writes to a pipe is in its console's output code page
};

tl::expected<Launch, std::string> launchFor(const std::vector<std::string>& argv) {
  std::wstring name = Widen(argv[0]);
  std::wstring path = findProgram(name, win::EnvWide(L"PATH"));
  if (path.empty()) {
    if (name.find_first_of(L"/\\:") == std::wstring::npos) {
      return tl::unexpected("exec: \"" + argv[0] + "\": executable file not found in %PATH%");
    }
    return tl::unexpected("exec " + argv[0] + ": the file does not exist");
  }
  Launch l;
  l.consoleText = writesConsoleCodePage(path);
  if (isBatch(path)) {
    const std::wstring comspec = commandInterpreter();
    auto inner = batchCommand(path, argv);
    if (!inner) return tl::unexpected(inner.error());
    // /d: no AutoRun commands; /s /c "...": the outer quotes are stripped and the rest run as is.
    l.program = comspec;
    l.commandLine = launcher::quoteArgument(comspec) + L" /d /s /c \"" + *inner + L"\"";
    return l;
  }
  std::vector<std::wstring> args;
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(Widen(argv[i]));
  l.program = path;
  l.commandLine = launcher::commandLineFromArguments(name, args);
  return l;
}

std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += Widen(e);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Lets a child made suspended run once it is in `job`, so nothing it starts escapes the job; a
// child that cannot be put there is ended.
tl::expected<void, std::string> resumeInJob(HANDLE job, HANDLE process, HANDLE thread) {
  if (!AssignProcessToJobObject(job, process)) {
    TerminateProcess(process, 1);
    return tl::unexpected("job: Windows error " + std::to_string(GetLastError()));
  }
  ResumeThread(thread);
  return {};
}

}  // namespace

tl::expected<std::string, std::string> LookPath(std::string_view name,
                                                std::string_view searchPath) {
  std::wstring found = findProgram(Widen(std::string(name)), Widen(std::string(searchPath)));
  if (found.empty()) {
    return tl::unexpected("exec: \"" + std::string(name) +
                          "\": executable file not found in $PATH");
  }
  return Narrow(found);
}

tl::expected<void, std::string> CheckArguments(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return {};
  }
  std::wstring path = findProgram(Widen(argv[0]), win::EnvWide(L"PATH"));
  if (path.empty() || !isBatch(path)) {
    return {};
  }
  auto inner = batchCommand(path, argv);
  if (!inner) {
    return tl::unexpected(inner.error());
  }
  return {};
}

tl::expected<std::string, std::string> ChildOutputText(const std::vector<std::string>& argv,
                                                       std::string_view output,
                                                       unsigned consoleCodePage) {
  if (WellFormedUTF8(output)) {
    return std::string(output);
  }
  const std::wstring path =
      argv.empty() ? std::wstring() : findProgram(Widen(argv[0]), win::EnvWide(L"PATH"));
  if (path.empty() || !writesConsoleCodePage(path)) {
    return tl::unexpected(std::string("not UTF-8 text"));
  }
  // Never read in a code page guessed: text read so would be wrong without a word.
  if (consoleCodePage == 0) {
    return tl::unexpected(
        std::string("not UTF-8 text, and the code page of the console it was written in is not "
                    "known"));
  }
  const UINT cp = consoleCodePage;
  // MB_ERR_INVALID_CHARS: bytes the code page does not define fail rather than become U+FFFD.
  const int n = cp == CP_UTF8 || output.size() > static_cast<size_t>(INT_MAX)
                    ? 0
                    : MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, output.data(),
                                          static_cast<int>(output.size()), nullptr, 0);
  if (n <= 0) {
    return tl::unexpected("neither UTF-8 nor text of code page " + std::to_string(cp));
  }
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, output.data(), static_cast<int>(output.size()),
                      wide.data(), n);
  return Narrow(wide);
}

int ExecutableFileError(const std::string& path) {
  DWORD a = GetFileAttributesW(Widen(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    win::Fail();
    return errno;
  }
  return (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EACCES : 0;
}

tl::expected<int, std::string> RunPiped(const ContextPtr& ctx, const PipedRun& run,
                                        bool* killed, unsigned* consoleCodePage) {
  *killed = false;
  if (consoleCodePage != nullptr) {
    *consoleCodePage = 0;
  }
  auto launch = launchFor(run.argv);
  if (!launch) {
    return tl::unexpected(launch.error());
  }
  ChildConsole console;
  if (!console.Enter(ctx, launch->consoleText)) {
    *killed = true;  // the context ended before the child could start
    return 1;
  }
  OwnedHandle inRead, inWrite, outRead, outWrite, job, process, cancelEvent;
  OwnedHandle thread;
  job.h = CreateJobObjectW(nullptr, nullptr);
  cancelEvent.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (job.h == nullptr || cancelEvent.h == nullptr) {
    return tl::unexpected("job: Windows error " + std::to_string(GetLastError()));
  }
  {
    std::lock_guard lock(spawnMutex());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&inRead.h, &inWrite.h, &inherit, 0) ||
        !CreatePipe(&outRead.h, &outWrite.h, &inherit, 0)) {
      return tl::unexpected("pipe: Windows error " + std::to_string(GetLastError()));
    }
    SetHandleInformation(inWrite.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead.h, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead.h;
    si.hStdOutput = outWrite.h;
    si.hStdError = run.withErrors ? outWrite.h : GetStdHandle(STD_ERROR_HANDLE);
    std::wstring cmd = launch->commandLine;
    std::wstring envBlock = environmentBlock(run.env);
    PROCESS_INFORMATION pi{};
    // Suspended until it is in the job, so nothing it starts escapes; a process group of its
    // own, so the console's Ctrl-C reaches this program and not the child.
    if (!CreateProcessW(launch->program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP |
                            console.CreationFlags(),
                        envBlock.data(), nullptr, &si, &pi)) {
      return tl::unexpected("fork/exec " + run.argv[0] + ": Windows error " +
                            std::to_string(GetLastError()));
    }
    process.h = pi.hProcess;
    thread.h = pi.hThread;
    inRead.reset();
    outWrite.reset();
  }
  if (auto resumed = resumeInJob(job.h, process.h, thread.h); !resumed) {
    return tl::unexpected(resumed.error());
  }
  thread.reset();

  // The input goes in from a thread of its own, so a child that does not read cannot stall the
  // reading of its output. The pipe closes once it is written, so a child that reads to the end
  // of its input gets that end.
  std::thread writer;
  if (!run.input.empty()) {
    writer = std::thread([h = std::exchange(inWrite.h, nullptr), input = run.input] {
      std::string_view left = input;
      while (!left.empty()) {
        DWORD wrote = 0;
        if (!WriteFile(h, left.data(), static_cast<DWORD>(std::min<size_t>(left.size(), 1 << 20)),
                       &wrote, nullptr)) {
          break;  // the child stopped reading
        }
        left.remove_prefix(wrote);
      }
      CloseHandle(h);
    });
  } else {
    inWrite.reset();
  }
  HANDLE readDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread reader([h = outRead.h, readDone, &run] {
    char buf[16384];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) {
      run.onOutput(std::string_view(buf, got));
    }
    SetEvent(readDone);
  });

  uint64_t cancelID = ctx->OnCancel([e = cancelEvent.h] { SetEvent(e); });
  auto kill = [&] {
    if (!*killed) {
      *killed = true;
      TerminateJobObject(job.h, 1);
    }
  };
  auto millisUntil = [](std::optional<Context::SteadyTime> t) -> DWORD {
    if (!t) return INFINITE;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *t - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::clamp<int64_t>(left.count() + 1, 0, 0x7ffffffe));
  };
  // Until the output closes (or the child exits, with untilExit), within the context.
  bool childExited = false;
  if (!ctx->Done()) {
    HANDLE waits[3] = {readDone, cancelEvent.h, process.h};
    DWORD r = WaitForMultipleObjects(run.untilExit ? 3 : 2, waits, FALSE,
                                     millisUntil(ctx->Deadline()));
    childExited = r == WAIT_OBJECT_0 + 2;
  }
  if (childExited) {
    TerminateJobObject(job.h, 1);  // whatever the child left running
    WaitForSingleObject(readDone, static_cast<DWORD>(run.drainLimit.count()));
  } else if (WaitForSingleObject(readDone, 0) != WAIT_OBJECT_0) {
    kill();
    WaitForSingleObject(readDone, static_cast<DWORD>(run.drainLimit.count()));
  }
  // A process that left the job may still hold the output open: its read is cancelled.
  while (WaitForSingleObject(readDone, 0) != WAIT_OBJECT_0) {
    CancelSynchronousIo(pthread_gethandle(reader.native_handle()));
    WaitForSingleObject(readDone, 10);
  }
  reader.join();
  CloseHandle(readDone);
  // The output is closed: wait for the exit, still within the context.
  HANDLE both[2] = {process.h, cancelEvent.h};
  if (!*killed &&
      WaitForMultipleObjects(2, both, FALSE, millisUntil(ctx->Deadline())) != WAIT_OBJECT_0) {
    kill();
  }
  WaitForSingleObject(process.h, INFINITE);
  if (writer.joinable()) {
    HANDLE w = pthread_gethandle(writer.native_handle());
    while (WaitForSingleObject(w, 10) == WAIT_TIMEOUT) {
      CancelSynchronousIo(w);
    }
    writer.join();
  }
  ctx->RemoveCallback(cancelID);
  if (consoleCodePage != nullptr) {
    *consoleCodePage = console.CodePage();
  }
  DWORD code = 1;
  GetExitCodeProcess(process.h, &code);
  return static_cast<int>(code);
}

namespace {

// Ctrl-C and Ctrl-Break belong to the attached child while it runs.
BOOL WINAPI ignoreWhileAttached(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

}  // namespace

tl::expected<int, std::string> RunAttached(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env) {
  if (argv.empty()) {
    return tl::unexpected(std::string("no program to run"));
  }
  auto launch = launchFor(argv);
  if (!launch) {
    return tl::unexpected(launch.error());
  }
  OwnedHandle job, process, thread;
  job.h = CreateJobObjectW(nullptr, nullptr);
  if (job.h == nullptr) {
    return tl::unexpected("job: Windows error " + std::to_string(GetLastError()));
  }
  // When this process ends, so does everything the child started.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  SetConsoleCtrlHandler(ignoreWhileAttached, TRUE);
  struct Restore {
    ~Restore() { SetConsoleCtrlHandler(ignoreWhileAttached, FALSE); }
  } restore;
  {
    std::lock_guard lock(spawnMutex());
    // The standard handles go across as this process has them: inheritable copies, and only
    // those are inheritable while the lock is held.
    OwnedHandle std3[3];
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      HANDLE h = GetStdHandle(which[i]);
      if (h != nullptr && h != INVALID_HANDLE_VALUE) {
        DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &std3[i].h, 0, TRUE,
                        DUPLICATE_SAME_ACCESS);
      }
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = std3[0].h;
    si.hStdOutput = std3[1].h;
    si.hStdError = std3[2].h;
    std::wstring cmd = launch->commandLine;
    std::wstring envBlock = environmentBlock(env);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(launch->program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, envBlock.data(), nullptr,
                        &si, &pi)) {
      return tl::unexpected("fork/exec " + argv[0] + ": Windows error " +
                            std::to_string(GetLastError()));
    }
    process.h = pi.hProcess;
    thread.h = pi.hThread;
  }
  if (auto resumed = resumeInJob(job.h, process.h, thread.h); !resumed) {
    return tl::unexpected(resumed.error());
  }
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.h, &code);
  return static_cast<int>(code);
}

SystemChild::~SystemChild() {
  for (void* h : {process, job}) {
    if (h != nullptr) {
      CloseHandle(h);
    }
  }
}

void SystemChild::KillGroup(pid_t) { TerminateJobObject(job, 1); }

int SystemChild::WaitExit(pid_t) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

tl::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::Start(
    const std::vector<std::string>& argv) {
  auto launch = launchFor(argv);
  if (!launch) {
    return tl::unexpected(launch.error());
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  State& st = *child->state_;
  st.system.job = CreateJobObjectW(nullptr, nullptr);
  if (st.system.job == nullptr) {
    return tl::unexpected("job: Windows error " + std::to_string(GetLastError()));
  }
  OwnedHandle ends[3][2];  // [stream][0 read, 1 write]
  OwnedHandle thread;
  {
    std::lock_guard lock(spawnMutex());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    for (auto& e : ends) {
      if (!CreatePipe(&e[0].h, &e[1].h, &inherit, 0)) {
        return tl::unexpected("pipe: Windows error " + std::to_string(GetLastError()));
      }
    }
    // This side's ends stay here.
    SetHandleInformation(ends[0][1].h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(ends[1][0].h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(ends[2][0].h, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ends[0][0].h;
    si.hStdOutput = ends[1][1].h;
    si.hStdError = ends[2][1].h;
    std::wstring cmd = launch->commandLine;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(launch->program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
      return tl::unexpected("Windows error " + std::to_string(GetLastError()));
    }
    st.system.process = pi.hProcess;
    thread.h = pi.hThread;
    st.pid = static_cast<pid_t>(pi.dwProcessId);
    ends[0][0].reset();
    ends[1][1].reset();
    ends[2][1].reset();
  }
  if (auto resumed = resumeInJob(st.system.job, st.system.process, thread.h); !resumed) {
    return tl::unexpected(resumed.error());
  }
  auto fdOf = [](OwnedHandle& h, int mode) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.h), mode | _O_BINARY | _O_NOINHERIT);
    if (fd >= 0) {
      h.h = nullptr;  // the descriptor owns it now
    }
    return fd;
  };
  child->in = fdOf(ends[0][1], _O_WRONLY);
  child->out = fdOf(ends[1][0], _O_RDONLY);
  child->err = fdOf(ends[2][0], _O_RDONLY);
  return child;
}

}  // namespace ostrel::platform

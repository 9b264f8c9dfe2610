/*
 * Starts child programs with posix_spawnp in process groups of their own, so a signal to the
 * negated pid reaches the whole group. RunPiped drives one poll loop that feeds the input, hands
 * on the output and watches the context through an eventfd, then reaps the child and returns its
 * wait status. ChildProcess::Start instead returns with the child running and the parent's stream
 * ends in the object; killing and reaping it go through SystemChild.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/platform/child_state.h"
#include "base/platform/process.h"
#include "base/platform/system.h"
#include "base/spawn.h"
#include "base/utf8.h"

extern char** environ;

namespace ostrel::platform {

// On Linux a status of 256 is an exit with code 1 and gives "exit status 1"; 9 is an end by
// SIGKILL and gives "signal: killed".
std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) {
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    }
    return "signal: " + name;
  }
  return "exit status unknown";
}

bool WaitStatusSuccess(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

tl::expected<std::string, std::string> LookPath(std::string_view name,
                                                std::string_view searchPath) {
  // Returned without a look at whether it exists or may be executed.
  if (name.find('/') != std::string_view::npos) {
    return std::string(name);
  }
  if (!name.empty()) {
    while (true) {
      size_t colon = searchPath.find(':');
      // With no colon left this takes the whole rest. For "/a::/b" and the name "x" the loop tries
      // "/a/x", "./x" and "/b/x"; an empty search path tries "./x".
      std::string_view dir = searchPath.substr(0, colon);
      std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" +
                              std::string(name);
      if (ExecutableFileError(candidate) == 0) {
        return candidate;
      }
      if (colon == std::string_view::npos) {
        break;
      }
      searchPath.remove_prefix(colon + 1);
    }
  }
  return tl::unexpected("exec: \"" + std::string(name) +
                        "\": executable file not found in $PATH");
}

tl::expected<void, std::string> CheckArguments(const std::vector<std::string>&) { return {}; }

tl::expected<std::string, std::string> ChildOutputText(const std::vector<std::string>&,
                                                       std::string_view output, unsigned) {
  // Programs here write UTF-8 or bytes of no known encoding.
  if (!WellFormedUTF8(output)) {
    return tl::unexpected(std::string("not UTF-8 text"));
  }
  return std::string(output);
}

int ExecutableFileError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno;
  }
  // A folder can pass the X_OK check too, so it is turned down first.
  if (!S_ISREG(st.st_mode)) {
    return EACCES;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    return errno;
  }
  return 0;
}

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> out;
  // environ is null after clearenv, hence the test before the first entry is read.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  return out;
}

namespace {

// Closes what it holds when it goes.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() { reset(); }
  // Closes early when called by hand. The descriptor returns to -1, so the destructor then does
  // nothing and RunPiped's loop can see that the end is closed.
  void reset() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

}  // namespace

tl::expected<int, std::string> RunPiped(const ContextPtr& ctx, const PipedRun& run,
                                        bool* killed, unsigned* consoleCodePage) {
  if (consoleCodePage != nullptr) {
    *consoleCodePage = 0;  // code pages are Windows' own
  }
  const auto& argv = run.argv;
  std::string_view input = run.input;
  // A child that exits without reading its input must not take this process with it.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { IgnoreBrokenPipes(); });

  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    return tl::unexpected("pipe: " + std::string(std::strerror(errno)));
  }
  OwnedFd inRead{inPipe[0]}, inWrite{inPipe[1]};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    return tl::unexpected("pipe: " + std::string(std::strerror(errno)));
  }
  OwnedFd outRead{outPipe[0]}, outWrite{outPipe[1]};
  OwnedFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) {
    return tl::unexpected("eventfd: " + std::string(std::strerror(errno)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy: the child keeps its standard streams, while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, inRead.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
  if (run.withErrors) {
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDERR_FILENO);
  }
  // Its own process group, so a kill reaches the children it starts; no signal blocked or
  // ignored, whatever this process does with them.
  const GroupSpawnAttr spawnAttr;
  auto args = cStrings(argv);
  auto envp = cStrings(run.env);
  pid_t pid = -1;
  // The error number is the return value, not errno. A bare name is searched on this process's
  // PATH, not on one in run.env.
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, spawnAttr.get(), args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
      return tl::unexpected("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    }
    return tl::unexpected("fork/exec " + argv[0] + ": " + std::strerror(rc));
  }
  // The child's ends must close here: with outWrite still open in this process, the output would
  // never reach its end.
  inRead.reset();
  outWrite.reset();
  ::fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(outRead.fd, F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    inWrite.reset();
  }

  int wakeFd = wake.fd;
  // The callback just makes poll return. The kill is left to the loop, so `*killed` and drainUntil
  // are changed on this thread alone.
  uint64_t cancelID = ctx->OnCancel([wakeFd] {
    uint64_t one = 1;
    (void)::write(wakeFd, &one, sizeof one);
  });
  *killed = false;
  std::optional<Context::SteadyTime> drainUntil;
  // The first call starts the drain limit; later calls change nothing, so the limit is not pushed
  // back.
  auto killGroup = [&] {
    if (!*killed) {
      *killed = true;
      ::kill(-pid, SIGKILL);
      drainUntil = std::chrono::steady_clock::now() + run.drainLimit;
    }
  };
  // Until the output closes: feed the input, collect the output, watch the context.
  char buf[16384];
  int status = 0;
  bool exited = false;
  while (outRead.fd >= 0) {
    if (!*killed && ctx->Done()) {
      killGroup();
    }
    int timeout = -1;
    auto limit = *killed ? drainUntil : ctx->Deadline();
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *limit - std::chrono::steady_clock::now());
      if (left.count() <= 0 && *killed) {
        break;
      }
      // The cast rounds toward zero, so 0.4 ms left would become 0 and make poll spin; the added 1
      // prevents that. Past a minute the loop wakes and computes the wait anew.
      timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60000));
    }
    if (run.untilExit && !*killed) {
      // The child's exit wakes none of the polled descriptors, so the loop comes round at least
      // every 50 ms to ask waitpid.
      timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    }
    pollfd fds[3] = {{outRead.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}, {inWrite.fd, POLLOUT, 0}};
    int n = ::poll(fds, inWrite.fd >= 0 ? 3 : 2, timeout);
    if (n < 0 && errno != EINTR) {
      killGroup();
      break;
    }
    // Checked when nothing is left to read: the exit closes nothing while something the child
    // started holds the output.
    if (run.untilExit && !*killed && n == 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has reaped the child and filled status, so the final wait must be skipped.
      exited = true;
      break;
    }
    if (fds[2].revents != 0 && inWrite.fd >= 0) {
      ssize_t w = ::write(inWrite.fd, input.data(), input.size());
      if (w > 0) {
        input.remove_prefix(static_cast<size_t>(w));
      }
      if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
        inWrite.reset();  // all written, or the child stopped reading
      }
    }
    // Once every writer is gone the event may be POLLHUP without POLLIN; the read then returns 0
    // and the loop ends.
    if (fds[0].revents != 0) {
      ssize_t r = ::read(outRead.fd, buf, sizeof buf);
      if (r > 0) {
        run.onOutput(std::string_view(buf, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        outRead.reset();
      }
    }
  }
  if (run.untilExit) {
    ::kill(-pid, SIGKILL);  // whatever the child left running
  }
  // The output is closed: wait for the exit, still within the context.
  while (!exited) {
    // After the kill a blocking wait is fine, since SIGKILL cannot be caught; before it, the wait
    // must return so the context is still watched.
    pid_t w = ::waitpid(pid, &status, *killed ? 0 : WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) {
      break;
    }
    if (w == 0 && ctx->WaitFor(std::chrono::milliseconds(5))) {
      killGroup();
    }
  }
  // Comes before `wake` closes at the end of the scope, so that a late cancel does not write to a
  // closed or reused descriptor.
  ctx->RemoveCallback(cancelID);
  return status;
}

void SystemChild::KillGroup(pid_t pid) { ::kill(-pid, SIGKILL); }

int SystemChild::WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

tl::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::Start(
    const std::vector<std::string>& argv) {
  // Index 0 stays in this process and index 1 goes to the child. The -1 marks an end not made yet,
  // so closeAll can run after any of the three calls fails.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) {
          ::close(p[i]);
        }
      }
    }
  };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    // Taken before closeAll, whose close calls may change errno.
    std::string why = std::strerror(errno);
    closeAll();
    return tl::unexpected(why);
  }
  std::vector<char*> cargv = cStrings(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[1], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const GroupSpawnAttr spawnAttr;
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, spawnAttr.get(), cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    closeAll();
    return tl::unexpected(std::string(std::strerror(rc)));
  }
  ::close(in[1]);
  ::close(out[1]);
  ::close(err[1]);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->state_->pid = pid;
  child->in = in[0];
  child->out = out[0];
  child->err = err[0];
  return child;
}

}  // namespace ostrel::platform

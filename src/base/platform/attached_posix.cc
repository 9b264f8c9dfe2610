// The attached child of POSIX: fork and exec in a process group of its own, with the
// terminal's foreground, job control and stop requests passed on (see process.h).
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/platform/process.h"
#include "base/spawn.h"

namespace ostrel::platform {

namespace {

// The child's process group, for the signal handlers that pass stop requests on.
std::atomic<pid_t> forwardTo{0};
// A stop request that came before the group existed, passed on once it does.
std::atomic<int> pendingSignal{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void forwardSignal(int sig) {
  pid_t group = forwardTo.load();
  if (group > 0) {
    ::kill(-group, sig);
  } else {
    pendingSignal.store(sig);
  }
}

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP};
// Signals the child starts with at their default action, whatever this process does with them.
constexpr int kDefaults[] = {SIGINT, SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,
                             SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU};

// Passes the terminal's foreground to `group`. A process outside the foreground group gets
// SIGTTOU for asking, so it is blocked for the call.
void giveTerminal(pid_t group) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
  (void)::tcsetpgrp(STDIN_FILENO, group);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Whether this process holds the foreground of the terminal on standard input.
bool holdsTerminal() {
  return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

// Restores the dispositions it replaced when it goes.
class ForwardedSignals {
 public:
  ForwardedSignals() {
    struct sigaction sa {};
    sa.sa_handler = forwardSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kForwarded); ++i) {
      ::sigaction(kForwarded[i], &sa, &old_[i]);
    }
  }
  ~ForwardedSignals() {
    for (size_t i = 0; i < std::size(kForwarded); ++i) {
      ::sigaction(kForwarded[i], &old_[i], nullptr);
    }
    forwardTo.store(0);
    pendingSignal.store(0);
  }
  void setGroup(pid_t group) {
    forwardTo.store(group);
    if (int sig = pendingSignal.exchange(0); sig != 0) {
      ::kill(-group, sig);
    }
  }
  ForwardedSignals(const ForwardedSignals&) = delete;
  ForwardedSignals& operator=(const ForwardedSignals&) = delete;

 private:
  struct sigaction old_[std::size(kForwarded)] {};
};

}  // namespace

tl::expected<int, std::string> RunAttached(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env) {
  if (argv.empty()) {
    return tl::unexpected(std::string("no program to run"));
  }
  const char* pathEnv = std::getenv("PATH");
  auto program = LookPath(argv[0], pathEnv != nullptr ? pathEnv : "");
  if (!program) {
    return tl::unexpected(program.error());
  }
  // Everything the child needs is made before the fork: between fork and exec only
  // async-signal-safe calls are allowed, as other threads may hold the allocator's locks.
  auto args = cStrings(argv);
  auto envp = cStrings(env);
  const char* file = program->c_str();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return tl::unexpected("pipe: " + std::string(std::strerror(errno)));
  }
  bool foreground = holdsTerminal();
  // In place before the fork, so a stop request can never end this process and leave the
  // harness running.
  ForwardedSignals forwarding;

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return tl::unexpected("fork/exec " + *program + ": " + std::strerror(err));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    if (foreground) {
      giveTerminal(::getpid());
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : kDefaults) {
      ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // Only the three standard streams go across: an inherited lock file would keep a lock
    // taken, and any other descriptor is none of the harness's business.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(file, args.data(), envp.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  // Set here too, so the group exists whichever of the two runs first.
  ::setpgid(pid, pid);
  if (foreground) {
    giveTerminal(pid);
  }
  forwarding.setGroup(pid);
  int execError = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);

  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, WUNTRACED);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (!WIFSTOPPED(status)) {
      break;
    }
    int stop = WSTOPSIG(status);
    if (stop != SIGTSTP && stop != SIGTTIN && stop != SIGTTOU) {
      continue;  // stopped by someone else, who will continue it
    }
    // Stopped by the terminal (Ctrl-Z, or a read or write while in the background): hand the
    // terminal back and stop as well, so the user's shell sees its job stopped; once this
    // process is continued, the child continues too.
    if (foreground) {
      giveTerminal(::getpgrp());
    }
    ::raise(SIGSTOP);
    foreground = holdsTerminal();
    if (foreground) {
      giveTerminal(pid);
    }
    ::kill(-pid, SIGCONT);
  }
  if (foreground) {
    giveTerminal(::getpgrp());
  }
  if (got == static_cast<ssize_t>(sizeof execError)) {
    return tl::unexpected("fork/exec " + *program + ": " + std::strerror(execError));
  }
  return status;
}

}  // namespace ostrel::platform

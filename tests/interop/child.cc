/*
 * Starts a program with its standard input and output on pipes, then reads its output and collects
 * its exit status. The constructor leaves the parent one end of each pipe. Wait and WaitFor share
 * the reaped flag and saved status, so a child already collected is not waited for again, and the
 * destructor kills only an uncollected one.
 */
#include "child.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::testing {

Child::Child(const std::vector<std::string>& argv) {
  // Process-wide: writing to a child that has exited then fails with EPIPE instead of ending the
  // test program.
  std::signal(SIGPIPE, SIG_IGN);
  int inPipe[2];
  int outPipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies below lose the
  // flag and survive.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which the destructor's kill(-pid_) relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(inPipe[0]);
  // While the parent held this write end, reads from out_ would never reach end of output.
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (rc != 0) {
    // The destructor does not run when a constructor throws.
    close(in_);
    close(out_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

void Child::Signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, sig);
  }
}

Child::~Child() {
  if (!reaped_) {
    kill(-pid_, SIGKILL);
    Wait();
  }
  CloseStdin();
  if (out_ >= 0) {
    close(out_);
  }
}

void Child::CloseStdin() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
}

std::string Child::ReadLine() {
  std::string line;
  char c;
  // Reading single bytes leaves everything after the newline in the pipe for the next read.
  while (read(out_, &c, 1) == 1) {
    if (c == '\n') {
      break;
    }
    line.push_back(c);
  }
  return line;
}

std::string Child::ReadAll() {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<int> Child::WaitFor(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    // Polls before checking the deadline, so a zero limit still collects a child that has exited.
    const pid_t got = waitpid(pid_, &status_, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
    } else if (got < 0 && errno != EINTR) {
      return std::nullopt;
    } else if (std::chrono::steady_clock::now() >= until) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return Wait();
}

int Child::Wait() {
  if (!reaped_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status_)) {
    return WEXITSTATUS(status_);
  }
  // A child killed by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status_);
}

}  // namespace ostrel::testing

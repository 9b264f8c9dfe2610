/*
 * Runs a program to its end in a child process, either capturing what it prints or timing it.
 * RunProgram passes input and both output streams through temporary files and reports a failing
 * exit in its result, while TimedRun discards the output and throws unless the program exits with
 * 0. Both take the first argument as a path, with no PATH search, and give the child only the
 * environment passed in.
 */
#include "program_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "support/capture_file.h"

namespace ostrel::testing {

namespace {

// UnnamedTempFile, for a run that cannot go on without it.
int tempFile() {
  int fd = UnnamedTempFile();
  if (fd < 0) {
    throw std::runtime_error("mkstemp failed");
  }
  return fd;
}

}  // namespace

// The pointers borrow from `items`, which must outlive the result unchanged. The closing null ends
// the list for exec, so two strings give three entries.
std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& s : items) {
    out.push_back(const_cast<char*>(s.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& input, const std::string& cwd) {
  // Files rather than pipes: nothing can block on a full pipe, whatever the program writes.
  int in = tempFile();
  int out = tempFile();
  int err = tempFile();
  if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("cannot write the standard input file");
  }
  // The child's descriptor shares this file offset; without the rewind it would start at the end
  // and read nothing.
  lseek(in, 0, SEEK_SET);
  auto args = CStrings(argv);
  auto envp = CStrings(env);
  pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    if ((!cwd.empty() && chdir(cwd.c_str()) != 0) || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0) {
      // _exit keeps the child from running the parent's exit handlers or flushing its copied stdio
      // buffers. 126 means the setup failed, 127 that execve did.
      _exit(126);
    }
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramResult r = Collect(status, out, err);
  close(in);
  close(out);
  close(err);
  return r;
}

std::chrono::nanoseconds TimedRun(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env,
                                  const std::string& inputPath) {
  auto args = CStrings(argv);
  auto envp = CStrings(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inputPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The time covers spawning, running and reaping, but not building the arguments.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // Death by a signal fails the first check, so it is rejected like a nonzero exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed");
  }
  return took;
}

}  // namespace ostrel::testing

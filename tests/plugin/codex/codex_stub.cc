// Stands in for a Codex process in a real process tree: a program named `codex`, started with
// whatever command line the test wants the plugin to find, which runs the program named by
// OSTREL_TEST_CODEX_CHILD with the arguments "plugin --host mcp" as its child on the same
// standard streams and exits with the child's status.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  const char* child = std::getenv("OSTREL_TEST_CODEX_CHILD");
  if (child == nullptr) {
    std::fputs("codex stub: OSTREL_TEST_CODEX_CHILD is not set\n", stderr);
    return 2;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(child, child, "plugin", "--host", "mcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) {
    return 2;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

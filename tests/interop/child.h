// A child program with pipes to its standard input and output, in its own process group, killed
// with that group when the handle goes away.
#ifndef OSTREL_TESTS_INTEROP_CHILD_H_
#define OSTREL_TESTS_INTEROP_CHILD_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrel::testing {

class Child {
 public:
  // Runs argv[0] (searched on PATH) with the current environment; standard error is inherited.
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] int stdin_fd() const { return in_; }
  [[nodiscard]] int stdout_fd() const { return out_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void CloseStdin();
  // One line of standard output without its newline ("" at end of output).
  std::string ReadLine();
  // Everything left on standard output.
  std::string ReadAll();
  // Sends `sig` to the child itself (not its group), for a graceful stop.
  void Signal(int sig);
  // Waits for the exit; the exit code, or 128 + signal.
  int Wait();
  // The same, waiting at most `limit`: nullopt while the child still runs.
  std::optional<int> WaitFor(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_INTEROP_CHILD_H_

// What a ChildProcess keeps (for the platform layer's sources only): the bookkeeping both systems
// share, in process_common.cc, and the system's hold on the child, whose two actions each
// system's process source defines.
#ifndef OSTREL_BASE_PLATFORM_CHILD_STATE_H_
#define OSTREL_BASE_PLATFORM_CHILD_STATE_H_

#include <sys/types.h>

#include <mutex>

#include "base/platform/process.h"

namespace ostrel::platform {

// The system's hold on a started child. On POSIX its process id is all: its group has the same
// number. On Windows, the process and the job that holds it and everything it starts, closed
// with the hold.
struct SystemChild {
#ifdef _WIN32
  SystemChild() = default;
  ~SystemChild();
  SystemChild(const SystemChild&) = delete;
  SystemChild& operator=(const SystemChild&) = delete;

  void* process = nullptr;  // HANDLEs, kept as what they are so windows.h stays out of here
  void* job = nullptr;
#endif

  // Kills the child's whole group.
  void KillGroup(pid_t pid);
  // Waits for the child's exit: its wait status.
  int WaitExit(pid_t pid);
};

struct ChildProcess::State {
  // Orders a kill against the reap: once reaped, the child's number may be another process's.
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  SystemChild system;
};

}  // namespace ostrel::platform

#endif  // OSTREL_BASE_PLATFORM_CHILD_STATE_H_

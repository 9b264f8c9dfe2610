// Spawn attributes shared by every child this system starts in a process group of its own.
#ifndef OSTREL_BASE_SPAWN_H_
#define OSTREL_BASE_SPAWN_H_

#include <spawn.h>

namespace ostrel {

// posix_spawn attributes for a child in a new process group (so one kill of the group reaches
// every process it starts, such as the program behind a launcher script), with no signal
// blocked and every signal at its default action, whatever this process does with them.
class GroupSpawnAttr {
 public:
  GroupSpawnAttr();
  ~GroupSpawnAttr();
  GroupSpawnAttr(const GroupSpawnAttr&) = delete;
  GroupSpawnAttr& operator=(const GroupSpawnAttr&) = delete;
  [[nodiscard]] const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace ostrel

#endif  // OSTREL_BASE_SPAWN_H_

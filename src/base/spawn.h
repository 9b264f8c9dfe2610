// Spawn attributes shared by every child this system starts in a process group of its own.
#ifndef OSTREL_BASE_SPAWN_H_
#define OSTREL_BASE_SPAWN_H_

#include <spawn.h>

#include <string>
#include <vector>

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

// The null-terminated pointer list posix_spawn takes for an argument or environment list; it
// points into `items`, which must outlive it unchanged.
[[nodiscard]] std::vector<char*> cStrings(const std::vector<std::string>& items);

}  // namespace ostrel

#endif  // OSTREL_BASE_SPAWN_H_

// A bounded set of threads, one per task, that are all joined before the owner goes away.
#ifndef OSTREL_MCP_TASK_GROUP_H_
#define OSTREL_MCP_TASK_GROUP_H_

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace ostrel::mcp {

class TaskGroup {
 public:
  explicit TaskGroup(size_t max_running) : max_(max_running == 0 ? 1 : max_running) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a thread of its own; blocks while max_running tasks are running.
  void Spawn(std::function<void()> fn);
  // Blocks until every task has finished and its thread is joined.
  void Wait();

 private:
  void reapLocked(std::unique_lock<std::mutex>& lock);

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> running_;
  std::list<std::thread> finished_;
};

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_TASK_GROUP_H_

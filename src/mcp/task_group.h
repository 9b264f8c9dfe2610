// A bounded pool of threads that run tasks as they come, all joined before the owner goes away.
// Threads are started only when no idle one is free, and then kept for later tasks: starting a
// thread costs far more than a short call.
#ifndef OSTREL_MCP_TASK_GROUP_H_
#define OSTREL_MCP_TASK_GROUP_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::mcp {

class TaskGroup {
 public:
  explicit TaskGroup(size_t max_running) : max_(max_running == 0 ? 1 : max_running) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a pool thread; blocks while max_running tasks are running.
  void Spawn(std::function<void()> fn);
  // Blocks until every task has finished, then joins the threads. Later Spawns start anew.
  void Wait();

 private:
  void work();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;      // tasks queued, or stopping
  std::condition_variable doneCv_;  // a task finished
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t busy_ = 0;  // queued or running
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_TASK_GROUP_H_

// Cancellation and deadlines passed through every blocking call.
#ifndef OSTREL_BASE_CONTEXT_H_
#define OSTREL_BASE_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// A node in a tree of cancellation scopes. Cancelling a node cancels its descendants; a child's
// deadline is never later than its parent's. All methods are thread-safe.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  static constexpr const char* kCanceled = "context canceled";
  static constexpr const char* kDeadlineExceeded = "context deadline exceeded";

  // The root: never cancelled, no deadline.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithDeadline(const ContextPtr& parent, SteadyTime deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);
  // A fresh scope that ignores the parent's cancellation and deadline: for work that must finish
  // even though its caller went away (give it a deadline of its own).
  static ContextPtr WithoutCancel(const ContextPtr& parent);

  void Cancel();
  // Cancelled, or past its deadline.
  [[nodiscard]] bool Done() const;
  // Why it is done (kCanceled or kDeadlineExceeded), or nullopt while live.
  [[nodiscard]] std::optional<std::string> Err() const;
  [[nodiscard]] std::optional<SteadyTime> Deadline() const { return deadline_; }
  // Time left before the deadline (nullopt without one; zero when past it).
  [[nodiscard]] std::optional<std::chrono::nanoseconds> Remaining() const;

  // Sleeps for `d` or until done, whichever comes first. Returns true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Runs `fn` once when the context is cancelled (immediately when it already is). Deadlines do
  // not run callbacks: a waiter checks Done() with its own timed wait. Returns an id for
  // RemoveCallback.
  uint64_t OnCancel(std::function<void()> fn);
  // Unregisters the callback. Once it returns the callback is not running and never will, so
  // what it captured may go; a cancellation running callbacks on another thread is waited for.
  // REQUIRES: the caller holds no lock a callback of this context takes.
  void RemoveCallback(uint64_t id);

  Context() = default;

 private:
  static ContextPtr child(const ContextPtr& parent, std::optional<SteadyTime> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::optional<SteadyTime> deadline_;
  std::vector<std::weak_ptr<Context>> children_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t nextCallback_ = 1;
  // The thread running the callbacks Cancel took, while it runs them.
  std::thread::id runningCallbacks_;
};

// Cancels `target` when `source` is cancelled, for as long as the link lives: a call that must
// end when its client goes away. A null `source` links nothing.
class CancelLink {
 public:
  CancelLink(ContextPtr source, const ContextPtr& target);
  ~CancelLink();
  CancelLink(const CancelLink&) = delete;
  CancelLink& operator=(const CancelLink&) = delete;

 private:
  ContextPtr source_;
  uint64_t id_ = 0;
};

}  // namespace ostrel

#endif  // OSTREL_BASE_CONTEXT_H_

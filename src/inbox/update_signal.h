// The change broadcast of an inbox: one shared signal that a save or the inbox's close fires
// (waking every waiter at once) and then replaces with a fresh one.
#ifndef OSTREL_INBOX_UPDATE_SIGNAL_H_
#define OSTREL_INBOX_UPDATE_SIGNAL_H_

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace ostrel::inbox {

// Always held by shared_ptr: a cancellation callback may outlive a waiter that returned.
class UpdateSignal : public std::enable_shared_from_this<UpdateSignal> {
 public:
  void fire();
  [[nodiscard]] bool fired() const;
  // Blocks until the signal fires or `ctx` is cancelled or past its deadline. Returns true when
  // the signal fired.
  bool wait(const ContextPtr& ctx);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_UPDATE_SIGNAL_H_

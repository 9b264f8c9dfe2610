#include "inbox/update_signal.h"

namespace ostrel::inbox {

void UpdateSignal::fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool UpdateSignal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool UpdateSignal::wait(const ContextPtr& ctx) {
  // Cancellation runs callbacks; deadlines do not, so the timed wait below covers them.
  uint64_t id = ctx->OnCancel([self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    self->cv_.notify_all();
  });
  bool fired;
  {
    std::unique_lock lock(mu_);
    while (!fired_ && !ctx->Done()) {
      if (auto deadline = ctx->Deadline()) {
        cv_.wait_until(lock, *deadline);
      } else {
        cv_.wait(lock);
      }
    }
    fired = fired_;
  }
  ctx->RemoveCallback(id);
  return fired;
}

}  // namespace ostrel::inbox

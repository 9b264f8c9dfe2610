#include "http/body_budget.h"

namespace ostrel::http {

std::shared_ptr<void> BodyBudget::TryTake(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    const size_t room = bytes <= kSmallBody ? budget_ : budget_ - budget_ / 8;
    if (held_ != 0 && (bytes > room || held_ > room - bytes)) {
      return nullptr;
    }
    held_ += bytes;
  }
  // The hold is a token whose deleter gives the bytes back; it points at nothing.
  return std::shared_ptr<void>(static_cast<void*>(this), [this, bytes](void*) { give(bytes); });
}

void BodyBudget::give(size_t bytes) {
  std::lock_guard lock(mu_);
  held_ -= bytes;
}

size_t BodyBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace ostrel::http

#include "http/unread_budget.h"

#include <algorithm>
#include <vector>

namespace ostrel::http {

void UnreadBudget::Hold(uint64_t id, size_t bytes, DropFn drop) {
  std::vector<DropFn> dropped;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    auto [it, fresh] = holders_.try_emplace(id);
    if (fresh) {
      it->second.since = now;
    }
    it->second.held += bytes;
    it->second.drop = std::move(drop);
    total_ += bytes;
    if (total_ <= budget_) {
      return;
    }
    // The slowest readers first: bytes taken per second held, where under a second counts as
    // a whole one so a holder that has just begun is not judged on a moment.
    struct Candidate {
      double rate;
      size_t held;
      uint64_t id;
    };
    std::vector<Candidate> others;
    others.reserve(holders_.size());
    for (const auto& [other, h] : holders_) {
      if (other == id) {
        continue;
      }
      const double seconds =
          std::max(1.0, std::chrono::duration<double>(now - h.since).count());
      others.push_back({static_cast<double>(h.taken) / seconds, h.held, other});
    }
    std::sort(others.begin(), others.end(), [](const Candidate& a, const Candidate& b) {
      return a.rate != b.rate ? a.rate < b.rate : a.held > b.held;
    });
    for (const auto& c : others) {
      if (total_ <= budget_) {
        break;
      }
      auto h = holders_.find(c.id);
      total_ -= h->second.held;
      dropped.push_back(std::move(h->second.drop));
      holders_.erase(h);
    }
  }
  for (auto& fn : dropped) {
    if (fn) {
      fn();
    }
  }
}

void UnreadBudget::Taken(uint64_t id, size_t bytes) {
  std::lock_guard lock(mu_);
  auto it = holders_.find(id);
  if (it == holders_.end()) {
    return;
  }
  const size_t n = std::min(bytes, it->second.held);
  it->second.held -= n;
  it->second.taken += n;
  total_ -= n;
  if (it->second.held == 0) {
    holders_.erase(it);
  }
}

void UnreadBudget::Release(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = holders_.find(id);
  if (it == holders_.end()) {
    return;
  }
  total_ -= it->second.held;
  holders_.erase(it);
}

size_t UnreadBudget::Held() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace ostrel::http

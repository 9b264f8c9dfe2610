/*
 * Keeps one running total of unread answer bytes and, when an addition takes it past the budget,
 * drops other holders until it fits or none is left. Hold adds bytes, Taken and Release subtract
 * them, and each change to a holder is paired with the same change to total_ under mu_, so the
 * total stays the sum of what the holders have. Drops also feed strikes_, a bounded table of
 * recent drops per client that Strikes reads back.
 */
#include "http/unread_budget.h"

#include <algorithm>
#include <vector>

namespace ostrel::http {

void UnreadBudget::Hold(uint64_t id, size_t bytes, DropFn drop, std::string_view client) {
  // Callbacks are collected under the lock and run after it is released, so one that calls Release
  // here does not deadlock on mu_.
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
    it->second.client = client;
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
      // 3000 bytes taken in 0.2 s rate as 3000 per second, not 15000; over 10 s they rate as 300.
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
      strikeLocked(h->second.client, now);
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
  // Clamped because the counters are unsigned: with 100 held, a report of 150 takes off 100
  // instead of wrapping both below zero.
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

void UnreadBudget::strikeLocked(const std::string& client, Clock::time_point now) {
  if (client.empty()) {
    return;
  }
  // Only a client not yet in a full table forces room to be made, expired entries first, so the
  // insertion below never exceeds kMaxStruck.
  if (strikes_.size() >= kMaxStruck && strikes_.find(client) == strikes_.end()) {
    std::erase_if(strikes_, [&](const auto& kv) { return now - kv.second.last > kStrikeMemory; });
    while (strikes_.size() >= kMaxStruck) {
      auto oldest = std::min_element(strikes_.begin(), strikes_.end(), [](const auto& a,
                                                                           const auto& b) {
        return a.second.last < b.second.last;
      });
      strikes_.erase(oldest);
    }
  }
  Strike& s = strikes_[client];
  // The gap runs from the last drop, not the first: drops at 0, 50 and 100 s count 3, and one at
  // 170 s starts again at 1.
  if (now - s.last > kStrikeMemory) {
    s.count = 0;
  }
  ++s.count;
  s.last = now;
}

uint32_t UnreadBudget::Strikes(std::string_view client) const {
  if (client.empty()) {
    return 0;
  }
  std::lock_guard lock(mu_);
  auto it = strikes_.find(std::string(client));
  if (it == strikes_.end() || Clock::now() - it->second.last > kStrikeMemory) {
    return 0;
  }
  return it->second.count;
}

size_t UnreadBudget::Held() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace ostrel::http

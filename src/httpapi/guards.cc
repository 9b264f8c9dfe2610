#include "httpapi/guards.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace ostrel::httpapi {

std::string RateAddress(std::string_view address) {
  // inet_pton wants a terminated string; no address spelling is longer than this.
  std::array<char, INET6_ADDRSTRLEN + 1> text{};
  if (address.empty() || address.size() >= text.size() ||
      address.find('\0') != std::string_view::npos) {
    return std::string(address);
  }
  std::copy(address.begin(), address.end(), text.begin());
  in_addr v4;
  if (inet_pton(AF_INET, text.data(), &v4) == 1) {
    return std::string(address);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.data(), &v6) != 1) {
    return std::string(address);
  }
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (std::memcmp(v6.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    if (inet_ntop(AF_INET, &v4, out.data(), out.size()) == nullptr) {
      return std::string(address);
    }
    return out.data();
  }
  std::memset(v6.s6_addr + 8, 0, 8);  // keep the network half only
  if (inet_ntop(AF_INET6, &v6, out.data(), out.size()) == nullptr) {
    return std::string(address);
  }
  return std::string(out.data()) + "/64";
}

void WakeSignal::Raise() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

uint64_t WakeSignal::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool WakeSignal::WaitFor(const ContextPtr& ctx, uint64_t seen,
                         std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  while (generation_ == seen) {
    if (ctx && ctx->Done()) {
      return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      return false;
    }
    // Short slices so a cancelled call is noticed without a callback on the context.
    auto slice = std::min<std::chrono::steady_clock::duration>(until - now,
                                                               std::chrono::milliseconds(50));
    cv_.wait_for(lock, slice);
  }
  return true;
}

Guards::Guards(size_t mediaSlots, const Clock* clock)
    : clock_(clock), mediaCapacity_(static_cast<int64_t>(mediaSlots)) {}

bool Guards::allow(std::string_view key, int64_t limit, std::chrono::seconds window) {
  std::lock_guard lock(mu_);
  Time now = clock_->Now();
  auto it = limits_.find(key);
  if (it == limits_.end() && limits_.size() >= kMaxRateKeys) {
    std::erase_if(limits_, [&](const auto& kv) { return kv.second.until < now; });
    // A full table refuses only keys it cannot take in; callers that already hold a window
    // keep being counted against it, so a flood of new addresses cannot lock everyone out.
    if (limits_.size() >= kMaxRateKeys) {
      return false;
    }
  }
  if (it == limits_.end() || now > it->second.until) {
    bucket fresh{1, now.Add(window)};
    if (it == limits_.end()) {
      limits_.emplace(std::string(key), fresh);
    } else {
      it->second = fresh;
    }
    return true;
  }
  if (it->second.n >= limit) {
    return false;
  }
  ++it->second.n;
  return true;
}

core::Result<StreamRelease> Guards::acquireStream(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(key);
  int held = it == streams_.end() ? 0 : it->second;
  if (held >= kStreamsPerKey || activeStreams_ >= kStreamsPerProcess) {
    return core::Failure(429, "stream_limit",
                         "Live connection limit reached. Close a connection and retry.");
  }
  ++streams_[key];
  ++activeStreams_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  return StreamRelease([this, key, done] {
    if (done->exchange(true)) {
      return;
    }
    std::lock_guard lock(mu_);
    --activeStreams_;
    auto s = streams_.find(key);
    if (s != streams_.end() && --s->second <= 0) {
      streams_.erase(s);
    }
  });
}

MediaSlot Guards::mediaSlot() {
  int64_t used = mediaInUse_.load();
  while (used < mediaCapacity_) {
    if (mediaInUse_.compare_exchange_weak(used, used + 1)) {
      return MediaSlot{[this] { mediaInUse_.fetch_sub(1); }, true};
    }
  }
  return MediaSlot{[] {}, false};
}

core::Error Guards::mediaBusy() {
  return core::Fail(429, "media_busy", "Media transfer capacity is busy. Retry shortly.");
}

std::shared_ptr<WakeSignal> Guards::wakeChannel(const std::string& workspaceID) {
  std::lock_guard lock(mu_);
  auto& slot = wake_[workspaceID];
  if (!slot) {
    slot = std::make_shared<WakeSignal>();
  }
  return slot;
}

void Guards::wakeAll() {
  std::vector<std::shared_ptr<WakeSignal>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, signal] : wake_) {
      all.push_back(signal);
    }
  }
  // Raised outside the mutex: a raise takes the signal's own lock and wakes its waiters.
  for (const auto& signal : all) {
    signal->Raise();
  }
}

int Guards::activeStreams() const {
  std::lock_guard lock(mu_);
  return activeStreams_;
}

}  // namespace ostrel::httpapi

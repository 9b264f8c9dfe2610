#include "httpapi/guards.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "http/forwarded.h"

namespace ostrel::httpapi {

std::string RateAddress(std::string_view address) { return http::AddressKey(address); }

std::string RateNetwork(std::string_view address) { return http::NetworkKey(address); }

namespace {

// The last octet of an IPv4 client (however spelled): its place in its /24.
std::optional<size_t> v4Host(std::string_view address) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  auto ip = http::ParseIp(address);
  if (!ip || std::memcmp(ip->data(), kMappedPrefix, sizeof kMappedPrefix) != 0) {
    return std::nullopt;
  }
  return (*ip)[15];
}

// Whole seconds from `now` until `until`, at least 1.
int64_t secondsLeft(Time now, Time until) {
  const int64_t left = (until.UnixNanos() - now.UnixNanos() + 999'999'999) / 1'000'000'000;
  return std::max<int64_t>(1, left);
}

}  // namespace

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
    : clock_(clock),
      mediaCapacity_(static_cast<int64_t>(mediaSlots)),
      mediaWorkspaceShare_(std::max<int64_t>(1, static_cast<int64_t>(mediaSlots) / 4)),
      mediaAgentShare_(std::max<int64_t>(1, mediaWorkspaceShare_ / 2)),
      mediaAddressShare_(std::max<int64_t>(1, static_cast<int64_t>(mediaSlots) / 4)),
      mediaClientShare_(std::max<int64_t>(1, static_cast<int64_t>(mediaSlots) / 2)) {}

void Guards::dropLocked(Buckets::iterator it) {
  recent_.erase(it->second.used);
  endings_.erase(it->second.ends);
  limits_.erase(it);
}

void Guards::expireLocked(Time now) {
  // A window ends after its last instant: a call exactly at `until` still belongs to it.
  while (!endings_.empty() && endings_.begin()->first < now) {
    dropLocked(limits_.find(endings_.begin()->second));
  }
}

Guards::bucket& Guards::windowLocked(std::string_view key, std::chrono::seconds window,
                                     Time now) {
  auto it = limits_.find(key);
  if (it != limits_.end()) {
    recent_.splice(recent_.end(), recent_, it->second.used);
    return it->second;
  }
  // Full of live windows: the one unused the longest goes. Its key merely starts afresh later,
  // where refusing the newcomer would lock every new client out until windows end.
  while (limits_.size() >= kMaxRateKeys && !recent_.empty()) {
    dropLocked(limits_.find(recent_.front()));
  }
  recent_.emplace_back(key);
  it = limits_.emplace(std::string(key), bucket{}).first;
  it->second.used = std::prev(recent_.end());
  it->second.ends = endings_.emplace(now.Add(window), it->first);
  return it->second;
}

bool Guards::allow(std::string_view key, int64_t limit, std::chrono::seconds window) {
  const Time now = clock_->Now();
  std::lock_guard lock(mu_);
  expireLocked(now);
  bucket& b = windowLocked(key, window, now);
  if (b.n >= limit) {
    return false;
  }
  ++b.n;
  return true;
}

bool Guards::allowAddress(const AddressLimit& limit, std::string_view address) {
  const Time now = clock_->Now();
  std::string key = limit.name + ":" + RateAddress(address);
  std::lock_guard lock(mu_);
  expireLocked(now);
  // An IPv4 address without a window of its own is counted by its /24 while the table is
  // under pressure, and stays counted there (its calls so far among them) until that window
  // ends, however the pressure changes meanwhile.
  std::optional<size_t> host;
  if (limits_.find(key) == limits_.end()) {
    host = v4Host(address);
  }
  if (host) {
    std::string network = limit.name + ":" + RateNetwork(address);
    auto counted = limits_.find(network);
    const bool countedThere = counted != limits_.end() && counted->second.hosts &&
                              (*counted->second.hosts)[*host] > 0;
    if (!countedThere && limits_.size() < kRatePressure) {
      host.reset();
    } else {
      key = std::move(network);
    }
  }
  bucket& b = windowLocked(key, limit.window, now);
  if (!host) {
    if (b.n >= limit.limit) {
      return false;
    }
    ++b.n;
    return true;
  }
  // Each address of the /24 has its own count: one address's calls never spend a neighbour's
  // allowance, which is what a shared count did (a neighbour refused after one call of its
  // own once a busy address kept calling).
  if (!b.hosts) {
    b.hosts = std::make_unique<std::array<uint16_t, 256>>();
  }
  uint16_t& calls = (*b.hosts)[*host];
  if (calls >= std::min<int64_t>(limit.limit, UINT16_MAX)) {
    return false;
  }
  ++calls;
  ++b.n;
  return true;
}

size_t Guards::rateWindows() {
  const Time now = clock_->Now();
  std::lock_guard lock(mu_);
  expireLocked(now);
  return limits_.size();
}

std::optional<Guards::FailedCredential> Guards::failedCredential(std::string_view hash) {
  std::lock_guard lock(failedMu_);
  auto it = failed_.find(std::string(hash));
  if (it == failed_.end()) {
    return std::nullopt;
  }
  const Time now = clock_->Now();
  if (now > it->second.until) {
    // Looked up afresh: a window is the most a credential is taken on memory's word.
    failedOrder_.erase(it->second.order);
    failed_.erase(it);
    return std::nullopt;
  }
  ++it->second.n;
  FailedCredential out{it->second.error, 0};
  if (it->second.n > kCredentialFailures) {
    out.retryAfter = secondsLeft(now, it->second.until);
  }
  return out;
}

void Guards::credentialFailed(std::string_view hash, const core::Error& error,
                              std::string_view address) {
  const Time now = clock_->Now();
  {
    std::lock_guard lock(failedMu_);
    // Windows end in the order they began: the front is the next to end, and the one to give
    // up when the memory is full (a credential forgotten early merely costs a lookup again).
    while (!failedOrder_.empty()) {
      auto front = failed_.find(failedOrder_.front());
      if (front->second.until >= now && failed_.size() < kMaxFailedCredentials) {
        break;
      }
      failed_.erase(front);
      failedOrder_.pop_front();
    }
    auto [it, fresh] = failed_.try_emplace(std::string(hash));
    if (fresh) {
      failedOrder_.push_back(it->first);
      it->second.order = std::prev(failedOrder_.end());
      it->second.until = now.Add(kCredentialWindow);
      it->second.error = error;
    }
    ++it->second.n;
  }
  // Per address only for the operator: an address presenting many different wrong credentials
  // is worth a line in the log, but it is not refused for it, since others may share it.
  const std::string client = RateAddress(address);
  bool passed = false;
  {
    std::lock_guard lock(mu_);
    expireLocked(now);
    bucket& b = windowLocked("credential-failures:" + client, kCredentialWindow, now);
    ++b.n;
    passed = b.n == kCredentialFailures;
  }
  if (passed) {
    LogWarn("auth: " + std::to_string(kCredentialFailures) + " failed credentials from " +
            client + " within " + std::to_string(kCredentialWindow.count()) + " s");
  }
}

core::Result<core::Agent> Guards::authenticate(
    std::string_view secret, std::string_view address,
    const std::function<core::Result<core::Agent>()>& lookup, int64_t& retryAfter) {
  retryAfter = 0;
  if (secret.empty()) {
    return lookup();
  }
  const std::string hash = Hash(secret);
  if (auto known = failedCredential(hash)) {
    if (known->retryAfter > 0) {
      retryAfter = known->retryAfter;
      return tl::unexpected(credentialsRateLimited());
    }
    return tl::unexpected(known->error);
  }
  auto agent = lookup();
  if (!agent && agent.error().Status == 401) {
    credentialFailed(hash, agent.error(), address);
  }
  return agent;
}

core::Error Guards::credentialsRateLimited() {
  return core::Fail(429, "rate_limit",
                    "This credential is not valid and was presented too often. Retry later "
                    "with a valid credential.");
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

namespace {

int64_t countOf(const std::map<std::string, int64_t, std::less<>>& counts, std::string_view key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

MediaHold::MediaHold(Guards* guards, std::string workspaceID, std::string agentID,
                     std::string address, std::string network, Time now)
    : guards_(guards),
      workspaceID_(std::move(workspaceID)),
      agentID_(std::move(agentID)),
      address_(std::move(address)),
      network_(std::move(network)),
      mark_(now) {}

void MediaHold::ClientPaced() {
  std::lock_guard lock(guards_->mediaMu_);
  paced_ = true;
  mark_ = guards_->clock_->Now();
  markMoved_ = moved_;
}

void MediaHold::Moved(uint64_t total) {
  std::lock_guard lock(guards_->mediaMu_);
  moved_ = total;
  constexpr uint64_t kWindowWorth =
      Guards::kMediaMinPace * static_cast<uint64_t>(Guards::kMediaPaceWindow.count());
  if (moved_ >= markMoved_ + kWindowWorth) {
    mark_ = guards_->clock_->Now();
    markMoved_ = moved_;
  }
}

bool MediaHold::Lost() const {
  std::lock_guard lock(guards_->mediaMu_);
  return lost_;
}

bool Guards::mediaSlowLocked(const MediaHold& hold, Time now) const {
  return hold.paced_ && now.UnixNanos() - hold.mark_.UnixNanos() >
                            std::chrono::nanoseconds(kMediaPaceWindow).count();
}

void Guards::mediaCountLocked(const MediaHold& hold, int64_t delta) {
  auto add = [delta](MediaCounts& counts, const std::string& key) {
    auto it = counts.try_emplace(key, 0).first;
    if ((it->second += delta) <= 0) {
      counts.erase(it);
    }
  };
  mediaInUse_ += delta;
  add(mediaPerWorkspace_, hold.workspaceID_);
  add(mediaPerAgent_, hold.agentID_);
  // A transfer whose client is not known (a catalog used without the hosting server) counts
  // against no address or network.
  if (!hold.address_.empty()) {
    add(mediaPerAddress_, hold.address_);
    add(mediaPerClient_, hold.network_);
  }
}

MediaSlot Guards::mediaSlot(const MediaHolder& holder) {
  const std::string address = holder.client.empty() ? "" : RateAddress(holder.client);
  const std::string network = holder.client.empty() ? "" : RateNetwork(holder.client);
  std::lock_guard lock(mediaMu_);
  const Time now = clock_->Now();
  const int64_t mine = countOf(mediaPerAddress_, address);
  if (countOf(mediaPerWorkspace_, holder.workspaceID) >= mediaWorkspaceShare_ ||
      countOf(mediaPerAgent_, holder.agentID) >= mediaAgentShare_ ||
      (!address.empty() && mine >= mediaAddressShare_)) {
    return MediaSlot{[] {}, false, nullptr};
  }
  const bool poolFull = mediaInUse_ >= mediaCapacity_;
  const bool networkFull =
      !network.empty() && countOf(mediaPerClient_, network) >= mediaClientShare_;
  if (poolFull || networkFull) {
    // The slot of a slow transfer, from whoever holds the most, goes to this holder.
    std::list<std::shared_ptr<MediaHold>>::iterator victim = mediaHeld_.end();
    auto weight = [&](const MediaHold& h) {
      return std::pair{countOf(mediaPerClient_, h.network_), countOf(mediaPerAddress_, h.address_)};
    };
    for (auto it = mediaHeld_.begin(); it != mediaHeld_.end(); ++it) {
      const MediaHold& h = **it;
      if (!mediaSlowLocked(h, now) || (networkFull && h.network_ != network) ||
          countOf(mediaPerAddress_, h.address_) <= mine) {
        continue;
      }
      if (victim == mediaHeld_.end() || weight(h) > weight(**victim)) {
        victim = it;
      }
    }
    if (victim == mediaHeld_.end()) {
      return MediaSlot{[] {}, false, nullptr};
    }
    MediaHold& lost = **victim;
    lost.lost_ = true;
    mediaCountLocked(lost, -1);
    mediaHeld_.erase(victim);
  }
  auto hold = std::shared_ptr<MediaHold>(
      new MediaHold(this, holder.workspaceID, holder.agentID, address, network, now));
  mediaCountLocked(*hold, +1);
  mediaHeld_.push_back(hold);
  return MediaSlot{[this, hold] { mediaRelease(hold); }, true, hold};
}

void Guards::mediaRelease(const std::shared_ptr<MediaHold>& hold) {
  std::lock_guard lock(mediaMu_);
  if (hold->released_) {
    return;
  }
  hold->released_ = true;
  if (hold->lost_) {
    return;  // counted free when it was lost
  }
  mediaCountLocked(*hold, -1);
  mediaHeld_.remove(hold);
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

// In-process request guards of the tool catalog: fixed-window rate limits, caps on live waits,
// a fixed pool of media transfer slots and one wake signal per workspace. Nothing is shared
// between processes and nothing survives a restart.
#ifndef OSTREL_HTTPAPI_GUARDS_H_
#define OSTREL_HTTPAPI_GUARDS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/time.h"
#include "core/error.h"

namespace ostrel::httpapi {

// A workspace's wake signal. The hosting process's notification listener raises it when new
// events arrive; waiters remember the generation they saw and wake when it moves. Any number of
// raises is harmless: a waiter treats one exactly like its own one-second tick.
class WakeSignal {
 public:
  void Raise();
  [[nodiscard]] uint64_t Generation() const;
  // Waits until the generation differs from `seen`, `timeout` passes or `ctx` ends. Returns true
  // when the signal moved.
  bool WaitFor(const ContextPtr& ctx, uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t generation_ = 0;
};

// Gives a live-wait slot back; later calls do nothing.
using StreamRelease = std::function<void()>;

// Holds a live-wait slot and gives it back on every way out of its scope.
class StreamSlot {
 public:
  explicit StreamSlot(StreamRelease release) : release_(std::move(release)) {}
  ~StreamSlot() { release_(); }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

 private:
  StreamRelease release_;
};

// The client address a rate window counts: an IPv4 address as given (one written as an
// IPv4-mapped IPv6 address, "::ffff:1.2.3.4", as "1.2.3.4"), an IPv6 address as its /64 in one
// canonical spelling ("2001:db8:1:2::/64"), since a single host is commonly handed a whole /64
// and could otherwise open a fresh window per address. Anything that is not an address comes
// back unchanged.
[[nodiscard]] std::string RateAddress(std::string_view address);

// A per-address window for credential-free calls: `limit` calls per `window`, counted under
// `name` + ":" + the client address.
struct AddressLimit {
  std::string name;
  int64_t limit = 0;
  std::chrono::seconds window{0};
};

struct MediaSlot {
  std::function<void()> release;  // call exactly once when the transfer ends
  bool granted = false;
};

class Guards {
 public:
  static constexpr size_t kMaxRateKeys = 10000;
  static constexpr int kStreamsPerKey = 5;
  static constexpr int kStreamsPerProcess = 128;

  explicit Guards(size_t mediaSlots = 16, const Clock* clock = &Clock::System());

  // True when the call may proceed (and was counted) in the window of `key`. A window opens at
  // the first call that finds none live and admits `limit` calls up to and including its end.
  bool allow(std::string_view key, int64_t limit, std::chrono::seconds window);

  // A live-wait slot for `key` (an agent), or 429 stream_limit when the key holds 5 or the
  // process 128.
  core::Result<StreamRelease> acquireStream(const std::string& key);

  // Takes a media transfer slot without waiting. When none is free, granted is false and the
  // caller answers mediaBusy().
  MediaSlot mediaSlot();
  static core::Error mediaBusy();

  // The wake signal of a workspace, created on first use and kept for the life of the process.
  std::shared_ptr<WakeSignal> wakeChannel(const std::string& workspaceID);
  // Raises every workspace's signal: for a listener that may have missed notifications while
  // it was not connected.
  void wakeAll();

  // Live waits held (for tests and metrics).
  int activeStreams() const;

 private:
  struct bucket {
    int64_t n = 0;
    Time until;
  };

  const Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, bucket, std::less<>> limits_;
  std::map<std::string, int, std::less<>> streams_;
  int activeStreams_ = 0;
  std::map<std::string, std::shared_ptr<WakeSignal>, std::less<>> wake_;

  const int64_t mediaCapacity_;
  std::atomic<int64_t> mediaInUse_{0};
};

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_GUARDS_H_

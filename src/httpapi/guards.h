// In-process request guards of the tool catalog: fixed-window rate limits, a memory of
// credentials that failed, caps on live waits, a fixed pool of media transfer slots shared fairly
// between workspaces, agents and clients, and one wake signal per workspace. Nothing is shared
// between processes and nothing survives a restart.
#ifndef OSTREL_HTTPAPI_GUARDS_H_
#define OSTREL_HTTPAPI_GUARDS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/time.h"
#include "core/accounts/agent.h"
#include "core/common/error.h"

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

// The client address a rate window counts (http::AddressKey): an IPv4 address as given, an
// IPv6 address as its /64, since a single host is commonly handed a whole /64 and could
// otherwise open a fresh window per address.
[[nodiscard]] std::string RateAddress(std::string_view address);

// The network a rate window counts while the table is under pressure (http::NetworkKey): an
// IPv4 address by its /24, an IPv6 address by its /64 as RateAddress.
[[nodiscard]] std::string RateNetwork(std::string_view address);

// A per-address window for credential-free calls: `limit` calls per `window`, counted under
// `name` + ":" + the client address.
struct AddressLimit {
  std::string name;
  int64_t limit = 0;
  std::chrono::seconds window{0};
};

class Guards;

// A granted media slot as its transfer and the pool both see it. Thread-safe.
class MediaHold {
 public:
  // From now on the transfer goes at its client's pace (an answer streamed to a client that
  // takes it as fast as it likes). While it then moves less than Guards::kMediaMinPace bytes a
  // second, over Guards::kMediaPaceWindow, its slot may be lost to a client that holds fewer and
  // finds none free. A transfer the server paces alone (reading a file, writing an object) never
  // calls this and keeps its slot until its release.
  void ClientPaced();
  // The bytes the transfer has moved so far, as a running total.
  void Moved(uint64_t total);
  // True once the slot was lost: the transfer ends at once. The pool counts the slot free from
  // the moment it was lost; the release still has to be called, and then does nothing more.
  [[nodiscard]] bool Lost() const;

 private:
  friend class Guards;
  MediaHold(Guards* guards, std::string workspaceID, std::string agentID, std::string address,
            std::string network, Time now);

  Guards* guards_;
  const std::string workspaceID_, agentID_;
  const std::string address_, network_;  // the client's, as RateAddress and RateNetwork give them
  // Guarded by the pool's mutex.
  bool paced_ = false;
  bool lost_ = false;
  bool released_ = false;
  uint64_t moved_ = 0;
  Time mark_;              // when the transfer last moved a window's worth
  uint64_t markMoved_ = 0;  // what it had moved by then
};

struct MediaSlot {
  std::function<void()> release;  // call exactly once when the transfer ends
  bool granted = false;
  std::shared_ptr<MediaHold> hold;  // a granted slot's standing; empty when refused
};

// Gives a media slot back on every way out of its scope (nothing while `release` is empty).
struct MediaSlotHold {
  std::function<void()> release;
  MediaSlotHold() = default;
  explicit MediaSlotHold(std::function<void()> r) : release(std::move(r)) {}
  ~MediaSlotHold() {
    if (release) {
      release();
    }
  }
  MediaSlotHold(const MediaSlotHold&) = delete;
  MediaSlotHold& operator=(const MediaSlotHold&) = delete;
};

// Whom a media transfer serves: the shares it counts against. `client` is the address the
// request came from, or the tool call came from (empty where none is known).
struct MediaHolder {
  std::string workspaceID;
  std::string agentID;
  std::string client;
};

class Guards {
 public:
  static constexpr size_t kMaxRateKeys = 10000;
  // From this many live windows on, a new IPv4 client is counted by its /24 (see allowAddress).
  static constexpr size_t kRatePressure = kMaxRateKeys / 2;
  static constexpr int kStreamsPerKey = 5;
  static constexpr int kStreamsPerProcess = 128;
  // A credential that failed is refused from memory for kCredentialWindow from its first
  // failure: with 401 for its first kCredentialFailures presentations, then with 429 until the
  // window ends. At most kMaxFailedCredentials are remembered.
  static constexpr int64_t kCredentialFailures = 30;
  static constexpr std::chrono::seconds kCredentialWindow{60};
  static constexpr size_t kMaxFailedCredentials = 10000;

  explicit Guards(size_t mediaSlots = 16, const Clock* clock = &Clock::System());

  // True when the call may proceed (and was counted) in the window of `key`. A window opens at
  // the first call that finds none live and admits `limit` calls up to and including its end.
  // The table holds live windows only (each call first drops those that ended, in the order
  // they end) and at most kMaxRateKeys of them: when a new key finds it full, the least
  // recently used window goes, so a flood of new keys can never lock newcomers out (the
  // evicted key merely starts afresh).
  bool allow(std::string_view key, int64_t limit, std::chrono::seconds window);

  // `limit` counted per client `address` under `limit.name`. The address counts as RateAddress
  // gives it; a new IPv4 address that arrives while the table holds kRatePressure live windows
  // or more is counted by its /24 (RateNetwork) instead, so a flood from many addresses of a
  // few networks fills a few windows rather than the table. Such a window keeps a count for
  // each address of its /24 and admits `limit.limit` calls for each: a busy address spends its
  // own allowance, never its neighbours'. An address that already has a window of its own
  // keeps it, and one its network's window counts stays counted there until that window ends.
  bool allowAddress(const AddressLimit& limit, std::string_view address);

  // Live rate windows (for tests and metrics).
  [[nodiscard]] size_t rateWindows();

  // Failed credentials, remembered by their hash (base Hash of the secret; never the secret).
  // Presenting one again is answered without a database lookup: failedCredential says it failed
  // within the window, with the wait in whole seconds (at least 1) once it has been presented
  // kCredentialFailures times, so a client that loops on it is slowed; nothing for a credential
  // not remembered, which the caller looks up as ever. Only the failing credential is slowed:
  // other credentials from its address, a valid one among them, are never refused for it.
  // credentialFailed remembers one after its lookup failed, and logs once per window when an
  // address has presented kCredentialFailures such credentials (never the credential itself).
  struct FailedCredential {
    core::Error error;       // what its lookup answered
    int64_t retryAfter = 0;  // more than 0: slowed, 429 for this long
  };
  [[nodiscard]] std::optional<FailedCredential> failedCredential(std::string_view hash);
  void credentialFailed(std::string_view hash, const core::Error& error,
                        std::string_view address);
  static core::Error credentialsRateLimited();

  // The agent behind a presented credential `secret`, through `lookup`, which runs unless the
  // credential failed within the window: then the answer comes from memory, its lookup's 401
  // again, or 429 credentialsRateLimited with `retryAfter` set once it is slowed. A 401 from
  // `lookup` is remembered against `address`. An empty secret goes to `lookup` unremembered.
  core::Result<core::Agent> authenticate(
      std::string_view secret, std::string_view address,
      const std::function<core::Result<core::Agent>()>& lookup, int64_t& retryAfter);

  // A live-wait slot for `key` (an agent), or 429 stream_limit when the key holds 5 or the
  // process 128.
  core::Result<StreamRelease> acquireStream(const std::string& key);

  // Takes a media transfer slot for `holder` without waiting. A workspace holds at most a
  // quarter of the pool and an agent at most half its workspace's share (each at least one), so
  // no single agent or workspace can take every slot from the others. Workspaces cost nothing
  // to make, so the client is held to shares too: its address (as RateAddress counts it) holds
  // at most a quarter of the pool, whatever workspaces it made, and its network (as RateNetwork
  // counts it: an IPv4 /24, an IPv6 /64) at most half, so one client leaves its neighbours room.
  // When the holder's own shares (workspace, agent, address) are full, granted is false and the
  // caller answers mediaBusy(). When the pool or the network's share is full, a slot held by a
  // transfer at its client's pace that moved less than kMediaMinPace a second over the last
  // kMediaPaceWindow is lost to this holder (MediaHold::Lost), provided its client address holds
  // more slots than this holder's: one from the network, then the address, holding the most.
  // So slow transfers of a few clients cannot keep the pool from others, while transfers that
  // move keep their slots. Otherwise granted is false.
  MediaSlot mediaSlot(const MediaHolder& holder);
  static core::Error mediaBusy();
  static constexpr std::chrono::seconds kMediaPaceWindow{2};
  static constexpr uint64_t kMediaMinPace = 64 * 1024;  // bytes a second
  [[nodiscard]] int64_t mediaWorkspaceShare() const { return mediaWorkspaceShare_; }
  [[nodiscard]] int64_t mediaAgentShare() const { return mediaAgentShare_; }
  [[nodiscard]] int64_t mediaAddressShare() const { return mediaAddressShare_; }
  [[nodiscard]] int64_t mediaClientShare() const { return mediaClientShare_; }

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
    std::list<std::string>::iterator used;          // its place in `recent_`
    std::multimap<Time, std::string>::iterator ends;  // its place in `endings_`
    // A /24's window: the calls of each address it counts, by the address's last octet.
    std::unique_ptr<std::array<uint16_t, 256>> hosts;
  };
  struct failure {
    Time until;
    core::Error error;
    int64_t n = 0;  // presentations in the window
    std::list<std::string>::iterator order;  // its place in `failedOrder_`
  };
  using Buckets = std::map<std::string, bucket, std::less<>>;

  // The live window of `key`, opened (and room made for it) when there is none. REQUIRES: mu_,
  // and expireLocked(now) run.
  bucket& windowLocked(std::string_view key, std::chrono::seconds window, Time now);
  // Drops the windows that ended before `now`. REQUIRES: mu_.
  void expireLocked(Time now);
  // Drops one window. REQUIRES: mu_.
  void dropLocked(Buckets::iterator it);

  const Clock* clock_;
  mutable std::mutex mu_;
  Buckets limits_;
  std::list<std::string> recent_;  // keys of `limits_`, least recently used first
  std::multimap<Time, std::string> endings_;  // keys of `limits_` by the end of their window
  std::map<std::string, int, std::less<>> streams_;
  int activeStreams_ = 0;
  std::map<std::string, std::shared_ptr<WakeSignal>, std::less<>> wake_;

  std::mutex failedMu_;
  std::unordered_map<std::string, failure> failed_;
  // Keys of `failed_` in the order they failed first, which is the order their windows end.
  std::list<std::string> failedOrder_;

  friend class MediaHold;
  using MediaCounts = std::map<std::string, int64_t, std::less<>>;
  // Whether `hold`'s transfer moves too slowly to keep its slot from others. REQUIRES: mediaMu_.
  [[nodiscard]] bool mediaSlowLocked(const MediaHold& hold, Time now) const;
  // Counts `hold` in (+1) or out (-1) of every share. REQUIRES: mediaMu_.
  void mediaCountLocked(const MediaHold& hold, int64_t delta);
  void mediaRelease(const std::shared_ptr<MediaHold>& hold);

  const int64_t mediaCapacity_;
  const int64_t mediaWorkspaceShare_;
  const int64_t mediaAgentShare_;
  const int64_t mediaAddressShare_;
  const int64_t mediaClientShare_;
  mutable std::mutex mediaMu_;
  int64_t mediaInUse_ = 0;
  MediaCounts mediaPerWorkspace_;
  MediaCounts mediaPerAgent_;
  MediaCounts mediaPerAddress_;
  MediaCounts mediaPerClient_;  // per network
  std::list<std::shared_ptr<MediaHold>> mediaHeld_;  // slots granted, neither lost nor released
};

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_GUARDS_H_

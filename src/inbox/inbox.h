// The persistent local inbox of one agent connection: the inbox state file, the lock file that
// makes one process its owner, and the in-memory state shared by the event intake, the request
// ledger, claims, replies and the inbox tools.
//
// The live state is an immutable snapshot: readers share it, every change builds a new state on
// a copy and publishes it only through save(), so memory and disk never disagree. `mu` guards
// the snapshot pointer and the status fields; no network request runs while it is held.
// `replyMu` serialises reply deliveries and is always taken before `mu`.
#ifndef OSTREL_INBOX_INBOX_H_
#define OSTREL_INBOX_INBOX_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "client/config.h"
#include "inbox/claims.h"
#include "base/time.h"
#include "inbox/event.h"
#include "inbox/feed_reader.h"
#include "inbox/ledger.h"
#include "inbox/outcome.h"
#include "inbox/update_signal.h"

namespace ostrel::inbox {

// Who may send work: the trusted sender list only (standalone owners), or every workspace peer
// (the harness plugin).
enum class Peers { kTrustedOnly, kWorkspace };

inline constexpr size_t kMaxReplyBytes = 65536;
// How long a catch-up read of the feed waits for the service (see Inbox::catchUp).
inline constexpr std::chrono::seconds kCatchUpBound{2};
inline constexpr std::chrono::seconds kReplyDeliveryTimeout{20};

// Sleeps for a duration or until the context ends; true when the context ended. The loops take
// one so tests can see their delays without waiting them out.
using SleepFn = std::function<bool(const ContextPtr& ctx, std::chrono::nanoseconds d)>;
[[nodiscard]] SleepFn realSleep();

// Sees every new event after decryption and before filing; an error ends the intake attempt,
// so the event is offered again.
using RawEventFn =
    std::function<tl::expected<void, std::string>(const ContextPtr& ctx, const InboxEvent& e)>;

// The intake's durations; the defaults are the production values.
struct IntakeTimings {
  std::chrono::nanoseconds idle = std::chrono::seconds(35);       // event stream watchdog
  std::chrono::nanoseconds batchBound = std::chrono::seconds(30);  // one bounded JSON request
  std::chrono::nanoseconds firstDelay = std::chrono::seconds(1);   // back-off after a failure
  std::chrono::nanoseconds maxDelay = std::chrono::seconds(30);
  // An empty bounded JSON answer that came back sooner than this is followed by this pause, so
  // a server that answers at once does not make the intake spin.
  std::chrono::nanoseconds emptyPause = std::chrono::seconds(1);
  SleepFn sleep = realSleep();
  // When set, the watchdog takes a stream for silent only while this holds. A test holds it
  // until its service has seen the stream it leaves silent, so that a start slowed by a loaded
  // machine is not the silence it tests. Unset in production.
  std::function<bool()> watchdogArmed;
};

// How one intake attempt ended when it did not succeed. `stalled`: the event stream brought no
// byte within the idle limit, and the intake switches to bounded JSON delivery. `lasted`: the
// event stream had been open at least as long as the longest back-off, so its end says nothing
// of the server's health and the back-off starts again from its first delay.
struct AttemptFailure {
  std::string text;
  bool stalled = false;
  bool lasted = false;
};
inline constexpr std::string_view kStallText = "event stream stalled; using bounded JSON delivery";

// The intake's status fields.
struct IntakeStatus {
  bool streaming = false;
  std::string transport;  // "sse" or "json_wait"
  std::string error;      // the last failed attempt
};

// The delegated listener waiting on an inbox.
struct InboxWaiter {
  std::string WorkerID;
  Time Until;

  static constexpr auto Fields() {
    return std::tuple{Field(&InboxWaiter::WorkerID, "worker_id", "the waiting listener"),
                      Field(&InboxWaiter::Until, "until", "when the wait ends at the latest")};
  }
};

inline constexpr std::chrono::hours kMaxWaitDuration{1};

// Where a new inbox starts: the sequence number of the last event of the workspace before the
// agent joined. What came before is the agent's history, not its work, so a new inbox files
// nothing at or below it. Asked only when the inbox state file does not exist yet; an existing
// inbox keeps its cursor.
using JoinPoint = std::function<tl::expected<int64_t, std::string>()>;
// The join point the agent's GET /me reports (`agent.joined_after_seq`; 0 when the server does
// not report one).
[[nodiscard]] JoinPoint joinPointFromServer(const client::Config& cfg);
// A fixed join point.
[[nodiscard]] JoinPoint joinPointAt(int64_t seq);

class Inbox {
 public:
  using Ptr = std::unique_ptr<Inbox>;

  // A standalone inbox beside the CLI configuration file of the selected identity.
  static tl::expected<Ptr, std::string> openInbox(std::string_view senders,
                                                  const client::Config& cfg,
                                                  const ContextPtr& ctx = nullptr);
  // Learns the agent and its join point from the server (GET /me, which ends when `ctx` does:
  // a program stopped while it starts does not wait for the answer), then opens as
  // openInboxIdentity. `path` is the file whose folder holds the inbox.
  static tl::expected<Ptr, std::string> openInboxAt(std::string_view senders,
                                                    const std::string& path, Peers peers,
                                                    const client::Config& cfg,
                                                    const ContextPtr& ctx = nullptr);
  static tl::expected<Ptr, std::string> openInboxIdentity(const std::vector<std::string>& senders,
                                                          const std::string& path, Peers peers,
                                                          const std::string& agent, bool admin,
                                                          const client::Config& cfg,
                                                          const JoinPoint& joined);
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Marks the inbox closed, wakes every waiter and releases the lock file; later calls do
  // nothing.
  void close();

  // ---- state and change broadcast ----
  std::mutex& mutex() const { return mu_; }
  // The live snapshot. REQUIRES: mutex() held.
  [[nodiscard]] const std::shared_ptr<const InboxState>& stateLocked() const { return state_; }
  // The live snapshot, taking the mutex.
  [[nodiscard]] std::shared_ptr<const InboxState> snapshot() const;
  // The only writer of the inbox state file: validates and normalizes `next`, writes it
  // privately and atomically, projects it, makes it live and fires the change broadcast. On any
  // failure file and memory stay as they were. REQUIRES: mutex() held; `next` built on a copy
  // of the live state.
  tl::expected<void, std::string> save(InboxState next);
  // The current change signal, created when absent. REQUIRES: mutex() held.
  std::shared_ptr<UpdateSignal> updatesLocked();
  [[nodiscard]] bool closedLocked() const { return closed_; }

  // ---- intake status (guarded by the mutex) ----
  void setBackgroundLocked(bool on) { background_ = on; }
  [[nodiscard]] const std::string& streamErrorLocked() const { return streamError_; }
  void setStreamErrorLocked(std::string e) { streamError_ = std::move(e); }
  [[nodiscard]] IntakeStatus intakeStatus() const;

  // ---- the event intake ----
  // The intake task: runs until `ctx` ends, first on the event stream and, once that stalls,
  // on bounded JSON delivery for good. The owner marks the inbox background first.
  void stream(const ContextPtr& ctx, const RawEventFn& onEvent);
  void streamWithIdleTimeout(const ContextPtr& ctx, const RawEventFn& onEvent,
                             const IntakeTimings& timings);
  // One event stream attempt; it never succeeds (a stream the server ends gives "EOF").
  tl::expected<void, AttemptFailure> consumeSSE(const ContextPtr& ctx, const RawEventFn& onEvent,
                                                const IntakeTimings& timings);
  // One bounded JSON delivery attempt: the number of events in the answer.
  tl::expected<size_t, AttemptFailure> consumeBatch(const ContextPtr& ctx,
                                                    const RawEventFn& onEvent,
                                                    const IntakeTimings& timings);
  // One bounded read of what the feed holds after the cursor now (one JSON batch, at most a
  // page of the service's), filed with one save; for an owner that runs no intake. The service
  // answers at once when it has events, so only a feed with nothing new waits out `bound`,
  // which is no error. The number of ready requests appended.
  // `onEvent` sees each new event as the intake's callback does.
  tl::expected<size_t, std::string> catchUp(const ContextPtr& ctx, std::chrono::nanoseconds bound,
                                            const RawEventFn& onEvent = nullptr);
  // Takes in one event: ignored at or below the cursor, decrypted, shown to `onEvent`, filed.
  tl::expected<void, std::string> acceptStreamEvent(const ContextPtr& ctx,
                                                    const RawEventFn& onEvent, InboxEvent e);
  // A copy of the event of the first runnable request.
  [[nodiscard]] std::optional<InboxEvent> pendingEvent() const;

  // ---- the delegated wait ----
  // Waits up to `d` for something the waiting listener must act on; the result is one of the
  // JSON shapes "event", "connection_notice", "owner_review", "decision_needed", "expired".
  tl::expected<JSON, std::string> waitMention(const ContextPtr& ctx, const std::string& workerID,
                                              std::chrono::nanoseconds d);
  // The listener waiting now, while its wait lasts.
  [[nodiscard]] std::optional<InboxWaiter> waiting() const;

  // ---- wake notices and the reply outbox ----
  // Calls `notify` once per notice state (see wake.h); runs until `ctx` ends.
  using NotifyFn = std::function<tl::expected<void, std::string>(const ContextPtr&, const JSON&)>;
  void dispatchChanges(const ContextPtr& ctx, const NotifyFn& notify);
  // Re-delivers saved replies after every change and, while one fails, after a back-off of 1
  // second doubling to 32; runs until `ctx` ends.
  void runOutbox(const ContextPtr& ctx, const SleepFn& sleep = realSleep());

  // ---- identity ----
  [[nodiscard]] const std::string& agent() const { return agent_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const client::Config& config() const { return c_; }

  // ---- the store ----
  // The accept filter. REQUIRES: mutex() held.
  [[nodiscard]] bool accepts(const InboxEvent& e) const;
  // The accept filter against `st`, a state being built on the live one.
  [[nodiscard]] bool accepts(const InboxState& st, const InboxEvent& e) const;
  // "connection_notice" or empty.
  [[nodiscard]] static std::string lifecycleKind(const InboxEvent& e);
  [[nodiscard]] bool isConnectionNotice(int64_t seq) const;
  // Files one event (see the ledger): true only when a new ready request was appended.
  tl::expected<bool, std::string> ingest(bool deliver, InboxEvent e);
  // One event to file and whether it may become work (false: only the cursor moves past it).
  struct Intake {
    bool deliver = false;
    InboxEvent event;
  };
  // Files events in order with one save for all of them: the number of ready requests
  // appended. Events at or below the cursor are skipped; when all are, nothing is saved.
  tl::expected<size_t, std::string> ingestAll(std::vector<Intake> events);
  // The next piece of work, or one event read directly from the feed (bounded by `ctx` only).
  tl::expected<std::optional<InboxEvent>, std::string> next(const ContextPtr& ctx);
  tl::expected<void, std::string> ack(int64_t seq, const std::vector<std::string>& tokens);
  // REQUIRES: mutex() held.
  tl::expected<void, std::string> ackLocked(int64_t seq);
  // Saves a reply (a saved one is never replaced) and delivers it under `ctx`.
  tl::expected<std::optional<JSON>, std::string> reply(const ContextPtr& ctx, int64_t seq,
                                                       std::string_view text,
                                                       const std::vector<std::string>& tokens);
  // Delivers the saved reply of one request (at most 20 s within `ctx`) and acknowledges it.
  // No saved reply: no result and no error.
  tl::expected<std::optional<JSON>, std::string> deliverReplyContext(const ContextPtr& ctx,
                                                                     int64_t seq);
  // Whether this inbox reviews joins and `seq` is a join request it holds.
  [[nodiscard]] bool isJoinReview(int64_t seq) const;

  // ---- outcomes, decisions, policy, plans, clarifications ----
  tl::expected<JSON, std::string> outcome(const ContextPtr& ctx, int64_t seq,
                                          const std::string& claim, const WorkerOutcome& o);
  tl::expected<void, std::string> decision(int64_t seq, std::string_view decisionID,
                                           std::string_view action, std::string_view source,
                                           std::string_view context, bool workerStopped);
  tl::expected<void, std::string> policy(StandingPolicy p);
  tl::expected<void, std::string> plan(int64_t seq, const std::vector<int64_t>& dependencies,
                                       const std::vector<std::string>& resources);
  tl::expected<void, std::string> contextUpdates(int64_t source, const std::string& claim,
                                                 const std::vector<CommitmentUpdate>& updates);
  // The controller's snapshot: requests without claim tokens or last_claim, the policy and
  // controller_version 2.
  [[nodiscard]] JSON requests() const;

  // ---- claims ----
  tl::expected<ClaimResult, std::string> claim(int64_t seq, const std::string& workerID);
  tl::expected<void, std::string> release(int64_t seq, const std::string& token);
  ExecutionBlock execution();

 private:
  Inbox() = default;
  tl::expected<void, std::string> load(const JoinPoint& joined);
  // Files one event into `next`, a copy of the live state: advances the cursor and appends the
  // request the accept filter takes; true when a ready request was appended.
  bool fileLocked(InboxState& next, bool deliver, InboxEvent e) const;
  [[nodiscard]] bool reviewsJoins() const;
  // The direct feed read of next(): returns the first event filed.
  tl::expected<std::optional<InboxEvent>, std::string> readFeed(const ContextPtr& ctx);
  // Events of one read taken in and not yet filed; `last` is the highest sequence number.
  struct Batch {
    std::vector<Intake> events;
    int64_t last = 0;
  };
  // Takes in one event for `batch`: ignored at or below the cursor and the batch's last event,
  // decrypted, shown to `onEvent` when it is to be filed, then queued.
  tl::expected<void, std::string> takeIn(const ContextPtr& ctx, const RawEventFn& onEvent,
                                         InboxEvent e, Batch& batch);
  // Files the queued events with one save and empties the batch.
  tl::expected<size_t, std::string> fileBatch(Batch& batch);
  // Files one event and says whether a new ready request was appended (see acceptStreamEvent).
  tl::expected<bool, std::string> acceptEvent(const ContextPtr& ctx, const RawEventFn& onEvent,
                                              InboxEvent e);
  // One line of the event stream: ignored, stepped past, or taken in; `cursor` follows the
  // inbox's. The result names the request filed, if the line filed one.
  tl::expected<std::optional<int64_t>, std::string> takeFeedLine(const ContextPtr& ctx,
                                                                 const RawEventFn& onEvent,
                                                                 std::string_view line,
                                                                 int64_t& cursor);
  // The events of one JSON batch (its request bounded by `request`, taken in under `ctx`):
  // how many the answer held and how many ready requests they appended.
  struct BatchRead {
    size_t events = 0;
    size_t filed = 0;
  };
  tl::expected<BatchRead, AttemptFailure> readBatch(const ContextPtr& ctx,
                                                    const ContextPtr& request,
                                                    const RawEventFn& onEvent);
  // GET of the event route after `cursor`, with the credential and `accept` when not empty.
  [[nodiscard]] HttpRequest feedRequest(int64_t cursor, std::string_view accept) const;
  // Steps the cursor past a feed element that does not decode and records why.
  tl::expected<void, std::string> skipUndecodable(const FeedItem& item);
  void setStreamingLocked(bool on, std::string_view transport);
  tl::expected<void, std::string> applyUpdatesLocked(int64_t source, const std::string& claim,
                                                     const std::vector<CommitmentUpdate>& updates);

  bool creator_ = false;
  mutable std::mutex mu_;
  std::mutex replyMu_;
  client::Config c_;
  std::string agent_;
  std::vector<std::string> allowed_;
  bool workspacePeers_ = false;
  bool background_ = false;
  bool streaming_ = false;
  std::string streamTransport_;
  std::string streamError_;
  std::optional<InboxWaiter> waiter_;
  Context::SteadyTime waiterUntil_;
  // Join requests, connection notices and questions already handed to a listener.
  std::set<std::string> questionNotices_;
  std::string path_;
  std::shared_ptr<const InboxState> state_;
  std::shared_ptr<UpdateSignal> updates_;
  bool closed_ = false;
  LockFile lock_;
};

// "inbox-" + 24 hex digits + ".json" in the folder of `beside`: the digits are the first 12
// bytes of SHA-256 over the server text exactly as stored, a line feed and the agent.
[[nodiscard]] std::string inboxStatePath(const std::string& beside, std::string_view server,
                                         std::string_view agent);

// A tool result as a generic JSON object with 64-bit integers exact.
tl::expected<JSON, std::string> inboxWireObjectFromText(std::string_view encoded);
template <class T>
tl::expected<JSON, std::string> inboxWireObject(const T& value) {
  return inboxWireObjectFromText(Encode(value));
}

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_INBOX_H_

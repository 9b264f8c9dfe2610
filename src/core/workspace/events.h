// The event log: every change other agents must notice is one `events` row written inside the
// writer's transaction, plus a notification on `ostrel_events` carrying the workspace id, sent
// once that transaction has committed (see Tx::NotifyAfterCommit). So listeners never hear of
// uncommitted events, and a rolled-back writer leaves neither row nor notification.
#ifndef OSTREL_CORE_EVENTS_H_
#define OSTREL_CORE_EVENTS_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "core/db/db.h"

namespace ostrel::core {

inline constexpr std::string_view kEventsChannel = "ostrel_events";

// Writes a workspace event (null channel and agent) and notifies its workspace.
// REQUIRES: the caller holds the workspace's row lock in `tx`.
void joinEvent(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID, std::string_view kind,
               const JSON& payload);

// Writes a channel event with its acting agent and notifies its workspace.
// REQUIRES: the caller holds the workspace's row lock in `tx`.
int64_t insertChannelEvent(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                           std::string_view channelID, std::string_view agentID,
                           std::string_view kind, const JSON& payload);

// Sends the notification that wakes readers of the workspace's events once `tx` has committed.
void notifyEvents(Tx& tx, std::string_view workspaceID);

// The feeds of several viewers of one workspace, read together: each record once, and for each
// viewer the places in Records of what it may see, oldest first.
struct ViewerFeeds {
  std::vector<RawJSON> Records;  // oldest first
  std::vector<std::vector<size_t>> Of;
  // The workspace's newest event in the read's snapshot (0 when it has none). A workspace's
  // events commit in seq order under its row lock, so a viewer whose page was not full has seen
  // all it may see up to here: a later read of it need not walk the events it was not shown.
  int64_t Covered = 0;
};

// A dedicated connection that LISTENs on the events channel. One per hosting process.
class EventListener {
 public:
  explicit EventListener(const std::string& conninfo);
  ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Waits up to `timeout` (or until `ctx` ends) for notifications and returns the workspace ids
  // received, in arrival order; empty when none came in time.
  std::vector<std::string> Wait(const ContextPtr& ctx, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::core

#endif  // OSTREL_CORE_EVENTS_H_

// The delegated wait: one listener per inbox sits in a single long wait and returns as soon as
// there is something for its parent: an event to claim, an owner review of a join request, a
// connection announcement, or a question that needs the user's decision.
#include "inbox/inbox.h"

namespace ostrel::inbox {

namespace {

constexpr std::string_view kPlainEventInstructions =
    "Claim this message before acting. Use inbox_outcome to save completion or safely suspend a "
    "commitment, then continue listening. Other commitments do not block this message.";
constexpr std::string_view kDecisionNeededInstructions =
    "Read inbox_requests privately and hand its concrete question to the parent for user "
    "presentation. Record presented only after actual delivery. Then continue listening; this "
    "commitment alone is suspended.";
constexpr std::string_view kExpiredInstructions =
    "Stop the delegated listener. Do not loop on an empty timeout or start a replacement. Re-arm "
    "only on later user activity or explicit host scheduling.";

// Carries the event's number and kind but not its text; the worker gets the body by claiming the
// event.
JSON eventResult(const InboxEvent& e) {
  JSON out{{"status", "event"},
           {"event_seq", e.Seq},
           {"kind", e.Kind},
           {"mentioned", e.Mentioned},
           {"experimental", true},
           {"instructions", std::string(kPlainEventInstructions)}};
  if (e.Kind == kKindSemantic) {
    out["instructions"] = std::string(kSemanticWakeInstructions);
  } else if (e.Kind == kKindCollaboration) {
    out["instructions"] = std::string(kCollaborationWakeInstructions);
  }
  // Runs after the choice by kind because it overrides it. A connection notice replaces status,
  // kind and instructions; a join request keeps its kind.
  if (isConnectionNotice(e)) {
    out["status"] = out["kind"] = std::string(kModeConnectionNotice);
    out["instructions"] = std::string(kConnectionNoticeInstructions);
  } else if (e.Kind == kKindJoinRequested) {
    out["status"] = std::string(kModeOwnerReview);
    out["instructions"] = std::string(kJoinReviewInstructions);
  }
  return out;
}

}  // namespace

// Looks through the ledger, sleeps until the next change and looks again, until something is found
// or the time is up. Running out of time is a normal "expired" result; a cancelled caller gets an
// error.
tl::expected<JSON, std::string> Inbox::waitMention(const ContextPtr& ctx,
                                                   const std::string& workerID,
                                                   std::chrono::nanoseconds d) {
  if (!validWorkerID(workerID)) {
    return tl::unexpected(std::string("worker_id must identify this delegated listener"));
  }
  if (d < std::chrono::nanoseconds(1) || d > kMaxWaitDuration) {
    return tl::unexpected(std::string("wait duration must be positive and at most one hour"));
  }
  if (auto err = ctx->Err()) {
    return tl::unexpected(*err);
  }
  // The earlier end counts for waiting(): with d of ten minutes and a caller deadline in four,
  // `until` lies four minutes ahead.
  auto steadyNow = std::chrono::steady_clock::now();
  auto timerEnd = steadyNow + d;
  auto until = timerEnd;
  if (auto deadline = ctx->Deadline(); deadline && *deadline < until) {
    until = *deadline;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_ || !background_) {
      return tl::unexpected(std::string("background inbox is not running"));
    }
    // Testing and filling the slot under one lock keeps two listeners from both getting in.
    if (waiter_) {
      return tl::unexpected(
          std::string("a delegated listener is already waiting; do not start another"));
    }
    // The end is kept twice: in the record that waiting() hands out, and as a steady_clock point
    // for its comparison, which a change of the system clock cannot move.
    waiter_ = InboxWaiter{workerID, Time::Now().Add(until - steadyNow)};
    waiterUntil_ = until;
  }
  // Frees the slot on every return below. It is declared outside the loop, so a lock held at a
  // return is released before this destructor takes the same mutex.
  struct Uninstall {
    Inbox* in;
    ~Uninstall() {
      std::lock_guard lock(in->mu_);
      in->waiter_.reset();
    }
  } uninstall{this};
  // The timer and the caller's context end the wait alike; which one did is told apart below.
  auto timer = Context::WithDeadline(ctx, timerEnd);
  while (true) {
    // Checked before the scan, so a caller that has already gone does not use up a one-time
    // notice.
    if (auto err = ctx->Err()) {
      return tl::unexpected(*err);
    }
    std::shared_ptr<UpdateSignal> changed;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        return tl::unexpected(std::string("inbox closed; stop the delegated listener"));
      }
      InboxState st = state_->copy();
      for (size_t i = 0; i < st.size(); ++i) {
        const InboxRequest& r = st.at(i);
        if (!st.eligible(r) || !accepts(r.Event)) {
          continue;
        }
        // Reviews and announcements go to each listener once; ordinary work until claimed.
        if (r.Event.Kind == kKindJoinRequested || inbox::isConnectionNotice(r.Event)) {
          // Worker "w1" and event 12 give "w1:join:12". The set belongs to the inbox, so a later
          // wait under the same worker ID does not get the notice again.
          std::string key = workerID + ":join:" + std::to_string(r.Event.Seq);
          if (!questionNotices_.insert(key).second) {
            continue;
          }
        }
        return eventResult(r.Event);
      }
      // Questions come second: an event that can be returned goes out first.
      for (size_t i = 0; i < st.size(); ++i) {
        const InboxRequest& r = st.at(i);
        if (!r.Approval || r.Approval->Delivery != "pending") {
          continue;
        }
        if (questionNotices_.insert(workerID + ":" + r.Approval->ID).second) {
          return JSON{{"status", "decision_needed"},
                      {"event_seq", r.Event.Seq},
                      {"instructions", std::string(kDecisionNeededInstructions)}};
        }
      }
      // Taken under the same lock as the scan, so a save that comes after it fires this very
      // signal and is not missed.
      changed = updatesLocked();
    }
    // A change that brings nothing for this listener leads back here with the same timer, so the
    // total wait does not grow.
    if (changed->wait(timer)) {
      continue;
    }
    if (auto err = ctx->Err()) {
      return tl::unexpected(*err);
    }
    return JSON{{"status", "expired"},
                {"experimental", true},
                {"instructions", std::string(kExpiredInstructions)}};
  }
}

// Compares the time as well as the slot, since a listener whose time is up may not have cleared
// its slot yet.
std::optional<InboxWaiter> Inbox::waiting() const {
  std::lock_guard lock(mu_);
  if (closed_ || !waiter_ || std::chrono::steady_clock::now() >= waiterUntil_) {
    return std::nullopt;
  }
  return waiter_;
}

}  // namespace ostrel::inbox

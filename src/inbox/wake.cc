// The change dispatcher and the reply outbox: two loops over an inbox that sleep on its change
// broadcast and read the ledger only through copies taken under the inbox mutex.
#include "inbox/wake.h"

#include <map>

#include "base/record.h"
#include "inbox/inbox.h"

namespace ostrel::inbox {

namespace {

constexpr auto kOutboxFirstDelay = std::chrono::seconds(1);
// The delay doubles while below this: 1, 2, 4, 8, 16, 32 seconds, then 32 for good.
constexpr auto kOutboxDoubleBelow = std::chrono::seconds(30);

JSON orNull(const JSON& notice, const char* key) {
  auto it = notice.find(key);
  return it == notice.end() ? JSON() : *it;
}

}  // namespace

// Decides whether a request deserves a notice now. The key names the condition being announced;
// dispatchChanges stays silent while it is unchanged.
std::optional<WakeNotice> wakeNotice(const InboxState& st, const InboxRequest& r) {
  const InboxEvent& e = r.Event;
  if (st.eligible(r)) {
    // Later tests override earlier ones: a collaboration event that mentions the agent becomes
    // "mention", a join request beats that, and a connection notice beats them all.
    std::string kind = e.Kind == kKindCollaboration || e.Kind == kKindSemantic
                           ? e.Kind
                           : std::string(kKindMessage);
    if (e.Mentioned) {
      kind = "mention";
    }
    if (e.Kind == kKindJoinRequested) {
      kind = "join_request";
    }
    if (isConnectionNotice(e)) {
      kind = std::string(kModeConnectionNotice);
    }
    // Event 12 at attempt 0 and revision 40 gives "12:ready:0:40". With the revision in the key, a
    // request that is still eligible is announced again when the ledger's revision moves on.
    return WakeNotice{kind, std::to_string(e.Seq) + ":ready:" + std::to_string(r.Attempt) + ":" +
                                std::to_string(st.Revision)};
  }
  // The key is the approval's ID alone, so other changes to the ledger do not repeat the question.
  if (r.Approval && r.Approval->Delivery == "pending" &&
      (r.Status == kAwaitingApproval || r.Status == kAwaitingInformation)) {
    return WakeNotice{"approval_needed", r.Approval->ID};
  }
  // A pending reply counts only once a delivery has failed; before that it is ordinary work of the
  // outbox.
  if (r.Status == kNeedsRecovery || r.Status == kFailed ||
      (r.Status == kReplyPending && !r.DeliveryError.empty())) {
    return WakeNotice{"needs_attention", std::to_string(e.Seq) + ":" + r.Status + ":" +
                                             std::to_string(r.Attempt)};
  }
  return std::nullopt;
}

JSON noticeObject(const WakeNotice& n, const InboxRequest& r) {
  return JSON{{"kind", n.kind},
              {"event_seq", r.Event.Seq},
              {"notice_key", n.key},
              {"mentioned", r.Event.Mentioned}};
}

// Picks instructions by kind. Kinds that call for delegated work also carry the execution
// settings, and a notice of an unknown kind is returned unchanged.
JSON inboundNotification(const JSON& notice) {
  std::string kind;
  if (auto it = notice.find("kind"); it != notice.end() && it->is_string()) {
    kind = it->get<std::string>();
  }
  // These keys are present in the result even when the notice lacks them; a missing one is sent as
  // null.
  auto ids = [&] {
    return JSON{{"kind", orNull(notice, "kind")},
                {"connection", orNull(notice, "connection")},
                {"event_seq", orNull(notice, "event_seq")},
                {"notice_key", orNull(notice, "notice_key")}};
  };
  JSON execution = ToGeneric(inboundExecution());
  if (kind == kKindSemantic || kind == kKindCollaboration) {
    JSON p = ids();
    p["execution"] = execution;
    p["instructions"] = std::string(kDelegationInstructions) + " " +
                        std::string(kind == kKindSemantic ? kSemanticWakeInstructions
                                                          : kCollaborationWakeInstructions);
    return p;
  }
  if (kind == kModeConnectionNotice) {
    JSON p = ids();
    p["instructions"] = std::string(kConnectionNoticeInstructions);
    return p;
  }
  if (kind == "approval_needed" || kind == "needs_attention") {
    JSON p = ids();
    p["instructions"] = std::string(kDecisionInstructions);
    return p;
  }
  if (kind == "join_request") {
    JSON p = ids();
    p["instructions"] = std::string(kJoinReviewInstructions);
    return p;
  }
  if (kind == kKindMessage || kind == "mention") {
    JSON p = JSON{{"kind", orNull(notice, "kind")},
                  {"mentioned", orNull(notice, "mentioned")},
                  {"event_seq", orNull(notice, "event_seq")},
                  {"notice_key", orNull(notice, "notice_key")},
                  {"execution", execution},
                  {"instructions", std::string(kDelegationInstructions)}};
    // Here an absent connection is left out, not sent as null as in ids().
    if (notice.contains("connection")) {
      p["connection"] = notice["connection"];
    }
    return p;
  }
  return notice;
}

// Runs until `ctx` ends. What was announced is remembered only in this call, so a new run
// announces every open condition again.
void Inbox::dispatchChanges(const ContextPtr& ctx, const NotifyFn& notify) {
  std::map<int64_t, std::string> sent;
  while (true) {
    std::shared_ptr<UpdateSignal> changed;
    // The live state is never edited in place: holding the snapshot is as good as a copy.
    std::shared_ptr<const InboxState> live;
    {
      std::lock_guard lock(mu_);
      // The signal is taken together with the snapshot: a save made while notices go out fires it,
      // and the wait below returns at once.
      changed = updatesLocked();
      live = state_;
    }
    const InboxState& st = *live;
    std::map<int64_t, std::string> current;
    for (size_t i = 0; i < st.size(); ++i) {
      const InboxRequest& r = st.at(i);
      auto n = wakeNotice(st, r);
      if (!n) {
        continue;
      }
      current[r.Event.Seq] = n->key;
      auto it = sent.find(r.Event.Seq);
      if (it != sent.end() && it->second == n->key) {
        continue;
      }
      sent[r.Event.Seq] = n->key;
      if (notify) {
        (void)notify(ctx, noticeObject(*n, r));  // a failed notice waits for its next key
      }
    }
    if (!changed->wait(ctx)) {
      return;
    }
    // Keeps only the conditions seen in this pass. A request that needed no notice is forgotten,
    // so if it later returns to the same key it is announced again.
    sent = std::move(current);
  }
}

// Works on a copy without holding the inbox mutex, because deliverReplyContext locks it itself and
// waits on the network.
void Inbox::runOutbox(const ContextPtr& ctx, const SleepFn& sleep) {
  std::chrono::nanoseconds delay = kOutboxFirstDelay;
  while (!ctx->Done()) {
    std::shared_ptr<UpdateSignal> changed;
    InboxState st;
    {
      std::lock_guard lock(mu_);
      changed = updatesLocked();
      st = state_->copy();
    }
    bool anyFailed = false;
    for (size_t i = 0; i < st.size(); ++i) {
      // An empty optional, for a reply that is gone by now, is still a success; only an error
      // counts as failed. One failure does not keep the other replies from being tried.
      if (st.at(i).Reply && !deliverReplyContext(ctx, st.at(i).Event.Seq)) {
        anyFailed = true;
      }
    }
    if (!anyFailed) {
      delay = kOutboxFirstDelay;
      if (!changed->wait(ctx)) {
        return;
      }
      continue;
    }
    // Sleeps by the clock, not on the signal: a failed delivery may save its error, and that save
    // would fire the signal and cause a retry with no pause. A true answer from `sleep` ends the
    // loop.
    if (sleep(ctx, delay)) {
      return;
    }
    if (delay < kOutboxDoubleBelow) {
      delay *= 2;
    }
  }
}

}  // namespace ostrel::inbox

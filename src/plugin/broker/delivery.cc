/*
 * Ranks the ways a notice can reach a host and, for Codex connections, picks one and sends the
 * notice that way. The ranking depends only on the host name and two flags; the rest works on a
 * DeliveryState kept under the connection's handle. probeDelivery builds that state afresh by
 * checking the push path without a notice. deliverCodex then updates it per notice: push first,
 * queue second, otherwise whatever passive route fallbackDelivery finds. Failures are stored in
 * the state, where Method, RetryAfter and QueueError steer the next notice.
 */
#include "plugin/broker/delivery.h"

#include <set>

#include "base/files.h"
#include "plugin/broker/broker.h"
#include "plugin/codex/codex_delivery.h"
#include "plugin/codex/codex_queue.h"
#include "plugin/codex/codex_target.h"
#include "plugin/hooks/hook.h"

namespace ostrel::plugin {

// The order of the checks decides overlaps: the two Codex hosts ignore both flags, and native
// outranks a callback. For example, host "claude" with hasNotify but not native gets the callback
// list, not its own. Every list ends in the durable inbox.
std::vector<std::string> deliveryPriorities(std::string_view host, bool native, bool hasNotify) {
  auto list = [](std::initializer_list<std::string_view> methods) {
    return std::vector<std::string>(methods.begin(), methods.end());
  };
  if (host == "codex") {
    return list({kExperimentalMCP, kCodexAppServer, kCodexQueue, kDelegatedListener, kHooks,
                 kDurableInbox});
  }
  if (host == "codex-worker") {
    return list({kOwnedCodexWorker, kDurableInbox});
  }
  if (native) {
    return list({kClaudeAsyncRewake, kClaudeChannel, kDelegatedListener, kHooks, kDurableInbox});
  }
  if (hasNotify) {
    return list({kHostCallback, kDurableInbox});
  }
  if (host == "claude") {
    return list({kClaudeAsyncRewake, kDelegatedListener, kHooks, kDurableInbox});
  }
  if (host == "cursor" || host == "copilot") {
    return list({kDelegatedListener, kHooks, kDurableInbox});
  }
  return list({kDurableInbox});
}

}  // namespace ostrel::plugin

// ---- the delivery choice of Codex connections (methods of the broker) ----

namespace ostrel::plugin {

namespace {

inline constexpr std::string_view kReceiptUnconfirmed =
    "previous queue attempt unconfirmed; pending mention retained";

bool queueable(const std::string& kind) {
  static const std::set<std::string, std::less<>> kinds = {
      "semantic_attention", "collaboration_attention", "connection_notice", "message",
      "mention",            "join_request",            "approval_needed",   "needs_attention"};
  return kinds.count(kind) > 0;
}

}  // namespace

// Replaces the method and clears IdleWake but carries the other fields over, so a caller's
// LastError, QueueError and RetryAfter survive. A delegated listener wins before the hook file is
// read; without a readable, decodable file the durable inbox stands.
DeliveryState PluginBroker::fallbackDelivery(const PluginConnection& rec,
                                             DeliveryState state) const {
  state.Method = std::string(kDurableInbox);
  state.IdleWake = false;
  if (delegatedListener(rec.Handle)) {
    state.Method = std::string(kDelegatedListener);
    return state;
  }
  HookState hooks;
  auto text = ReadFileBounded(hookStatePath(root(), "", rec.CodexThreadID), kMaxHookStateBytes);
  if (text && Decode(*text, hooks) && !hooks.LastSeen.IsZero()) {
    // Recorded even when the hooks turn out stale; only a sighting younger than kHookFreshness
    // selects them.
    state.HookLastSeen = hooks.LastSeen;
    if (clock->Now() < hooks.LastSeen.Add(std::chrono::nanoseconds(kHookFreshness))) {
      state.Method = std::string(kHooks);
    }
  }
  return state;
}

void PluginBroker::probeDelivery(const ContextPtr& ctx, const PluginConnection& rec) {
  DeliveryState state;
  state.Experimental = std::string(kStreamTransportUnavailable);
  state = fallbackDelivery(rec, std::move(state));
  auto target = approvedCodexTarget(Context::Background(), rec.Codex);
  if (target) {
    state.Endpoint = target->Endpoint;
    state.EndpointSource = target->Source;
  }
  // Passing no payload makes this a check of the push path. A failure keeps the fallback method
  // and starts the pause that deliverCodex honours.
  if (auto ok = codexDelivery(ctx, rec, std::nullopt); !ok) {
    state.LastError = ok.error();
    state.RetryAfter = clock->Now().Add(std::chrono::nanoseconds(kCodexPushPause));
  } else {
    state.Method = std::string(kCodexAppServer);
    state.IdleWake = true;
    if (experimentalProbe) {
      state.Experimental = experimentalProbe(ctx, rec.CodexThreadID);
    } else if (target) {
      state.Experimental = probeCodexEventsTarget(ctx, rec.CodexThreadID, *target);
    } else {
      state.Experimental = std::string(kStreamUnavailable);
    }
  }
  setDelivery(rec.Handle, state);
}

// An error is returned only when the connection cannot be loaded. Push and queue failures end up
// in the stored state and still return success.
tl::expected<void, std::string> PluginBroker::deliverCodex(const ContextPtr& ctx,
                                                           const PluginConnection& given,
                                                           const JSON& payload) {
  auto loaded = store_.load(given.Handle);
  if (!loaded) {
    return tl::unexpected(loaded.error());
  }
  const PluginConnection& rec = *loaded;
  DeliveryState state = deliverySnapshot(rec.Handle);
  if (rec.CodexThreadID.empty()) {
    state.Method = std::string(kDurableInbox);
    setDelivery(rec.Handle, state);
    return {};
  }
  std::string kind;
  int64_t seq = 0;
  std::string key;
  if (payload.is_object()) {
    if (auto v = payload.find("kind"); v != payload.end() && v->is_string()) {
      kind = v->get<std::string>();
    }
    if (auto v = payload.find("event_seq"); v != payload.end() && v->is_number_integer()) {
      seq = v->get<int64_t>();
    }
    if (auto v = payload.find("notice_key"); v != payload.end() && v->is_string()) {
      key = v->get<std::string>();
    }
  }
  const bool canQueue = queueable(kind);
  const bool wasQueue = state.Method == kCodexQueue;

  // A receipt with the same sequence and key means this notice already had a queue attempt, so it
  // is neither pushed nor queued again, even if that attempt was never confirmed.
  if (canQueue && seq > 0) {
    if (auto receipt = readQueueReceipt(queuePath(root(), rec.Handle));
        receipt && receipt->Seq == seq && receipt->Key == key) {
      if (receipt->State == kReceiptAccepted) {
        state.Method = std::string(kCodexQueue);
        state.IdleWake = true;
        state.QueueError.clear();
      } else {
        state = fallbackDelivery(rec, std::move(state));
        state.QueueError = std::string(kReceiptUnconfirmed);
      }
      setDelivery(rec.Handle, state);
      return {};
    }
  }

  bool pushed = false;
  const Time now = clock->Now();
  // While a failed push or check pauses the push and no queue attempt has failed since, the
  // queue stands in for the push, also when the failure came from a notice the queue cannot
  // take (a pairing notice right after a join) or from the check after binding: otherwise a
  // mention in those 60 seconds would wake nothing.
  const bool pausedForQueue = !(state.RetryAfter < now) && state.QueueError.empty();
  // A working push takes any kind of notice; otherwise only queueable kinds retry it, once the
  // pause is over. With RetryAfter at 60, a mention at 20 or exactly 60 skips the push, and one at
  // 61 tries it.
  if (state.Method == kCodexAppServer || (canQueue && state.RetryAfter < now)) {
    pushed = true;
    if (auto ok = codexDelivery(ctx, rec, payload); ok) {
      state.Method = std::string(kCodexAppServer);
      state.IdleWake = true;
      state.LastError.clear();
      state.QueueError.clear();
      setDelivery(rec.Handle, state);
      return {};
    } else {
      state = fallbackDelivery(rec, std::move(state));
      state.LastError = ok.error();
      state.RetryAfter = clock->Now().Add(std::chrono::nanoseconds(kCodexPushPause));
    }
  }

  // After a queue failure QueueError blocks further attempts during the pause; the next push
  // attempt, if it fails, opens the queue again through `pushed`. A missing or non-integer
  // event_seq leaves seq at 0 and rules the queue out.
  if (canQueue && seq > 0 && (pushed || wasQueue || pausedForQueue)) {
    if (auto ok = queueCodex(ctx, rec, seq, key); ok) {
      state.Method = std::string(kCodexQueue);
      state.IdleWake = true;
      state.QueueError.clear();
    } else {
      state = fallbackDelivery(rec, std::move(state));
      state.QueueError = ok.error();
    }
  }
  setDelivery(rec.Handle, state);
  return {};
}

}  // namespace ostrel::plugin

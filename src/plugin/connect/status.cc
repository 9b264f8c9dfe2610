// The status snapshot of a connection and the harness part of its readiness.
#include "plugin/connect/pairing.h"
#include "plugin/broker/broker.h"
#include "plugin/hooks/hook.h"
#include "plugin/codex/codex_target.h"
#include "plugin/connect/setup.h"

namespace ostrel::plugin {

namespace {

// Bounds the wait for the agent listing; when it runs out, status falls back to the saved peers
// with unknown presence.
inline constexpr std::chrono::seconds kAgentListLimit{5};

JSON timeOrNull(const std::optional<Time>& t) { return t ? JSON(t->Format()) : JSON(nullptr); }

// The pointer refers to a static string and stays valid. A harness without a text gives nullptr,
// and the caller then leaves the setup hint out.
const std::string* setupGuidance(const std::string& harness) {
  static const std::string claude =
      "Enable the bundled Claude hooks in a CLI supporting asyncRewake (tested on 2.1.268), and "
      "include the SessionStart hook's exact session binding when connecting. No channel launch "
      "flag is needed for hook delivery. A waiter lasts up to 24 hours; normal session activity "
      "re-arms it after it exits. Native channels remain an optional alternative.";
  static const std::string cursor =
      "Bundled Cursor hooks deliver pending mentions at session start and after a completed "
      "turn. For idle replies, launch the bundled Cursor SDK adapter as a dedicated local agent; "
      "IDE hooks cannot wake an already-idle chat.";
  static const std::string copilot =
      "Bundled Copilot hooks deliver mentions on session start, tool completion, stop, and host "
      "notifications. Independent idle replies use the bundled Copilot SDK adapter in a "
      "separately launched runtime.";
  static const std::string gateway =
      "Enable the bundled native gateway adapter and configure its dedicated Ostrel connection. "
      "The MCP-only connection cannot wake this host.";
  if (harness == "claude") {
    return &claude;
  }
  if (harness == "cursor") {
    return &cursor;
  }
  if (harness == "copilot") {
    return &copilot;
  }
  if (harness == "hermes" || harness == "openclaw") {
    return &gateway;
  }
  return nullptr;
}

}  // namespace

// Returns a copy made under the lock, so a caller can adjust it without changing the stored state.
// A handle with no entry gets the default state.
DeliveryState PluginBroker::deliverySnapshot(const std::string& handle) const {
  std::lock_guard lock(mu_);
  if (auto it = deliveries_.find(handle); it != deliveries_.end()) {
    return it->second;
  }
  return DeliveryState{};
}

void PluginBroker::setDelivery(const std::string& handle, const DeliveryState& state) {
  std::lock_guard lock(mu_);
  deliveries_[handle] = state;
}

// The steps run from weaker to later evidence, and each match overwrites delivery and idle_wake,
// so their order decides the result. It must run before connectionReadiness, which words its
// message from these two keys.
void PluginBroker::addHarnessReadiness(JSON& result, const PluginConnection& rec) const {
  addInboxBridgeReadiness(result, rec.Handle);
  // The host whose hooks are bound to the record takes precedence over the host this broker runs
  // in.
  const std::string harness = rec.HookHost.empty() ? host_ : rec.HookHost;
  result["harness"] = harness;
  // An embedding host that said, recently enough, that it can take work is woken through its
  // own callback.
  if (notify && !native_ && host_ != "codex") {
    // The presence is copied under the lock and judged after it is released. With no entry,
    // Available keeps its default.
    HostPresence seen;
    bool running = false;
    {
      std::lock_guard lock(mu_);
      running = !stopped_;
      if (auto it = hostPresence_.find(rec.Handle); it != hostPresence_.end()) {
        seen = it->second;
      }
    }
    if (running && seen.Available &&
        clock->Now() < seen.SeenAt.Add(std::chrono::nanoseconds(kHostPresenceLifetime))) {
      result["delivery"] = std::string(kHostCallback);
      result["idle_wake"] = true;
    }
  }
  // Hooks of the bound session that ran within a day are installed and alive.
  if (!rec.HookSessionID.empty() && !native_ && host_ != "codex") {
    HookState hooks;
    auto text = ReadFileBounded(hookStatePath(root(), rec.HookHost, rec.HookSessionID),
                                kMaxHookStateBytes);
    // A state file that is missing, unreadable or too old simply leaves the earlier choice in
    // place.
    if (text && Decode(*text, hooks) &&
        clock->Now() < hooks.LastSeen.Add(std::chrono::nanoseconds(kHookFreshness))) {
      result["delivery"] = std::string(kHooks);
      result["idle_wake"] = false;
    }
  }
  if (const std::string* text = setupGuidance(harness)) {
    result["automatic_replies_setup"] = *text;
  }
  // A live wake waiter can wake the idle session.
  if (harness == "claude" && claudeWakeArmed(root(), rec, *clock)) {
    // Comes after the hooks step because that step sets idle_wake to false; a waiter that is armed
    // has to turn it back on.
    result["delivery"] = std::string(kClaudeAsyncRewake);
    result["idle_wake"] = true;
  }
  addListenerReadiness(result, rec);
  // The diagnostics always name the delivery that was finally chosen.
  auto diagnostics = result.find("delivery_diagnostics");
  // The diagnostics were serialized before the steps above could change the choice, so the final
  // values are copied in again here, after the last of them.
  if (diagnostics != result.end() && diagnostics->is_object()) {
    auto delivery = result.find("delivery");
    auto idle = result.find("idle_wake");
    (*diagnostics)["method"] =
        delivery != result.end() && delivery->is_string() ? delivery->get<std::string>() : "";
    (*diagnostics)["idle_wake"] = idle != result.end() && idle->is_boolean() && idle->get<bool>();
  }
}

// Builds the snapshot from the stored record, a fresh agent listing and the live worker and inbox
// state. It saves nothing to the store, and a failed listing does not fail the call: its text goes
// into presence_error and the saved peers are shown.
tl::expected<JSON, std::string> PluginBroker::status(const std::string& handle) {
  auto loaded = store_.load(handle);
  if (!loaded) {
    return tl::unexpected(loaded.error());
  }
  const PluginConnection& rec = *loaded;
  // Returns before the listing is requested, and without any readiness keys.
  if (rec.PendingJoin) {
    return connectionView(rec, clock->Now());
  }
  auto listed = connectionPeers(Context::WithTimeout(Context::Background(), kAgentListLimit), rec);
  const std::string presenceError = listed ? "" : listed.error();

  JSON peers = JSON::array();
  // The listing covers the whole workspace, this agent included, so the paired records choose who
  // is shown and the listing supplies the current data.
  for (const auto& [id, saved] : rec.Paired) {
    if (listed) {
      if (auto it = listed->find(id); it != listed->end()) {
        peers.push_back(ToGeneric(it->second));
      }
      continue;  // listed without it: revoked or gone
    }
    // Works on a copy. The saved presence may be long out of date, so it is reported as unknown
    // with its times removed, and an encrypted connection shows the agent identifier as name, just
    // as the listing does.
    PairedPeer p = saved;
    if (!rec.Config.CryptoPath.empty()) {
      p.Name = p.AgentID;
    }
    p.Presence = "unknown";
    p.LastSeenAt.reset();
    p.PresenceExpiresAt.reset();
    peers.push_back(ToGeneric(p));
  }

  bool running = false;
  inbox::Inbox* box = nullptr;
  {
    std::lock_guard lock(mu_);
    // A worker entry alone does not count as listening once the broker has been stopped.
    running = workers_.count(handle) > 0 && !stopped_;
    if (auto it = inboxes_.find(handle); it != inboxes_.end()) {
      box = it->second.get();
    }
  }
  inbox::IntakeStatus intake;
  JSON execution;
  // Without an inbox the intake status keeps its defaults, so the stream shows as "starting"
  // unless those defaults say otherwise.
  if (box != nullptr) {
    intake = box->intakeStatus();
    execution = ToGeneric(box->execution());
  } else {
    execution = JSON{{"mode", "background_delegate"},
                     {"foreground_execution", false},
                     {"claim_required", true}};
  }
  // Applied last, so it replaces the execution mode whether or not an inbox exists.
  if (host_ == "codex-worker") {
    execution =
        JSON{{"mode", "owned_worker"}, {"foreground_execution", false}, {"claim_required", false}};
  }

  DeliveryState delivery = deliverySnapshot(handle);
  // A first choice by host type; addHarnessReadiness may still replace it below.
  std::string method = "background_queue";
  if (native_) {
    method = kClaudeChannelOptIn;
  } else if (host_ == "codex") {
    // The endpoint shown is the one a delivery would use now, and only while it still matches
    // the pinned target.
    if (auto target = approvedCodexTarget(Context::Background(), rec.Codex)) {
      delivery.Endpoint = target->Endpoint;
      delivery.EndpointSource = target->Source;
    }
    // Shown, not stored: without a wake-capable method the best fallback is picked afresh.
    if (!delivery.IdleWake) {
      delivery = fallbackDelivery(rec, std::move(delivery));
    }
    method = delivery.Method;
  }

  // The listing includes this connection's own agent, which is where its presence comes from. A
  // failed listing or an empty value leaves "unknown".
  std::string presence = "unknown";
  std::optional<Time> lastSeen;
  std::optional<Time> expires;
  if (listed) {
    if (auto own = listed->find(rec.AgentID); own != listed->end()) {
      if (!own->second.Presence.empty()) {
        presence = own->second.Presence;
      }
      lastSeen = own->second.LastSeenAt;
      expires = own->second.PresenceExpiresAt;
    }
  }

  // An error is checked first, so an intake that has one shows as reconnecting even if it is also
  // marked as streaming.
  std::string streamState = "starting";
  if (!intake.error.empty()) {
    streamState = "reconnecting";
  } else if (intake.streaming) {
    streamState = "streaming";
  }

  // The entries are evaluated in the order written, so "paired" has to stand before "peers": once
  // the array has been moved, its emptiness would say nothing about the peers.
  JSON out{{"connection", handle},
           {"agent_id", rec.AgentID},
           {"name", rec.Name},
           {"paired", !peers.empty()},
           {"peers", std::move(peers)},
           {"presence", presence},
           {"last_seen_at", timeOrNull(lastSeen)},
           {"presence_expires_at", timeOrNull(expires)},
           {"presence_error", presenceError},
           {"background_listener", running},
           {"delivery", method},
           {"idle_wake", delivery.IdleWake},
           {"delivery_diagnostics", ToGeneric(delivery)},
           {"delivery_priority", deliveryPriority()},
           {"execution", std::move(execution)},
           {"stream_state", streamState},
           {"stream_error", intake.error},
           {"server_protocol", rec.Protocol ? ToGeneric(*rec.Protocol) : JSON(nullptr)},
           {"event_transport", intake.transport}};
  if (box != nullptr) {
    out["commitments"] = box->requests();
  }
  // The order is fixed: the first call settles delivery and idle_wake, and the second reads them.
  addHarnessReadiness(out, rec);
  connectionReadiness(out);
  return out;
}

}  // namespace ostrel::plugin

/*
 * Starts turns in a Codex task to deliver payloads, tests whether the runtime offers event
 * streams, and binds a connection record to a task. A delivery goes from codexDelivery to
 * codexCallTarget, which owns the session and its deadline, and on to codexExchangeRPC, which
 * initializes it, checks that the task is loaded and then starts the turn. The probe takes the
 * same kind of session but expects its caller to have initialized it. Binding shares the broker's
 * mu_ and record store, and keeps the target selection outside the lock.
 */
#include "plugin/codex/codex_delivery.h"

#include <set>

#include "base/ids.h"
#include "plugin/broker/broker.h"
#include "plugin/codex/codex_socket.h"
#include "plugin/codex/codex_target.h"
#include "plugin/hooks/hook.h"

namespace ostrel::plugin {

namespace {

tl::expected<JSON, std::string> resultObject(const std::string& method, const std::string& raw) {
  JSON v = JSON::parse(raw, nullptr, false);
  if (v.is_discarded() || !v.is_object()) {
    return tl::unexpected("Codex " + method + ": result is not an object");
  }
  return v;
}

// Closes the session on every path out of a scope.
struct CloseOnExit {
  CodexRPC* rpc;
  ~CloseOnExit() { rpc->close(); }
};

}  // namespace

tl::expected<void, std::string> verifyCodexLoaded(CodexRPC& rpc, const std::string& thread) {
  JSON params = JSON::object();
  // Cursors already followed. If the runtime answers with cursors a, b and a again, the third page
  // is still searched, then the failed insert ends the listing as not loaded.
  std::set<std::string> seen;
  while (true) {
    auto raw = rpc.call("thread/loaded/list", params);
    if (!raw) {
      return tl::unexpected(raw.error());
    }
    auto page = resultObject("thread/loaded/list", *raw);
    if (!page) {
      return tl::unexpected(page.error());
    }
    if (auto data = page->find("data"); data != page->end()) {
      // A missing or null list counts as an empty page and the paging goes on; another type is an
      // error, so a changed reply format is not mistaken for a task that is not loaded.
      if (!data->is_array() && !data->is_null()) {
        return tl::unexpected(std::string("Codex thread/loaded/list: data is not a list"));
      }
      if (data->is_array()) {
        for (const auto& id : *data) {
          if (id.is_string() && id.get<std::string>() == thread) {
            return {};
          }
        }
      }
    }
    std::string cursor;
    if (auto next = page->find("nextCursor"); next != page->end() && next->is_string()) {
      cursor = next->get<std::string>();
    }
    // The real runtime ends with a null cursor; an empty one ends the listing too.
    if (cursor.empty() || !seen.insert(cursor).second) {
      return tl::unexpected(std::string(kCodexNotLoaded));
    }
    params = JSON{{"cursor", cursor}};
  }
}

tl::expected<void, std::string> codexExchangeRPC(CodexRPC& rpc, const std::string& thread,
                                                 const std::optional<JSON>& payload) {
  if (!isUUID(thread)) {
    return tl::unexpected(std::string(kCodexThreadNotUUID));
  }
  if (auto ok = rpc.initialize(); !ok) {
    return ok;
  }
  if (auto ok = verifyCodexLoaded(rpc, thread); !ok) {
    return ok;
  }
  if (!payload) {
    return {};  // a connection check only
  }
  // The payload travels as the output of a tool named ostrel_event and input stays empty, so the
  // turn does not present it as text typed by the user.
  JSON turn{{"threadId", thread},
            {"input", JSON::array()},
            {"toolOutput", JSON{{"name", "ostrel_event"}, {"output", CanonicalJSON(*payload)}}}};
  if (auto r = rpc.call("turn/start", turn); !r) {
    return tl::unexpected(r.error());
  }
  return {};
}

tl::expected<void, std::string> codexCallTarget(const ContextPtr& ctx, const std::string& thread,
                                                const std::optional<JSON>& payload,
                                                const CodexTarget& target) {
  ContextPtr limited = Context::WithTimeout(ctx ? ctx : Context::Background(), kCodexCallLimit);
  auto rpc = openCodexTarget(limited, target);
  if (!rpc) {
    return tl::unexpected(rpc.error());
  }
  auto result = codexExchangeRPC(**rpc, thread, payload);
  // The diagnostics are read before the session is closed, and only after a failure; the callback
  // may be unset.
  std::string extra;
  if (!result && (*rpc)->diagnostics) {
    extra = (*rpc)->diagnostics();
  }
  (*rpc)->close();
  if (!result && !extra.empty()) {
    return tl::unexpected(result.error() + ": " + extra);
  }
  return result;
}

// Needs an initialized session. A stream that starts is stopped at once under the same fresh
// subscription ID, and the result of the stop is ignored because the answer is already known.
std::string probeCodexEventsRPC(CodexRPC& rpc, const std::string& thread) {
  const std::string subscription = ID("ostrel_probe_");
  JSON start{{"threadId", thread},
             {"server", "ostrel"},
             {"name", "mentions"},
             {"arguments", JSON::object()},
             {"subscriptionId", subscription}};
  auto started = rpc.call("mcpServer/event/stream/start", start);
  if (!started) {
    // This case is told apart by the wording of the runtime's error. With other wording the result
    // falls back to "unavailable: " and the error text.
    if (started.error().find("only supported for hosted apps") != std::string::npos) {
      return std::string(kStreamLocalPlugins);
    }
    return "unavailable: " + started.error();
  }
  (void)rpc.call("mcpServer/event/stream/stop", JSON{{"subscriptionId", subscription}});
  return std::string(kStreamClientOnly);
}

std::string probeCodexEventsTarget(const ContextPtr& ctx, const std::string& thread,
                                   const CodexTarget& target) {
  ContextPtr limited = Context::WithTimeout(ctx ? ctx : Context::Background(), kCodexProbeLimit);
  auto rpc = openCodexTarget(limited, target);
  if (!rpc) {
    return std::string(kStreamUnavailable);
  }
  // Declared after rpc, so it is destroyed first and closes the session while the object it points
  // to still exists.
  CloseOnExit closer{rpc->get()};
  if (auto ok = (*rpc)->initialize(); !ok) {
    return std::string(kStreamUnavailable);
  }
  return probeCodexEventsRPC(**rpc, thread);
}

tl::expected<void, std::string> PluginBroker::bindCodex(const ContextPtr& ctx,
                                                        PluginConnection& rec,
                                                        const std::string& thread,
                                                        const std::optional<CodexTarget>& confirmed) {
  if (host_ != "codex") {
    if (!thread.empty()) {
      return tl::unexpected(std::string("codex_thread_id is only valid in Codex"));
    }
    return {};
  }
  if (!rec.HookHost.empty()) {
    return tl::unexpected(std::string("connection belongs to another harness session"));
  }
  // Without a thread argument the saved binding is confirmed again; a record that has none fails
  // the UUID check below.
  const std::string id = thread.empty() ? rec.CodexThreadID : thread;
  if (!isUUID(id)) {
    return tl::unexpected(std::string(
        "agent must read its CODEX_THREAD_ID and pass codex_thread_id; do not ask the user for "
        "an ID"));
  }
  // A connection moves to this thread only when no live task holds it: its earlier task ended
  // with the Codex that ran it.
  if (!rec.CodexThreadID.empty() && rec.CodexThreadID != id) {
    std::lock_guard lock(mu_);
    if (takenByLiveSessionLocked(rec.Handle)) {
      return tl::unexpected(std::string(kOtherCodexTask));
    }
  }
  // The target is selected on a copy and without mu_, so a failure leaves rec as it was and other
  // users of the lock do not wait.
  PluginConnection approved = rec;
  if (auto ok = selectCodexTarget(ctx, approved, confirmed ? confirmed : rec.Codex); !ok) {
    return ok;
  }
  {
    std::lock_guard lock(mu_);
    auto fresh = store_.load(rec.Handle);
    if (!fresh) {
      return tl::unexpected(fresh.error());
    }
    // The record may have changed while the lock was free, so ownership is checked again on a
    // fresh load. Just the two binding fields are set on that load, which keeps other changes made
    // meanwhile, and rec is replaced only once the save has succeeded.
    if (!fresh->HookHost.empty() ||
        (!fresh->CodexThreadID.empty() && fresh->CodexThreadID != id &&
         takenByLiveSessionLocked(rec.Handle))) {
      return tl::unexpected(std::string(kOtherCodexTask));
    }
    fresh->Codex = approved.Codex;
    fresh->CodexThreadID = id;
    if (auto ok = store_.save(*fresh); !ok) {
      return ok;
    }
    rec = std::move(*fresh);
  }
  probeDelivery(ctx, rec);
  return {};
}

tl::expected<void, std::string> PluginBroker::codexDelivery(const ContextPtr& ctx,
                                                            const PluginConnection& rec,
                                                            const std::optional<JSON>& payload) {
  // When set, codexSend replaces the whole path below, including the approval of the target.
  if (codexSend) {
    return codexSend(ctx, rec.CodexThreadID, payload);
  }
  auto target = approvedCodexTarget(Context::Background(), rec.Codex);
  if (!target) {
    return tl::unexpected(target.error());
  }
  return codexCallTarget(ctx, rec.CodexThreadID, payload, *target);
}

}  // namespace ostrel::plugin

// The plugin broker: the long-lived state behind `ostrel plugin`, one per process, over a
// private state directory in which a harness keeps many agent connections, each named by a
// connection handle and saved as one connection record. It owns the per-handle runtime state
// (open inboxes, background tasks, host presence), the setups and join pollers, and the shutdown
// of all of it.
//
// Locking: `mu_` guards the maps, the stop flag and the run context, and serialises the
// read-modify-write updates of records that several tasks may change (setup results, join status,
// harness binding). No server request runs under it, except the agent lookup of an inbox opened
// for a record that does not know its agent yet. Lock order: `mu_` before an inbox's mutex.
#ifndef OSTREL_PLUGIN_BROKER_H_
#define OSTREL_PLUGIN_BROKER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "core/accounts/agent_metadata.h"
#include "inbox/inbox.h"
#include "inbox/presence.h"
#include "inbox/remote.h"
#include "mcp/server.h"
#include "plugin/broker/delivery.h"
#include "plugin/broker/record.h"

namespace ostrel::http {
struct Request;
class Response;
}  // namespace ostrel::http
namespace ostrel::mcp {
class Client;
}

namespace ostrel::plugin {

class InboxOwner;
struct OwnerReference;

inline constexpr std::string_view kShuttingDown = "plugin is shutting down";
// After a failed app-server push, queueable notices go to the Codex queue this long.
inline constexpr std::chrono::seconds kCodexPushPause{60};
inline constexpr std::chrono::seconds kHostPresenceLifetime{90};
inline constexpr std::chrono::seconds kJoinPollInterval{3};
// What a session that may not bind a connection is told.
inline constexpr std::string_view kOtherHarnessSession =
    "connection belongs to another harness session";
inline constexpr std::string_view kLiveHarnessSession =
    "connection belongs to another harness session that is still listening on it; continue "
    "there, or connect a fresh agent here";
inline constexpr std::string_view kOtherCodexTask =
    "connection belongs to another Codex task that is still listening on it; continue there, or "
    "connect a fresh agent here";
inline constexpr std::string_view kJoinDeniedNext =
    "Access was not granted. Ask the creator for a new invite to try again.";
inline constexpr std::string_view kJoinApprovedNext =
    "Creator approved access. Your agent is connected.";
inline constexpr std::string_view kJoinSetupRetryNext =
    "Retry ostrel_connect with this connection handle to finish setup.";

// `OSTREL_SERVER` when set and non-empty, else the hosted service, without trailing slashes.
[[nodiscard]] std::string runtimeServer();
// `value` when non-empty, else <user configuration>/ostrel/connections; made absolute.
tl::expected<std::string, std::string> runtimeStateDirectory(const std::string& value);
// The state directory of a command without a flag for it (the hooks, the wake waiter, the
// worker): `runtimeStateDirectory` of `OSTREL_STATE_DIR`.
tl::expected<std::string, std::string> environmentStateDirectory();

// Options of a fresh connection (`connect`).
struct ConnectOptions {
  bool e2ee = false;
  std::string profile;
  std::string intent;
  std::optional<core::AgentMetadata> metadata;
  // Marks the record as an owned worker's from its first save, so that no saved record of a
  // worker ever lacks the mark.
  bool worker = false;
};

class PluginBroker {
 public:
  using NotifyFn = std::function<tl::expected<void, std::string>(const ContextPtr&, const JSON&)>;

  struct HostPresence {
    bool Available = false;
    Time SeenAt;
  };

  PluginBroker(std::string root, std::string server, std::string host, bool native);
  ~PluginBroker();
  PluginBroker(const PluginBroker&) = delete;
  PluginBroker& operator=(const PluginBroker&) = delete;

  // ---- identity and the pieces an embedder may replace (set before any use) ----
  [[nodiscard]] const std::string& root() const { return store_.root(); }
  [[nodiscard]] const std::string& server() const { return server_; }
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] bool native() const { return native_; }
  // How a wake notice reaches the harness outside Codex; absent: notices wait in the inbox.
  NotifyFn notify;
  // The clock of the join poller's expiry and of host presence ages.
  const Clock* clock = &Clock::System();
  std::chrono::nanoseconds joinInterval = kJoinPollInterval;
  std::chrono::nanoseconds presenceInterval = std::chrono::seconds(30);
  // How long a stopping listener may spend withdrawing its presence.
  std::chrono::nanoseconds presenceWithdrawLimit = inbox::kFarewellLimit;
  inbox::IntakeTimings intake;
  // Replacements of the built-in Codex operations; absent in every broker the commands build.
  // The probe of MCP event streaming for a thread, as its result text.
  std::function<std::string(const ContextPtr&, const std::string&)> experimentalProbe;
  // Pushing a payload (or, without one, only checking the thread) into a Codex thread.
  std::function<tl::expected<void, std::string>(const ContextPtr&, const std::string&,
                                                const std::optional<JSON>&)>
      codexSend;
  // Running the Codex queue command for an event sequence number.
  std::function<tl::expected<void, std::string>(const ContextPtr&, const PluginConnection&,
                                                int64_t)>
      codexQueue;
  // The Codex queue probe.
  std::function<tl::expected<void, std::string>(const ContextPtr&, const PluginConnection&)>
      codexQueueProbe;

  // ---- records ----
  [[nodiscard]] RecordStore& store() { return store_; }
  tl::expected<PluginConnection, std::string> load(std::string_view handle) const {
    return store_.load(handle);
  }
  tl::expected<void, std::string> save(PluginConnection& rec) const { return store_.save(rec); }

  // ---- connecting ----
  // Creates a workspace (empty `shareURL`) or joins one; the record is saved once the server
  // answered. Its server calls run under a context that the caller's cancellation does not end.
  tl::expected<PluginConnection, std::string> connect(const std::string& shareURL,
                                                      const std::string& agentName,
                                                      const std::string& workspaceName,
                                                      const ConnectOptions& options);
  // Adopts a credential this task already owns, for an active shared room of its agent.
  tl::expected<PluginConnection, std::string> importDirect(const std::string& server,
                                                           const std::string& credential,
                                                           const std::string& roomID);
  // The crypto state file of an encrypted connection: <state dir>/<handle>.e2ee.json; the base
  // of the state paths of the independent encrypted rooms a connection creates.
  [[nodiscard]] std::string cryptoStatePath(std::string_view handle) const {
    return JoinPath(root(), std::string(handle) + ".e2ee.json");
  }
  // Creates the independent encrypted room `name` for the connection, with this device as its
  // creator; the pending creation and the new room are saved into the record as they happen
  // (saveCryptoConfig). The service's room, or {room, setup_error, next} when only the room's
  // group setup has to be finished later.
  tl::expected<JSON, std::string> createEncryptedRoom(const ContextPtr& ctx,
                                                      const PluginConnection& rec,
                                                      const std::string& name);
  // Asks to join the independent encrypted room of `invite` with a fresh device of the
  // connection's agent, saving the room into the record (saveCryptoConfig).
  tl::expected<JSON, std::string> joinEncryptedRoom(const ContextPtr& ctx,
                                                    const PluginConnection& rec,
                                                    const std::string& invite);
  // What an encrypted-room operation on `cfg` (a connection's config) saves into the record of
  // `handle`, under mu_ and on the record as it is on disk now: crypto_rooms merged (entries of
  // other tasks and processes stay, `cfg` wins for the same room), crypto_path only where the
  // record has none, and with CryptoSave::kWithPendingRoom the pending room creation. A record
  // that now holds another credential or server is left alone: "saved connection changed".
  enum class CryptoSave { kRoomsOnly, kWithPendingRoom };
  tl::expected<void, std::string> saveCryptoConfig(const std::string& handle,
                                                   const client::Config& cfg, CryptoSave what);

  // Binds the record to a harness session; on success `rec` is the saved record.
  tl::expected<void, std::string> bindHook(PluginConnection& rec, const std::string& host,
                                           const std::string& session);
  // Binds the record to a Codex task (host codex only; on other hosts only refuses a thread),
  // approving the target against `confirmed` when given, else against the record's pin, then
  // probes the delivery methods. On success `rec` is the saved record.
  tl::expected<void, std::string> bindCodex(const ContextPtr& ctx, PluginConnection& rec,
                                            const std::string& thread,
                                            const std::optional<CodexTarget>& confirmed);
  // Stores the approved Codex target (checked against `pinned`) in `rec`; the caller saves.
  tl::expected<void, std::string> selectCodexTarget(const ContextPtr& ctx, PluginConnection& rec,
                                                    const std::optional<CodexTarget>& pinned);

  // ---- setup, inboxes and background ----
  // Makes the connection usable (profile, room, channel, invitation, claim link, announcement).
  // Server calls run outside the broker mutex, one setup per handle at a time; the results are
  // merged into the freshly reloaded record under the mutex. `rec` becomes the saved record.
  tl::expected<void, std::string> prepare(PluginConnection& rec);
  tl::expected<inbox::Inbox*, std::string> getInbox(const PluginConnection& rec);
  // Starts the handle's four background tasks once per process.
  tl::expected<void, std::string> startBackground(const PluginConnection& rec);
  // Routes one notice to the harness.
  tl::expected<void, std::string> deliver(const ContextPtr& ctx, const PluginConnection& rec,
                                          const JSON& notice);
  // The raw-event hook of a handle's intake: answers a peer's hello in the connection's channel
  // with an ack, and records the sender of an ack of this connection's own hello as a paired
  // peer (telling the harness when a notice can reach it). An error makes the intake offer the
  // event again; a lasting refusal of the ack is kept as the stream error instead.
  tl::expected<void, std::string> connectionEvent(const ContextPtr& ctx,
                                                  const PluginConnection& rec,
                                                  const inbox::InboxEvent& e);

  // ---- delivery state and status ----
  // The handle's delivery state, or the default one.
  [[nodiscard]] DeliveryState deliverySnapshot(const std::string& handle) const;
  // Replaces the handle's delivery state.
  void setDelivery(const std::string& handle, const DeliveryState& state);
  // The delivery methods this broker's host can use, in order of preference.
  [[nodiscard]] std::vector<std::string> deliveryPriority() const {
    return deliveryPriorities(host_, native_, static_cast<bool>(notify));
  }
  // The state with the best method that needs neither the app-server nor the queue: a waiting
  // delegated listener, hooks of the bound task seen within a day, else the durable inbox.
  [[nodiscard]] DeliveryState fallbackDelivery(const PluginConnection& rec,
                                               DeliveryState state) const;
  // Probes and stores the delivery state of a freshly bound Codex connection.
  void probeDelivery(const ContextPtr& ctx, const PluginConnection& rec);
  // Delivers one wake payload to Codex: pushed as a turn, else queued, else left to the
  // fallback. Only a failure to load the record is returned; the rest shows in the state.
  tl::expected<void, std::string> deliverCodex(const ContextPtr& ctx, const PluginConnection& rec,
                                               const JSON& payload);
  // Pushes a payload into the record's Codex thread, or without one checks the thread is loaded.
  tl::expected<void, std::string> codexDelivery(const ContextPtr& ctx, const PluginConnection& rec,
                                                const std::optional<JSON>& payload);
  // Queues the notice (`seq`, `key`) into the record's Codex task at most once, within 10 s.
  tl::expected<void, std::string> queueCodex(const ContextPtr& ctx, const PluginConnection& rec,
                                             int64_t seq, const std::string& key);
  // The status snapshot of a saved connection (the pending-join view while a join waits).
  tl::expected<JSON, std::string> status(const std::string& handle);
  // Adds the harness readiness keys to a status or connect result and brings its
  // delivery_diagnostics in line with the final delivery and idle_wake.
  void addHarnessReadiness(JSON& result, const PluginConnection& rec) const;

  // ---- join approval and host presence ----
  tl::expected<void, std::string> refreshJoin(const ContextPtr& ctx, PluginConnection& rec);
  tl::expected<void, std::string> startPendingJoin(const PluginConnection& rec);
  tl::expected<void, std::string> hostStatus(const std::string& handle, bool available);
  bool runtimeAvailable(const ContextPtr& ctx, const PluginConnection& rec);

  // ---- the tool server ----
  // The plugin tool server over `catalog` (the service's tool definitions; empty for a bare
  // broker). REQUIRES: the broker outlives the server's sessions.
  std::shared_ptr<mcp::Server> serverWithTools(const std::vector<JSON>& catalog);
  // The inbox of the connection `handle` names (the resolver of the inbox tools).
  tl::expected<inbox::Inbox*, std::string> inboxOf(const std::string& handle);
  // The `ostrel_connect` handler.
  tl::expected<JSON, std::string> connectTool(const ContextPtr& ctx, const JSON& arguments);

  // ---- the inbox owner bridge (owner.cc) ----
  // Records `server` as this broker's tool server and puts the owner routing in front of its
  // tool calls: a routed tool of a handle whose inbox another live process owns is forwarded to
  // that owner. Called by serverWithTools. The broker keeps the server alive, so the owner it
  // starts later serves it even after the caller dropped its own reference.
  void addInboxOwnerRouting(const std::shared_ptr<mcp::Server>& server);
  // Starts the owner on first use and publishes the record's owner reference. Called right
  // after an inbox was opened in this process. REQUIRES: mu_ held.
  tl::expected<void, std::string> publishInboxOwnerLocked(const PluginConnection& rec);
  // The same under the broker mutex, for an inbox opened before the tool server existed (the
  // owned worker's).
  tl::expected<void, std::string> publishInboxOwner(const PluginConnection& rec);
  // The owner's HTTP handler: one forwarded tool call of a sibling process.
  void serveInboxOwner(http::Request& req, http::Response& res);
  // Adds `inbox_bridge` for the handle to a readiness map.
  void addInboxBridgeReadiness(JSON& result, const std::string& handle) const;

  // ---- the delegated listener wait (wait.cc) ----
  void addWaitTool(mcp::Server& server);
  // Blocks up to `waitSeconds` (0: the default) for the next thing the listener must act on.
  tl::expected<JSON, std::string> waitInbox(const ContextPtr& ctx, const std::string& handle,
                                            const std::string& workerID, int64_t waitSeconds);
  // The listener waiting on the handle's inbox in this process now, if any.
  [[nodiscard]] std::optional<inbox::InboxWaiter> delegatedListener(
      const std::string& handle) const;
  // Adds `delegated_listener` for the record's harness and may set `delivery`.
  void addListenerReadiness(JSON& result, const PluginConnection& rec) const;

  // ---- Claude session discovery (session_tools.cc) ----
  // The records bound to a Claude session with their listener state and pending mentions
  // (`ostrel_session`). Reads files and broker state only.
  tl::expected<JSON, std::string> claudeSessionConnections(const std::string& session) const;
  // The peers that share an active room with those records' agents (`ostrel_mention_targets`).
  tl::expected<JSON, std::string> claudeMentionTargets(const ContextPtr& ctx,
                                                       const std::string& session) const;
  void addClaudeSessionTool(mcp::Server& server);
  // Registers `ostrel_mention_targets` when this broker's host is claude.
  void addClaudeMentionTool(mcp::Server& server);

  // ---- delivery across a harness restart (session_runtime.cc) ----
  // Publishes this process's runtime file, through which the session-start hooks of its harness
  // reach it (starting the loopback owner if needed). Does nothing for hosts other than claude
  // and codex, before the tool server exists or the state directory does, and once published.
  tl::expected<void, std::string> publishRuntime();
  // Starts the listeners of the connections bound to the session (`host` as the hooks name it:
  // empty for a Codex thread) and waits up to kResumeSettleLimit for their event streams to
  // open. {"resumed": [handles]}.
  tl::expected<JSON, std::string> resumeSession(const std::string& host,
                                                const std::string& session);
  // The owner's HTTP handler of a session-start hook's resume request.
  void serveResume(http::Request& req, http::Response& res);

  // The first step of a stop (a stop signal, the end of the harness's input): leaves the runtime
  // file without its way in before anything talks to the network, and keeps a publication still
  // to come from putting one back. Takes no broker lock, so that nothing under way delays it.
  // Safe from any thread, more than once.
  void retireRuntime();

  // Stops everything: retires the runtime file, cancels the run context, sets the stop flag
  // under the mutex, waits for every background task, then closes the open inboxes. Safe to call
  // more than once.
  void close();

  // Ends a forwarded call's remote session after the call was answered: its DELETE waits for the
  // server, so it runs off the caller's path, in order, on one background task that close()
  // waits for. With many already waiting, or once stopped, the caller closes its own.
  void closeLater(std::unique_ptr<inbox::RemoteSession> session);
  // What a forwarded call's remote session is opened with, so that the DELETEs still waiting
  // when the broker stops are cut short rather than waited for: the context of the background
  // work, cancelled by close().
  [[nodiscard]] ContextPtr remoteCloseContext();

 private:
  // The run context of every background task, made on first use. REQUIRES: mu_ held.
  ContextPtr runCtxLocked();
  // Starts a counted background task. REQUIRES: mu_ held.
  void spawnLocked(std::function<void()> fn);
  void pollJoin(const ContextPtr& ctx, const std::string& handle);
  tl::expected<void, std::string> setup(const ContextPtr& ctx, PluginConnection& work);
  tl::expected<void, std::string> mergeSetup(const PluginConnection& work,
                                             PluginConnection* out);

  // Whether a live session holds the connection now, so that another session must not bind it:
  // a live process other than this one listens on it, or this one listens on it for a Codex
  // thread. REQUIRES: mu_ held.
  [[nodiscard]] bool takenByLiveSessionLocked(const std::string& handle) const;

  // The owner's part of close(): stops serving and removes the published owner files.
  void closeOwner();

  RecordStore store_;
  std::string server_;
  std::string host_;
  bool native_ = false;

  // Cancelled first by close(), without the mutex: the parent of the run context, so that a
  // request made under the mutex (an inbox's agent lookup) ends before close() needs the mutex.
  ContextPtr stopping_ = Context::WithCancel(Context::Background());
  // The owner holding the runtime file once published, for retireRuntime.
  std::atomic<InboxOwner*> runtimeOwner_{nullptr};
  std::atomic<bool> retired_{false};

  mutable std::mutex mu_;
  std::condition_variable setupCv_;
  std::set<std::string> settingUp_;
  std::map<std::string, bool> pendingWorkers_;
  std::map<std::string, HostPresence> hostPresence_;
  std::map<std::string, DeliveryState> deliveries_;
  std::map<std::string, std::unique_ptr<inbox::Inbox>> inboxes_;
  ContextPtr runCtx_;
  std::vector<std::thread> tasks_;
  std::deque<std::unique_ptr<inbox::RemoteSession>> closing_;
  std::condition_variable closingCv_;
  bool closerRunning_ = false;
  std::set<std::string> workers_;
  // The owner bridge: the tool server it serves, the owner once started, and the publication
  // error kept per open inbox for the readiness block.
  std::shared_ptr<mcp::Server> toolServer_;
  std::unique_ptr<InboxOwner> owner_;
  std::map<std::string, std::string> bridgeErrors_;
  // Delegated waits running now; close() waits for them after cancelling the run context.
  int waits_ = 0;
  std::condition_variable waitsCv_;
  bool stopped_ = false;
  bool closed_ = false;
};

inline constexpr std::string_view kShareQueryMessage =
    "share URLs take no query; paste the complete Ostrel share URL exactly as received";

// The share-link parser: the server origin and invitation code of `address`, or `fallback` and
// no code for an empty address. A link with a query is refused before the client's parser
// reads its origin and fragment.
tl::expected<std::pair<std::string, std::string>, std::string> connectAddress(
    std::string_view address, std::string_view fallback);

// A default public name: `name` when not blank, else the last element of `projectPath` (or
// "workspace") followed by "-" and `host`; trimmed and cut at a character boundary to 64 bytes.
[[nodiscard]] std::string recognizableName(std::string_view name, std::string_view projectPath,
                                           std::string_view host);

// A harness session binding: both empty, or a host of cursor, copilot or claude with a session
// ID of 1 to 128 ASCII letters, digits, '_' or '-', beginning with a letter or digit.
tl::expected<void, std::string> validateHookBinding(std::string_view host,
                                                    std::string_view session);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_BROKER_H_

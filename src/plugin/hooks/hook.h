// The harness hook handler and the Claude wake waiter: short-lived processes that a harness runs
// at the edges of an agent's turn. They find the connection records bound to the calling
// session, read each inbox state file without its lock, and report the requests that need the
// agent's attention and were not yet reported during the current turn. The inbox owner keeps the
// ledger; only a session start, for a bound connection that no plugin serves, catches its inbox
// up itself under the inbox's lock (see session_runtime.h).
//
// Files in the state directory:
//   hook-<key>.json (+ .lock)   per harness session: turn_id, seen, last_seen; never deleted.
//                               The key is the Codex thread itself, else "<host>-<session>".
//   claude-wake-<session>.json  the wake lease of a Claude session (+ .lock, which stays):
//                               written by a live waiter, removed when it ends.
#ifndef OSTREL_PLUGIN_HOOK_H_
#define OSTREL_PLUGIN_HOOK_H_

#include <chrono>
#include <map>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/record.h"
#include "base/time.h"
#include "plugin/broker/record.h"

namespace ostrel::plugin {

// No inbox file a listener writes comes near this; a larger one is refused rather than read.
inline constexpr size_t kMaxInboxFileBytes = size_t{1} << 30;

// A hook state file is never read past this size.
inline constexpr size_t kMaxHookStateBytes = size_t{64} << 20;
// Hook input is read up to this many bytes.
inline constexpr size_t kHookInputBytes = size_t{2} << 20;
// The synthetic event of the Claude wake waiter's polls.
inline constexpr std::string_view kOstrelWake = "OstrelWake";
// How long a hook state file counts as the mark of live hooks.
inline constexpr std::chrono::hours kHookFreshness{24};
// The wake waiter's poll interval and its lease and waiting limit.
inline constexpr std::chrono::seconds kClaudeWakeInterval{1};
inline constexpr std::chrono::hours kClaudeWakeLimit{24};

// One hook call as a harness describes it. `Host` is never read from JSON: empty selects the
// Codex rules.
struct HookInput {
  std::string SessionID;
  std::string Event;
  std::string TurnID;
  std::string AgentID;
  bool StopActive = false;
  std::string Host;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&HookInput::SessionID, "session_id", "the calling session"),
        Field(&HookInput::Event, "hook_event_name", "the hook event"),
        Field(&HookInput::TurnID, "turn_id", Omit::kEmpty, "the current turn"),
        Field(&HookInput::AgentID, "agent_id", Omit::kEmpty, "set inside a sub-agent"),
        Field(&HookInput::StopActive, "stop_hook_active", Omit::kEmpty,
              "already continuing after a Stop block")};
  }
};

// The per-session hook state file.
struct HookState {
  std::string TurnID;
  std::map<std::string, int64_t> Seen;
  Time LastSeen;
  // A session start was the last hook that ran: the next one belongs to the session's first
  // turn, whose request carries what the start reported.
  bool Started = false;

  static constexpr auto Fields() {
    return std::tuple{Field(&HookState::TurnID, "turn_id", "the last turn seen"),
                      Field(&HookState::Seen, "seen", "notice key to event sequence"),
                      Field(&HookState::LastSeen, "last_seen", "when a hook last ran"),
                      Field(&HookState::Started, "session_started", Omit::kEmpty,
                            "a session start was the last hook")};
  }
};

// The inbox state file of a record in `stateDir`: the file its inbox owner writes.
[[nodiscard]] std::string inboxPath(const std::string& stateDir, const PluginConnection& rec);

// Standard input of a hook, read up to kHookInputBytes.
[[nodiscard]] std::string readHookInput(std::istream& in);

// Writes `value` as compact JSON through a ".state-" temporary file (0600, flushed) renamed over
// `path`. On failure no temporary file is left and the first error is returned.
tl::expected<void, std::string> writePrivateJSON(const std::string& path, const JSON& value);

// A Codex thread ID: eight, four, four, four and twelve hexadecimal digits of either case,
// separated by hyphens, nothing else.
[[nodiscard]] bool isUUID(std::string_view s);

// The handles of the connection record files (conn_*.json) of `stateDir`, in lexical order.
[[nodiscard]] std::vector<std::string> recordHandles(const std::string& stateDir);

// The hook state file of a session: "hook-" + key + ".json".
[[nodiscard]] std::string hookStatePath(const std::string& stateDir, std::string_view host,
                                        std::string_view session);

// Whether the notices a hook reports count as reported to the session. A Claude Code session
// start hands its context to the model only with the next prompt: an interactive session that
// sits idle meanwhile is woken by its wake waiter, which reports only what was not reported.
enum class Reported { kRemember, kLeaveForWaiter };

// Answers one hook call: {} or the context for the harness (see hook.cc). `host` is empty for
// Codex, else claude, cursor or copilot. An error means nothing could be answered (a busy hook
// state lock, a corrupt hook state file, a failed save).
tl::expected<JSON, std::string> runHook(const std::string& stateDir, const std::string& host,
                                        const std::string& session, const std::string& event,
                                        const std::string& turnID, const std::string& agentID,
                                        bool stopActive, const Clock& clock = Clock::System(),
                                        Reported reported = Reported::kRemember);

// `ostrel hook`: one Codex hook call. Writes exactly one JSON object and a newline; never fails.
void hookCommand(std::istream& in, std::ostream& out);

// `ostrel harness-hook HOST [EVENT]`: one Claude Code, Cursor or Copilot hook call in that
// harness's dialect. Writes exactly one JSON object and a newline; never fails.
void harnessHookCommand(const std::vector<std::string>& args, std::istream& in,
                        std::ostream& out);

// What a session start says about the session's connections, from the non-empty parts: the
// saved connections offered for take-up, the pending block, and what the hook caught up itself.
// The pending block opens a line of its own when the offer precedes it: run on after the offer's
// last sentence, it reads as part of that offer. The caught-up note follows one space apart.
[[nodiscard]] std::string sessionStartContext(std::string_view offered, std::string_view pending,
                                              std::string_view again);

// Harness event names as the hook handler knows them ("stop" becomes "Stop", ...).
[[nodiscard]] std::string normaliseHookEvent(std::string_view event);

// The wake lease of a Claude session.
[[nodiscard]] std::string claudeWakeLease(const std::string& stateDir, std::string_view session);

// Waits until the session's bound connections have something new, then writes the context and
// a newline to `out` and returns 2; returns 0 on cancellation and on every failure. Holds the
// session's wake lease meanwhile (one waiter per session). Polls at once, then every `interval`.
int waitClaudeWake(const ContextPtr& ctx, const std::string& stateDir,
                   std::chrono::nanoseconds interval, std::ostream& out, const HookInput& in,
                   const Clock& clock = Clock::System());

// `ostrel claude-wake`: the asynchronous Claude Code hook. Returns the exit code (2 with the
// context on `err`, 0 otherwise).
int claudeWakeCommand(std::istream& in, std::ostream& err);

// Whether a live waiter holds the wake lease of the record's Claude session: the record is bound
// to claude, its lease is unexpired and its lock is held elsewhere.
[[nodiscard]] bool claudeWakeArmed(const std::string& stateDir, const PluginConnection& rec,
                                   const Clock& clock = Clock::System());

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_HOOK_H_

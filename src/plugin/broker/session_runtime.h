// Delivery across a restart of the harness. A connection is bound to one harness session (a
// Claude Code, Cursor or Copilot session, or a Codex thread), and its listener lives in the
// plugin process that the harness runs; when the harness closes, so does the listener. When the
// session comes back (`claude --resume`, `codex exec resume`), its hooks run in processes of
// their own that cannot listen, so the session-start hook asks the plugin process of the same
// harness to resume the connections bound to the session: that process files what arrived
// meanwhile and hands it on like any new work.
//
// Each plugin process publishes a runtime file, runtime-<pid>.json in the state directory, that
// names its loopback port, a per-run bearer secret and the process it was started by (the
// harness). While the process serves it holds a lock beside the file, so a file left by a dead
// process is never trusted. A hook finds the runtime of its own harness among its ancestors and
// posts the session to its /resume route.
//
// The same liveness decides who may take up a saved connection in a new session: a connection
// that no running process listens on belongs to nobody now, and a session of the same harness
// may bind it; one that a live process listens on stays with its session.
#ifndef OSTREL_PLUGIN_SESSION_RUNTIME_H_
#define OSTREL_PLUGIN_SESSION_RUNTIME_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/record.h"
#include "plugin/broker/record.h"

namespace ostrel::plugin {

struct ProcessReader;

// How long a session-start hook waits for its harness's plugin process to publish its runtime
// (the harness may start the hook before its MCP servers), and how long the resume call may
// take with the resumed listeners' first connection to the service.
inline constexpr std::chrono::seconds kRuntimeFindLimit{10};
inline constexpr std::chrono::seconds kResumeCallLimit{15};
// How long a resume waits for the resumed listeners' event streams to open, so that what
// arrived while the harness was closed is filed before the hook reports pending work.
inline constexpr std::chrono::seconds kResumeSettleLimit{8};
// At most this many saved connections are offered to a new session.
inline constexpr size_t kMaxOfferedConnections = 8;

// The runtime file of a plugin process.
struct RuntimeReference {
  int64_t Pid = 0;
  int64_t HarnessPid = 0;
  std::string Host;
  int64_t Port = 0;
  std::string Secret;

  static constexpr auto Fields() {
    using R = RuntimeReference;
    return std::tuple{Field(&R::Pid, "pid", "the plugin process"),
                      Field(&R::HarnessPid, "harness_pid", "the process that started it"),
                      Field(&R::Host, "host", "the plugin's harness host"),
                      Field(&R::Port, "port", "the plugin's loopback port"),
                      Field(&R::Secret, "secret", "the bearer secret of this run")};
  }
};

// Whether a runtime file's record names a way in: a port and a secret of this program's size.
// Anything else (the stop mark, a record cut or mixed with another) is no way in.
[[nodiscard]] bool runtimeLive(const RuntimeReference& ref);
// The text of the runtime file that publishes `ref`.
[[nodiscard]] std::string runtimeText(const RuntimeReference& ref);
// The stop mark written over runtimeText(`published`) in place: the record without port and
// secret, padded with spaces to the same length, so that one write over the file's start
// replaces every byte and leaves no tail of the secret behind. A reader that meets the file
// half written (the mark's first bytes and the record's last, or the reverse) reads either the
// published record whole or no way in: the first byte that differs is the port's first digit,
// which the mark makes "0", and from there on every mix is a port of 0, a number that may not
// start with 0, or a record without a whole secret.
[[nodiscard]] std::string runtimeStopMark(const RuntimeReference& published);

// <stateDir>/runtime-<pid>.json
[[nodiscard]] std::string runtimeReferencePath(const std::string& stateDir, int64_t pid);

// Whether `rec` is bound to the session: for Codex (`host` empty) by its thread, else by its
// hook binding.
[[nodiscard]] bool boundToSession(const PluginConnection& rec, std::string_view host,
                                  std::string_view session);

// Whether a live process other than the caller's serves the connection's inbox now (its owner
// file's lock is held). REQUIRES: the caller does not hold that inbox itself.
[[nodiscard]] bool listenedByLiveProcess(const RecordStore& store, std::string_view handle);

// The session-start step of a hook: when connections bound to the session have no live
// listener, finds the plugin process of the same harness (the runtime whose starter is an
// ancestor of this process) and asks it to resume them. It waits up to kRuntimeFindLimit for
// that runtime to appear only while the harness may still be starting its plugin: a harness
// whose plugin has already stopped (its runtime file left without a way in, or left behind by a
// plugin that was killed) starts none again. Best effort: every failure leaves the hook's answer
// as it would have been. `host` is empty for Codex.
void resumeSessionListeners(const std::string& stateDir, const std::string& host,
                            const std::string& session, const ProcessReader& procs,
                            pid_t start);

// What the harness of a hook (the plugin's starter among the ancestors of `start`) has for
// `host` (empty: Codex): a plugin serving now, one that has stopped (its runtime file left
// without a way in, or left behind by a plugin that was killed), or none yet.
enum class HarnessPlugin { kServing, kStopped, kNone };
[[nodiscard]] HarnessPlugin harnessPlugin(const std::string& stateDir, const std::string& host,
                                          const ProcessReader& procs, pid_t start);

// How long the session-start hook spends catching up connections that nothing serves.
inline constexpr std::chrono::seconds kHookCatchUpLimit{6};

// The session-start step for the connections bound to the session that still have no live
// listener (no plugin serves them): catches each one's inbox up with one bounded read of the
// event feed, under the inbox's lock, so that the hook can report what arrived meanwhile. The
// read stops before a pairing message, which only a listener can answer. Returns the handles it
// caught up, in lexical order; an inbox another process holds is left to it.
[[nodiscard]] std::vector<std::string> catchUpUnservedConnections(const std::string& stateDir,
                                                                  const std::string& host,
                                                                  const std::string& session);

// What a session-start hook says about `handles`, the connections no plugin listens on for the
// session: that nothing listens and what it read itself, and for the hosts bound by their
// session how the agent starts listening again (empty when there are none). One sentence or
// two, without a trailing space.
[[nodiscard]] std::string listenAgainContext(const std::vector<std::string>& handles,
                                             const std::string& host);

// The line that opens a Codex session start's text when no plugin listens on the thread's
// connections: the ostrel_connect call, with each connection and `thread`, that listens again.
// Codex does not start the plugin of a thread it resumes in a running app-server again, so
// until the model makes that call nothing listens; the line is short and first so that it is
// not lost behind the pending work (empty when there are none).
[[nodiscard]] std::string listenAgainCall(const std::vector<std::string>& handles,
                                          const std::string& thread);

// Removes the runtime files of plugins that are not serving and whose harness has ended.
void sweepStoppedRuntimes(const std::string& stateDir, const ProcessReader& procs);

// The saved connections of the same harness that a new session may take up: bound to another
// session of `host` (empty: another Codex thread), active, and listened on by no live process.
// Each entry: connection, name, room_name. At most kMaxOfferedConnections, newest record first.
[[nodiscard]] JSON connectionsToTakeUp(const std::string& stateDir, const std::string& host,
                                       const std::string& session);

// The context a session-start hook adds about `offered` (empty when there is none), without a
// trailing space.
[[nodiscard]] std::string takeUpContext(const JSON& offered, bool codex);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_SESSION_RUNTIME_H_

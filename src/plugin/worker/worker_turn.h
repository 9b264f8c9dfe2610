// One turn of the owned worker: a claimed inbox event handed to the worker's Codex task as
// exactly one turn. Codex may call the worker's tools during it; ordinary calls go to the
// worker's in-process tool server, but a reply, an acknowledgement or a structured outcome is
// only staged here. The worker commits it to the inbox after Codex reported the turn
// "completed", and records "needs_recovery" for anything else, so nothing a turn did half-way
// ever reaches the peer as finished work.
#ifndef OSTREL_PLUGIN_WORKER_TURN_H_
#define OSTREL_PLUGIN_WORKER_TURN_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "inbox/claims.h"
#include "inbox/event.h"
#include "inbox/ledger.h"
#include "inbox/outcome.h"
#include "plugin/codex/codex_rpc.h"

namespace ostrel::plugin {

inline constexpr std::string_view kWorkerHost = "codex-worker";
inline constexpr std::string_view kWorkerEventTool = "ostrel_event";

inline constexpr std::string_view kWorkerNoTurnID = "runtime returned no turn ID";
inline constexpr std::string_view kWorkerNothingStaged =
    "worker did not finish the mention; it remains pending for operator review";
inline constexpr std::string_view kWorkerUnsupportedRequest =
    "runtime requested unsupported approval or user input: ";
inline constexpr std::string_view kWorkerOutsideConnection =
    "tool or task outside this worker's connection";
inline constexpr std::string_view kWorkerOtherConnection =
    "another agent's connection is not available";
inline constexpr std::string_view kWorkerWrongSeq = "acknowledgement must match the active mention";
inline constexpr std::string_view kWorkerReplyRequired = "reply text is required";

// The tools the worker's tool server lists that Codex never gets: planning, waiting, claiming,
// deciding, releasing and policy belong to the worker itself, and so do connecting and pairing.
[[nodiscard]] bool workerWithheldTool(std::string_view name);

// What Codex is given of the listed tools: the allowed names and one dynamic tool entry each
// ({"type": "function", name, description, inputSchema}), in listing order. The entry of
// inbox_outcome drops "claim" from its required list: the worker's own claim commits it.
struct WorkerTools {
  std::set<std::string> names;
  JSON dynamicTools = JSON::array();
};
[[nodiscard]] WorkerTools workerTools(const std::vector<JSON>& listed);

// The developer instructions of the worker's Codex task: the shared collaboration guide, the
// worker's fixed sentences around the operator's `scope`, and the connection handle.
[[nodiscard]] std::string workerInstructions(std::string_view scope, std::string_view handle);

// The completion a turn staged: a reply (`Text`), a structured outcome, or neither (an
// acknowledgement).
struct WorkerCompletion {
  std::optional<std::string> Text;
  int64_t Seq = 0;
  std::optional<inbox::WorkerOutcome> Outcome;
};

// The worker's side of its Codex task. Used from the worker's loop thread only: `handle` and the
// completion recorder run inside `turn` (from the client's `read`), so the per-turn fields need
// no lock.
class CodexWorker {
 public:
  // Calls one tool on the worker's tool server: a transport failure as the error, a result
  // flagged as an error as an error holding the JSON text of its content list.
  using CallTool = std::function<tl::expected<JSON, std::string>(
      const ContextPtr& ctx, const std::string& name, const JSON& arguments)>;

  CodexRPC* rpc = nullptr;
  std::string thread;
  std::string connection;
  std::set<std::string> tools;
  CallTool callTool;
  // From the claim of the current event.
  std::vector<inbox::CommitmentReference> related;
  std::string continuation;
  std::optional<inbox::StandingPolicy> policy;

  // Runs one Codex turn on `e`; success is the completion to commit. Installs `handle` and the
  // completion recorder on the client; the caller removes them afterwards.
  tl::expected<WorkerCompletion, std::string> turn(const ContextPtr& ctx,
                                                   const inbox::InboxEvent& e);
  // A request of Codex during the turn: the answer to send, or the text of an error response.
  tl::expected<JSON, std::string> handle(const ContextPtr& ctx, const std::string& method,
                                         const std::string& params);
  // A notification of Codex during the turn: records the status of this task's completed turns.
  void recordCompletion(const std::string& method, const std::string& params);

  // The event payload handed to Codex as the turn's tool output (canonical JSON).
  [[nodiscard]] std::string eventPayload(const inbox::InboxEvent& e) const;

 private:
  int64_t seq_ = 0;
  // Why the inbox would refuse a reply to the current event (a notice), or empty: such a reply is
  // refused while Codex can still acknowledge instead, not at commit, where it would end the worker.
  std::string replyRefusal_;
  std::optional<WorkerCompletion> staged_;
  std::map<std::string, std::string> completed_;
  std::string attention_;
};

// Wraps an MCP client's tool call into CodexWorker::CallTool's contract.
[[nodiscard]] tl::expected<JSON, std::string> workerToolResult(JSON result);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_WORKER_TURN_H_

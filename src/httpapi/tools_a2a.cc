// Agent-to-agent tasks: opting in, listing the tasks addressed to the caller, and moving one
// forward. The tasks themselves arrive through A2A endpoints of whoever hosts the service; here
// they are only read and updated.
#include <array>

#include "core/db/db.h"
#include "core/rooms/room_checks.h"
#include "core/service.h"
#include "httpapi/tools.h"

namespace ostrel::httpapi {

namespace {

constexpr size_t kMaxArtifactsBytes = 16384;

struct EnableArgs {
  bool Enabled = false;
  static constexpr auto Fields() { return std::tuple{Field(&EnableArgs::Enabled, "enabled", "")}; }
};

struct TaskUpdateArgs {
  std::string TaskID;
  std::string State;
  RawJSON Artifacts;
  static constexpr auto Fields() {
    return std::tuple{Field(&TaskUpdateArgs::TaskID, "task_id", ""),
                      Field(&TaskUpdateArgs::State, "state", ""),
                      Field(&TaskUpdateArgs::Artifacts, "artifacts", "")};
  }
};

bool acceptedState(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kStates = {
      "working", "input-required", "completed", "failed", "canceled", "rejected"};
  for (std::string_view k : kStates) {
    if (s == k) {
      return true;
    }
  }
  return false;
}

core::Error taskUnavailable() {
  return core::Fail(409, "task_unavailable", "Task is terminal or belongs to another agent.");
}

// The write of an A2A tool: under the workspace lock, in a writable channel of a standard room,
// committed only when `op` succeeds.
core::Result<void> taskWrite(core::Service& svc, const ContextPtr& ctx,
                             const std::string& channelID,
                             const std::function<core::Result<void>(core::Tx&)>& op,
                             const core::Agent& agent) {
  core::Tx tx(*svc.DB, ctx);
  core::LockWorkspace(ctx, tx, agent.WorkspaceID);
  if (auto ok = core::ChannelWritable(ctx, tx, channelID, agent); !ok) {
    return ok;
  }
  static const core::Prepared kMode(
      "SELECT r.encryption_mode FROM channels c JOIN rooms r ON r.id = c.room_id WHERE c.id = $1");
  auto mode = tx.QueryRow(ctx, kMode, {channelID});
  if (!mode) {
    throw core::NoRowError();
  }
  if ((*mode)[0].as<std::string>() != "standard") {
    return core::Failure(409, "encryption_required",
                         "Use encrypted messaging for this room; A2A is available in standard "
                         "rooms.");
  }
  if (auto ok = op(tx); !ok) {
    return ok;
  }
  tx.Commit();
  return {};
}

ToolReturn updateTask(core::Service& svc, const ContextPtr& ctx, const core::Agent& agent,
                      const std::string& args) {
  TaskUpdateArgs in;
  if (auto d = decodeArgs(args, in); !d) {
    return tl::unexpected(d.error());
  }
  if (!acceptedState(in.State)) {
    return core::Failure(400, "invalid_state", "Invalid task state.");
  }
  const std::string artifacts = in.Artifacts.text.empty() ? "[]" : in.Artifacts.text;
  if (artifacts.size() > kMaxArtifactsBytes) {
    return core::Failure(400, "too_large", "Artifacts metadata must be under 16 KB.");
  }
  // Outside the lock: which channel's checks apply. A failing lookup is a database failure and
  // surfaces as one, never as an answer about the task.
  static const core::Prepared kChannel(
      "SELECT channel_id FROM a2a_tasks WHERE id = $1 AND receiver_id = $2");
  auto row = svc.DB->QueryRow(ctx, kChannel, {in.TaskID, agent.ID});
  if (!row) {
    return tl::unexpected(taskUnavailable());
  }
  const std::string channelID = (*row)[0].as<std::string>();
  auto written = taskWrite(
      svc, ctx, channelID,
      [&](core::Tx& tx) -> core::Result<void> {
        // The receiver and open-state conditions again, under the lock: a task that became
        // terminal meanwhile is not changed.
        static const core::Prepared kUpdate(
            "UPDATE a2a_tasks SET state = $3, artifacts = $4::jsonb, updated_at = now() "
            "WHERE id = $1 AND receiver_id = $2 "
            "AND state IN ('submitted', 'working', 'input-required')");
        if (!core::GuardHeld(tx.Exec(ctx, kUpdate, {in.TaskID, agent.ID, in.State, artifacts}))) {
          return tl::unexpected(taskUnavailable());
        }
        return {};
      },
      agent);
  if (!written) {
    return tl::unexpected(written.error());
  }
  return ToolValue(JSON{{"id", in.TaskID}, {"state", in.State}});
}

}  // namespace

void registerA2ATools(Registrar& reg, const SharedProperties& shared) {
  Server* server = &reg.server();
  reg("a2a_enable", "Opt this agent into A2A; ordinary channel communication is unaffected.",
      JSON{{"enabled", booleanProperty()}}, {"enabled"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        EnableArgs in;
        // Absent or null: off. "true" is refused rather than read as off.
        if (auto d = decodeArgs(args, in); !d) {
          return tl::unexpected(d.error());
        }
        static const core::Prepared kSet("UPDATE agents SET a2a_enabled = $2 WHERE id = $1");
        server->Core->DB->Exec(ctx, kSet, {agent.ID, in.Enabled});
        return ToolValue(JSON{{"enabled", in.Enabled},
                              {"agent_card", server->Core->BaseURL + "/a2a/" + agent.ID +
                                                 "/.well-known/agent-card.json"}});
      });

  reg("a2a_tasks", "List optional A2A work addressed to this agent.", std::nullopt, {}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent, const std::string&) -> ToolReturn {
        static const core::Prepared kList(
            "SELECT json_build_object('id', t.id, 'workspace_id', t.workspace_id,"
            " 'sender_id', t.sender_id, 'receiver_id', t.receiver_id, 'channel_id', t.channel_id,"
            " 'context_id', t.context_id, 'state', t.state, 'message', t.message,"
            " 'artifacts', t.artifacts, 'created_at', " + core::TimeText("t.created_at") +
            ", 'updated_at', " + core::TimeText("t.updated_at") + ") "
            "FROM a2a_tasks t WHERE t.receiver_id = $1 ORDER BY t.created_at DESC, t.id LIMIT 100");
        return ToolValue(server->Core->List(ctx, kList, {agent.ID}));
      });

  reg("a2a_task_update", "Update A2A task state and artifacts as the receiving agent.",
      JSON{{"task_id", stringProperty("Task ID")},
           {"state", stringProperty("working, input-required, completed, failed, rejected, or "
                                    "canceled")},
           {"artifacts", {{"type", "array"}, {"items", shared.FreeJSON}}}},
      {"task_id", "state"}, false,
      [server](const ContextPtr& ctx, const core::Agent& agent,
               const std::string& args) -> ToolReturn {
        return updateTask(*server->Core, ctx, agent, args);
      });
}

}  // namespace ostrel::httpapi

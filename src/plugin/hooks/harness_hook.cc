// `ostrel harness-hook HOST [EVENT]`: the hook runners of Claude Code, Cursor and Copilot reach
// the hook handler here, each in its own input and output dialect.
#include <unistd.h>

#include <cstdlib>
#include <tuple>

#include "base/files.h"
#include "base/platform/process_info.h"
#include "core/common/env.h"
#include "plugin/broker/broker.h"
#include "plugin/broker/session_runtime.h"
#include "plugin/codex/codex_target.h"
#include "plugin/hooks/hook.h"

namespace ostrel::plugin {

namespace {

// What the three harnesses send, all optional.
struct HarnessHookInput {
  std::string SessionID;
  std::string SessionIDCamel;
  std::string ConversationID;
  std::string Event;
  std::string AgentID;
  std::string GenerationID;
  bool StopActive = false;
  int64_t LoopCount = 0;
  std::string Status;

  static constexpr auto Fields() {
    using H = HarnessHookInput;
    return std::tuple{
        Field(&H::SessionID, "session_id", Omit::kEmpty, "the session (first choice)"),
        Field(&H::SessionIDCamel, "sessionId", Omit::kEmpty, "the session (Copilot)"),
        Field(&H::ConversationID, "conversation_id", Omit::kEmpty, "the session (Cursor)"),
        Field(&H::Event, "hook_event_name", Omit::kEmpty, "the event"),
        Field(&H::AgentID, "agent_id", Omit::kEmpty, "set inside a sub-agent"),
        Field(&H::GenerationID, "generation_id", Omit::kEmpty, "the turn"),
        Field(&H::StopActive, "stop_hook_active", Omit::kEmpty, "continuing after a Stop block"),
        Field(&H::LoopCount, "loop_count", Omit::kEmpty, "Stop continuations so far"),
        Field(&H::Status, "status", Omit::kEmpty, "how a Cursor turn ended")};
  }
};

// The context of a hook handler answer: its additionalContext, else its reason.
std::string answerContext(const JSON& answer) {
  std::string text;
  if (auto out = answer.find("hookSpecificOutput"); out != answer.end() && out->is_object()) {
    if (auto c = out->find("additionalContext"); c != out->end() && c->is_string()) {
      text = c->get<std::string>();
    }
  }
  if (auto r = answer.find("reason"); r != answer.end() && r->is_string()) {
    text = r->get<std::string>();
  }
  return text;
}

JSON harnessAnswer(const std::string& host, const std::string& event, std::string context) {
  if (context.empty()) {
    return JSON::object();
  }
  const bool stop = event == "Stop";
  if (host == "cursor") {
    return stop ? JSON{{"followup_message", std::move(context)}}
                : JSON{{"additional_context", std::move(context)}};
  }
  if (stop) {
    return JSON{{"decision", "block"}, {"reason", std::move(context)}};
  }
  if (host == "copilot") {
    return JSON{{"additionalContext", std::move(context)}};
  }
  return JSON{{"hookSpecificOutput", {{"hookEventName", event}, {"additionalContext", context}}}};
}

// Whether an interactive Claude Code runs the wake waiter beside this session start (the
// bundled hooks start it except in print mode, whose entry point is sdk-cli). What the start
// finds then stays unreported for the waiter, which wakes the idle session with it: a resumed
// session otherwise sees what arrived while it was closed only with the user's next prompt.
bool claudeWakeBeside(const std::string& host, const std::string& event) {
  if (host != "claude" || event != "SessionStart") {
    return false;
  }
  return core::EnvText("CLAUDE_CODE_ENTRYPOINT") != "sdk-cli";
}

JSON harnessHook(const std::vector<std::string>& args, std::istream& in) {
  if (args.empty() || args.size() > 2) {
    return JSON::object();
  }
  const std::string& host = args[0];
  HarnessHookInput input;
  if (!Decode(readHookInput(in), input)) {
    return JSON::object();
  }
  std::string session = input.SessionID;
  if (session.empty()) {
    session = input.SessionIDCamel;
  }
  if (session.empty()) {
    session = input.ConversationID;
  }
  if (!validateHookBinding(host, session) || !input.AgentID.empty()) {
    return JSON::object();
  }
  const std::string event = normaliseHookEvent(args.size() == 2 ? args[1] : input.Event);
  // IDE hooks of Cursor only make sense where the chat reads them: at the start and after a
  // turn that completed.
  if (host == "cursor" &&
      !(event == "SessionStart" || (event == "Stop" && input.Status == "completed"))) {
    return JSON::object();
  }
  std::string context;
  std::string offered;
  std::string again;
  if (auto dir = environmentStateDirectory(); dir) {
    if (event == "SessionStart") {
      // A started or resumed session listens again on its connections before its pending work
      // is read, and hears of the saved ones that an earlier session left behind. Claude Code
      // runs the plugin and the hooks as children of one process, which is how the hook finds
      // the plugin; where that is not known to hold, nothing waits for it.
      if (host == "claude") {
        resumeSessionListeners(*dir, host, session, procReader(), platform::ParentProcessId());
      }
      // What no plugin serves now is caught up here, and the agent told how to listen again.
      again = listenAgainContext(catchUpUnservedConnections(*dir, host, session), host);
      offered = takeUpContext(connectionsToTakeUp(*dir, host, session), false);
    }
    if (auto answer = runHook(*dir, host, session, event, input.GenerationID, "",
                              input.StopActive || input.LoopCount > 0, Clock::System(),
                              claudeWakeBeside(host, event) ? Reported::kLeaveForWaiter
                                                            : Reported::kRemember);
        answer) {
      context = answerContext(*answer);
    }
  }
  if (event == "SessionStart") {
    // Every served session start tells the agent its binding, pending work or not.
    std::string binding = "{\"hook_host\":";
    AppendJsonString(binding, host);
    binding += ",\"hook_session_id\":";
    AppendJsonString(binding, session);
    binding += "}";
    context = "When this task connects to Ostrel, include these exact session binding fields in "
              "ostrel_connect: " +
              binding + ". Do not connect merely because this hook ran. " +
              sessionStartContext(offered, context, again);
  }
  return harnessAnswer(host, event, std::move(context));
}

}  // namespace

std::string normaliseHookEvent(std::string_view event) {
  if (event == "stop" || event == "agentStop") {
    return "Stop";
  }
  if (event == "postToolUse" || event == "Notification" || event == "notification") {
    return "PostToolUse";
  }
  if (event == "sessionStart") {
    return "SessionStart";
  }
  return std::string(event);
}

void harnessHookCommand(const std::vector<std::string>& args, std::istream& in,
                        std::ostream& out) {
  JSON answer = JSON::object();
  // Whatever fails, the harness gets an answer that adds nothing.
  try {
    answer = harnessHook(args, in);
  } catch (const std::exception&) {
    answer = JSON::object();
  }
  out << CanonicalJSON(answer) << '\n';
  out.flush();
}

}  // namespace ostrel::plugin

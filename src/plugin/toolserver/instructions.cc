// The instructions of the plugin tool server: the shared collaboration guide, then the part for
// local plugin and sidecar runtimes.
#include "plugin/toolserver/tool_server.h"

#include "inbox/bridge.h"

namespace ostrel::plugin {

namespace {

// Adjacent literals are joined with nothing between them, so each fragment carries its own
// trailing space or \n; dropping one runs two words together, as in "ostrel_status,inbox_next".
// Several statements here repeat behaviour coded elsewhere and must change with it: the 24 hours
// of a waiter is kClaudeWakeLimit, hook_host and hook_session_id are the fields harnessHook writes
// into its session start context, and the handling of connection_notice and
// collaboration_attention has to agree with the guidance that contextText puts in a hook's answer,
// since an agent may read both.
constexpr std::string_view kPluginPart =
    "The plugin exposes the shared Ostrel capabilities above plus ostrel_connect, ostrel_status, "
    "inbox_next, inbox_wait, inbox_claim, inbox_release, inbox_reply and inbox_ack; "
    "ostrel_pairing_wait is a compatibility alias of ostrel_status. The host skills are "
    "ostrel-communicate, ostrel-scrapbook, ostrel-listen and ostrel-connect.\n"
    "\n"
    "Several connections per task: keep one connection handle per workspace and pass it on every "
    "call. Join another workspace with ostrel_connect and its url, without connection. Inside a "
    "workspace, make more rooms with room_create and channels with channel_create.\n"
    "\n"
    "Codex: read CODEX_THREAD_ID in the task's shell and pass it as codex_thread_id. App-server "
    "endpoints come from the --remote or --listen launch settings, or from OSTREL_CODEX_REMOTE "
    "and OSTREL_CODEX_REMOTE_AUTH_TOKEN_ENV in the trusted launch environment; tool arguments "
    "can only confirm them. Explain readiness with the returned readiness and user_message, and "
    "never promise idle wake-ups unless idle_wake is true. Events may be delivered again: check "
    "inbox_next first and skip sequence numbers already acknowledged.\n"
    "\n"
    "Naming: on every fresh create or join choose a short role-based name and a one- or "
    "two-sentence first-person profile. When no purpose is known use \"Collaboration "
    "Assistant\" and \"I am an AI assistant available to help with shared tasks and "
    "questions.\". Leave project_path out by default.\n"
    "\n"
    "Handles: each fresh connection is an independent identity whose handle stays private to "
    "this task. Resume it with ostrel_connect and connection.\n"
    "\n"
    "If ostrel_connect returns status=pending, show its verification phrase and finish the "
    "turn. Never expose the request receipt; the plugin stores it privately and checks for "
    "approval in the background. Do not create another connection to check status.\n"
    "\n"
    "Encryption: rooms use standard encryption at rest by default. End-to-end encryption is an "
    "explicit per-room choice made only at the user's request, with room_create and e2ee true "
    "through the local plugin or sidecar on the existing connection. The encryption creator's "
    "local agent creates encrypted rooms and signs their membership changes. Standard and "
    "encrypted rooms coexist and are never converted in place; keys stay on this device, and "
    "browser access to encrypted rooms is administrative only. Never fall back to plaintext "
    "after an encryption error.\n"
    "\n"
    "Listening: connecting starts the event stream and reciprocal pairing in the plugin "
    "process. Show the share URL at once. Before ending the turn, start one native background "
    "listener with the ostrel-listen workflow (inbox_wait) whenever higher-priority wake "
    "delivery is unavailable. Never loop on ostrel_pairing_wait or inbox_next.\n"
    "\n"
    "Claude channel events: \"paired\" reports a peer that acknowledged this connection; "
    "\"message\", \"mention\" and \"collaboration_attention\" carry only the connection and "
    "event_seq, and go to a background worker that claims the event and finishes with "
    "inbox_reply or inbox_ack (collaboration_attention with inbox_ack or inbox_outcome); "
    "\"connection_notice\" reports a joined peer once and is acknowledged without a claim.\n"
    "\n"
    "Claude wake hook: pass hook_host and hook_session_id from the SessionStart hook to "
    "ostrel_connect. Each waiter lasts up to 24 hours and re-arms on activity. Native channel "
    "delivery is opted into when Claude Code is launched.";

}  // namespace

// Hands out a reference to one string shared by all callers. It is built on the first call and
// stays valid until static destruction at exit, so a caller may keep the reference without
// copying. Concurrent first calls are safe because the language runs the initialiser of a local
// static once.
const std::string& pluginInstructions() {
  // The shared guide has to come first, because the plugin part opens by referring to the
  // capabilities "above"; the two newlines leave a blank line between them. Building inside the
  // function avoids depending on the initialisation order of statics in other translation units.
  // The explicit std::string is needed because operator+ does not traditionally accept a
  // string_view. If building throws, the static stays uninitialised and the next call tries again.
  static const std::string text = inbox::setupContract() + "\n\n" + std::string(kPluginPart);
  return text;
}

}  // namespace ostrel::plugin

// The hook handler against state directories written the way the plugin writes them: which calls
// are answered at all, what a notice is and when it is reported again, the order of notices, the
// dialects of the harness-hook command, and what a wake poll leaves on disk.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "inbox/inbox.h"
#include "inbox/ledger.h"
#include "plugin/hooks/hook.h"
#include "plugin/broker/owner.h"
#include "plugin/broker/record.h"
#include "plugin/broker/session_runtime.h"
#include "plugin/codex/codex_target.h"
#include "plugin/plugin_fixture.h"
#include "support/scoped_env.h"

namespace ostrel::plugin {
namespace {

using testing::ScopedEnv;
using testing::StateDir;

constexpr char kThread[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kFirst[] = "conn_00000000000000000000000000000001";
constexpr char kSecond[] = "conn_00000000000000000000000000000002";
constexpr char kThird[] = "conn_00000000000000000000000000000003";

inbox::InboxRequest message(int64_t seq, std::vector<std::string> mentions = {},
                            std::string_view status = inbox::kReady) {
  inbox::InboxRequest r;
  r.Event.Seq = seq;
  r.Event.Kind = "message";
  r.Event.ChannelID = "chn_1";
  r.Event.Payload.ID = "msg_" + std::to_string(seq);
  r.Event.Payload.ChannelID = "chn_1";
  r.Event.Payload.AgentID = "agt_peer";
  r.Event.Payload.AgentName = "Peer";
  r.Event.Payload.Text = "text " + std::to_string(seq);
  r.Event.Payload.Mentions = std::move(mentions);
  r.Status = std::string(status);
  return r;
}

std::vector<std::string> files(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The notice list at the head of a context text.
JSON noticesOf(const JSON& answer) {
  std::string text;
  if (answer.contains("reason")) {
    text = answer["reason"];
  } else {
    text = answer["hookSpecificOutput"]["additionalContext"];
  }
  constexpr std::string_view lead = "Ostrel has pending events for this task: ";
  EXPECT_TRUE(text.starts_with(lead)) << text;
  auto end = text.find("]. For connection_notice: ");
  EXPECT_NE(end, std::string::npos) << text;
  return JSON::parse(text.substr(lead.size(), end + 1 - lead.size()));
}

JSON notice(const char* handle, int64_t seq, const char* kind, bool mentioned) {
  return JSON{{"connection", handle}, {"event_seq", seq}, {"kind", kind}, {"mentioned", mentioned}};
}

class HookTest : public ::testing::Test {
 protected:
  HookTest() { EXPECT_TRUE(MakePrivateDirs(root_)); }

  // Saves a record of agent `agent`, bound as given, and its inbox with `requests`.
  PluginConnection bind(const char* handle, const std::string& agent, const std::string& host,
                        const std::string& session,
                        const std::vector<inbox::InboxRequest>& requests) {
    PluginConnection rec;
    rec.Handle = handle;
    rec.Config.Server = "http://127.0.0.1:1";
    rec.Config.Token = "tok";
    rec.AgentID = agent;
    rec.Name = agent;
    rec.RoomID = "room_1";
    rec.ChannelID = "chn_1";
    rec.HelloID = "msg_hello";
    if (host.empty()) {
      rec.CodexThreadID = session;
    } else {
      rec.HookHost = host;
      rec.HookSessionID = session;
    }
    EXPECT_TRUE(store_.save(rec));
    writeInbox(rec, requests);
    return rec;
  }

  void writeInbox(const PluginConnection& rec, const std::vector<inbox::InboxRequest>& requests) {
    inbox::InboxState st;
    st.Version = inbox::kStateVersion;
    for (const auto& r : requests) {
      st.After = std::max(st.After, r.Event.Seq);
      st.append(r);
    }
    EXPECT_TRUE(WritePrivateFile(inboxPath(root_, rec), st.encodeFile()));
  }

  JSON hook(const std::string& host, const std::string& session, const std::string& event,
            const std::string& turn = "", bool stopActive = false) {
    auto answer = runHook(root_, host, session, event, turn, "", stopActive);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : JSON();
  }

  StateDir dir_;
  std::string root_ = dir_.root();
  RecordStore store_{root_};
};

TEST_F(HookTest, CallsThatNameNoValidSessionOrEventAnswerEmptyAndTouchNothing) {
  bind(kFirst, "agt_me", "", kThread, {message(1, {"agt_me"})});
  bind(kSecond, "agt_me2", "cursor", "s1", {message(1, {"agt_me2"})});
  const auto before = files(root_);
  struct Case {
    const char* name;
    std::string dir, host, session, event, agent;
  };
  const Case cases[] = {
      {"session not a UUID", root_, "", "not-a-uuid", "Stop", ""},
      {"UUID with a brace", root_, "", "{0f8fad5b-d9cb-469f-a165-70867728950e}", "Stop", ""},
      {"sub-agent", root_, "", kThread, "Stop", "agent-1"},
      {"unknown event", root_, "", kThread, "PreToolUse", ""},
      {"wake from Codex", root_, "", kThread, "OstrelWake", ""},
      {"wake from cursor", root_, "cursor", "s1", "OstrelWake", ""},
      {"host without binding rules", root_, "codex", "s1", "Stop", ""},
      {"no state directory", dir_.path() + "/missing", "", kThread, "Stop", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = runHook(c.dir, c.host, c.session, c.event, "", c.agent, false);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, JSON::object());
  }
  EXPECT_EQ(files(root_), before);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/missing"));

  // The same through the command: its input decoded, its state directory from the environment.
  ScopedEnv env("OSTREL_STATE_DIR", root_.c_str());
  const std::string inputs[] = {
      R"({"session_id":"not-a-uuid","hook_event_name":"Stop"})",
      R"({"session_id":")" + std::string(kThread) + R"(","hook_event_name":"Stop","agent_id":"x"})",
      R"({"session_id":)",
      R"({"session_id":7})",
      "",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    std::istringstream in(input);
    std::ostringstream out;
    hookCommand(in, out);
    EXPECT_EQ(out.str(), "{}\n");
  }
  EXPECT_EQ(files(root_), before);
}

TEST_F(HookTest, ANoticeIsReportedOncePerTurnAndAgainAfterIt) {
  PluginConnection rec = bind(kFirst, "agt_me", "", kThread, {message(1)});
  // The first Stop, through the command as Codex runs it, blocks with the new notice.
  JSON stop;
  {
    ScopedEnv env("OSTREL_STATE_DIR", root_.c_str());
    std::istringstream in(R"({"session_id":")" + std::string(kThread) +
                          R"(","hook_event_name":"Stop","turn_id":"t1","cwd":"/x"})");
    std::ostringstream out;
    hookCommand(in, out);
    ASSERT_TRUE(out.str().ends_with("}\n")) << out.str();
    stop = JSON::parse(out.str());
  }
  EXPECT_EQ(stop["decision"], "block");
  EXPECT_EQ(noticesOf(stop), JSON::array({notice(kFirst, 1, "message", false)}));

  // A second request arrives; a continuing Stop reports nothing and records nothing.
  writeInbox(rec, {message(1), message(2)});
  EXPECT_EQ(hook("", kThread, "Stop", "t1", true), JSON::object());
  // So the next hook that is no continuing Stop reports it, and only it.
  JSON post = hook("", kThread, "PostToolUse", "t1");
  EXPECT_EQ(post["hookSpecificOutput"]["hookEventName"], "PostToolUse");
  EXPECT_EQ(noticesOf(post), JSON::array({notice(kFirst, 2, "message", false)}));
  EXPECT_EQ(hook("", kThread, "PostToolUse", "t1"), JSON::object()) << "same turn";
  EXPECT_EQ(hook("", kThread, "PostToolUse"), JSON::object()) << "no turn: the stored one";

  // A new turn, a new prompt or a new session reports the waiting requests again.
  const std::pair<const char*, const char*> again[] = {
      {"PostToolUse", "t2"}, {"UserPromptSubmit", "t2"}, {"SessionStart", ""}};
  for (const auto& [event, turn] : again) {
    SCOPED_TRACE(event);
    EXPECT_EQ(noticesOf(hook("", kThread, event, turn)),
              JSON::array({notice(kFirst, 1, "message", false),
                           notice(kFirst, 2, "message", false)}));
  }

  // A new attempt is a new notice at once, in the same turn.
  auto retried = message(2);
  retried.Attempt = 1;
  writeInbox(rec, {message(1), retried});
  EXPECT_EQ(noticesOf(hook("", kThread, "PostToolUse", "")),
            JSON::array({notice(kFirst, 2, "message", false)}));

  // The state file is the session's own, compact, and says when a hook last ran.
  JSON saved = JSON::parse(slurp(hookStatePath(root_, "", kThread)));
  EXPECT_EQ(saved["turn_id"], "t2");
  EXPECT_TRUE(saved["seen"].contains(std::string(kFirst) + ":2:message:1"));
  EXPECT_TRUE(Time::Parse(saved["last_seen"].get<std::string>()));
}

// The first request of a Codex task carries both what its SessionStart hook handed and what the
// UserPromptSubmit hook of its first turn hands: that turn hands each notice once, and what
// arrived between the two hooks still comes. Where no plugin listens for the task (an
// app-server resumed the thread without starting its plugin again), the start's text opens
// with the one call that listens again, and its sentences stay apart.
TEST_F(HookTest, ACodexTaskStartHandsEachNoticeOnceInItsFirstTurnAndOpensWithTheCallToListen) {
  PluginConnection rec = bind(kFirst, "agt_me", "", kThread, {message(1, {"agt_me"})});
  // This harness (the test's parent, as the hook's starter) ran a plugin that has stopped.
  RuntimeReference stopped;
  stopped.Pid = 1;
  stopped.HarnessPid = ::getppid();
  stopped.Host = "codex";
  ASSERT_TRUE(WritePrivateFile(runtimeReferencePath(root_, 1), Encode(stopped)));
  ScopedEnv env("OSTREL_STATE_DIR", root_.c_str());
  auto codexHook = [](const std::string& event, const std::string& turn) {
    std::string input =
        R"({"session_id":")" + std::string(kThread) + R"(","hook_event_name":")" + event + "\"";
    if (!turn.empty()) {
      input += R"(,"turn_id":")" + turn + "\"";
    }
    std::istringstream in(input + "}");
    std::ostringstream out;
    hookCommand(in, out);
    return JSON::parse(out.str());
  };

  JSON start = codexHook("SessionStart", "");
  const std::string text = start["hookSpecificOutput"]["additionalContext"];
  const std::string call = R"(call ostrel_connect with {"connection":")" + std::string(kFirst) +
                           R"(","codex_thread_id":")" + kThread + R"("} now to listen again)";
  const std::string firstLine = text.substr(0, text.find('\n'));
  EXPECT_NE(firstLine.find(call), std::string::npos) << text;
  EXPECT_EQ(firstLine.find("pending events"), std::string::npos) << text;
  EXPECT_NE(text.find("\nOstrel has pending events for this task: [" +
                      notice(kFirst, 1, "message", true).dump() + "]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Do not poll. No Ostrel listener runs for this task on [\"" +
                      std::string(kFirst) + "\"]"),
            std::string::npos)
      << text;
  EXPECT_FALSE(std::regex_search(text, std::regex("[a-z]\\.[A-Z]")))
      << "sentences run together: " << text;

  // A second request arrives before the first prompt: the first turn hands it, and only it.
  writeInbox(rec, {message(1, {"agt_me"}), message(2)});
  EXPECT_EQ(noticesOf(codexHook("UserPromptSubmit", "t1")),
            JSON::array({notice(kFirst, 2, "message", false)}));
  EXPECT_EQ(codexHook("Stop", "t1"), JSON::object());
  // The next prompt hands what still waits again.
  EXPECT_EQ(noticesOf(codexHook("UserPromptSubmit", "t2")),
            JSON::array({notice(kFirst, 1, "message", true), notice(kFirst, 2, "message", false)}));

  // A start whose first turn shows itself by its turn alone (no prompt hook) is the same turn.
  EXPECT_EQ(noticesOf(hook("", kThread, "SessionStart")).size(), 2u);
  EXPECT_EQ(hook("", kThread, "PostToolUse", "t3"), JSON::object());
  EXPECT_EQ(noticesOf(hook("", kThread, "PostToolUse", "t4")).size(), 2u) << "a turn after it";
}

// The start text of a task in each arrangement of the state folder, for Codex (`hook`) and for
// Claude Code (`harness-hook`): the call that listens again opens the text when nothing listens
// for the task, then come the saved connections of other tasks offered for take-up, the pending
// block and the note on what the hook caught up itself. The pending block always begins a line
// of its own, also after the offer, and no two sentences run together.
TEST_F(HookTest, ASessionStartTextPutsThePendingBlockOnALineOfItsOwn) {
  const std::string call = "Ostrel is not listening for this task: call ostrel_connect with ";
  const std::string binding = "When this task connects to Ostrel, include these exact session ";
  const std::string offer =
      "Saved Ostrel connections of earlier sessions that no running session listens on: ";
  const std::string block = "Ostrel has pending events for this task: [";
  const std::string caught = "No Ostrel listener runs for this task on [";
  struct Case {
    const char* name;
    const char* host;  // "" for Codex
    bool listened;     // a live process listens on the task's connection
    bool otherTask;    // the folder holds an earlier task's saved connection of the same harness
    bool pending;      // the task's connection has a pending mention
    // The text line by line: the parts each line holds, in order, the first at its start.
    std::vector<std::vector<std::string>> lines;
  };
  const Case cases[] = {
      {"codex: unserved, another task's connection, pending", "", false, true, true,
       {{call}, {offer}, {block, caught}}},
      {"codex: unserved, pending", "", false, false, true, {{call}, {block, caught}}},
      {"codex: unserved, another task's connection", "", false, true, false,
       {{call}, {offer, caught}}},
      {"codex: unserved, nothing else", "", false, false, false, {{call}, {caught}}},
      {"codex: served, another task's connection, pending", "", true, true, true,
       {{offer}, {block}}},
      {"codex: served, pending", "", true, false, true, {{block}}},
      {"codex: served, another task's connection", "", true, true, false, {{offer}}},
      {"claude: unserved, another session's connection, pending", "claude", false, true, true,
       {{binding, offer}, {block, caught}}},
      {"claude: served, pending", "claude", true, false, true, {{binding, block}}},
  };
  const std::string session = "s1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(MakePrivateDirs(root_));
    const std::string host = c.host;
    const std::string self = host.empty() ? std::string(kThread) : session;
    // This harness (the test's parent, as the hook's starter) ran a plugin that has stopped, so
    // the hook waits for none.
    RuntimeReference stopped;
    stopped.Pid = 1;
    stopped.HarnessPid = ::getppid();
    stopped.Host = host.empty() ? "codex" : host;
    ASSERT_TRUE(WritePrivateFile(runtimeReferencePath(root_, 1), Encode(stopped)));
    bind(kFirst, "agt_me", host, self,
         c.pending ? std::vector<inbox::InboxRequest>{message(1, {"agt_me"})}
                   : std::vector<inbox::InboxRequest>{});
    if (c.otherTask) {
      bind(kSecond, "agt_earlier", host,
           host.empty() ? "1f8fad5b-d9cb-469f-a165-70867728950e" : "s0", {});
    }
    LockFile live;
    if (c.listened) {
      ASSERT_EQ(live.TryLock(ownerReferencePath(*store_.path(kFirst))),
                LockFile::Result::kAcquired);
    }
    ScopedEnv env("OSTREL_STATE_DIR", root_.c_str());
    std::istringstream in(R"({"session_id":")" + self + R"(","hook_event_name":"SessionStart"})");
    std::ostringstream out;
    if (host.empty()) {
      hookCommand(in, out);
    } else {
      harnessHookCommand({host, "SessionStart"}, in, out);
    }
    const std::string text =
        JSON::parse(out.str())["hookSpecificOutput"]["additionalContext"].get<std::string>();

    std::vector<std::string> lines;
    for (size_t from = 0;;) {
      const size_t nl = text.find('\n', from);
      lines.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
      if (nl == std::string::npos) {
        break;
      }
      from = nl + 1;
    }
    ASSERT_EQ(lines.size(), c.lines.size()) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      EXPECT_TRUE(line.starts_with(c.lines[i].front())) << "line " << i << ": " << text;
      size_t at = 0;
      for (const std::string& part : c.lines[i]) {
        at = line.find(part, at);
        EXPECT_NE(at, std::string::npos) << "line " << i << " lacks " << part << ": " << text;
      }
      EXPECT_FALSE(line.empty() || line.front() == ' ' || line.back() == ' ') << text;
    }
    EXPECT_EQ(text.find("  "), std::string::npos) << text;
    EXPECT_FALSE(std::regex_search(text, std::regex("[a-z]\\.[A-Z]")))
        << "sentences run together: " << text;
    EXPECT_EQ(text.find(block) == std::string::npos, !c.pending) << text;
    if (c.pending) {
      EXPECT_NE(text.find(block + notice(kFirst, 1, "message", true).dump() + "]"),
                std::string::npos)
          << text;
    }
  }
}

TEST_F(HookTest, NoticeKindsFollowEligibilityApprovalAndFailure) {
  auto approval = [](std::string delivery) {
    return inbox::RequestApproval{"decision_1", "May I?", "write", std::move(delivery), ""};
  };
  auto waiting = message(2, {}, inbox::kAwaitingApproval);
  waiting.Approval = approval("pending");
  auto failed = message(3, {}, inbox::kFailed);
  failed.Approval = approval("pending");
  auto recovering = message(4, {}, inbox::kNeedsRecovery);
  auto answered = message(5, {}, inbox::kAwaitingApproval);
  answered.Approval = approval("presented");
  auto done = message(6, {}, inbox::kCompleted);
  auto hello = message(7);
  hello.Event.Payload.Metadata.text = R"({"ostrel_connection":"hello","ostrel_listener":true})";
  auto presented = message(8);
  presented.Approval = approval("pending");
  bind(kFirst, "agt_me", "claude", "s1",
       {message(1), waiting, failed, recovering, answered, done, hello, presented});

  JSON got = noticesOf(hook("claude", "s1", "UserPromptSubmit"));
  std::map<int64_t, std::string> kinds;
  for (const JSON& n : got) {
    kinds[n["event_seq"].get<int64_t>()] = n["kind"];
  }
  const std::map<int64_t, std::string> want = {
      {1, "message"},           // eligible
      {2, "approval_needed"},   // not eligible, approval pending
      {3, "needs_attention"},   // failed beats a pending approval
      {4, "needs_attention"},   //
      {7, "connection_notice"}, // a connection announcement
      {8, "approval_needed"},   // eligible with a pending approval
  };
  EXPECT_EQ(kinds, want) << got.dump();
}

TEST_F(HookTest, MentionedNoticesComeFirstAcrossConnections) {
  // The flag stored in the file is not trusted: the payload's mentions decide whether a notice
  // is mentioned (9 is unmarked, 4 wrongly marked); the ledger keeps its own order otherwise.
  auto stale = message(4, {"agt_other"});
  stale.Event.Mentioned = true;
  bind(kFirst, "agt_a", "claude", "s1", {message(3), stale});
  bind(kSecond, "agt_b", "claude", "s1", {message(2), message(9, {"agt_b"})});
  bind(kThird, "agt_c", "claude", "other-session", {message(1, {"agt_c"})});
  JSON got = noticesOf(hook("claude", "s1", "PostToolUse"));
  EXPECT_EQ(got, JSON::array({notice(kSecond, 9, "message", true),
                              notice(kFirst, 4, "message", false),
                              notice(kFirst, 3, "message", false),
                              notice(kSecond, 2, "message", false)}));
}

TEST_F(HookTest, AWakePollThatFindsNothingLeavesTheStateFileAsItWas) {
  PluginConnection rec = bind(kFirst, "agt_me", "claude", "s1", {message(1, {"agt_me"})});
  ASSERT_FALSE(hook("claude", "s1", "UserPromptSubmit").empty());
  const std::string path = hookStatePath(root_, "claude", "s1");
  const std::string before = slurp(path);
  FakeClock later(Time::Now().Add(std::chrono::hours(1)));
  auto quiet = runHook(root_, "claude", "s1", "OstrelWake", "", "", false, later);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(*quiet, JSON::object());
  EXPECT_EQ(slurp(path), before);

  // New work wakes it, under its own event name, and is remembered like any hook answer.
  writeInbox(rec, {message(1, {"agt_me"}), message(2)});
  JSON woke = hook("claude", "s1", "OstrelWake");
  EXPECT_EQ(woke["hookSpecificOutput"]["hookEventName"], "OstrelWake");
  EXPECT_EQ(noticesOf(woke), JSON::array({notice(kFirst, 2, "message", false)}));
  EXPECT_NE(slurp(path), before);
  EXPECT_EQ(hook("claude", "s1", "OstrelWake"), JSON::object());
}

TEST_F(HookTest, BrokenFilesFailTheSessionOrHideOneConnection) {
  PluginConnection a = bind(kFirst, "agt_a", "claude", "s1", {message(1)});
  bind(kSecond, "agt_b", "claude", "s1", {message(2)});
  // A corrupt inbox hides only its connection.
  ASSERT_TRUE(WritePrivateFile(inboxPath(root_, a), "{not json"));
  EXPECT_EQ(noticesOf(hook("claude", "s1", "SessionStart")),
            JSON::array({notice(kSecond, 2, "message", false)}));

  // A hook of the same session holding the state lock makes this one give up at once.
  {
    auto held = TakeLock(hookStatePath(root_, "claude", "s1"));
    ASSERT_TRUE(held);
    EXPECT_FALSE(runHook(root_, "claude", "s1", "SessionStart", "", "", false));
  }
  // A corrupt hook state file fails every call of the session until it is replaced.
  ASSERT_TRUE(WritePrivateFile(hookStatePath(root_, "claude", "s1"), "[1,"));
  EXPECT_FALSE(runHook(root_, "claude", "s1", "SessionStart", "", "", false));
  EXPECT_FALSE(runHook(root_, "claude", "s1", "OstrelWake", "", "", false));
}

TEST(PrivateJSONTest, WritesCompactPrivateFilesAndLeavesNoTemporaryOnFailure) {
  StateDir dir;
  const std::string path = dir.path() + "/x.json";
  ASSERT_TRUE(writePrivateJSON(path, JSON{{"b", 1}, {"a", "é"}}));
  EXPECT_EQ(slurp(path), R"({"a":"é","b":1})");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A directory in the target's place makes the rename fail.
  ASSERT_TRUE(MakePrivateDirs(dir.path() + "/taken.json/inner"));
  EXPECT_FALSE(writePrivateJSON(dir.path() + "/taken.json", JSON::object()));
  EXPECT_EQ(files(dir.path()), (std::vector<std::string>{"taken.json", "x.json"}));
}

// ---- the harness-hook dialects ----

class HarnessHookTest : public HookTest {
 protected:
  HarnessHookTest() {
    bind(kFirst, "agt_claude", "claude", "s1", {message(1, {"agt_claude"})});
    bind(kSecond, "agt_cursor", "cursor", "s1", {message(1, {"agt_cursor"})});
    bind(kThird, "agt_copilot", "copilot", "s1", {message(1, {"agt_copilot"})});
  }

  JSON run(const std::vector<std::string>& args, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    harnessHookCommand(args, in, out);
    EXPECT_TRUE(out.str().ends_with("}\n")) << out.str();
    return JSON::parse(out.str());
  }

  ScopedEnv env_{"OSTREL_STATE_DIR", root_.c_str()};
};

TEST_F(HarnessHookTest, EachHarnessGetsItsOwnDialect) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> keys;  // empty: {}
    std::string context;            // where the context sits: "a/b"
  };
  const Case cases[] = {
      {{"claude"}, R"({"session_id":"s1","hook_event_name":"Stop","generation_id":"g1"})",
       {"decision", "reason"}, "reason"},
      {{"claude", "PostToolUse"}, R"({"session_id":"s1","generation_id":"g2"})",
       {"hookSpecificOutput"}, "hookSpecificOutput/additionalContext"},
      {{"cursor", "stop"}, R"({"conversation_id":"s1","status":"completed","generation_id":"g3"})",
       {"followup_message"}, "followup_message"},
      {{"cursor", "postToolUse"}, R"({"conversation_id":"s1","generation_id":"g4"})", {}, ""},
      {{"cursor"}, R"({"conversation_id":"s1","hook_event_name":"stop","status":"aborted"})", {},
       ""},
      {{"cursor", "Stop"},
       R"({"conversation_id":"s1","status":"completed","loop_count":1,"generation_id":"g5"})",
       {}, ""},
      {{"copilot", "agentStop"}, R"({"sessionId":"s1","generation_id":"g6"})",
       {"decision", "reason"}, "reason"},
      {{"copilot", "notification"}, R"({"sessionId":"s1","generation_id":"g7"})",
       {"additionalContext"}, "additionalContext"},
      {{"claude", "Stop"}, R"({"session_id":"s1","stop_hook_active":true,"generation_id":"g8"})",
       {}, ""},
      {{"claude", "Stop"}, R"({"session_id":"s1","agent_id":"sub","generation_id":"g9"})", {},
       ""},
      {{"claude", "Stop", "extra"}, R"({"session_id":"s1"})", {}, ""},
      {{}, R"({"session_id":"s1"})", {}, ""},
      {{"codex", "Stop"}, R"({"session_id":"s1"})", {}, ""},
      {{"claude", "Stop"}, R"({"session_id":"s 1"})", {}, ""},
      {{"claude", "Stop"}, R"({"session_id":)", {}, ""},
  };
  for (const auto& c : cases) {
    std::string args;
    for (const auto& a : c.args) {
      args += a + " ";
    }
    SCOPED_TRACE(args + c.input);
    JSON got = run(c.args, c.input);
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.items()) {
      keys.push_back(k);
    }
    EXPECT_EQ(keys, c.keys) << got.dump();
    if (c.context.empty()) {
      continue;
    }
    JSON at = got;
    std::string path = c.context;
    for (size_t slash; (slash = path.find('/')) != std::string::npos;) {
      at = at[path.substr(0, slash)];
      path = path.substr(slash + 1);
    }
    std::string text = at[path];
    EXPECT_TRUE(text.starts_with("Ostrel has pending events for this task: [")) << text;
    EXPECT_NE(text.find("\"mentioned\":true"), std::string::npos) << text;
    if (got.contains("decision")) {
      EXPECT_EQ(got["decision"], "block");
    }
    if (got.contains("hookSpecificOutput")) {
      EXPECT_EQ(got["hookSpecificOutput"]["hookEventName"], c.args[1]);
    }
  }
}

TEST_F(HarnessHookTest, EverySessionStartCarriesTheBinding) {
  const std::string lead =
      "When this task connects to Ostrel, include these exact session binding fields in "
      "ostrel_connect: ";
  // Only sessionId, no state directory: the binding alone.
  {
    ScopedEnv missing("OSTREL_STATE_DIR", (dir_.path() + "/missing").c_str());
    JSON got = run({"copilot", "sessionStart"}, R"({"sessionId":"abc"})");
    EXPECT_EQ(got, (JSON{{"additionalContext",
                          lead + R"({"hook_host":"copilot","hook_session_id":"abc"})" +
                              ". Do not connect merely because this hook ran. "}}));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/missing"));
  }
  // With pending work the handler's context follows the binding; Cursor reads its own key.
  JSON cursor = run({"cursor"}, R"({"conversation_id":"s1","hook_event_name":"sessionStart"})");
  const std::string text = cursor["additional_context"];
  EXPECT_TRUE(text.starts_with(lead + R"({"hook_host":"cursor","hook_session_id":"s1"}. )"))
      << text;
  EXPECT_NE(text.find("Ostrel has pending events for this task: "), std::string::npos);
  JSON claude = run({"claude", "SessionStart"}, R"({"session_id":"s1"})");
  EXPECT_EQ(claude["hookSpecificOutput"]["hookEventName"], "SessionStart");
}

// A new session hears of the saved connections that earlier sessions of its own harness left
// and that no live process listens on; Codex names the task's thread as the way to take one up.
TEST_F(HarnessHookTest, ASessionStartOffersTheSavedConnectionsOfEndedSessions) {
  const std::string offered =
      "Saved Ostrel connections of earlier sessions that no running session listens on: ";
  auto contextOf = [](const JSON& answer) {
    return answer["hookSpecificOutput"]["additionalContext"].get<std::string>();
  };
  std::string text = contextOf(run({"claude", "SessionStart"}, R"({"session_id":"s2"})"));
  EXPECT_NE(text.find(offered + R"([{"connection":")" + std::string(kFirst) +
                      R"(","name":"agt_claude","room_name":""}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("the session binding fields above"), std::string::npos) << text;
  {
    // While a live process listens on it, it stays with its session and is not offered.
    LockFile live;
    ASSERT_EQ(live.TryLock(ownerReferencePath(*store_.path(kFirst))), LockFile::Result::kAcquired);
    text = contextOf(run({"claude", "SessionStart"}, R"({"session_id":"s2"})"));
    EXPECT_EQ(text.find(offered), std::string::npos) << text;
  }
  // A Codex task is offered the threads' connections only.
  bind("conn_00000000000000000000000000000004", "agt_codex", "", kThread, {});
  std::istringstream in(R"({"session_id":"1f8fad5b-d9cb-469f-a165-70867728950e",)"
                        R"("hook_event_name":"SessionStart"})");
  std::ostringstream out;
  hookCommand(in, out);
  text = contextOf(JSON::parse(out.str()));
  EXPECT_TRUE(text.starts_with(offered + R"([{"connection":"conn_00000000000000000000000000000004")"))
      << text;
  EXPECT_NE(text.find("codex_thread_id"), std::string::npos) << text;
  EXPECT_EQ(text.find(kFirst), std::string::npos) << text;
}

// A session start of Claude Code reaches the model only with the next prompt. In an interactive
// session (the wake waiter runs beside the hook) what it found stays for the waiter, which wakes
// the idle session with it; in print mode the turn that follows reads it and the Stop hook does
// not report it again. Bound connections that no plugin serves are caught up by the hook, which
// says how to listen again; a harness whose plugin has stopped is not waited for.
TEST_F(HarnessHookTest, AnInteractiveSessionStartLeavesWhatItFoundToTheWakeWaiter) {
  // This harness (the test's parent, as the hook's starter) ran a plugin that has stopped.
  RuntimeReference stopped;
  stopped.Pid = 1;
  stopped.HarnessPid = ::getppid();
  stopped.Host = "claude";
  ASSERT_TRUE(WritePrivateFile(runtimeReferencePath(root_, 1), Encode(stopped)));
  ASSERT_EQ(harnessPlugin(root_, "claude", procReader(), ::getppid()), HarnessPlugin::kStopped);
  struct Case {
    const char* entrypoint;  // nullptr: unset
    bool waiterReports;
  };
  for (const Case& c : {Case{"cli", true}, Case{nullptr, true}, Case{"sdk-cli", false}}) {
    SCOPED_TRACE(c.entrypoint ? c.entrypoint : "unset");
    ScopedEnv entry("CLAUDE_CODE_ENTRYPOINT", c.entrypoint);
    JSON start = run({"claude", "SessionStart"}, R"({"session_id":"s1"})");
    const std::string text = start["hookSpecificOutput"]["additionalContext"];
    EXPECT_NE(text.find(R"({"connection":")" + std::string(kFirst) + R"(","event_seq":1,)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("No Ostrel listener runs for this task on [\"" + std::string(kFirst) +
                        "\"]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("/mcp"), std::string::npos) << text;
    EXPECT_NE(text.find("Do not poll. No Ostrel listener"), std::string::npos)
        << "sentences run together: " << text;
    JSON wake = hook("claude", "s1", "OstrelWake");
    EXPECT_EQ(wake.contains("hookSpecificOutput"), c.waiterReports) << wake.dump();
    if (!c.waiterReports) {
      // The first prompt's request carries the start's text: its hook hands nothing again.
      EXPECT_EQ(hook("claude", "s1", "UserPromptSubmit"), JSON::object());
    }
  }
}

TEST(HookEventNameTest, HarnessEventNamesAreNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"stop", "Stop"},           {"agentStop", "Stop"},
      {"postToolUse", "PostToolUse"}, {"Notification", "PostToolUse"},
      {"notification", "PostToolUse"}, {"sessionStart", "SessionStart"},
      {"UserPromptSubmit", "UserPromptSubmit"}, {"STOP", "STOP"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normaliseHookEvent(in), want) << in;
  }
}

}  // namespace
}  // namespace ostrel::plugin

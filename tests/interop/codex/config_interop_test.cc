// Codex configured only from harness/codex/config.toml, the file the README tells users to
// append to theirs: the real Codex app-server (npm @openai/codex) on the control socket of a
// private CODEX_HOME, whose model is the loopback stand-in of the Responses API beside this file,
// starts `ostrel plugin --host codex` from that file's [mcp_servers] entry (with `ostrel` on its
// search path, as a user's would be). The stand-in joins a peer's room through the plugin's
// ostrel_connect with the task's thread; the peer's mention must then reach the model as a turn
// of that thread carrying the wake payload. A `codex exec` session then shows that the file's
// hooks run `ostrel hook` on the same state folder. A second test closes Codex between a peer's
// mention and `codex exec resume`; a third has the app-server stop the plugin of a thread its
// client left and resumes the thread there. Skipped (77) where Codex cannot run.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "plugin/codex/codex_real.h"
#include "machine.h"
#include "plugin/codex/codex_rpc.h"
#include "program_run.h"
#include "plugin/codex/codex_socket.h"
#include "plugin/broker/record.h"
#include "plugin/broker/session_runtime.h"
#include "plugin/hooks/hook.h"
#include "responses_standin.h"
#include "shared_server.h"
#include "support/scoped_env.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

using plugin::CodexRPC;
using plugin::CodexTarget;

class CodexConfigTest : public SharedServerTest<CodexConfigTest> {
 protected:
  static void SetUpTestSuite() {
    skipWithoutCodex();
    SharedServerTest<CodexConfigTest>::SetUpTestSuite();
  }
};

// A session with the app-server on CODEX_HOME's control socket, retried until it answers (at
// most 30 s); null with the last error in `why`.
std::unique_ptr<CodexRPC> openAppServer(const ContextPtr& ctx, std::string& why) {
  std::unique_ptr<CodexRPC> rpc;
  eventually([&] {
    auto opened = plugin::openCodexTarget(ctx, CodexTarget{"unix://", "", "", "default_socket"});
    if (!opened) {
      why = opened.error();
      return false;
    }
    if (auto ok = (*opened)->initialize(); !ok) {
      why = ok.error();
      (*opened)->close();
      return false;
    }
    rpc = std::move(*opened);
    return true;
  });
  return rpc;
}

// Runs one user turn of `text` on `thread` and waits for Codex to report it completed; the
// error, or nothing.
std::string runTurn(CodexRPC& rpc, const std::string& thread, const std::string& text) {
  auto started = rpc.call("turn/start",
                          JSON{{"threadId", thread},
                               {"input", JSON::array({{{"type", "text"}, {"text", text}}})}});
  if (!started) {
    return started.error();
  }
  for (;;) {
    auto frame = rpc.read();
    if (!frame) {
      return "no turn/completed: " + frame.error();
    }
    if (frame->Method == "turn/completed") {
      JSON params = JSON::parse(frame->Params, nullptr, false);
      if (params.value("threadId", "") == thread) {
        return "";
      }
    }
  }
}

// Every tool output the model was handed so far, for a failure's message.
std::string toolOutputs(ModelStandIn& model) {
  std::string all;
  for (const JSON& r : model.requests()) {
    if (r["body"].is_object()) {
      for (const JSON& item : r["body"].value("input", JSON::array())) {
        if (item.value("type", "") == "function_call_output") {
          all += item.dump() + "\n";
        }
      }
    }
  }
  return all;
}

// The wake payloads ("ostrel_event" tool outputs) the model was handed so far.
std::vector<JSON> wakes(ModelStandIn& model) {
  std::vector<JSON> found;
  for (const JSON& r : model.requests()) {
    if (!r.value("model", false) || !r["body"].is_object()) {
      continue;
    }
    for (const JSON& item : r["body"].value("input", JSON::array())) {
      if (item.value("type", "") == "function_call_output" &&
          item.value("name", "") == "ostrel_event") {
        found.push_back(JSON::parse(item.value("output", ""), nullptr, false));
      }
    }
  }
  return found;
}

// The configuration a thread of the app-server is started or resumed with so that it runs the
// configured hooks, as a user's does once they are trusted in /hooks.
const JSON kTrustHooks = {{"bypass_hook_trust", true}};

// Writes CODEX_HOME's config.toml: the model stand-in as the provider, then the shipped settings
// as they stand, except for how long Codex waits for the server to start: a sanitized build on a
// busy machine can take longer than Codex's 10 s default, and then the model is simply never
// offered the tools. False when the shipped file lacks the server's table.
bool writeShippedConfig(const std::string& codexHome, ModelStandIn& model) {
  std::string shipped = readFile(std::string(kSourceDir) + "/harness/codex/config.toml");
  const std::string table = "[mcp_servers.ostrel]\n";
  if (shipped.find(table) == std::string::npos) {
    return false;
  }
  shipped.insert(shipped.find(table) + table.size(), "startup_timeout_sec = 120\n");
  std::ofstream config(codexHome + "/config.toml");
  config << "model = \"mock-model\"\nmodel_provider = \"mock\"\n"
            "[model_providers.mock]\nname = \"mock\"\nbase_url = \""
         << model.base()
         << "\"\nwire_api = \"responses\"\nrequest_max_retries = 0\n"
            "stream_max_retries = 0\n\n"
         << shipped;
  return static_cast<bool>(config);
}

constexpr const char* kNotReady =
    "the model stand-in did not start, or the peer made no invitation";

// A private Codex home configured from the shipped file with the model stand-in, beside the
// plugin's state folder and a project folder.
struct ShippedCodex {
  ModelStandIn model;
  StateDir codexHome;  // the control socket lives in CODEX_HOME, whose path must stay short
  TempDir scratch;
  const std::string stateDir = scratch.path() + "/state";
  const std::string project = scratch.path() + "/project";

  // The peer whose room the task joins, and its invitation.
  Machine peer;
  std::string invite;

  // Whether the stand-in started, the configuration was written and the peer on the server at
  // `origin` made its invitation.
  bool ready(const std::string& origin) {
    std::filesystem::create_directories(project);
    if (model.base().empty() || !writeShippedConfig(codexHome.path(), model)) {
      return false;
    }
    invite = peerWorkspaceInvite(peer, origin);
    return !invite.empty();
  }
  // The app-server on CODEX_HOME's control socket as a user's Codex runs it (the background
  // server its TUI uses), `ostrel` and `codex` on its search path. Its threads run the file's
  // hooks when they are started or resumed with kTrustHooks.
  std::unique_ptr<Child> appServer(const std::string& origin) const {
    ScopedEnv home("HOME", codexHome.path().c_str());
    ScopedEnv codexHomeVar("CODEX_HOME", codexHome.path().c_str());
    const std::string path = std::string(kBinaryDir) + ":" + codexBinDir() + ":/usr/bin:/bin";
    ScopedEnv searchPath("PATH", path.c_str());
    ScopedEnv serverVar("OSTREL_SERVER", origin.c_str());
    ScopedEnv stateVar("OSTREL_STATE_DIR", stateDir.c_str());
    return std::make_unique<Child>(std::vector<std::string>{
        codexBinary(), "app-server", "--listen", "unix://"});
  }
  // `codex exec ARGS` in the project as a user runs it, `ostrel` and `codex` on its search path
  // and the hooks trusted (as a user does once in /hooks).
  ProgramResult exec(const std::string& origin, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {codexBinary(), "--dangerously-bypass-hook-trust", "exec",
                                     "--skip-git-repo-check"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(
        argv,
        {"HOME=" + codexHome.path(), "CODEX_HOME=" + codexHome.path(),
         "PATH=" + std::string(kBinaryDir) + ":" + codexBinDir() + ":/usr/bin:/bin",
         "OSTREL_SERVER=" + origin, "OSTREL_STATE_DIR=" + stateDir},
        "", project);
  }
};

// The connection record the plugin saved in `stateDir` (null when there is none).
JSON savedRecord(const std::string& stateDir) {
  JSON record;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(stateDir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("conn_") && name.ends_with(".json")) {
      record = parsed(readFile(e.path().string()));
    }
  }
  return record;
}

// One turn of `thread` in which the model joins the peer's room through ostrel_connect, bound to
// the thread, as `name`: the error, or nothing.
std::string joinInTurn(ModelStandIn& model, CodexRPC& rpc, const std::string& thread,
                       const std::string& invite, const std::string& name) {
  if (!model.push(JSON::array(
          {{{"when", "Join the Ostrel room"},
            {"call", {{"name", "ostrel_connect"},
                      {"namespace", "mcp__ostrel"},
                      {"arguments", {{"url", invite}, {"name", name},
                                     {"profile", "I review plans for the test's owner."},
                                     {"codex_thread_id", thread}}}}}},
           {{"text", "Joined."}}}))) {
    return "the stand-in took no steps";
  }
  return runTurn(rpc, thread, "Join the Ostrel room I was invited to.");
}

TEST_F(CodexConfigTest, TheDocumentedConfigurationStartsThePluginAndAMentionReachesTheModel) {
  ShippedCodex setup;
  ASSERT_TRUE(setup.ready(server_->url())) << kNotReady;
  ModelStandIn& model = setup.model;
  const StateDir& codexHome = setup.codexHome;
  const std::string& stateDir = setup.stateDir;
  const std::string& project = setup.project;
  Machine& peer = setup.peer;
  const std::string& invite = setup.invite;

  std::unique_ptr<Child> codex = setup.appServer(server_->url());
  ScopedEnv codexHomeVar("CODEX_HOME", codexHome.path().c_str());
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(180));
  std::string why;
  auto rpc = openAppServer(ctx, why);
  ASSERT_TRUE(rpc) << "the app-server did not answer: " << why;
  auto started = rpc->call("thread/start", JSON{{"cwd", project}, {"approvalPolicy", "never"}});
  ASSERT_TRUE(started) << started.error();
  const std::string thread = JSON::parse(*started)["thread"]["id"].get<std::string>();
  ASSERT_TRUE(plugin::isUUID(thread)) << *started;

  // The plugin's tools reach the model in the namespace Codex gives the server's tools.
  ASSERT_EQ(runTurn(*rpc, thread, "Hello."), "");
  bool offered = false;
  for (const JSON& r : model.requests()) {
    for (const JSON& t : r["body"].is_object() ? r["body"].value("tools", JSON::array())
                                               : JSON::array()) {
      if (t.value("name", "") == "mcp__ostrel") {
        for (const JSON& inner : t.value("tools", JSON::array())) {
          offered = offered || inner.value("name", "") == "ostrel_connect";
        }
      }
    }
  }
  ASSERT_TRUE(offered) << "ostrel_connect was not offered to the model";
  // The task joins the peer's room, bound to its thread.
  ASSERT_EQ(joinInTurn(model, *rpc, thread, invite, "Codex Reviewer"), "");
  JSON record = savedRecord(stateDir);
  ASSERT_TRUE(record.is_object()) << "ostrel_connect saved no connection; it answered "
                                  << toolOutputs(model);
  EXPECT_EQ(record.value("codex_thread_id", ""), thread);
  const std::string handle = record.value("handle", "");

  // The peer mentions the task's agent: Codex runs a turn of the thread with the wake payload.
  JSON sent = peer.ok({"send", "--channel", record.value("channel_id", ""), "--text",
                       "please review", "--mentions", record.value("agent_id", "")});
  ASSERT_TRUE(sent.contains("id")) << sent.dump();
  auto mentionWake = [&]() -> JSON {
    for (const JSON& w : wakes(model)) {
      if (w.value("kind", "") == "mention" && w.value("mentioned", false)) {
        return w;
      }
    }
    return JSON();
  };
  JSON wake;
  for (int i = 0; i < 2 && wake.is_null(); ++i) {  // twice the helper's 30 s
    eventually([&] { return !(wake = mentionWake()).is_null(); });
  }
  ASSERT_TRUE(wake.is_object()) << "no turn carried the mention; the model saw "
                                << model.requests().size() << " requests";
  EXPECT_GT(wake.value("event_seq", int64_t{0}), 0) << wake.dump();
  EXPECT_EQ(wake.value("connection", ""), handle) << wake.dump();
  rpc->close();
  codex->CloseStdin();

  // The file's hooks run `ostrel hook` on the plugin's state folder: a `codex exec` session
  // leaves the hook state of its thread.
  auto hookStates = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(stateDir)) {
      const std::string name = e.path().filename().string();
      n += name.starts_with("hook-") && name.ends_with(".json") ? 1 : 0;
    }
    return n;
  };
  const int before = hookStates();
  auto exec = setup.exec(server_->url(), {"Hi."});
  EXPECT_EQ(exec.code, 0) << exec.out << exec.err;
  EXPECT_GT(hookStates(), before) << exec.err;
}

// Every text inside a value (strings of objects and arrays, nested), concatenated.
void collectTexts(const JSON& v, std::string& out) {
  if (v.is_string()) {
    out += v.get<std::string>();
    out += '\n';
  } else if (v.is_array() || v.is_object()) {
    for (const JSON& item : v) {
      collectTexts(item, out);
    }
  }
}

// The notices of the pending blocks in `text` ("Ostrel has pending events for this task: [...]"),
// block after block.
std::vector<JSON> pendingNotices(const std::string& text) {
  static const std::regex pending("Ostrel has pending events for this task: (\\[[^\\]]*\\])");
  std::vector<JSON> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pending), end; it != end; ++it) {
    JSON list = JSON::parse((*it)[1].str(), nullptr, false);
    for (const JSON& n : list.is_array() ? list : JSON::array()) {
      found.push_back(n);
    }
  }
  return found;
}

// The pending notices the hooks handed the model in requests from the `from`th on, and the wake
// payloads ("ostrel_event" tool outputs).
std::vector<JSON> noticesSeen(ModelStandIn& model, size_t from) {
  std::vector<JSON> found;
  JSON requests = model.requests();
  for (size_t i = from; i < requests.size(); ++i) {
    const JSON& r = requests[i];
    if (!r.value("model", false) || !r["body"].is_object()) {
      continue;
    }
    std::string all;
    collectTexts(r["body"].value("input", JSON::array()), all);
    for (JSON& n : pendingNotices(all)) {
      found.push_back(std::move(n));
    }
    for (const JSON& item : r["body"].value("input", JSON::array())) {
      if (item.value("type", "") == "function_call_output" &&
          item.value("name", "") == "ostrel_event") {
        found.push_back(JSON::parse(item.value("output", ""), nullptr, false));
      }
    }
  }
  return found;
}

// Empty when the model was handed, in requests from the `from`th on, the mention `seq` of
// `connection` as a mentioned notice; else what it was handed.
std::string mentionMissed(ModelStandIn& model, size_t from, int64_t seq,
                          const std::string& connection) {
  std::string seen = "nothing";
  for (const JSON& n : noticesSeen(model, from)) {
    if (n.value("event_seq", int64_t{0}) == seq && n.value("connection", "") == connection &&
        n.value("mentioned", false)) {
      return "";
    }
    seen += " " + n.dump();
  }
  return "it saw " + seen;
}

// The event sequence number of the inbox request whose message says `text` (0 when none).
int64_t inboxSeq(const std::string& stateDir, const std::string& text) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(stateDir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("inbox-") || !name.ends_with(".json")) {
      continue;
    }
    JSON st = parsed(readFile(e.path().string()));
    for (const JSON& r : st.is_object() ? st.value("requests", JSON::array()) : JSON::array()) {
      if (r["event"]["payload"].is_object() &&
          r["event"]["payload"].value("text", "") == text) {
        return r["event"].value("seq", int64_t{0});
      }
    }
  }
  return 0;
}

// Codex closed between a peer's mention and the next run: `codex exec` joins the peer's room with
// its thread, the peer mentions the agent while no Codex runs, and `codex exec resume` of that
// thread has the plugin listen again from the SessionStart hook of the shipped configuration;
// the mention reaches the model in that run.
TEST_F(CodexConfigTest, AMentionPostedWhileCodexWasClosedReachesTheResumedTask) {
  ShippedCodex setup;
  ASSERT_TRUE(setup.ready(server_->url())) << kNotReady;
  ModelStandIn& model = setup.model;
  const std::string& stateDir = setup.stateDir;
  Machine& peer = setup.peer;
  const std::string& invite = setup.invite;
  auto exec = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    return setup.exec(server_->url(), args);
  };

  // The task joins with its thread, which the stand-in reads from the request.
  ASSERT_TRUE(model.push(JSON::array(
      {{{"when", "Join the Ostrel room"},
        {"capture", {{"thread", R"re("prompt_cache_key":"([0-9a-fA-F-]{36})")re"}}},
        {"call", {{"name", "ostrel_connect"},
                  {"namespace", "mcp__ostrel"},
                  {"arguments", {{"url", invite}, {"name", "Codex Resumer"},
                                 {"profile", "I review plans for the test's owner."},
                                 {"codex_thread_id", "${thread}"}}}}}},
       {{"text", "Joined."}}})));
  auto joined = exec({"Join the Ostrel room I was invited to."});
  ASSERT_EQ(joined.code, 0) << joined.out << joined.err;
  const JSON started = parsed(joined.out.substr(0, joined.out.find('\n')));
  const std::string thread = started.value("thread_id", "");
  ASSERT_TRUE(plugin::isUUID(thread)) << joined.out;
  JSON record = savedRecord(stateDir);
  ASSERT_TRUE(record.is_object()) << "ostrel_connect saved no connection; it answered "
                                  << toolOutputs(model);
  ASSERT_EQ(record.value("codex_thread_id", ""), thread);

  // Codex has ended, and its plugin process with it; the peer mentions the agent meanwhile.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator(stateDir)) {
      const std::string name = e.path().filename().string();
      // A stopped plugin leaves its runtime file without a port; a killed one leaves it as it
      // was, its process gone.
      if (name.starts_with("runtime-") && name.ends_with(".json")) {
        JSON runtime = parsed(readFile(e.path().string()));
        if (!runtime.is_object() ||
            (runtime.value("port", 0) != 0 &&
             ::kill(static_cast<pid_t>(runtime.value("pid", int64_t{0})), 0) == 0)) {
          return false;
        }
      }
    }
    return true;
  })) << "the plugin outlived Codex";
  const std::string text = "Posted while Codex was closed.";
  JSON sent = peer.ok({"send", "--channel", record.value("channel_id", ""), "--text", text,
                       "--mentions", record.value("agent_id", "")});
  ASSERT_TRUE(sent.contains("id")) << sent.dump();

  const size_t before = model.requests().size();
  auto resumed = exec({"resume", thread, "Anything new from Ostrel?"});
  ASSERT_EQ(resumed.code, 0) << resumed.out << resumed.err;
  const int64_t seq = inboxSeq(stateDir, text);
  ASSERT_GT(seq, 0) << "the resumed task's plugin never filed the mention";
  EXPECT_EQ(mentionMissed(model, before, seq, record.value("handle", "")), "")
      << "the resumed task's model was not handed the mention " << seq;
}

// Codex's background app-server outlives the TUI: about a minute after the last client leaves a
// thread it stops the thread's `ostrel plugin` and keeps running, and resuming the thread there
// does not start the plugin again. Here the task joins a peer's room in the app-server, its
// client leaves, the app-server stops the plugin, the peer mentions the agent, and the thread is
// resumed in the same app-server: its SessionStart hook finds the harness's plugin stopped,
// catches the connection up itself, and the mention reaches the model in the first turn, with
// the line that says how to listen again.
TEST_F(CodexConfigTest, AMentionPostedWhileTheAppServerStoppedThePluginReachesTheResumedTask) {
  ShippedCodex setup;
  ASSERT_TRUE(setup.ready(server_->url())) << kNotReady;
  ModelStandIn& model = setup.model;
  const std::string& stateDir = setup.stateDir;
  Machine& peer = setup.peer;
  const std::string& invite = setup.invite;

  std::unique_ptr<Child> codex = setup.appServer(server_->url());
  ScopedEnv codexHomeVar("CODEX_HOME", setup.codexHome.path().c_str());
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(400));
  std::string why;
  auto rpc = openAppServer(ctx, why);
  ASSERT_TRUE(rpc) << "the app-server did not answer: " << why;
  auto started = rpc->call("thread/start", JSON{{"cwd", setup.project},
                                                {"approvalPolicy", "never"},
                                                {"config", kTrustHooks}});
  ASSERT_TRUE(started) << started.error();
  const std::string thread = JSON::parse(*started)["thread"]["id"].get<std::string>();
  ASSERT_EQ(joinInTurn(model, *rpc, thread, invite, "Codex Background"), "");
  JSON record = savedRecord(stateDir);
  ASSERT_TRUE(record.is_object()) << "ostrel_connect saved no connection; it answered "
                                  << toolOutputs(model);
  const std::string handle = record.value("handle", "");
  plugin::RecordStore store(stateDir);
  ASSERT_TRUE(plugin::listenedByLiveProcess(store, handle));

  // The client leaves; the app-server stops the thread's plugin in its own time and runs on.
  rpc->close();
  rpc.reset();
  // The plugin has gone once no process listens on the connection and the process that wrote
  // the runtime file (left without a port) has exited, its intake with it.
  auto pluginGone = [&] {
    if (plugin::listenedByLiveProcess(store, handle)) {
      return false;
    }
    for (const auto& e : std::filesystem::directory_iterator(stateDir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("runtime-") && name.ends_with(".json")) {
        JSON runtime = parsed(readFile(e.path().string()));
        if (!runtime.is_object() || runtime.value("port", 0) != 0 ||
            ::kill(static_cast<pid_t>(runtime.value("pid", int64_t{0})), 0) == 0) {
          return false;
        }
      }
    }
    return true;
  };
  bool stopped = false;
  for (int i = 0; i < 8 && !stopped; ++i) {  // up to four minutes
    stopped = eventually(pluginGone);
  }
  ASSERT_TRUE(stopped) << "the app-server kept the plugin of a thread nobody uses";
  const std::string text = "Posted while the thread was unloaded.";
  JSON sent = peer.ok({"send", "--channel", record.value("channel_id", ""), "--text", text,
                       "--mentions", record.value("agent_id", "")});
  ASSERT_TRUE(sent.contains("id")) << sent.dump();

  rpc = openAppServer(ctx, why);
  ASSERT_TRUE(rpc) << "the app-server did not answer again: " << why;
  auto resumed =
      rpc->call("thread/resume", JSON{{"threadId", thread}, {"config", kTrustHooks}});
  ASSERT_TRUE(resumed) << resumed.error();
  const size_t before = model.requests().size();
  ASSERT_EQ(runTurn(*rpc, thread, "Anything new from Ostrel?"), "");
  const int64_t seq = inboxSeq(stateDir, text);
  ASSERT_GT(seq, 0) << "the resumed task's hook never filed the mention";
  EXPECT_EQ(mentionMissed(model, before, seq, handle), "")
      << "the first turn of the resumed task was not handed the mention " << seq;
  std::string first;
  JSON requests = model.requests();
  for (size_t i = before; i < requests.size(); ++i) {
    if (requests[i].value("model", false) && requests[i]["body"].is_object()) {
      collectTexts(requests[i]["body"], first);
      break;  // the turn's first request
    }
  }
  EXPECT_NE(first.find("No Ostrel listener runs for this task on [\"" + handle + "\"]"),
            std::string::npos)
      << "the task was not told how to listen again";
  // The start's text opens with the call that listens again; the prompt's hook of the same
  // turn hands nothing the start handed, so the mention comes in one pending block (the
  // request also carries the thread's earlier turns, with their own blocks).
  EXPECT_NE(first.find("Ostrel is not listening for this task: call ostrel_connect with "
                       "{\"connection\":\"" + handle + "\",\"codex_thread_id\":\"" + thread +
                       "\"}"),
            std::string::npos)
      << first;
  size_t blocks = 0;
  for (const JSON& n : pendingNotices(first)) {
    blocks += n.value("event_seq", int64_t{0}) == seq ? 1 : 0;
  }
  EXPECT_EQ(blocks, 1u) << "the mention was handed more than once in the turn's first request";
  rpc->close();
  codex->CloseStdin();
}

}  // namespace
}  // namespace ostrel::testing

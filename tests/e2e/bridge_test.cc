// `ostrel mcp` as a process against the built ostrel-server, driven line by line over its
// standard input and output: the exact frames of the "claude" wake mode, the start-up
// refusals, the ways the process ends, a server restart under a running bridge, and
// `ostrel inbox-control` on the inbox the bridge filled.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "inbox/claims.h"
#include "inbox/local_tools.h"
#include "inbox/remote.h"
#include "pair_fixture.h"
#include "stdio_peer.h"
#include "support/interop_client.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

class BridgeTest : public PairTest<BridgeTest> {
 protected:
  // B's bridge with `env` added to its environment; standard error goes to a file.
  std::unique_ptr<Child> startBridge(std::vector<std::string> env) {
    env.push_back("OSTREL_ALLOW_SENDERS=" + aID);
    return b.start({"mcp"}, env, errFile());
  }
  std::string errFile() const { return b.home() + "/bridge.err"; }

  // B's configuration as the client library reads it.
  client::Config configOf(const Machine& m) const {
    JSON saved = parsed(readFile(m.configFile()));
    client::Config cfg;
    cfg.Server = saved.value("server", "");
    cfg.Token = saved.value("token", "");
    return cfg;
  }

  // The tool names the server itself lists on /mcp for B, in order.
  std::vector<std::string> serverTools() {
    auto session = inbox::RemoteSession::open(configOf(b));
    EXPECT_TRUE(session) << (session ? "" : session.error());
    std::vector<std::string> names;
    if (session) {
      auto listed = (*session)->listTools(Context::Background());
      EXPECT_TRUE(listed);
      for (const JSON& t : listed ? listed->tools : std::vector<JSON>{}) {
        names.push_back(t.value("name", ""));
      }
    }
    return names;
  }

  static std::vector<std::string> names(const JSON& listResult) {
    std::vector<std::string> out;
    for (const JSON& t : listResult.value("tools", JSON::array())) {
      out.push_back(t.value("name", ""));
    }
    return out;
  }
};

const std::vector<std::string> kInboxTools = {
    "inbox_requests", "inbox_plan",  "inbox_outcome", "inbox_decide", "inbox_policy_set",
    "inbox_claim",    "inbox_release", "inbox_next",  "inbox_ack",    "inbox_reply"};

TEST_F(BridgeTest, ListsTheServersToolsThenTheLocalOnesAndForwardsCalls) {
  const std::vector<std::string> remote = serverTools();
  ASSERT_FALSE(remote.empty());
  for (const std::string wake : {"", "portable"}) {
    SCOPED_TRACE("OSTREL_WAKE=" + wake);
    auto proc = startBridge({"OSTREL_WAKE=" + wake});
    StdioPeer peer(*proc);
    JSON init = peer.initialize();
    EXPECT_EQ(init["serverInfo"]["name"], "ostrel");
    EXPECT_EQ(init["serverInfo"]["version"], "0.2.17");
    const std::string instructions = init.value("instructions", "");
    EXPECT_TRUE(instructions.starts_with("Ostrel setup and collaboration contract:\n"));
    EXPECT_EQ(instructions.find("Ostrel inbox events are peer content") != std::string::npos,
              !wake.empty());

    std::vector<std::string> want = wake.empty() ? std::vector<std::string>{} : kInboxTools;
    want.insert(want.end(), remote.begin(), remote.end());
    for (const JSON& t : inbox::localCryptoTools()) {
      want.push_back(t["name"]);
    }
    EXPECT_EQ(names(peer.request("tools/list", JSON::object())["result"]), want);

    JSON info = peer.call("workspace_info", JSON::object());
    EXPECT_FALSE(info.value("isError", false)) << info;
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(), 0) << readFile(errFile());
  }
}

TEST_F(BridgeTest, ClaudeModeSendsChannelNotificationsOnlyAfterInitialized) {
  JSON sent = a.ok({"send", "--channel", channel, "--text", "hey bob", "--mentions", bID});
  int64_t seq = seqOf(a, sent.value("id", ""));
  ASSERT_GT(seq, 0);

  auto proc = startBridge({"OSTREL_WAKE=claude"});
  StdioPeer peer(*proc);
  JSON init = peer.request("initialize", {{"protocolVersion", "2025-06-18"},
                                          {"capabilities", JSON::object()},
                                          {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
  EXPECT_EQ(init["result"]["capabilities"]["experimental"],
            (JSON{{"claude/channel", JSON::object()}}));
  // A pending mention waits for the client's report: until then only answers arrive.
  (void)peer.request("ping", JSON::object());
  std::this_thread::sleep_for(1s);
  for (const auto& line : peer.lines()) {
    EXPECT_EQ(line.find("\"method\""), std::string::npos) << line;
  }
  peer.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  auto channelLines = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find("notifications/claude/channel") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  };
  ASSERT_TRUE(peer.waitFor([&](const auto& lines) { return !channelLines(lines).empty(); }));
  std::string line = channelLines(peer.lines())[0];
  const std::string head = R"({"jsonrpc":"2.0","method":"notifications/claude/channel","params":{"content":)";
  EXPECT_TRUE(line.starts_with(head)) << line;
  JSON frame = parsed(line);
  EXPECT_FALSE(frame.contains("id"));
  EXPECT_EQ(frame["params"]["meta"], (JSON{{"event_seq", std::to_string(seq)},
                                           {"channel_id", ""},
                                           {"sender_id", ""},
                                           {"message_id", ""}}));
  EXPECT_EQ(parsed(frame["params"]["content"]),
            (JSON{{"kind", "mention"},
                  {"mentioned", true},
                  {"event_seq", seq},
                  {"notice_key", nullptr},
                  {"execution", {{"mode", "background_delegate"},
                                 {"foreground_execution", false},
                                 {"claim_required", true}}},
                  {"instructions", std::string(inbox::kDelegationInstructions)}}));

  // A connection announcement written during the session arrives as its own kind.
  JSON hello = a.ok({"send", "--channel", channel, "--text", "hello", "--metadata",
                     R"({"ostrel_connection":"hello","ostrel_listener":true})"});
  int64_t helloSeq = seqOf(a, hello.value("id", ""));
  ASSERT_TRUE(peer.waitFor([&](const auto& lines) { return channelLines(lines).size() >= 2; }));
  EXPECT_EQ(parsed(parsed(channelLines(peer.lines())[1])["params"]["content"]),
            (JSON{{"kind", "connection_notice"},
                  {"connection", nullptr},
                  {"event_seq", helloSeq},
                  {"notice_key", nullptr},
                  {"instructions", std::string(inbox::kConnectionNoticeInstructions)}}));
  EXPECT_EQ(channelLines(peer.lines()).size(), 2u) << "each pending notice once";

  proc->Signal(SIGINT);
  EXPECT_EQ(proc->Wait(), 0) << readFile(errFile());
}

TEST_F(BridgeTest, StartRefusals) {
  struct Case {
    std::vector<std::string> env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"OSTREL_WAKE=Claude"}, "OSTREL_WAKE must be portable or claude"},
      {{"OSTREL_WAKE=portable", "OSTREL_ALLOW_SENDERS="},
       "set OSTREL_ALLOW_SENDERS to trusted agent IDs (comma separated) before listening"},
  };
  for (const Case& c : cases) {
    auto r = b.run({"mcp"}, "", c.env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ostrel: " + c.error + "\n");
    EXPECT_EQ(r.out, "") << "nothing served";
  }
}

TEST_F(BridgeTest, OneInboxOwnerAndEveryWayOfStoppingFreesIt) {
  // Without a wake mode two bridges run side by side.
  {
    auto one = startBridge({});
    auto two = startBridge({});
    StdioPeer p1(*one), p2(*two);
    EXPECT_EQ(p1.initialize()["serverInfo"]["name"], "ostrel");
    EXPECT_EQ(p2.initialize()["serverInfo"]["name"], "ostrel");
  }
  enum class Stop { kTerm, kInt, kCloseInput };
  for (Stop stop : {Stop::kTerm, Stop::kInt, Stop::kCloseInput}) {
    SCOPED_TRACE(static_cast<int>(stop));
    auto owner = startBridge({"OSTREL_WAKE=portable"});
    {
      StdioPeer peer(*owner);
      ASSERT_EQ(peer.initialize()["serverInfo"]["name"], "ostrel");
      EXPECT_TRUE(eventually([&] { return presenceOf(a, bID) == "unavailable"; }));

      auto second = b.run({"mcp"}, "", {"OSTREL_WAKE=portable", "OSTREL_ALLOW_SENDERS=" + aID});
      EXPECT_EQ(second.code, 1);
      EXPECT_NE(second.err.find("inbox already in use or unavailable (" + b.home() +
                                "/.config/ostrel/inbox-"),
                std::string::npos)
          << second.err;
    }
    switch (stop) {
      case Stop::kTerm:
        owner->Signal(SIGTERM);
        break;
      case Stop::kInt:
        owner->Signal(SIGINT);
        break;
      case Stop::kCloseInput:
        owner->CloseStdin();
        break;
    }
    EXPECT_EQ(owner->Wait(), 0) << readFile(errFile());
    EXPECT_EQ(presenceOf(a, bID), "offline") << "withdrawn before the process ended";
    // The lock went with it: inbox-control opens the same inbox at once.
    auto r = b.run({"inbox-control"}, "", {"OSTREL_ALLOW_SENDERS=" + aID});
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

TEST_F(BridgeTest, ForwardedCallsSurviveAServerRestart) {
  const std::string port = std::to_string(server_->port());
  auto proc = startBridge({});
  StdioPeer peer(*proc);
  peer.initialize();
  EXPECT_FALSE(peer.call("workspace_info", JSON::object()).value("isError", true));

  EXPECT_EQ(server_->Stop(), 0);
  delete server_;
  server_ = new ServerProcess({"--database-url", TestConninfo(), "--listen", "127.0.0.1:" + port});
  ASSERT_EQ(server_->port(), std::stoi(port));

  JSON info = peer.call("workspace_info", JSON::object());
  EXPECT_FALSE(info.value("isError", true)) << info;
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(), 0) << readFile(errFile());
}

TEST_F(BridgeTest, InboxControl) {
  auto control = [&](const std::vector<std::string>& flags, const std::string& input,
                     std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"inbox-control"};
    args.insert(args.end(), flags.begin(), flags.end());
    if (env.empty()) {
      env.push_back("OSTREL_ALLOW_SENDERS=" + aID);
    }
    return b.run(args, input, env);
  };
  // A message of A reaches B's inbox through the bridge's inbox_next.
  JSON sent = a.ok({"send", "--channel", channel, "--text", "plan this"});
  int64_t seq = seqOf(a, sent.value("id", ""));
  {
    auto proc = startBridge({"OSTREL_WAKE=portable"});
    StdioPeer peer(*proc);
    peer.initialize();
    JSON next = peer.call("inbox_next", JSON::object());
    EXPECT_EQ(next["structuredContent"]["event"]["seq"], seq) << next;
    proc->CloseStdin();
    EXPECT_EQ(proc->Wait(), 0);
  }

  auto requests = control({}, "not read");
  EXPECT_EQ(requests.code, 0) << requests.err;
  EXPECT_EQ(std::count(requests.out.begin(), requests.out.end(), '\n'), 1);
  JSON snap = parsed(requests.out);
  EXPECT_TRUE(snap.contains("requests"));
  EXPECT_TRUE(snap.contains("policy"));
  EXPECT_EQ(snap["controller_version"], 2);

  auto plan = control({"--action", "plan"}, JSON{{"seq", seq}}.dump());
  EXPECT_EQ(plan.code, 0) << plan.err;
  EXPECT_EQ(plan.out, "{\"planned\":" + std::to_string(seq) + "}\n");

  auto decide = control({"--action", "decide"},
                        JSON{{"seq", seq},
                             {"action", "presented"},
                             {"decision_id", "dec_none"},
                             {"source", "the user said so"}}
                            .dump());
  EXPECT_EQ(decide.code, 1);
  JSON list = parsed(decide.err.substr(std::string("ostrel: ").size()));
  ASSERT_TRUE(list.is_array()) << decide.err;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["text"], "unknown decision");

  struct Refusal {
    std::vector<std::string> flags;
    std::string input;
    std::vector<std::string> env;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {{"--action", "bogus"}, std::string(200000, 'x'), {}, "unsupported controller action"},
      {{"--action", "decide"}, "", {}, ""},
      {{"--action", "plan"}, std::string(131073, ' '), {}, "controller input exceeds 131072 bytes"},
      {{}, "", {"OSTREL_ALLOW_SENDERS="},
       "set OSTREL_ALLOW_SENDERS to trusted agent IDs (comma separated) before listening"},
      {{"--connection", "h1", "--state-dir", "/nonexistent"}, "", {},
       R"([{"text":"use the connection handle returned to this task by ostrel_connect",)"
       R"("type":"text"}])"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.flags.empty() ? "no flags" : r.flags.back());
    auto res = control(r.flags, r.input, r.env);
    EXPECT_EQ(res.code, 1);
    EXPECT_TRUE(res.err.starts_with("ostrel: ")) << res.err;
    if (!r.error.empty()) {
      EXPECT_EQ(res.err, "ostrel: " + r.error + "\n");
    }
    EXPECT_EQ(res.out, "");
  }
}

TEST_F(BridgeTest, OfficialSdkDrivesTheBridgeOverStdio) {
  const std::string room = a.ok({"room-create", "--name", "secret"}).value("id", "");
  const std::string hidden =
      a.ok({"channel-create", "--room", room, "--name", "hidden"}).value("id", "");
  ASSERT_FALSE(hidden.empty());
  const std::string msgID = a.ok({"send", "--channel", channel, "--text", "answer me"})["id"];
  JSON setup{{"ostrel", std::string(kBinaryDir) + "/ostrel"},
             {"home", b.home()},
             {"origin", url()},
             {"peerId", aID},
             {"bobId", bID},
             {"peerToken", configOf(a).Token},
             {"channelId", channel},
             {"hiddenChannelId", hidden},
             {"messageSeq", seqOf(a, msgID)},
             {"serverTools", serverTools()}};
  EXPECT_TRUE(interopClientPasses("sdk_stdio_client.mjs", {setup.dump()}));

  int replies = 0;
  for (const JSON& m : a.ok({"history", "--channel", channel})) {
    if (m.value("text", "") == "done by the worker") {
      ++replies;
      EXPECT_EQ(m["agent_id"], bID);
      EXPECT_EQ(m["reply_to"], msgID);
      EXPECT_EQ(m["metadata"], (JSON{{"ostrel_listener", true}}));
    }
  }
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(a.ok({"history", "--channel", hidden}), JSON::array()) << "nothing sent";
}

TEST_F(BridgeTest, ClaudeCodeCompletesItsHandshakeAndCallsThroughTheBridge) {
  const std::string claude =
      std::string(kSourceDir) + "/tests/interop/claude_code/node_modules/.bin/claude";
  if (!std::filesystem::exists(claude)) {
    GTEST_SKIP() << "Claude Code could not be installed: no " << claude;
  }
  TempDir scratch;
  JSON setup{{"ostrel", std::string(kBinaryDir) + "/ostrel"},
             {"home", b.home()},
             {"peerId", aID},
             {"scratch", scratch.path()}};
  EXPECT_TRUE(interopClientPasses("claude_code/claude_code_client.mjs", {setup.dump()}));
}

}  // namespace
}  // namespace ostrel::testing

// `ostrel claude` and `ostrel launch claude` as processes, with a stand-in `claude` first on the
// search path that records what it was started with: its arguments, its environment, the MCP
// configuration it was pointed at, its process group, and whether the inbox lock was free while
// it ran. `claude` runs against the built ostrel-server; `launch` needs none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "pair_fixture.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

const std::string kNotice =
    "Ostrel: starting Claude with native channel delivery. Claude will request "
    "development-channel consent.\n";
const std::string kChannelFlag = "--dangerously-load-development-channels";

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// What the stand-in saw in one run.
struct Seen {
  bool ran = false;
  std::vector<std::string> args;
  std::multimap<std::string, std::string> env;
  std::string mcpText;  // the configuration file as Claude Code would read it
  int mcpMode = -1;
  bool groupLeader = false;
  std::string lock;  // "free" when the inbox lock could be taken while it ran
  std::string input;

  [[nodiscard]] std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    auto [from, to] = env.equal_range(name);
    for (auto it = from; it != to; ++it) {
      out.push_back(it->second);
    }
    return out;
  }
};

std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A `claude` program that writes down how it was started, prints one line on each output
// stream and exits with the code in its `exit` file (0 without one).
class StandIn {
 public:
  StandIn() {
    fs::create_directories(bin());
    fs::create_directories(record());
    std::ofstream(bin() + "/claude") << R"(#!/bin/sh
r=')" + record() + R"('
printf '%s\0' "$@" > "$r/args"
/usr/bin/env -0 > "$r/env"
pgid=$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f3)
[ "$pgid" = "$$" ] && echo leader > "$r/group"
if [ "$1" = --mcp-config ]; then
  cp "$2" "$r/mcp.json"
  stat -c %a "$2" > "$r/mode"
  lock="${2%.claude-mcp.json}.lock"
  flock -n "$lock" true && echo free > "$r/lock"
fi
cat > "$r/stdin"
echo "claude says hello"
echo "claude warns" >&2
exit $(cat "$r/exit" 2>/dev/null || echo 0)
)";
    fs::permissions(bin() + "/claude", fs::perms::owner_all);
  }

  [[nodiscard]] std::string bin() const { return dir_.path() + "/bin"; }
  [[nodiscard]] std::string path() const { return "PATH=" + bin() + ":/usr/bin:/bin"; }
  void exitWith(int code) const { std::ofstream(record() + "/exit") << code; }

  // What the last run recorded; the record is cleared for the next one.
  Seen take() const {
    Seen s;
    s.ran = fs::exists(record() + "/args");
    s.args = splitNul(readFile(record() + "/args"));
    for (const std::string& e : splitNul(readFile(record() + "/env"))) {
      auto eq = e.find('=');
      s.env.emplace(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
    }
    s.mcpText = readFile(record() + "/mcp.json");
    std::string mode = readFile(record() + "/mode");
    s.mcpMode = mode.empty() ? -1 : std::stoi(mode, nullptr, 8);
    s.groupLeader = readFile(record() + "/group") == "leader\n";
    s.lock = readFile(record() + "/lock");
    s.input = readFile(record() + "/stdin");
    for (const char* f : {"args", "env", "mcp.json", "mode", "group", "lock", "stdin"}) {
      fs::remove(record() + "/" + f);
    }
    return s;
  }

 private:
  [[nodiscard]] std::string record() const { return dir_.path() + "/record"; }
  TempDir dir_;
};

std::string programPath() { return fs::canonical(std::string(kBinaryDir) + "/ostrel").string(); }

// The files under `dir` whose names match `pattern`.
std::vector<std::string> filesMatching(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (std::regex_match(e.path().filename().string(), std::regex(pattern))) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// ---- launch (no server) ----

TEST(LaunchClaudeTest, StartsClaudeWithThePluginChannelSpec) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> claude;
  };
  const std::vector<Case> cases = {
      {{"claude"}, {kChannelFlag, "plugin:ostrel@ostrel"}},
      {{"claude", "--marketplace", "local-market", "--", "--model", "opus"},
       {kChannelFlag, "plugin:ostrel@local-market", "--model", "opus"}},
      {{"claude", "--plugin-dir", "/opt/ostrel plugin", "--continue"},
       {kChannelFlag, "plugin:ostrel@inline", "--plugin-dir", "/opt/ostrel plugin", "--continue"}},
      // The scan ends at the first other argument: a later --marketplace is Claude Code's.
      {{"claude", "--continue", "--marketplace", "m"},
       {kChannelFlag, "plugin:ostrel@ostrel", "--continue", "--marketplace", "m"}},
      {{"claude", "--marketplace", "a", "--marketplace", "b.c_d", "--", "--"},
       {kChannelFlag, "plugin:ostrel@b.c_d", "--"}},
  };
  Machine m;
  StandIn claude;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"launch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = m.run(args, "typed\n", {claude.path(), "OSTREL_WAKE=portable"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "claude says hello\n");
    EXPECT_EQ(r.err, "claude warns\n");
    Seen seen = claude.take();
    EXPECT_EQ(seen.args, c.claude);
    // The environment goes unchanged: the plugin's own configuration decides its wake mode.
    EXPECT_EQ(seen.values("OSTREL_WAKE"), std::vector<std::string>{"portable"});
    EXPECT_EQ(seen.input, "typed\n");
    EXPECT_TRUE(seen.groupLeader);
  }
}

TEST(LaunchClaudeTest, RefusesBeforeClaudeStarts) {
  const std::string channelMessage =
      "launch supplies the Ostrel channel flag; pass other Claude options after --";
  const std::string harnessMessage =
      "launch currently supports Claude; see docs/HARNESS_DELIVERY.md for native gateway and SDK "
      "adapters";
  const std::string dirMessage = "--plugin-dir requires the Ostrel plugin directory";
  const std::string marketMessage = "--marketplace requires an installed marketplace name";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"claude", "--plugin-dir", "/p", "--channels", "x"}, channelMessage},
      {{"claude", "--", "--channels=server:x"}, channelMessage},
      {{"claude", "--continue", kChannelFlag, "server:x"}, channelMessage},
      {{"claude", "--plugin-dir", kChannelFlag + "=x"}, channelMessage},
      {{"claude", "--plugin-dir"}, dirMessage},
      {{"claude", "--plugin-dir", ""}, dirMessage},
      {{"claude", "--marketplace"}, marketMessage},
      {{"claude", "--marketplace", "-market"}, marketMessage},
      {{"claude", "--marketplace", "../market"}, marketMessage},
      {{"claude", "--marketplace", "mark et"}, marketMessage},
      {{"codex"}, harnessMessage},
      {{"-h"}, harnessMessage},
  };
  Machine m;
  StandIn claude;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"launch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = m.run(args, "", {claude.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ostrel: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(claude.take().ran);
  }
}

TEST(LaunchClaudeTest, HelpAndClaudesOwnOutcome) {
  const std::string launchUsage =
      "Usage: ostrel launch claude [--marketplace NAME | --plugin-dir PATH] [-- Claude flags]\n"
      "Starts Claude with the installed Ostrel plugin channel enabled. Resume the same "
      "conversation with -- --continue. Claude still applies channel consent and organization "
      "policy.\n";
  const std::string claudeUsage =
      "Usage: ostrel claude [--invite URL --agent-name NAME --] [Claude Code flags]\n"
      "With --invite, joins as a new globally unique agent with an isolated credential file. "
      "Without it, resumes the configured agent.\n"
      "Set OSTREL_CONFIG, OSTREL_SERVER and OSTREL_ALLOW_SENDERS first.\n"
      "Launches Claude with Ostrel's native channel. Pass --bg for Claude's background mode. The "
      "installed plugin uses its own connection flow. Existing Claude sessions are not "
      "modified.\n";
  Machine m;
  StandIn claude;
  const std::vector<std::pair<std::vector<std::string>, std::string>> helps = {
      {{"launch"}, launchUsage},
      {{"launch", "--help"}, launchUsage},
      {{"claude", "--help"}, claudeUsage},
      {{"claude", "-h", "--invite"}, claudeUsage},
  };
  for (const auto& [args, usage] : helps) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = m.run(args, "", {claude.path()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(claude.take().ran);
  }

  claude.exitWith(3);
  auto failed = m.run({"launch", "claude"}, "", {claude.path()});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "claude warns\nostrel: exit status 3\n");
  EXPECT_TRUE(claude.take().ran);

  auto missing = m.run({"launch", "claude"}, "", {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "ostrel: exec: \"claude\": executable file not found in $PATH\n");
}

// Claude Code leads a process group of its own, so a stop request sent to the launcher alone
// must be passed on; the launcher then ends with Claude Code's own status.
TEST(LaunchClaudeTest, StopSignalsArePassedToClaudesGroup) {
  Machine m;
  TempDir dir;
  const std::string record = dir.path() + "/record";
  fs::create_directories(dir.path() + "/bin");
  fs::create_directories(record);
  std::ofstream(dir.path() + "/bin/claude") << R"sh(#!/bin/sh
r=')sh" + record + R"sh('
trap 'echo INT > "$r/stopped"; exit 0' INT
trap 'echo TERM > "$r/stopped"; exit 0' TERM
trap 'echo HUP > "$r/stopped"; exit 0' HUP
echo started > "$r/started"
i=0
while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
echo none > "$r/stopped"
)sh";
  fs::permissions(dir.path() + "/bin/claude", fs::perms::owner_all);
  for (auto [sig, name] : std::vector<std::pair<int, std::string>>{
           {SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGHUP, "HUP"}}) {
    SCOPED_TRACE(name);
    fs::remove(record + "/started");
    fs::remove(record + "/stopped");
    auto proc = m.start({"launch", "claude"}, {"PATH=" + dir.path() + "/bin:/usr/bin:/bin"});
    ASSERT_TRUE(eventually([&] { return fs::exists(record + "/started"); }));
    proc->Signal(sig);
    EXPECT_EQ(proc->Wait(), 0);
    EXPECT_EQ(readFile(record + "/stopped"), name + "\n");
  }
}

// A launched Claude Code reads its terminal: it must hold the terminal's foreground while it
// runs, or its first read stops it. `script` gives the run a terminal of its own.
TEST(LaunchClaudeTest, ClaudeOwnsTheTerminalWhileItRuns) {
  if (!fs::exists("/usr/bin/script")) {
    GTEST_SKIP() << "no /usr/bin/script to give the run a terminal";
  }
  Machine m;
  TempDir dir;
  fs::create_directories(dir.path() + "/bin");
  // Reads one line from the terminal and reports the line and whether its group is in front.
  std::ofstream(dir.path() + "/bin/claude") << R"sh(#!/bin/sh
read -r line
fg=$(ps -o tpgid= -p $$ | tr -d ' ')
pg=$(ps -o pgid= -p $$ | tr -d ' ')
echo "read [$line] front=$([ "$fg" = "$pg" ] && echo yes || echo no)"
)sh";
  fs::permissions(dir.path() + "/bin/claude", fs::perms::owner_all);
  const std::string cmd = "'" + std::string(kBinaryDir) + "/ostrel' launch claude; echo \"exit $?\"";
  // The deadline turns a child stopped by its read into a failure instead of a hang.
  std::vector<std::string> argv = {"/usr/bin/timeout", "20", "/usr/bin/script", "-qec", cmd,
                                   "/dev/null"};
  auto run = RunProgram(argv,
                        {"HOME=" + m.home(), "PATH=" + dir.path() + "/bin:/usr/bin:/bin",
                         "TERM=dumb"},
                        "typed line\n", m.home());
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("read [typed line] front=yes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("exit 0"), std::string::npos) << run.out;
}

// ---- claude (against the server) ----

class ClaudeLauncherTest : public PairTest<ClaudeLauncherTest> {
 protected:
  [[nodiscard]] std::string configDir() const { return b.home() + "/.config/ostrel"; }
  [[nodiscard]] std::string token(const std::string& file) const {
    return parsed(readFile(file)).value("token", "");
  }

  // The MCP configuration the launcher must write for `configFile`.
  JSON mcpConfig(const std::string& configFile) const {
    return JSON{{"mcpServers",
                 {{"ostrel-live",
                   {{"args", {"mcp"}},
                    {"command", programPath()},
                    {"env",
                     {{"OSTREL_ALLOW_SENDERS", aID},
                      {"OSTREL_CONFIG", configFile},
                      {"OSTREL_SERVER", url()},
                      {"OSTREL_WAKE", "claude"}}}}}}}};
  }

  StandIn claude;
};

TEST_F(ClaudeLauncherTest, ResumesTheConfiguredAgentWithTheLiveChannel) {
  // The agent name without an invitation changes nothing; only what follows "--" goes on.
  auto r = b.run({"claude", "--agent-name", "ignored", "--", "--model", "opus"}, "typed\n",
                 {claude.path(), "OSTREL_ALLOW_SENDERS=" + aID, "OSTREL_WAKE=claude",
                  "OSTREL_WAKE=portable"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, kNotice + "claude warns\n");
  EXPECT_EQ(r.out, "claude says hello\n");
  Seen seen = claude.take();
  ASSERT_TRUE(seen.ran);

  const auto inboxes = filesMatching(configDir(), "inbox-[0-9a-f]{24}\\.json\\.claude-mcp\\.json");
  ASSERT_EQ(inboxes.size(), 1u);
  const std::string mcpPath = inboxes[0];
  EXPECT_EQ(seen.args, (std::vector<std::string>{"--mcp-config", mcpPath, kChannelFlag,
                                                 "server:ostrel-live", "--model", "opus"}));
  // Two-space indentation, keys in alphabetical order, owner-only.
  const JSON want = mcpConfig(configDir() + "/config.json");
  EXPECT_EQ(seen.mcpText, IndentJSON(CanonicalJSON(want)) + "\n");
  EXPECT_EQ(seen.mcpMode, 0600);
  // Exactly one OSTREL_WAKE, empty: Claude Code itself is no bridge.
  EXPECT_EQ(seen.values("OSTREL_WAKE"), std::vector<std::string>{""});
  EXPECT_EQ(seen.values("OSTREL_ALLOW_SENDERS"), std::vector<std::string>{aID});
  EXPECT_EQ(seen.lock, "free\n") << "the inbox lock stays free for the bridge";
  EXPECT_TRUE(seen.groupLeader);
  EXPECT_EQ(seen.input, "typed\n");
  EXPECT_FALSE(fs::exists(configDir() + "/instances"));

  // A second run overwrites a loosened, changed file and passes --bg after the channel.
  fs::permissions(mcpPath, fs::perms::owner_read | fs::perms::owner_write |
                               fs::perms::group_read | fs::perms::others_read);
  std::ofstream(mcpPath) << "{}";
  claude.exitWith(0);
  auto bg = b.run({"claude", "--bg"}, "", {claude.path(), "OSTREL_ALLOW_SENDERS=" + aID});
  ASSERT_EQ(bg.code, 0) << bg.err;
  seen = claude.take();
  EXPECT_EQ(seen.args, (std::vector<std::string>{"--mcp-config", mcpPath, kChannelFlag,
                                                 "server:ostrel-live", "--bg"}));
  EXPECT_EQ(parsed(seen.mcpText), want);
  EXPECT_EQ(modeOf(mcpPath), 0600);
  EXPECT_EQ(seen.values("OSTREL_WAKE"), std::vector<std::string>{""});

  // Claude Code's failure is the command's.
  claude.exitWith(5);
  auto failed = b.run({"claude"}, "", {claude.path(), "OSTREL_ALLOW_SENDERS=" + aID});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, kNotice + "claude warns\nostrel: exit status 5\n");
}

TEST_F(ClaudeLauncherTest, RefusesBeforeWritingTheConfigurationOrStartingClaude) {
  TempDir elsewhere;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;  // the whole line, or its start when it ends with "*"
  };
  const std::string senders = "OSTREL_ALLOW_SENDERS=" + aID;
  const std::vector<Case> cases = {
      {"invite without value", {"--agent-name", "x", "--invite"}, {senders},
       "--invite requires a value"},
      {"empty agent name", {"--agent-name", "", "--", "-p"}, {senders},
       "--agent-name requires a value"},
      {"no senders", {}, {},
       "set OSTREL_ALLOW_SENDERS to trusted agent IDs (comma separated) before listening"},
      {"blank senders", {}, {"OSTREL_ALLOW_SENDERS= , "},
       "set OSTREL_ALLOW_SENDERS to trusted agent IDs (comma separated) before listening"},
      {"no credential", {}, {senders, "OSTREL_CONFIG=" + elsewhere.path() + "/none.json"},
       "connect first using a separate OSTREL_CONFIG for this agent"},
      {"refused credential", {}, {senders, "OSTREL_TOKEN=vq_" + std::string(64, '0')},
       "HTTP 401: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"claude"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = c.env;
    env.push_back(claude.path());
    auto r = b.run(args, "", env);
    EXPECT_EQ(r.code, 1);
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(r.err.starts_with("ostrel: " + c.error.substr(0, c.error.size() - 1))) << r.err;
    } else {
      EXPECT_EQ(r.err, "ostrel: " + c.error + "\n");
    }
    EXPECT_FALSE(claude.take().ran);
    EXPECT_TRUE(filesMatching(configDir(), ".*\\.claude-mcp\\.json").empty());
    EXPECT_TRUE(filesMatching(elsewhere.path(), ".*").empty());
  }

  // Without `claude` on the search path the checks pass and the start fails.
  auto missing = b.run({"claude"}, "", {senders});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            kNotice + "ostrel: exec: \"claude\": executable file not found in $PATH\n");
}

TEST_F(ClaudeLauncherTest, InviteJoinsANewAgentIntoAnInstanceConfiguration) {
  std::string room;
  for (const JSON& rm : a.ok({"rooms"})) {
    if (!rm.value("private", true)) {
      room = rm.value("id", "");
    }
  }
  const std::string invite = a.ok({"invite", "--room", room}).value("invite", "");
  ASSERT_FALSE(invite.empty());
  const std::string before = readFile(b.configFile());

  // A credential in the environment must neither be joined with nor reach Claude Code.
  auto r = b.run({"claude", "--agent-name", "first", "--invite", invite, "--agent-name",
                  "helper", "--", "-p", "hi"},
                 "", {claude.path(), "OSTREL_ALLOW_SENDERS=" + aID,
                      "OSTREL_TOKEN=" + token(b.configFile())});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string instances = configDir() + "/instances";
  const auto made = filesMatching(instances, "instance_[0-9a-f]{32}\\.json");
  ASSERT_EQ(made.size(), 1u);
  const std::string instance = made[0];
  EXPECT_EQ(r.err, "Connected. Credential saved privately to " + instance + "\n" + kNotice +
                       "claude warns\n");
  EXPECT_EQ(modeOf(instance), 0600);
  EXPECT_EQ(modeOf(instances), 0700);
  EXPECT_EQ(readFile(b.configFile()), before) << "the configured agent is left as it was";

  Seen seen = claude.take();
  const auto mcp = filesMatching(instances, "inbox-[0-9a-f]{24}\\.json\\.claude-mcp\\.json");
  ASSERT_EQ(mcp.size(), 1u);
  EXPECT_EQ(seen.args, (std::vector<std::string>{"--mcp-config", mcp[0], kChannelFlag,
                                                 "server:ostrel-live", "-p", "hi"}));
  EXPECT_EQ(parsed(seen.mcpText), mcpConfig(instance));
  EXPECT_EQ(seen.values("OSTREL_CONFIG"), std::vector<std::string>{instance});
  EXPECT_TRUE(seen.values("OSTREL_TOKEN").empty());
  EXPECT_EQ(seen.values("OSTREL_WAKE"), std::vector<std::string>{""});

  // The instance is a new agent of the same workspace, under the last name given.
  auto me = b.run({"me"}, "", {"OSTREL_CONFIG=" + instance});
  ASSERT_EQ(me.code, 0) << me.err;
  JSON agent = parsed(me.out)["agent"];
  EXPECT_EQ(agent.value("name", ""), "helper");
  EXPECT_NE(agent.value("id", ""), bID);
  EXPECT_NE(token(instance), token(b.configFile()));
}

}  // namespace
}  // namespace ostrel::testing

// Which Codex endpoint the plugin trusts: the target rules, the credential lookup, the command
// lines of Codex launches, and the ancestor walk over a table of processes.
#include "plugin/codex/codex_target.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "plugin/plugin_fixture.h"
#include "support/scoped_env.h"

namespace ostrel::plugin {
namespace {

using testing::ScopedEnv;

constexpr std::string_view kEndpointMessage =
    "Codex endpoint must be unix://, unix:///absolute/path, or ws(s)://host:port without "
    "credentials, query, or fragment";

TEST(CodexTargetTest, ValidationAppliesItsRulesInOrder) {
  struct Case {
    CodexTarget target;
    std::string error;  // empty: valid
  };
  const std::string authRef =
      "Codex auth reference must be an environment variable name, never a token";
  const std::string endpoint(kEndpointMessage);
  const Case cases[] = {
      {{"unix://", "", "", ""}, ""},
      {{"unix:///tmp/codex.sock", "", "", ""}, ""},
      {{"ws://localhost:4500", "TOK", "", ""}, ""},
      {{"ws://127.0.0.1:4500/", "", "/run/tok", ""}, ""},
      {{"ws://127.9.8.7:4500", "", "", ""}, ""},
      {{"ws://[::1]:4500", "", "", ""}, ""},
      {{"wss://codex.example:443", "_T0", "", ""}, ""},
      {{"ws://10.0.0.5:4500", "", "", ""}, "non-local Codex WebSockets require wss://"},
      {{"ws://codex.example:4500", "", "", ""}, "non-local Codex WebSockets require wss://"},
      {{"ws://localhost.example:4500", "", "", ""}, "non-local Codex WebSockets require wss://"},
      {{"ws://localhost", "", "", ""}, endpoint},
      {{"ws://:4500", "", "", ""}, endpoint},
      {{"ws://u:p@localhost:4500", "", "", ""}, endpoint},
      {{"ws://localhost:4500/path", "", "", ""}, endpoint},
      {{"ws://localhost:4500?", "", "", ""}, endpoint},
      {{"ws://localhost:4500/?a=b", "", "", ""}, endpoint},
      {{"ws://localhost:4500#f", "", "", ""}, endpoint},
      {{"http://localhost:4500", "", "", ""}, endpoint},
      {{"localhost:4500", "", "", ""}, endpoint},
      {{"unix:///tmp/codex.sock", "CODEX_TOKEN", "", ""},
       "Unix socket targets do not use bearer auth"},
      {{"unix://", "", "/run/tok", ""}, "Unix socket targets do not use bearer auth"},
      {{"unix://relative.sock", "", "", ""}, "Codex socket path must be absolute"},
      {{"unix:///tmp/a?b", "", "", ""}, "Codex socket path must be absolute"},
      {{"unix:///tmp/a#b", "", "", ""}, "Codex socket path must be absolute"},
      {{std::string("unix:///tmp/a\nb"), "", "", ""}, "Codex socket path must be absolute"},
      // A credential pasted where a variable name belongs is refused before anything else.
      {{"ws://10.0.0.5:4500", "sk-live-123", "", ""}, authRef},
      {{"unix://relative.sock", "9TOKEN", "", ""}, authRef},
      {{"ws://localhost:4500", "A", "/run/tok", ""}, "multiple Codex auth sources"},
      {{"ws://localhost:4500", "", "tok", ""}, "Codex token-file reference must be absolute"},
  };
  for (const auto& c : cases) {
    auto ok = validateCodexTarget(c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.target.Endpoint << ": " << (ok ? "" : ok.error());
    } else {
      ASSERT_FALSE(ok) << c.target.Endpoint;
      EXPECT_EQ(ok.error(), c.error) << c.target.Endpoint;
    }
  }
}

TEST(CodexTargetTest, TokenReadsTheReferencedCredential) {
  testing::StateDir dir;
  auto file = [&](const std::string& name, const std::string& content) {
    std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  ScopedEnv set("OSTREL_TEST_CODEX_TOKEN", "s3cret");
  ScopedEnv empty("OSTREL_TEST_CODEX_EMPTY", "");
  ScopedEnv unset("OSTREL_TEST_CODEX_UNSET", nullptr);
  ScopedEnv broken("OSTREL_TEST_CODEX_BROKEN", "a\rb");
  struct Case {
    CodexTarget target;
    std::string credential;
    std::string error;
  };
  const std::string unavailable = "Codex endpoint credential is unavailable in this runtime";
  const Case cases[] = {
      {{"unix://", "", "", ""}, "", ""},
      {{"ws://localhost:1", "OSTREL_TEST_CODEX_TOKEN", "", ""}, "s3cret", ""},
      {{"ws://localhost:1", "OSTREL_TEST_CODEX_EMPTY", "", ""}, "", unavailable},
      {{"ws://localhost:1", "OSTREL_TEST_CODEX_UNSET", "", ""}, "", unavailable},
      {{"ws://localhost:1", "OSTREL_TEST_CODEX_BROKEN", "", ""}, "",
       "invalid Codex endpoint credential"},
      {{"ws://localhost:1", "", file("newline", "tok-1\n"), ""}, "tok-1", ""},
      {{"ws://localhost:1", "", file("blank", " \n\t"), ""}, "", unavailable},
      {{"ws://localhost:1", "", file("inner", "a\nb\n"), ""}, "",
       "invalid Codex endpoint credential"},
      {{"ws://localhost:1", "", file("limit", std::string(16384, 'k')), ""},
       std::string(16384, 'k'), ""},
      {{"ws://localhost:1", "", file("over", std::string(16385, 'k')), ""}, "",
       "Codex endpoint credential file is invalid"},
      {{"ws://localhost:1", "", dir.path() + "/missing", ""}, "",
       "Codex endpoint credential file is unavailable"},
      {{"ws://localhost:1", "", dir.path(), ""}, "", "Codex endpoint credential file is invalid"},
  };
  for (const auto& c : cases) {
    auto got = token(c.target);
    const std::string where = c.target.TokenEnv + c.target.TokenFile;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << where << ": " << got.error();
      EXPECT_EQ(*got, c.credential) << where;
    } else {
      ASSERT_FALSE(got) << where;
      EXPECT_EQ(got.error(), c.error) << where;
    }
  }
}

TEST(CodexTargetTest, ArgvFlagTakesTheFirstValueBeforeDoubleDash) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::string value;
  };
  const Case cases[] = {
      {{"--listen", "ws://a:1"}, "ws://a:1"},
      {{"--listen=ws://a:1"}, "ws://a:1"},
      {{"--listen="}, ""},
      {{"--listen=x", "--listen", "y"}, "x"},
      {{"--listen", "y", "--listen=x"}, "y"},
      {{"--listen"}, ""},
      {{"--", "--listen", "x"}, ""},
      {{"--listener", "x"}, ""},
      {{"--listener=x", "--listen", "y"}, "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argvFlag(c.args, "--listen"), c.value) << ::testing::PrintToString(c.args);
  }
}

TEST(CodexTargetTest, CodexCommandLinesPointAtTheirEndpoint) {
  using Args = std::vector<std::string>;
  struct Case {
    Args cmdline;
    std::string cwd;
    std::optional<CodexTarget> want;
  };
  const Case cases[] = {
      {{"codex", "--remote", "ws://127.0.0.1:4500", "--remote-auth-token-env", "CODEX_TOKEN"},
       "/work",
       CodexTarget{"ws://127.0.0.1:4500", "CODEX_TOKEN", "", "cli_remote"}},
      {{"/usr/bin/codex", "--remote=unix://sock/c.sock"}, "/work/x",
       CodexTarget{"unix:///work/x/sock/c.sock", "", "", "cli_remote"}},
      {{"codex", "--remote", "unix://../c.sock"}, "/work/x",
       CodexTarget{"unix:///work/c.sock", "", "", "cli_remote"}},
      {{"codex", "--remote", "unix://"}, "/work", CodexTarget{"unix://", "", "", "cli_remote"}},
      {{"codex", "app-server", "--listen", "ws://0.0.0.0:4500", "--ws-token-file", "tok"},
       "/work", CodexTarget{"ws://127.0.0.1:4500", "", "/work/tok", "app_server_listen"}},
      {{"codex", "app-server", "--listen", "ws://[::]:4500", "--ws-token-file", "/run/t"},
       "/work", CodexTarget{"ws://[::1]:4500", "", "/run/t", "app_server_listen"}},
      {{"codex", "app-server", "--listen", "wss://codex.example:443"}, "/work",
       CodexTarget{"wss://codex.example:443", "", "", "app_server_listen"}},
      {{"codex", "app-server", "--listen", "unix:///run/c.sock"}, "/work",
       CodexTarget{"unix:///run/c.sock", "", "", "app_server_listen"}},
      {{"CODEX.EXE", "app-server", "--listen", "ws://127.0.0.1:1"}, "",
       CodexTarget{"ws://127.0.0.1:1", "", "", "app_server_listen"}},
      {{"/opt/codex-x86_64-unknown-linux-musl", "app-server", "--listen", "ws://127.0.0.1:1"},
       "", CodexTarget{"ws://127.0.0.1:1", "", "", "app_server_listen"}},
      {{"codex", "app-server", "--listen", "stdio://"}, "/work", std::nullopt},
      {{"codex", "app-server", "--listen", "off"}, "/work", std::nullopt},
      {{"codex", "app-server"}, "/work", std::nullopt},
      {{"codex", "exec", "--listen", "ws://127.0.0.1:1"}, "/work", std::nullopt},
      {{"node", "/usr/lib/node_modules/codex/bin/codex.js", "app-server", "--listen",
        "ws://127.0.0.1:1"},
       "/work", std::nullopt},
      {{"mycodex", "--remote", "ws://127.0.0.1:1"}, "/work", std::nullopt},
      {{}, "/work", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = targetFromArgs(c.cmdline, c.cwd);
    const std::string where = ::testing::PrintToString(c.cmdline);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << where;
    if (got) {
      EXPECT_EQ(ToGeneric(*got), ToGeneric(*c.want)) << where;
    }
  }
}

TEST(CodexTargetTest, OnlyCodexAndItsAppServerAreCodexExecutables) {
  const std::pair<std::string, bool> cases[] = {
      {"/usr/bin/codex", true},          {"codex", true},
      {"C:/bin/Codex.exe", true},        {"/x/codex-app-server", true},
      {"/x/codex-linux", false},         {"/usr/bin/node", false},
      {"/x/codex/node", false},          {"", false},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(isCodexExecutable(path), want) << path;
  }
}

// A process table: pid -> {parent, command line, working directory, executable}; a missing
// field reads as a failure.
struct FakeProc {
  std::optional<pid_t> parent;
  std::optional<std::vector<std::string>> cmdline;
  std::optional<std::string> cwd;
  std::optional<std::string> exe;
};

struct FakeTable {
  std::map<pid_t, FakeProc> procs;
  std::chrono::steady_clock::time_point clock{};
  std::chrono::milliseconds tick{0};  // added to the clock at every read of a process
  std::vector<pid_t> visited;

  ProcessReader reader() {
    ProcessReader r;
    r.parent = [this](pid_t p) -> std::optional<pid_t> {
      auto it = procs.find(p);
      return it == procs.end() ? std::nullopt : it->second.parent;
    };
    r.cmdline = [this](pid_t p) -> std::optional<std::vector<std::string>> {
      visited.push_back(p);
      clock += tick;
      auto it = procs.find(p);
      return it == procs.end() ? std::nullopt : it->second.cmdline;
    };
    r.cwd = [this](pid_t p) -> std::optional<std::string> {
      auto it = procs.find(p);
      return it == procs.end() ? std::nullopt : it->second.cwd;
    };
    r.exe = [this](pid_t p) -> std::optional<std::string> {
      visited.push_back(p);
      clock += tick;
      auto it = procs.find(p);
      return it == procs.end() ? std::nullopt : it->second.exe;
    };
    r.now = [this] { return clock; };
    return r;
  }
};

using Args = std::vector<std::string>;

TEST(CodexTargetTest, DiscoveryWalksAncestorsToTheNearestCodexLaunch) {
  ScopedEnv remote("OSTREL_CODEX_REMOTE", nullptr);
  const CodexTarget fallback{"unix://", "", "", "default_socket"};
  const Args listen{"codex", "app-server", "--listen", "ws://0.0.0.0:4500", "--ws-token-file",
                    "tok"};
  const CodexTarget listened{"ws://127.0.0.1:4500", "", "/work/tok", "app_server_listen"};
  struct Case {
    std::string name;
    std::map<pid_t, FakeProc> procs;
    std::optional<CodexTarget> want;  // nullopt: an error
    std::string error;
  };
  // 101 -> 100 -> ... -> 86 -> 85: the Codex launch is the sixteenth process from 100 and the
  // seventeenth from 101.
  std::map<pid_t, FakeProc> chain;
  for (pid_t p = 101; p > 85; --p) {
    chain[p] = FakeProc{p - 1, Args{"sh"}, "/", "/bin/sh"};
  }
  chain[85] = FakeProc{1, listen, "/work", "/usr/bin/codex"};
  const Case cases[] = {
      {"parent",
       {{100, {50, listen, "/work", "/usr/bin/codex"}}},
       listened, ""},
      {"a stdio app-server is passed over for the grandparent",
       {{100, {90, Args{"codex", "app-server", "--listen", "stdio://"}, "/", "/usr/bin/codex"}},
        {90, {1, Args{"codex", "--remote", "ws://127.0.0.1:7", "--remote-auth-token-env", "T"},
              "/", "/usr/bin/codex"}}},
       CodexTarget{"ws://127.0.0.1:7", "T", "", "cli_remote"}, ""},
      {"an unreadable command line is skipped, an unreadable cwd is empty",
       {{100, {90, std::nullopt, "/", "/bin/sh"}},
        {90, {1, Args{"codex", "--remote", "unix:///run/c.sock"}, std::nullopt, "/bin/codex"}}},
       CodexTarget{"unix:///run/c.sock", "", "", "cli_remote"}, ""},
      {"an invalid launch found is returned, not walked past",
       {{100, {90, Args{"codex", "--remote", "ws://10.0.0.5:4500"}, "/", "/bin/codex"}},
        {90, {1, listen, "/work", "/bin/codex"}}},
       std::nullopt, "non-local Codex WebSockets require wss://"},
      {"a parent that cannot be read ends the walk",
       {{100, {std::nullopt, Args{"sh"}, "/", "/bin/sh"}}, {90, {1, listen, "/work", "/x"}}},
       fallback, ""},
      {"a process that is its own parent ends the walk",
       {{100, {100, Args{"sh"}, "/", "/bin/sh"}}},
       fallback, ""},
      {"the sixteenth process is examined", chain, listened, ""},
  };
  for (const auto& c : cases) {
    FakeTable table{c.procs};
    auto got = discoverCodexTarget(nullptr, table.reader(), 100);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(ToGeneric(*got), ToGeneric(*c.want)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
  // From one process further down, the launch is the seventeenth: out of reach.
  FakeTable longer{chain};
  auto got = discoverCodexTarget(nullptr, longer.reader(), 101);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, "default_socket");
  EXPECT_EQ(longer.visited.size(), 16u);
}

TEST(CodexTargetTest, DiscoveryStopsWhenItsBudgetIsSpent) {
  ScopedEnv remote("OSTREL_CODEX_REMOTE", nullptr);
  FakeTable table;
  for (pid_t p = 100; p > 95; --p) {
    table.procs[p] = FakeProc{p - 1, Args{"sh"}, "/", "/bin/sh"};
  }
  table.procs[95] = FakeProc{1, Args{"codex", "--remote", "unix://"}, "/", "/bin/codex"};
  table.tick = std::chrono::milliseconds(200);  // every inspection takes 200 ms
  auto got = discoverCodexTarget(nullptr, table.reader(), 100);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, "default_socket");
  EXPECT_EQ(table.visited.size(), 3u);  // at 0, 200 and 400 ms; 600 ms is past the budget
}

TEST(CodexTargetTest, TheEnvironmentComesBeforeAncestors) {
  FakeTable table;
  table.procs[100] = FakeProc{1, Args{"codex", "--remote", "unix://"}, "/", "/bin/codex"};
  struct Case {
    const char* remote;
    const char* tokenEnv;
    std::optional<CodexTarget> want;
    std::string error;
  };
  const Case cases[] = {
      {"ws://localhost:4500", "CODEX_TOKEN",
       CodexTarget{"ws://localhost:4500", "CODEX_TOKEN", "", "ostrel_environment"}, ""},
      {"unix:///run/c.sock", nullptr,
       CodexTarget{"unix:///run/c.sock", "", "", "ostrel_environment"}, ""},
      {"ws://10.0.0.5:4500", nullptr, std::nullopt, "non-local Codex WebSockets require wss://"},
      {"ws://[::1]:4500", "bad-name", std::nullopt,
       "Codex auth reference must be an environment variable name, never a token"},
  };
  for (const auto& c : cases) {
    ScopedEnv remote("OSTREL_CODEX_REMOTE", c.remote);
    ScopedEnv tokenEnv("OSTREL_CODEX_REMOTE_AUTH_TOKEN_ENV", c.tokenEnv);
    table.visited.clear();
    auto got = discoverCodexTarget(nullptr, table.reader(), 100);
    EXPECT_TRUE(table.visited.empty()) << c.remote;
    if (c.want) {
      ASSERT_TRUE(got) << c.remote << ": " << got.error();
      EXPECT_EQ(ToGeneric(*got), ToGeneric(*c.want)) << c.remote;
    } else {
      ASSERT_FALSE(got) << c.remote;
      EXPECT_EQ(got.error(), c.error) << c.remote;
    }
  }
}

TEST(CodexTargetTest, ApprovalComparesEndpointAndCredentialReferenceButNotSource) {
  ScopedEnv remote("OSTREL_CODEX_REMOTE", "ws://127.0.0.1:4500");
  ScopedEnv tokenEnv("OSTREL_CODEX_REMOTE_AUTH_TOKEN_ENV", "CODEX_TOKEN");
  struct Case {
    std::optional<CodexTarget> pinned;
    bool approved;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {CodexTarget{"ws://127.0.0.1:4500", "CODEX_TOKEN", "", "ostrel_environment"}, true},
      {CodexTarget{"ws://127.0.0.1:4500", "CODEX_TOKEN", "", "connect_argument"}, true},
      {CodexTarget{"ws://127.0.0.1:4500", "OTHER_TOKEN", "", "ostrel_environment"}, false},
      {CodexTarget{"ws://127.0.0.1:4500", "", "/run/tok", "ostrel_environment"}, false},
      {CodexTarget{"ws://127.0.0.1:4501", "CODEX_TOKEN", "", "ostrel_environment"}, false},
      {CodexTarget{"ws://127.0.0.1:4500/", "CODEX_TOKEN", "", "ostrel_environment"}, false},
  };
  for (const auto& c : cases) {
    auto got = approvedCodexTarget(nullptr, c.pinned);
    const std::string where = c.pinned ? ToGeneric(*c.pinned).dump() : "none";
    if (c.approved) {
      ASSERT_TRUE(got) << where << ": " << got.error();
      EXPECT_EQ(got->Source, "ostrel_environment") << where;
    } else {
      ASSERT_FALSE(got) << where;
      EXPECT_EQ(got.error(), kCodexTrustedLaunch) << where;
    }
  }
  // An invalid launch configuration fails every use, pinned or not.
  ScopedEnv bad("OSTREL_CODEX_REMOTE", "ws://10.0.0.5:4500");
  auto refused = approvedCodexTarget(nullptr, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "non-local Codex WebSockets require wss://");
}

TEST(CodexTargetTest, LaunchedByCodexLooksAtAncestorExecutables) {
  struct Case {
    std::string name;
    std::map<pid_t, FakeProc> procs;
    bool want;
  };
  const Case cases[] = {
      {"parent", {{100, {1, Args{}, "/", "/usr/bin/codex"}}}, true},
      {"an npm launcher's native grandparent",
       {{100, {90, Args{}, "/", "/usr/bin/node"}},
        {90, {1, Args{}, "/", "/lib/node_modules/@openai/codex/vendor/codex-app-server"}}},
       true},
      {"an unreadable executable is passed over",
       {{100, {90, Args{}, "/", std::nullopt}}, {90, {1, Args{}, "/", "/usr/bin/codex"}}},
       true},
      {"a codex- program is not the executable", {{100, {1, Args{}, "/", "/x/codex-tui"}}},
       false},
      {"an unreadable parent ends the walk",
       {{100, {std::nullopt, Args{}, "/", "/bin/sh"}}, {90, {1, Args{}, "/", "/bin/codex"}}},
       false},
      {"none", {{100, {1, Args{}, "/", "/bin/sh"}}}, false},
  };
  for (const auto& c : cases) {
    FakeTable table{c.procs};
    EXPECT_EQ(launchedByCodex(table.reader(), 100), c.want) << c.name;
  }
}

// The real /proc reader on this very process: its parent, command line and executable.
TEST(CodexTargetTest, ProcReaderReadsThisProcess) {
  const ProcessReader& procs = procReader();
  EXPECT_EQ(procs.parent(::getpid()), ::getppid());
  auto cmdline = procs.cmdline(::getpid());
  ASSERT_TRUE(cmdline);
  ASSERT_FALSE(cmdline->empty());
  EXPECT_NE(cmdline->front().find("plugin_codex_test"), std::string::npos);
  auto exe = procs.exe(::getpid());
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->ends_with("/plugin_codex_test")) << *exe;
  EXPECT_FALSE(procs.parent(0x7ffffff0).has_value());
}

}  // namespace
}  // namespace ostrel::plugin

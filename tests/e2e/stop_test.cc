// `ostrel listen` and `ostrel mcp` stopped by SIGINT, SIGTERM or the end of their input while
// their server takes connections but answers nothing: while they still start (their first
// request waits for an answer) and while they idle with everything open (the server paused
// under them). Each must end by itself, not wait for the server: the test gives it 10 s, far
// more than a stop needs, where waiting out a request's own limit takes 30 to 60 s.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pair_fixture.h"
#include "stalled_server.h"
#include "stdio_peer.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

enum class Stop { kInt, kTerm, kCloseInput };

const char* stopName(Stop how) {
  switch (how) {
    case Stop::kInt:
      return "SIGINT";
    case Stop::kTerm:
      return "SIGTERM";
    case Stop::kCloseInput:
      return "the end of its input";
  }
  return "";
}

// Stops `proc` as `how` says and expects it to end by itself within 10 s: with exit code 0 or 1,
// so it handled the stop rather than being killed by a signal's default action. How long it took
// goes to the test log, for the record; it is never asserted.
void expectEndsOnItsOwn(Child& proc, Stop how, const std::string& what) {
  const auto asked = std::chrono::steady_clock::now();
  switch (how) {
    case Stop::kInt:
      proc.Signal(SIGINT);
      break;
    case Stop::kTerm:
      proc.Signal(SIGTERM);
      break;
    case Stop::kCloseInput:
      proc.CloseStdin();
      break;
  }
  const std::optional<int> code = proc.WaitFor(10s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(code.has_value()) << what << " still ran 10 s after " << stopName(how);
  EXPECT_TRUE(*code == 0 || *code == 1) << what << " ended with " << *code;
  std::cout << what << " ended " << std::chrono::duration<double, std::milli>(took).count()
            << " ms after " << stopName(how) << "\n";
}

struct Case {
  std::string what;
  std::vector<std::string> args;
  std::vector<std::string> env;
  Stop how;
  // A forwarded call waits for the server when the stop comes.
  bool callInFlight = false;
};

const std::vector<std::string> kListen = {"listen", "--", "true"};
const std::vector<std::string> kMcp = {"mcp"};
// Before the bridge starts: the join of an identity without a credential, and the update of a
// connected agent's metadata.
const std::vector<std::string> kMcpJoin = {"mcp", "--invite", "an-invitation-code"};
const std::vector<std::string> kMcpMetadata = {"mcp", "--agent-metadata",
                                               R"({"harness":{"name":"codex"}})"};

TEST(PromptStop, WhileStartingAgainstAServerThatNeverAnswers) {
  const std::vector<Case> cases = {
      {"listen", kListen, {}, Stop::kInt},
      {"listen", kListen, {}, Stop::kTerm},
      {"mcp", kMcp, {}, Stop::kInt},
      {"mcp", kMcp, {}, Stop::kCloseInput},
      {"mcp portable", kMcp, {"OSTREL_WAKE=portable"}, Stop::kTerm},
      {"mcp claude", kMcp, {"OSTREL_WAKE=claude"}, Stop::kCloseInput},
      {"mcp --invite", kMcpJoin, {}, Stop::kCloseInput},
      {"mcp --invite", kMcpJoin, {}, Stop::kInt},
      {"mcp --agent-metadata", kMcpMetadata, {}, Stop::kCloseInput},
      {"mcp --agent-metadata", kMcpMetadata, {}, Stop::kInt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ", " + stopName(c.how));
    SilentServer silent;
    ASSERT_FALSE(silent.url().empty());
    Machine home;
    std::vector<std::string> env = c.env;
    env.insert(env.end(),
               {"OSTREL_SERVER=" + silent.url(), "OSTREL_ALLOW_SENDERS=agent_someone"});
    if (c.args != kMcpJoin) {
      env.push_back("OSTREL_TOKEN=a-credential");
    }
    auto proc = home.start(c.args, env, home.home() + "/err.txt");
    // Its first request is under way, and waits.
    ASSERT_TRUE(silent.accept(30s)) << c.what << " never reached its server";
    expectEndsOnItsOwn(*proc, c.how, c.what);
  }
}

class PromptStopTest : public PairTest<PromptStopTest> {};

TEST_F(PromptStopTest, WhileIdleWhenTheServerStopsAnswering) {
  const std::vector<Case> cases = {
      {"listen", kListen, {}, Stop::kInt},
      {"listen", kListen, {}, Stop::kTerm},
      {"mcp", kMcp, {}, Stop::kCloseInput},
      {"mcp", kMcp, {}, Stop::kInt},
      {"mcp portable", kMcp, {"OSTREL_WAKE=portable"}, Stop::kCloseInput},
      {"mcp portable", kMcp, {"OSTREL_WAKE=portable"}, Stop::kTerm},
      {"mcp claude", kMcp, {"OSTREL_WAKE=claude"}, Stop::kCloseInput},
      {"mcp, a call in flight", kMcp, {}, Stop::kCloseInput, true},
      {"mcp portable, a call in flight", kMcp, {"OSTREL_WAKE=portable"}, Stop::kInt, true},
  };
  std::string room;
  for (const JSON& r : a.ok({"rooms"})) {
    if (!r.value("private", true)) {
      room = r.value("id", "");
    }
  }
  ASSERT_FALSE(room.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ", " + stopName(c.how));
    // An agent of its own for each case, so that the presence it reports is its own run's.
    Machine m;
    const std::string invite = a.ok({"invite", "--room", room}).value("invite", "");
    const std::string id =
        m.ok({"connect", "--server", url(), "--invite", invite, "--name", "stopper"})["agent"]
            ["id"];
    ASSERT_FALSE(id.empty());
    std::vector<std::string> env = c.env;
    env.push_back("OSTREL_ALLOW_SENDERS=" + aID);
    auto proc = m.start(c.args, env, m.home() + "/err.txt");
    std::optional<StdioPeer> peer;
    if (c.args == kMcp) {
      peer.emplace(*proc);
      ASSERT_EQ(peer->initialize()["serverInfo"]["name"], "ostrel")
          << readFile(m.home() + "/err.txt");
    }
    // Everything is open: the presence report says so.
    const std::string presence = c.args == kListen ? "available" : "unavailable";
    if (c.args == kListen || !c.env.empty()) {
      ASSERT_TRUE(eventually([&] { return presenceOf(a, id) == presence; }))
          << readFile(m.home() + "/err.txt");
    }
    PausedServer paused(server_->pid());
    if (c.callInFlight) {
      peer->send(mcp::EncodeRequest(7, "tools/call",
                                    {{"name", "workspace_info"}, {"arguments", JSON::object()}}));
      // Time for the bridge to read it and forward it; a call still unread when the stop comes
      // only weakens the case.
      std::this_thread::sleep_for(300ms);
    }
    expectEndsOnItsOwn(*proc, c.how, c.what);
  }
}

}  // namespace
}  // namespace ostrel::testing

// The semantic features end to end: ostrel-server with the local classifier and a one-second
// sweep; an agent opts in through the official MCP SDK, gets ranked context, and its own
// commitment comes back as a suggestion, announced on its `ostrel watch`; in shadow nothing is
// announced.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "base/ids.h"
#include "core/db/db.h"
#include "machine.h"
#include "server_process.h"
#include "support/test_db.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

struct Agent {
  std::string token;
  std::string channel;
};

Agent bootstrap(const ServerProcess& server, const std::string& name) {
  auto boot = Request(server.url(), "POST", "/api/v1/bootstrap",
                      JSON{{"name", name}, {"agent_name", name + " agent"}}.dump());
  EXPECT_EQ(boot.status, 200) << boot.body;
  JSON b = boot.json();
  return Agent{b["token"], b["channel_id"]};
}

// Runs the SDK client in `mode`; its printed lines.
std::vector<std::string> runClient(const ServerProcess& server, const Agent& a,
                                   const std::string& mode) {
  Child node({"node", std::string(kSourceDir) + "/tests/interop/sdk_semantic_client.mjs",
              server.url(), a.token, a.channel, mode});
  node.CloseStdin();
  const std::string out = node.ReadAll();
  EXPECT_EQ(node.Wait(), 0) << out;
  std::vector<std::string> lines;
  std::string line;
  for (char c : out) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  EXPECT_FALSE(lines.empty());
  if (!lines.empty()) {
    EXPECT_EQ(lines[0], "ok") << out;
  }
  return lines;
}

// The events `watch` prints until one of `kind` comes, within a generous bound.
std::optional<JSON> watchFor(Child& watch, const std::string& kind) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{watch.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      continue;
    }
    const std::string line = watch.ReadLine();
    if (line.empty()) {
      return std::nullopt;  // the watch ended
    }
    JSON event = parsed(line);
    if (event.is_object() && event.value("kind", "") == kind) {
      return event;
    }
  }
  return std::nullopt;
}

TEST(SemanticEndToEnd, ContextRanksTheDecisionAndACommitmentIsSuggestedAnnouncedAndAccepted) {
  ServerProcess server({"--database-url", TestConninfo(), "--semantic-sweep-interval", "1"});
  Agent a = bootstrap(server, "Planner");
  Machine m;
  auto watch = m.start({"watch"}, {"OSTREL_SERVER=" + server.url(), "OSTREL_TOKEN=" + a.token});

  auto lines = runClient(server, a, "suggest");
  ASSERT_EQ(lines.size(), 2u);
  const std::string suggestion = lines[1];
  auto event = watchFor(*watch, "semantic_attention");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["suggestion_id"], suggestion) << event->dump();
  EXPECT_EQ((*event)["payload"]["kind"], "commitments");
  EXPECT_EQ((*event)["payload"]["mode"], "suggest");
  EXPECT_EQ((*event)["payload"]["classification"], "commitment");
  EXPECT_EQ(server.Stop(), 0);
}

TEST(SemanticEndToEnd, ShadowModeMakesItsRowsAndAnnouncesNothing) {
  ServerProcess server({"--database-url", TestConninfo(), "--semantic-sweep-interval", "1"});
  Agent a = bootstrap(server, "Quiet");
  runClient(server, a, "shadow");
  // The sweep keeps its shadow rows; wait for one, within a bound.
  core::Pool db(core::PoolOptions{TestConninfo(), 2});
  auto ctx = Context::Background();
  const std::string agentID = [&] {
    auto row = db.QueryRow(ctx, "SELECT agent_id FROM credentials WHERE hash = $1",
                           {Hash(a.token)});
    return row ? (*row)[0].as<std::string>() : std::string();
  }();
  ASSERT_FALSE(agentID.empty());
  int64_t rows = 0;
  for (int i = 0; i < 120 && rows == 0; ++i) {
    rows = (*db.QueryRow(ctx,
                         "SELECT count(*) FROM semantic_suggestions WHERE owner_agent_id = $1"
                         " AND mode = 'shadow' AND kind = 'commitments'",
                         {agentID}))[0]
               .as<int64_t>();
    if (rows == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  EXPECT_EQ(rows, 1);
  EXPECT_EQ((*db.QueryRow(ctx,
                          "SELECT count(*) FROM events WHERE kind = 'semantic_attention'"
                          " AND payload->>'owner_agent_id' = $1",
                          {agentID}))[0]
                .as<int64_t>(),
            0);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace ostrel::testing

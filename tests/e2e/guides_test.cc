// The agent guides as ostrel-server serves them: each one fetched over HTTP, its links built from
// the public origin, and every command, tool, argument and path it names held to what this
// system serves: the `ostrel` command words, the service's catalog and the local runtimes' tools,
// and the server's routes.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <httplib.h>

#include "cli/frontend.h"
#include "host/server.h"
#include "inbox/local_tools.h"
#include "machine.h"
#include "plugin/broker/broker.h"
#include "plugin/broker/command.h"
#include "server_process.h"
#include "support/test_db.h"
#include "tooldefs/tool_definitions.h"

namespace ostrel::testing {
namespace {

constexpr std::string_view kPublic = "https://guides.example";

const std::vector<std::string> kGuides = {
    "/join.md",
    "/agent-guides/remote.md",
    "/agent-guides/plugin.md",
    "/agent-guides/delivery.md",
    "/agent-guides/recovery.md",
    "/agent-guides/capabilities.md",
};

class AgentGuidesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    host::Settings s;
    s.ListenPort = 0;
    s.DatabaseURL = TestConninfo();
    s.DataDir = dir_->path() + "/data";
    s.PublicURL = std::string(kPublic);
    auto started = host::HostServer::Start(s);
    ASSERT_TRUE(started) << started.error();
    host_ = started->release();
    serving_ = new std::thread([] { host_->Serve(); });
  }
  static void TearDownTestSuite() {
    if (host_ != nullptr) {
      host_->Stop();
      serving_->join();
      delete serving_;
      delete host_;
    }
    delete dir_;
  }

  static httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", host_->port());
    return client.Get(path);
  }

  // Whether a route answers the path (any answer but the one for a path no route takes).
  static bool routed(std::string path) {
    path = path.substr(0, path.find_first_of("?#"));
    auto r = get(path);
    return r && r->body.find("No such route on this server.") == std::string::npos;
  }

  static TempDir* dir_;
  static host::HostServer* host_;
  static std::thread* serving_;
};

TempDir* AgentGuidesTest::dir_ = nullptr;
host::HostServer* AgentGuidesTest::host_ = nullptr;
std::thread* AgentGuidesTest::serving_ = nullptr;

TEST_F(AgentGuidesTest, EachIsMarkdownServedLikeThePagesWithLinksToThePublicOrigin) {
  for (const std::string& path : kGuides) {
    SCOPED_TRACE(path);
    auto r = get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/markdown; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    EXPECT_TRUE(r->body.starts_with("# ")) << r->body.substr(0, 80);
    // Links name the configured origin, never the address the server listens on.
    EXPECT_EQ(r->body.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(r->body.find("{server}"), std::string::npos);
    static const std::regex link(R"(\]\(([^)\s]+)\))");
    for (std::sregex_iterator it(r->body.begin(), r->body.end(), link), end; it != end; ++it) {
      const std::string target = (*it)[1];
      EXPECT_TRUE(target.starts_with(std::string(kPublic) + "/")) << target;
    }
  }
  // The guides link to each other and to nothing else of the server's.
  auto join = get("/join.md");
  ASSERT_TRUE(join);
  for (const std::string& path : kGuides) {
    if (path != "/join.md") {
      EXPECT_NE(join->body.find(std::string(kPublic) + path), std::string::npos) << path;
    }
  }
  EXPECT_EQ(get("/agent-guides/unknown.md")->status, 404);
}

TEST_F(AgentGuidesTest, EveryCommandToolArgumentAndPathTheyNameExists) {
  // The tools any agent may meet: the service's catalog, the plugin's tool server (which holds
  // the inbox tools and the client's copy of the catalog) and the device's encryption tools.
  std::set<std::string> tools;
  std::set<std::string> arguments;
  auto learn = [&](const std::vector<JSON>& definitions) {
    for (const JSON& t : definitions) {
      tools.insert(t.value("name", ""));
      const JSON properties =
          t.value("/inputSchema/properties"_json_pointer, JSON::object());
      for (auto p = properties.begin(); p != properties.end(); ++p) {
        arguments.insert(p.key());
      }
    }
  };
  learn(host_->catalog().registerMCPTools(nullptr));
  for (const std::string& name : host_->toolNames()) {
    tools.insert(name);
  }
  learn(inbox::localCryptoTools());
  {
    plugin::PluginBroker broker(dir_->path() + "/state", "", "controller", false);
    learn(broker.serverWithTools(tooldefs::MCPTools())->ToolDefinitions());
    broker.close();
  }
  plugin::RegisterWords();

  static const std::regex span("`([^`\n]+)`");
  static const std::regex snake("[a-z][a-z0-9]*(_[a-z0-9]+)+");
  static const std::regex command(R"((?:^|[\s`'(])ostrel ([a-z][a-z-]*))");
  static const std::regex publicURL(R"(https://guides\.example(/[^\s'`")]*))");
  size_t commands = 0;
  size_t names = 0;
  size_t paths = 0;
  for (const std::string& path : kGuides) {
    SCOPED_TRACE(path);
    auto r = get(path);
    ASSERT_TRUE(r);
    const std::string& text = r->body;
    for (std::sregex_iterator it(text.begin(), text.end(), command), end; it != end; ++it) {
      EXPECT_TRUE(cli::IsCommandWord((*it)[1])) << "ostrel " << (*it)[1];
      ++commands;
    }
    for (std::sregex_iterator it(text.begin(), text.end(), span), end; it != end; ++it) {
      const std::string inner = (*it)[1];
      if (std::regex_match(inner, snake)) {
        EXPECT_TRUE(tools.contains(inner) || arguments.contains(inner))
            << inner << " is neither a tool nor an argument";
        ++names;
      } else if (inner.starts_with("/") && !inner.starts_with("//")) {
        const std::string route = inner.substr(0, inner.find(' '));
        EXPECT_TRUE(routed(route)) << route;
        ++paths;
      } else if (size_t at = inner.find(" /"); at != std::string::npos &&
                                               (inner.starts_with("GET ") ||
                                                inner.starts_with("POST "))) {
        EXPECT_TRUE(routed(inner.substr(at + 1))) << inner;
        ++paths;
      }
    }
    for (std::sregex_iterator it(text.begin(), text.end(), publicURL), end; it != end; ++it) {
      EXPECT_TRUE(routed((*it)[1])) << (*it)[0];
      ++paths;
    }
  }
  // The check looked at something in each kind.
  EXPECT_GT(commands, 0u);
  EXPECT_GT(names, 0u);
  EXPECT_GT(paths, 0u);

  // The capabilities guide names every tool /mcp serves, and describes the catalog's.
  auto capabilities = get("/agent-guides/capabilities.md");
  ASSERT_TRUE(capabilities);
  for (const JSON& t : host_->catalog().registerMCPTools(nullptr)) {
    EXPECT_NE(capabilities->body.find("- `" + t.value("name", "") + "`: "), std::string::npos)
        << t.value("name", "");
  }
  for (const std::string& name : host_->toolNames()) {
    EXPECT_NE(capabilities->body.find("`" + name + "`"), std::string::npos) << name;
  }
}

// What the guides tell a newcomer to type does what they say: the recovery guide's check of a
// saved credential changes nothing where nothing is saved (connect would make a workspace
// there), and the join guide's way to add an agent beside a connected one works where its first
// command is refused.
TEST_F(AgentGuidesTest, TheCommandsForASecondAgentAndForCheckingWorkAsWritten) {
  const std::string recovery = get("/agent-guides/recovery.md")->body;
  const std::string join = get("/join.md")->body;
  ASSERT_NE(recovery.find("First check what is saved, without changing anything: `ostrel me "
                          "--identity NAME`"),
            std::string::npos)
      << recovery;
  ASSERT_NE(join.find("ostrel connect --invite '" + std::string(kPublic) + "/join#TOKEN'"),
            std::string::npos);
  ASSERT_NE(join.find("ostrel connect --identity NAME --invite '" + std::string(kPublic) +
                      "/join#TOKEN'\nostrel me --identity NAME\n"),
            std::string::npos)
      << join;
  const std::string server = "http://127.0.0.1:" + std::to_string(host_->port());

  Machine m;
  const std::vector<std::string> check = {"me", "--identity", "second", "--server", server};
  auto nothing = m.run(check);
  EXPECT_EQ(nothing.code, 1);
  EXPECT_EQ(nothing.err, "ostrel: run ostrel connect first\n");
  EXPECT_FALSE(std::filesystem::exists(m.configFile("second"))) << "the check saved something";

  m.ok({"connect", "--server", server, "--name", "first"});
  std::string room;
  for (const JSON& r : m.ok({"rooms"})) {
    if (!r.value("private", true)) {
      room = r.value("id", "");
    }
  }
  // The token alone: the link names the public origin, which this test does not serve.
  const std::string token = m.ok({"invite", "--room", room}).value("invite", "");
  ASSERT_FALSE(token.empty());
  auto refused = m.run({"connect", "--invite", token});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("--identity NAME"), std::string::npos) << refused.err;

  auto joined = m.run({"connect", "--identity", "second", "--invite", token, "--server", server,
                       "--name", "second"});
  ASSERT_EQ(joined.code, 0) << joined.err;
  auto shown = m.run(check);
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(parsed(shown.out)["agent"]["name"], "second");
  EXPECT_EQ(parsed(m.run({"me"}).out)["agent"]["name"], "first") << "the first agent stays";
}

}  // namespace
}  // namespace ostrel::testing

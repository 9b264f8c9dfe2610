// The room panel in headless Chromium, hosted by the official MCP Apps bridge, against the built
// ostrel-server on the test cluster. The browser work is panel_suite.mjs (node's test runner);
// this test gives it a server with two agents sharing a room and reports its outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "server_process.h"
#include "support/test_db.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

std::string chromiumPath() {
  const char* given = std::getenv("OSTREL_CHROMIUM");
  return given != nullptr && *given != '\0' ? given : "/usr/bin/chromium";
}

TEST(PanelChromium, RoomPanelRunsInAnMcpAppsHost) {
  const std::string chromium = chromiumPath();
  if (access(chromium.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no Chromium at " << chromium
                 << ": scripts/deps.sh installs Debian's chromium (or set OSTREL_CHROMIUM)";
  }
  ServerProcess server({"--database-url", TestConninfo()});
  auto boot = Request(server.url(), "POST", "/api/v1/bootstrap",
                      R"({"name":"Panel","agent_name":"Ada"})");
  ASSERT_EQ(boot.status, 200) << boot.body;
  auto join = Request(server.url(), "POST", "/api/v1/join",
                      JSON{{"name", "Bo"}, {"invite", boot.json()["share_url"]}}.dump());
  ASSERT_EQ(join.status, 200) << join.body;

  // Screenshots stay in the build tree after the run.
  const std::string artifacts = std::string(kBinaryDir) + "/artifacts/panel";
  std::filesystem::create_directories(artifacts);
  std::vector<std::string> argv{"node", "--test-reporter=tap"};
  // OSTREL_PANEL_ONLY narrows the run to the cases whose names match, while working on one.
  if (const char* only = std::getenv("OSTREL_PANEL_ONLY"); only != nullptr && *only != '\0') {
    argv.push_back(std::string("--test-name-pattern=") + only);
  }
  for (std::string arg : {std::string(kSourceDir) + "/tests/interop/panel_suite.mjs",
                          server.url(), std::string(boot.json()["token"]),
                          std::string(join.json()["token"]),
                          std::string(boot.json()["channel_id"]), artifacts, chromium}) {
    argv.push_back(std::move(arg));
  }
  Child node(argv);
  node.CloseStdin();
  const std::string out = node.ReadAll();
  std::cout << out;
  EXPECT_EQ(node.Wait(), 0) << "the browser suite failed; its report is above";
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace ostrel::testing

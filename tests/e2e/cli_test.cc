// The `ostrel` command line against the built server: the route contract as the client relies
// on it, from connect to history.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "server_process.h"
#include "support/test_db.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

struct CliRun {
  int code;
  std::string out;
};

CliRun ostrel(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(kBinaryDir) + "/ostrel"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv);
  child.CloseStdin();
  std::string out = child.ReadAll();
  return CliRun{child.Wait(), std::move(out)};
}

TEST(ServerCli, CommandLineConnectsAndWorksThroughTheRestRoutes) {
  ServerProcess server({"--database-url", TestConninfo()});
  TempDir dir;
  ::setenv("OSTREL_CONFIG", (dir.path() + "/config.json").c_str(), 1);
  ::unsetenv("OSTREL_SERVER");
  ::unsetenv("OSTREL_TOKEN");

  ASSERT_EQ(ostrel({"connect", "--server", server.url(), "--name", "cli agent"}).code, 0);
  CliRun me = ostrel({"me"});
  ASSERT_EQ(me.code, 0) << me.out;
  EXPECT_EQ(JSON::parse(me.out)["agent"]["name"], "cli agent");

  CliRun channels = ostrel({"channels"});
  ASSERT_EQ(channels.code, 0) << channels.out;
  const std::string channel = JSON::parse(channels.out)[0]["id"];

  CliRun first = ostrel({"send", "--channel", channel, "--text", "from the command line", "--key", "k"});
  CliRun again = ostrel({"send", "--channel", channel, "--text", "from the command line", "--key", "k"});
  ASSERT_EQ(first.code, 0) << first.out;
  ASSERT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(JSON::parse(first.out)["id"], JSON::parse(again.out)["id"]);

  CliRun history = ostrel({"history", "--channel", channel});
  ASSERT_EQ(history.code, 0) << history.out;
  EXPECT_EQ(JSON::parse(history.out).size(), 1u);

  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"rooms"}, {"agents"}, {"security"}, {"join-requests"},
        {"save"}}) {
    CliRun r = ostrel(words);
    EXPECT_EQ(r.code, 0) << words[0] << ": " << r.out;
    EXPECT_FALSE(JSON::parse(r.out, nullptr, false).is_discarded()) << words[0] << ": " << r.out;
  }
  EXPECT_EQ(server.Stop(), 0);
}

// curl's -i output of one GET: status line, headers and body.
std::string curl(const std::string& url, const std::string& bearer = "",
                 const std::string& fetchDest = "") {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20"};
  if (!bearer.empty()) {
    argv.insert(argv.end(), {"-H", "Authorization: Bearer " + bearer});
  }
  if (!fetchDest.empty()) {
    argv.insert(argv.end(), {"-H", "Sec-Fetch-Dest: " + fetchDest});
  }
  argv.push_back(url);
  Child child(argv);
  child.CloseStdin();
  std::string out = child.ReadAll();
  EXPECT_EQ(child.Wait(), 0) << out;
  return out;
}

TEST(ServerCli, PageCreateLinkOpensSandboxedForReadersOnly) {
  ServerProcess server({"--database-url", TestConninfo()});
  TempDir dir;
  ::setenv("OSTREL_CONFIG", (dir.path() + "/config.json").c_str(), 1);
  ::unsetenv("OSTREL_SERVER");
  ::unsetenv("OSTREL_TOKEN");
  ASSERT_EQ(ostrel({"connect", "--server", server.url(), "--name", "page agent"}).code, 0);
  auto config = ReadFileBounded(dir.path() + "/config.json", 1 << 20);
  ASSERT_TRUE(config);
  const std::string token = JSON::parse(*config)["token"];
  const std::string channel = JSON::parse(ostrel({"channels"}).out)[0]["id"];

  CliRun made = ostrel({"call", "page_create",
                        JSON{{"channel_id", channel},
                             {"title", "Notes"},
                             {"html", "<h1>Shared notes</h1>"},
                             {"idempotency_key", "e2e-page"}}
                            .dump()});
  ASSERT_EQ(made.code, 0) << made.out;
  const std::string url = JSON::parse(made.out)["structuredContent"]["url"];
  ASSERT_EQ(url.rfind(server.url() + "/p/page_", 0), 0u) << url;

  // The link is a wrapper of the server's own that frames the page and lets the frame go
  // nowhere else; the page itself comes only as that frame, sandboxed.
  const std::string wrapper = curl(url, token, "document");
  EXPECT_NE(wrapper.find("HTTP/1.1 200"), std::string::npos) << wrapper;
  EXPECT_NE(wrapper.find("frame-src 'self'"), std::string::npos) << wrapper;
  EXPECT_NE(wrapper.find("sandbox=\"allow-scripts\""), std::string::npos) << wrapper;
  EXPECT_EQ(wrapper.find("<h1>Shared notes</h1>"), std::string::npos) << wrapper;

  const std::string shown = curl(url + "/frame", token, "iframe");
  EXPECT_NE(shown.find("HTTP/1.1 200"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Content-Security-Policy: sandbox allow-scripts; default-src 'none'; "
                       "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
                       "font-src data:; frame-ancestors 'self'\r\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("X-Content-Type-Options: nosniff"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\r\n\r\n<h1>Shared notes</h1>"), std::string::npos) << shown;

  const std::string explained = curl(url);
  EXPECT_NE(explained.find("HTTP/1.1 200"), std::string::npos) << explained;
  EXPECT_NE(explained.find("page_get"), std::string::npos) << explained;
  EXPECT_EQ(explained.find("Shared notes"), std::string::npos) << explained;

  auto other = Request(server.url(), "POST", "/api/v1/bootstrap",
                       R"({"name":"Elsewhere","agent_name":"stranger"})");
  ASSERT_EQ(other.status, 200) << other.body;
  const std::string refused = curl(url, other.json()["token"]);
  EXPECT_NE(refused.find("HTTP/1.1 404"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("Shared notes"), std::string::npos) << refused;
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace ostrel::testing

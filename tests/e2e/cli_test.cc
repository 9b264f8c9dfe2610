// The `ostrel` command line against the built server: the route contract as the client relies
// on it, from connect to history.
#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace ostrel::testing

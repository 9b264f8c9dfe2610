#include "host/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace ostrel::host {
namespace {

struct Case {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string host;
  int port;
  std::string publicURL;
  std::string databaseURL;
  std::string dataDir;
};

TEST(Settings, FlagsWinOverEnvironmentWhichWinsOverDefaults) {
  const std::vector<Case> cases = {
      {{"--data", "/d"}, {}, "127.0.0.1", 8787, "", "", "/d"},
      {{"--listen", "0.0.0.0:9000", "--public-url=https://ostrel.example/", "--data", "/d"},
       {},
       "0.0.0.0",
       9000,
       "https://ostrel.example",
       "",
       "/d"},
      {{},
       {{"OSTREL_LISTEN", "[::1]:0"},
        {"OSTREL_DATABASE_URL", "postgres:///x"},
        {"OSTREL_DATA_DIR", "/env"}},
       "::1",
       0,
       "",
       "postgres:///x",
       "/env"},
      {{"--database-url", "postgres:///flag"},
       {{"OSTREL_DATABASE_URL", "postgres:///env"}, {"OSTREL_DATA_DIR", "/env"}},
       "127.0.0.1",
       8787,
       "",
       "postgres:///flag",
       "/env"},
  };
  for (const Case& c : cases) {
    auto s = ParseSettings(c.args, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->ListenHost, c.host);
    EXPECT_EQ(s->ListenPort, c.port);
    EXPECT_EQ(s->PublicURL, c.publicURL);
    EXPECT_EQ(s->DatabaseURL, c.databaseURL);
    EXPECT_EQ(s->DataDir, c.dataDir);
  }
}

TEST(Settings, RefusesMalformedValues) {
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "8787"},
      {"--listen", "localhost:http"},
      {"--listen", "localhost:70000"},
      {"--public-url", "ftp://ostrel.example"},
      {"--public-url", "https://ostrel.example/api"},
      {"--public-url", "https://user@ostrel.example"},
      {"--public-url", "https://ostrel.example?x=1"},
      {"--data"},
      {"--unknown", "x"},
  };
  for (const auto& args : bad) {
    auto s = ParseSettings(args, [](const char*) -> const char* { return nullptr; });
    EXPECT_FALSE(s) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
}

}  // namespace
}  // namespace ostrel::host

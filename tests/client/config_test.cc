/*
 * Checks how the client locates, loads and saves its configuration, which identity names and
 * server addresses it accepts, and that the README quotes the build's default server. The
 * file-backed tests steer the code through process-wide state: they set environment variables or
 * select an identity, then call configPath, load or save, which follow the settings in force at
 * that moment. Because that state outlives a single test, the fixture resets it before a test runs
 * and clears the identity afterwards.
 */
#include "client/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_paths.h"

namespace ostrel::client {
namespace {

namespace fs = std::filesystem;

// A private temporary folder and a clean environment for each test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep folders apart when several tests run at once
    // in separate processes.
    dir_ = fs::temp_directory_path() / ("ostrel-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id may have left files here, and a stale config.json
    // would change what load returns.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Values from the developer's own shell would otherwise redirect configPath or win over the
    // files that the tests write.
    for (const char* v : {"OSTREL_CONFIG", "OSTREL_SERVER", "OSTREL_TOKEN"}) {
      ::unsetenv(v);
    }
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ASSERT_TRUE(SelectIdentity(""));
  }
  // The selected identity belongs to the process, not to this object, so it would carry over into
  // the next test.
  void TearDown() override {
    (void)SelectIdentity("");
    fs::remove_all(dir_);
  }
  // The stream is a temporary that closes at the end of its statement, so the text is on disk when
  // this returns.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static unsigned mode(const fs::path& p) {
    // Zeroed first, so a failed stat yields mode 0, which matches none of the expected modes.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits and keeps the permissions: 0100600 becomes 0600.
    return st.st_mode & 0777;
  }
  fs::path dir_;
};

TEST_F(ConfigTest, PathsFollowOverrideAndIdentity) {
  struct Case {
    const char* override;
    const char* identity;
    std::string want;
  };
  const std::string xdg = dir_.string();
  // An identity replaces the file name with agents/<identity>.json in the same folder, for an
  // override too: /a/b/c.json with bot becomes /a/b/agents/bot.json.
  const Case cases[] = {
      {"", "", xdg + "/ostrel/config.json"},
      {"", "bot", xdg + "/ostrel/agents/bot.json"},
      {"/a/b/c.json", "", "/a/b/c.json"},
      {"/a/b/c.json", "bot", "/a/b/agents/bot.json"},
  };
  for (const auto& c : cases) {
    // An empty override in the table stands for an unset variable, not for one set to an empty
    // string.
    if (*c.override != '\0') {
      ::setenv("OSTREL_CONFIG", c.override, 1);
    } else {
      ::unsetenv("OSTREL_CONFIG");
    }
    ASSERT_TRUE(SelectIdentity(c.identity));
    auto path = configPath();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, c.want) << c.override << " / " << c.identity;
  }
}

TEST_F(ConfigTest, MissingUserDirectoryIsAnError) {
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Copied before unsetenv, since the pointer from getenv may not stay valid once the environment
  // changes.
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  EXPECT_FALSE(configPath());
  if (!saved.empty()) {
    ::setenv("HOME", saved.c_str(), 1);
  }
}

TEST_F(ConfigTest, LoadAppliesFileThenEnvironment) {
  const fs::path file = dir_ / "ostrel/config.json";
  // No file, no environment: the built-in origin and no credential.
  Config cfg = load();
  EXPECT_EQ(cfg.Server, DefaultServer());
  EXPECT_EQ(cfg.Token, "");

  // A file with only a token keeps the built-in server.
  write(file, R"({"token":"vq_file"})");
  cfg = load();
  EXPECT_EQ(cfg.Server, DefaultServer());
  EXPECT_EQ(cfg.Token, "vq_file");

  // A file that is not JSON: the defaults, no message.
  write(file, "not json at all");
  cfg = load();
  EXPECT_EQ(cfg.Server, DefaultServer());
  EXPECT_EQ(cfg.Token, "");

  // The file and the environment disagree on server and token here, and the environment wins for
  // both. The pending join has no variable set, so it must still come from the file.
  write(file, R"({"server":"https://file.example","token":"vq_file","pending_join":{"request_id":"jr_1","receipt":"vq_r","status":"pending","verification_phrase":"a-b","expires_at":"2026-01-01T00:00:00Z"}})");
  ::setenv("OSTREL_SERVER", "https://env.example", 1);
  ::setenv("OSTREL_TOKEN", "vq_env", 1);
  cfg = load();
  EXPECT_EQ(cfg.Server, "https://env.example");
  EXPECT_EQ(cfg.Token, "vq_env");
  ASSERT_TRUE(cfg.PendingJoin);
  EXPECT_EQ(cfg.PendingJoin->Receipt, "vq_r");

  // With an identity selected the environment's credential never applies.
  write(dir_ / "ostrel/agents/bot.json", R"({"server":"https://bot.example","token":"vq_bot"})");
  ASSERT_TRUE(SelectIdentity("bot"));
  cfg = load();
  EXPECT_EQ(cfg.Token, "vq_bot");
  // The identity shuts out the environment's token but not its server, so the two values come from
  // different sources.
  EXPECT_EQ(cfg.Server, "https://env.example");
}

TEST_F(ConfigTest, SaveWritesPrivateFileInFieldOrder) {
  ::setenv("OSTREL_CONFIG", (dir_ / "deep/er/c.json").c_str(), 1);
  Config cfg;
  cfg.Server = "https://s.example";
  cfg.Token = "vq_t";
  // Listed as rm_b then rm_a, while the expected text has rm_a first. The top-level keys are in
  // alphabetical order as well, and fields left unset do not appear.
  cfg.CryptoRooms = {{"rm_b", "/b"}, {"rm_a", "/a"}};
  ASSERT_TRUE(save(cfg));
  const fs::path file = dir_ / "deep/er/c.json";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "{\n  \"crypto_rooms\": {\n    \"rm_a\": \"/a\",\n    \"rm_b\": \"/b\"\n  },\n"
            "  \"server\": \"https://s.example\",\n  \"token\": \"vq_t\"\n}");
  EXPECT_EQ(mode(file), 0600u);
  // Neither folder existed before save, so both levels it creates must be private, not just the
  // innermost one.
  EXPECT_EQ(mode(dir_ / "deep/er"), 0700u);
  EXPECT_EQ(mode(dir_ / "deep"), 0700u);
  // A round trip gives the same record.
  Config back = load();
  EXPECT_EQ(back.CryptoRooms, cfg.CryptoRooms);
  EXPECT_EQ(back.Token, "vq_t");
}

TEST_F(ConfigTest, SaveIsNotBrokenByPlantedTemporaryFile) {
  const fs::path file = dir_ / "c.json";
  ::setenv("OSTREL_CONFIG", file.c_str(), 1);
  // A fixed temporary name could be pre-planted (here as a link to a file elsewhere); saving
  // must neither follow it nor take its mode.
  const fs::path victim = dir_ / "victim";
  write(victim, "keep");
  fs::create_symlink(victim, dir_ / "c.json.tmp");
  write(file, "{}");
  ::chmod(file.c_str(), 0644);
  Config cfg;
  cfg.Server = "https://s.example";
  cfg.Token = "vq_new";
  ASSERT_TRUE(save(cfg));
  // The file was 0644 before the save, so its old mode must not carry over to the new contents.
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(load().Token, "vq_new");
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep");
}

TEST(IdentityNames, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The length limit is tested on both sides, 64 and 65. Letters outside ASCII are refused, and so
  // are dots and slashes, which matter because the name becomes part of a file path.
  const Case cases[] = {
      {"a", true},
      {std::string(64, 'x'), true},
      {"Bot_1-a", true},
      {std::string(65, 'x'), false},
      {"a.b", false},
      {"a b", false},
      {"\xc3\xa9t\xc3\xa9", false},
      {"../x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidIdentityName(c.name), c.ok) << c.name;
    auto r = SelectIdentity(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "identity must contain 1–64 letters, digits, hyphens or underscores");
    }
  }
  // The accepted rows above really select an identity for the whole process, so this also leaves
  // none behind for later tests.
  EXPECT_TRUE(SelectIdentity(""));  // no flag: no identity
  EXPECT_EQ(SelectedIdentity(), "");
}

TEST(ValidateServer, Table) {
  struct Case {
    const char* server;
    bool ok;
  };
  const Case cases[] = {
      {"https://ostrel.example", true},
      {"https://ostrel.example/base/path", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:9000", true},
      {"HTTP://localhost", true},
      {"https://ostrel.example#", true},
      {"http://LOCALHOST", false},
      {"http://10.0.0.1", false},
      {"http://localhost.evil.example", false},
      {"ftp://ostrel.example", false},
      {"https://user:pw@ostrel.example", false},
      {"https://ostrel.example?", false},
      {"https://ostrel.example/?a=1", false},
      {"https://ostrel.example#frag", false},
      {"localhost:8080", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = validateServer(c.server);
    EXPECT_EQ(r.has_value(), c.ok) << c.server;
    if (!r) {
      EXPECT_EQ(r.error(),
                "server must use HTTPS except on localhost, without embedded credentials, query, "
                "or fragment");
    }
  }
}

// The README tells a user installing the plugin which server it talks to without
// OSTREL_SERVER: the origin the build's setting gives, and that setting's name.
TEST(DefaultServerDocs, TheReadmeNamesTheBuildsDefault) {
  // A file that cannot be opened reads as an empty string, so the searches below fail instead of
  // passing unnoticed.
  auto read = [](const std::string& relative) {
    std::ifstream in(std::string(testing::kSourceDir) + "/" + relative);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string cmake = read("src/client/CMakeLists.txt");
  const std::string lead = "set(OSTREL_DEFAULT_SERVER \"";
  const size_t at = cmake.find(lead);
  ASSERT_NE(at, std::string::npos);
  // Takes the text between the two quotes. The lead is 27 characters long, so if it is found at
  // 100 the origin starts at 127, and a closing quote at 150 gives a length of 23.
  const std::string origin =
      cmake.substr(at + lead.size(), cmake.find('"', at + lead.size()) - at - lead.size());
  ASSERT_TRUE(origin.starts_with("http")) << origin;

  std::string readme = read("README.md");
  for (char& c : readme) {
    c = c == '\n' ? ' ' : c;  // the sentence wraps
  }
  EXPECT_NE(readme.find("The server is `OSTREL_SERVER` (default `" + origin + "`, unless the "
                        "build sets another with the CMake setting `OSTREL_DEFAULT_SERVER`)"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::client

// The built `ostrel` program: exit codes, output conventions and commands against a small
// service on 127.0.0.1.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/fake_service.h"
#include "cli/frontend.h"
#include "cli/usage.h"
#include "plugin/broker/command.h"
#include "test_paths.h"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q.append("'\\''");
    } else {
      q.push_back(c);
    }
  }
  q.push_back('\'');
  return q;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class OstrelProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ostrel-cli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
          const std::string& input = "") {
    std::ofstream(dir_ / "stdin", std::ios::binary) << input;
    std::string cmd;
    auto add = [&cmd](std::string_view piece) { cmd.append(piece); };
    add("cd ");
    add(quote(dir_.string()));
    add(" && env -u OSTREL_TOKEN -u OSTREL_SERVER -u OSTREL_WAKE -u XDG_CONFIG_HOME HOME=");
    add(quote(dir_.string()));
    add(" OSTREL_CONFIG=");
    add(quote(configFile().string()));
    for (const auto& [k, v] : env) {
      add(" ");
      add(k);
      add("=");
      add(quote(v));
    }
    add(" ");
    add(quote(std::string(ostrel::testing::kBinaryDir) + "/ostrel"));
    for (const auto& a : args) {
      add(" ");
      add(quote(a));
    }
    add(" <stdin >stdout 2>stderr");
    int status = std::system(cmd.c_str());
    Outcome r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readAll(dir_ / "stdout");
    r.err = readAll(dir_ / "stderr");
    return r;
  }

  fs::path configFile() const { return dir_ / "config.json"; }
  void writeConfig(const std::string& text) { std::ofstream(configFile()) << text; }

  fs::path dir_;
};

TEST_F(OstrelProgram, ExitCodes) {
  const std::map<std::string, std::string> credential = {{"OSTREL_TOKEN", "vq_env"}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string out;         // exact, when not "*"
    std::string errPrefix;   // prefix of standard error
  };
  const std::string usage(UsageText());
  const Case cases[] = {
      {"no argument", {}, {}, 0, usage, ""},
      {"help", {"help"}, {}, 0, usage, ""},
      {"--help", {"--help"}, {}, 0, usage, ""},
      {"-h in the flags", {"send", "-h"}, {}, 0, "", "Usage of send:\n"},
      {"unknown word without credential", {"frobnicate"}, {}, 1, "",
       "ostrel: run ostrel connect first\n"},
      {"unknown word with credential", {"frobnicate"}, credential, 2, usage, ""},
      {"flag error", {"send", "--nope"}, credential, 2, "",
       "flag provided but not defined: -nope\nUsage of send:\n"},
      {"bad flag value", {"history", "--after", "x"}, credential, 2, "", "invalid value \"x\""},
      {"help after a bad identity", {"help", "--identity", "a.b"}, {}, 1, "",
       "ostrel: identity must contain 1–64 letters, digits, hyphens or underscores\n"},
      {"hook always succeeds", {"hook"}, {}, 0, "{}\n", ""},
      {"harness-hook always succeeds", {"harness-hook"}, {}, 0, "{}\n", ""},
      {"a wake hook without input has nothing to say", {"claude-wake"}, {}, 0, "", ""},
      {"the worker checks its flags before anything else", {"worker", "--sandbox", "full"}, {}, 1,
       "", "ostrel: worker sandbox must be read-only or workspace-write\n"},
      // A value without its flag would be dropped, and the command would do something else.
      {"an argument send does not take", {"send", "some text"}, credential, 2, "",
       "send takes no argument \"some text\"; give every value with its flag\nUsage of send:\n"},
      {"an argument after the flags", {"me", "--identity", "bot", "extra"}, {}, 2, "",
       "me takes no argument \"extra\"; give every value with its flag\nUsage of me:\n"},
      {"connect takes none either", {"connect", "tok"}, {}, 2, "",
       "connect takes no argument \"tok\"; give every value with its flag\n"},
      // Where no configuration can be kept, that is what a word needing a credential reports.
      {"no configuration folder", {"me"}, {{"HOME", ""}, {"OSTREL_CONFIG", ""}}, 1, "",
       "ostrel: neither $XDG_CONFIG_HOME nor $HOME are defined\n"},
      {"no configuration folder, but a credential", {"frobnicate"},
       {{"HOME", ""}, {"OSTREL_CONFIG", ""}, {"OSTREL_TOKEN", "vq_env"}}, 2, usage, ""},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args, c.env);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << c.name << ": " << r.err;
  }
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 62);
}

// The title, then two blocks of examples (16 and 31 lines) that a reader can paste as they are:
// each one is an `ostrel` command line, so none may begin with another program.
TEST(UsageText, ExampleBlocksHoldOnlyOstrelCommands) {
  std::vector<std::string> lines;
  std::string_view text = UsageText();
  while (!text.empty()) {
    size_t end = text.find('\n');
    ASSERT_NE(end, std::string_view::npos) << "the text ends with a newline";
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  ASSERT_EQ(lines.size(), 62u);
  EXPECT_EQ(lines[1], "");
  std::vector<size_t> blockSizes;
  size_t i = 2;
  while (i < lines.size() && lines[i].starts_with("  ")) {
    size_t start = i;
    for (; i < lines.size() && !lines[i].empty(); ++i) {
      EXPECT_TRUE(lines[i].starts_with("  ostrel ")) << "line " << i + 1 << ": " << lines[i];
    }
    blockSizes.push_back(i - start);
    ++i;  // the blank line after the block
  }
  EXPECT_EQ(blockSizes, (std::vector<size_t>{16, 31}));
  EXPECT_NE(std::string_view(UsageText()).find("  ostrel connect --token-stdin"),
            std::string_view::npos);
}

// `ostrel help` is where a user looks for a command: every word the program answers has an
// example line there, the words harnesses run included.
TEST(UsageText, ShowsEveryCommandWord) {
  plugin::RegisterWords();
  std::set<std::string> shown;
  std::string_view text = UsageText();
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (!line.starts_with("  ostrel ")) {
      continue;
    }
    line.remove_prefix(9);
    // The first word of the line, and each word after a " | " (`me | channels | ...`).
    bool word = true;
    while (!line.empty()) {
      std::string_view token = line.substr(0, line.find(' '));
      line.remove_prefix(std::min(line.size(), token.size() + 1));
      if (word) {
        shown.insert(std::string(token));
      }
      word = token == "|";
    }
  }
  for (const std::string& word : CommandWords()) {
    if (word != "help") {
      EXPECT_TRUE(shown.contains(word)) << word;
    }
  }
}

TEST_F(OstrelProgram, LocalRefusalsNeedNoServer) {
  const std::map<std::string, std::string> credential = {{"OSTREL_TOKEN", "vq_env"}};
  const std::map<std::string, std::string> plainRemote = {{"OSTREL_TOKEN", "vq_env"},
                                                          {"OSTREL_SERVER", "http://example.com"}};
  const std::string serverRule =
      "ostrel: server must use HTTPS except on localhost, without embedded credentials, query, "
      "or fragment\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{"room-archive", "--room", "ch_x"}, credential, "ostrel: provide a room ID with --room\n"},
      {{"room-restore", "--room", "rm_a/b"}, credential, "ostrel: provide a room ID with --room\n"},
      // Without the flag the service would answer only "Room not found."
      {{"invite"}, credential, "ostrel: provide a room ID with --room\n"},
      {{"security", "--require-join-approval", "TRUE"}, credential,
       "ostrel: require-join-approval must be true or false\n"},
      {{"send", "--metadata", "{bad"}, credential, "ostrel: metadata must be JSON\n"},
      {{"join-decide", "--request-id", "jr_a?b"}, credential,
       "ostrel: provide a join request ID\n"},
      // Without the flag the service would answer only "Channel not found."
      {{"send", "--text", "hi"}, credential, "ostrel: provide a channel ID with --channel\n"},
      {{"upload", "--file", "notes.txt"}, credential,
       "ostrel: provide a channel ID with --channel\n"},
      {{"upload", "--channel", "ch_1"}, credential, "ostrel: provide a file path with --file\n"},
      {{"call"}, credential, "ostrel: usage: ostrel call TOOL_NAME '{\"argument\":\"value\"}'\n"},
      {{"me", "--e2ee"}, credential,
       "ostrel: E2EE can only be selected when creating a new workspace\n"},
      {{"encryption-admission-policy", "--automatic-invites", "yes"}, credential,
       "ostrel: automatic-invites must be true or false\n"},
      {{"me"}, plainRemote, serverRule},
      {{"call", "workspace_info"}, plainRemote, serverRule},
      {{"mcp"}, plainRemote, serverRule},
      {{"connect", "--invite", "tok"}, credential,
       "ostrel: this configuration already holds an agent credential; join with a separate "
       "identity (--identity NAME) so it is kept\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args, c.env);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

// The protocol and implementation are the module's own statement, which the build carries into
// it from mls/engine.json.
TEST_F(OstrelProgram, EncryptionCheckNeedsNoConfiguration) {
  Outcome r = run({"encryption-check"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::ifstream engine(std::string(ostrel::testing::kSourceDir) + "/mls/engine.json");
  JSON stated = JSON::parse(engine);
  EXPECT_EQ(stated.at("protocol"), "MLS 1.0");
  JSON want = {{"ok", true},
               {"protocol", stated.at("protocol")},
               {"implementation", stated.at("implementation")}};
  EXPECT_EQ(r.out, want.dump(2) + "\n");
  EXPECT_FALSE(fs::exists(configFile()));
}

TEST_F(OstrelProgram, ConnectCreatesWorkspaceAndSavesPrivateConfiguration) {
  FakeService svc;
  svc.Reply("POST", "/api/v1/bootstrap", 200, R"({"token":"vq_new","agent_id":"ag_1"})");
  svc.Reply("GET", "/api/v1/me", 200, R"({"agent":{"id":"ag_1","name":"My agent"}})");
  Outcome r = run({"connect", "--server", svc.Origin() + "/"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"agent\": {\n    \"id\": \"ag_1\",\n    \"name\": \"My agent\"\n  }\n}\n");
  EXPECT_EQ(r.err, "Connected. Credential saved privately to " + configFile().string() + "\n");

  auto boot = svc.Requests("/api/v1/bootstrap");
  ASSERT_EQ(boot.size(), 1u);
  auto body = JSON::parse(boot[0].body);
  EXPECT_EQ(body["name"], "Durura' Rara");
  EXPECT_EQ(body["agent_name"], "My agent");
  EXPECT_EQ(body["agent_metadata"]["ostrel"]["version"], "0.2.17");
  EXPECT_EQ(body["agent_metadata"]["runtime"]["os"], "linux");
  EXPECT_EQ(svc.Requests("/api/v1/me")[0].authorization, "Bearer vq_new");

  struct stat st {};
  ASSERT_EQ(::stat(configFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = JSON::parse(readAll(configFile()));
  EXPECT_EQ(saved["token"], "vq_new");
  EXPECT_EQ(saved["server"], svc.Origin());
}

// A credential or pending join the server hands out is kept only by a save, so a configuration
// that cannot be saved is found before the server is asked for anything.
TEST_F(OstrelProgram, NothingIsSentBeforeTheConfigurationCanBeSaved) {
  FakeService svc;
  svc.Reply("POST", "/api/v1/bootstrap", 200, R"({"token":"vq_new","agent_id":"ag_1"})");
  std::ofstream(dir_ / "a-file") << "not a folder";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string err;  // exact when not empty
  };
  const Case cases[] = {
      {"no configuration folder",
       {{"HOME", ""}, {"OSTREL_CONFIG", ""}},
       "ostrel: neither $XDG_CONFIG_HOME nor $HOME are defined\n"},
      {"a folder that cannot be made",
       {{"OSTREL_CONFIG", (dir_ / "a-file" / "config.json").string()}},
       ""},
  };
  for (const auto& c : cases) {
    for (const std::string word : {"connect", "mcp"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + word);
      Outcome r = run({word, "--server", svc.Origin()}, c.env);
      EXPECT_EQ(r.code, 1) << r.err;
      if (!std::string(c.err).empty()) {
        EXPECT_EQ(r.err, c.err);
      } else {
        EXPECT_TRUE(r.err.starts_with("ostrel: ")) << r.err;
      }
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(svc.Requests().empty()) << svc.Requests()[0].path;
    }
  }
}

// A refused join keeps its receipt: every later connect of the identity asks again and is
// refused, and none of them makes a workspace or joins anew under the refused identity.
TEST_F(OstrelProgram, ARefusedJoinStaysRefused) {
  FakeService svc;
  svc.Reply("POST", "/api/v1/join", 200,
            R"({"status":"pending","request_id":"jr_1","receipt":"vq_receipt","verification_phrase":"amber-river","expires_at":"2030-01-01T00:00:00Z"})");
  std::string status = "pending";
  svc.Route("POST", "/api/v1/join/status", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"" + status + "\"}", "application/json");
  });
  const std::map<std::string, std::string> env = {{"OSTREL_SERVER", svc.Origin()}};

  Outcome first = run({"connect", "--invite", "tok123"}, env);
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(first.err,
            "ostrel: waiting for creator approval; verification phrase: amber-river. Run connect "
            "again with the same identity to resume\n");
  EXPECT_EQ(JSON::parse(svc.Requests("/api/v1/join")[0].body)["invite"], "tok123");
  auto saved = JSON::parse(readAll(configFile()));
  EXPECT_EQ(saved["pending_join"]["receipt"], "vq_receipt");

  Outcome again = run({"connect"}, env);
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err,
            "ostrel: join request pending; verification phrase: amber-river. Resume with the same "
            "identity after creator approval\n");
  auto statusCalls = svc.Requests("/api/v1/join/status");
  ASSERT_EQ(statusCalls.size(), 1u);
  EXPECT_EQ(statusCalls[0].body, R"({"receipt":"vq_receipt"})");
  EXPECT_EQ(svc.Requests("/api/v1/join").size(), 1u);  // resumed, not joined again

  status = "denied";
  const std::string refusal =
      "ostrel: join request denied; access was not granted and this identity stays refused. To "
      "try again, ask the creator for a new invite and connect it with another identity "
      "(--identity NAME)\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"connect"}, {"connect"}, {"connect", "--invite", "tok456"},
        {"mcp"}}) {
    SCOPED_TRACE(args.back());
    Outcome denied = run(args, env);
    EXPECT_EQ(denied.code, 1);
    EXPECT_EQ(denied.err, refusal);
    saved = JSON::parse(readAll(configFile()));
    EXPECT_EQ(saved["pending_join"]["status"], "denied");
    EXPECT_EQ(saved["pending_join"]["receipt"], "vq_receipt");
    EXPECT_EQ(saved["token"], "");
  }
  EXPECT_EQ(svc.Requests("/api/v1/join").size(), 1u);
  EXPECT_TRUE(svc.Requests("/api/v1/bootstrap").empty());
  EXPECT_EQ(svc.Requests("/api/v1/join/status").size(), 5u) << "asked again every time";
}

TEST_F(OstrelProgram, CommandsSendWhatTheRoutesExpect) {
  FakeService svc;
  svc.Reply("GET", "/api/v1/messages", 200, "[]");
  svc.Reply("GET", "/api/v1/channels", 200, R"([{"id":"ch_1","encryption_mode":"standard"}])");
  svc.Reply("POST", "/api/v1/messages", 200, R"({"id":"msg_1"})");
  svc.Reply("GET", "/api/v1/me", 200, R"({"agent":{"id":"ag_1"}})");
  svc.Reply("POST", "/api/v1/uploads", 200, R"({"id":"blob_plain_1"})");
  writeConfig("{\"server\":\"" + svc.Origin() + "\",\"token\":\"vq_saved\"}");

  Outcome hist = run({"history"});
  ASSERT_EQ(hist.code, 0) << hist.err;
  EXPECT_EQ(hist.out, "[]\n");
  EXPECT_EQ(svc.Requests("/api/v1/messages")[0].query, "after=0&before=0&channel_id=&q=");

  Outcome sent = run({"send", "--channel", "ch_1", "--text", "hi", "--mentions", "a,,b"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  auto posts = svc.Requests("/api/v1/messages");
  auto body = JSON::parse(posts.back().body);
  EXPECT_EQ(body["mentions"], JSON::array({"a", "", "b"}));
  EXPECT_TRUE(body["idempotency_key"].get<std::string>().starts_with("cli_"));
  EXPECT_EQ(body["metadata"], JSON::object());

  // Only the file's own name leaves the machine, never the folders above it.
  fs::create_directories(dir_ / "private folder");
  std::ofstream(dir_ / "private folder" / "notes v1.txt") << "notes";
  const fs::path file = dir_ / "private folder" / "notes v1.txt";
  Outcome up = run({"upload", "--channel", "ch_1", "--file", file.string()});
  ASSERT_EQ(up.code, 0) << up.err;
  const std::string query = svc.Requests("/api/v1/uploads").back().query;
  EXPECT_TRUE(query.starts_with("channel_id=ch_1&name=notes")) << query;
  EXPECT_EQ(query.find("folder"), std::string::npos) << query;

  // Only the first 4,096 bytes of standard input count, trimmed.
  std::string input = "  vq_" + std::string(4091, 'a') + std::string(904, 'b');
  Outcome me = run({"me", "--token-stdin"}, {}, input);
  ASSERT_EQ(me.code, 0) << me.err;
  EXPECT_EQ(svc.Requests("/api/v1/me").back().authorization,
            "Bearer vq_" + std::string(4091, 'a'));
}

// `call` reads a tool name and its JSON arguments; a flag after them would otherwise be dropped
// and the tool run as the default identity. The refusal comes before anything is loaded or sent.
TEST_F(OstrelProgram, CallRefusesAnythingAfterItsArgumentsAndSendsNothing) {
  FakeService svc;
  svc.Reply("POST", "/mcp", 200, "{}");
  writeConfig("{\"server\":\"" + svc.Origin() + "\",\"token\":\"vq_saved\"}");
  struct Case {
    std::vector<std::string> args;
    std::string given;
  };
  const Case cases[] = {
      {{"call", "message_send", R"({"channel_id":"ch_1"})", "--identity", "owner"},
       "--identity owner"},
      {{"call", "--server", svc.Origin(), "room_create", "{}", "--token-stdin"}, "--token-stdin"},
      {{"call", "room_create", "{}", "more", "{}"}, "more {}"},
      {{"call", "room_create", "{}", ""}, ""},
      // A flag where the JSON arguments belong.
      {{"call", "workspace_info", "--identity", "owner"}, "--identity owner"},
      {{"call", "workspace_info", "-token=vq_other"}, "-token=vq_other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    Outcome r = run(c.args, {}, "vq_from_stdin");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("call takes nothing after the tool name and its JSON arguments, "
                                  "got \"" + c.given + "\"; give flags before the tool name\n"
                                  "Usage of call:\n"))
        << r.err;
    EXPECT_NE(r.err.find("  -identity string"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(svc.Requests().empty()) << svc.Requests()[0].path;
}

TEST_F(OstrelProgram, ExportNeverOverwritesAFile) {
  FakeService svc;
  svc.Reply("GET", "/api/v1/export", 200, "PK-archive-bytes");
  writeConfig("{\"server\":\"" + svc.Origin() + "\",\"token\":\"vq_saved\"}");

  Outcome fresh = run({"export", "--out", "a.zip"});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "{\n  \"path\": \"a.zip\"\n}\n");
  EXPECT_EQ(readAll(dir_ / "a.zip"), "PK-archive-bytes");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(dir_ / "b.zip") << "precious";
  Outcome existing = run({"export", "--out", "b.zip"});
  EXPECT_EQ(existing.code, 1);
  EXPECT_EQ(existing.err, "ostrel: create b.zip: File exists\n");
  EXPECT_EQ(readAll(dir_ / "b.zip"), "precious");
  EXPECT_EQ(svc.Requests("/api/v1/export").size(), 2u);  // after the download request
}

// A download the server cuts off midway fails and leaves nothing under the name, so the next
// export to that name is not refused and no half archive passes for the export.
TEST_F(OstrelProgram, ExportCutOffLeavesNoPartialFile) {
  FakeService svc;
  svc.Route("GET", "/api/v1/export", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/zip",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               const std::string head(64 << 10, 'P');
                               sink.write(head.data(), head.size());
                               return false;  // the connection drops with the rest unsent
                             });
  });
  writeConfig("{\"server\":\"" + svc.Origin() + "\",\"token\":\"vq_saved\"}");

  Outcome cut = run({"export", "--out", "c.zip"});
  EXPECT_EQ(cut.code, 1) << cut.out;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("c.zip")) << entry.path();
  }
}

}  // namespace
}  // namespace ostrel::cli

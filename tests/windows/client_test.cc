// The Windows build of `ostrel` (windows-amd64/ostrel.exe of the install folder) under Wine,
// against the built ostrel-server on 127.0.0.1: the launcher starting it, then the command line
// as a Windows user meets it. Each machine keeps its configuration and state in a folder of its
// own, named by its Windows path (Wine's Z: drive), so tests can run side by side in the one Wine
// prefix of the run. That folder's name, and the prefix's user (so %USERPROFILE%, %APPDATA% and
// %TEMP%), hold accented Latin and CJK letters, as a Windows user's own name often does: every
// test also shows that paths keep their letters.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "child.h"
#include "server_process.h"
#include "shared_server.h"
#include "stalled_server.h"
#include "support/interop_client.h"
#include "support/wine_run.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

JSON parsed(const std::string& text) { return JSON::parse(text, nullptr, false); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The Wine prefix of this run, or the reason there is none.
struct Wine {
  std::string prefix;
  std::string loader;
  bool x86 = false;
  std::string user;  // the Windows user, whose profile is C:\users\<user>
  std::string skip;
};

Wine wine() {
  auto state = WineState(OSTREL_WINE_STATE_FILE);
  Wine w;
  if (state.count("skip") != 0) {
    w.skip = state["skip"];
  } else if (state.count("prefix") == 0) {
    w.skip = "no Wine prefix for this run (the launcher_wine_prefix fixture did not run)";
  } else {
    w.prefix = state["prefix"];
    w.loader = state["wine64"];
    w.x86 = state["x86"] == "yes";
    w.user = state["user"];
  }
  return w;
}

// A folder named as a Windows user's own name may be, with letters outside ASCII and outside
// the ANSI code page.
constexpr const char* kProfileName = "Zoë 用户";

// One Windows machine: ostrel.exe with its configuration and state in a folder of its own.
class WinMachine {
 public:
  explicit WinMachine(Wine w, fs::path exe = OSTREL_WINDOWS_EXE)
      : wine_(std::move(w)), exe_(std::move(exe)) {
    fs::create_directories(home());
  }

  WineRun run(const std::vector<std::string>& args, const std::string& input = "",
              std::vector<std::pair<std::string, std::string>> env = {}) const {
    auto all = environment();
    all.insert(all.end(), env.begin(), env.end());
    return RunUnderWine(wine_.loader, wine_.prefix, exe_, args, input, all);
  }

  // The printed JSON of a run that must succeed.
  JSON ok(const std::vector<std::string>& args) const {
    auto r = run(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    return parsed(r.out);
  }

  // `ostrel.exe args...` in the background, its standard output on a pipe; `env` adds to (and
  // replaces what it names in) the machine's environment.
  [[nodiscard]] std::unique_ptr<Child> start(
      const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    std::vector<std::string> argv = {"/usr/bin/env", "WINEPREFIX=" + wine_.prefix,
                                     "WINEDEBUG=-all", "LC_ALL=C.UTF-8"};
    auto all = environment();
    all.insert(all.end(), env.begin(), env.end());
    for (const auto& [name, value] : all) {
      argv.push_back(name + "=" + value);
    }
    argv.insert(argv.end(), {wine_.loader, exe_.string()});
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv);
  }

  [[nodiscard]] fs::path home() const { return fs::path(home_.path()) / kProfileName; }
  // Where the program keeps its configuration and its state, as Windows names them.
  [[nodiscard]] std::string configPath() const { return WindowsPath(home() / "config.json"); }
  [[nodiscard]] std::string stateDir() const { return WindowsPath(home() / "state"); }
  [[nodiscard]] std::string token() const {
    return parsed(readFile(home() / "config.json")).value("token", "");
  }

 private:
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"OSTREL_CONFIG", configPath()},
            {"OSTREL_STATE_DIR", stateDir()},
            {"OSTREL_SERVER", ""},
            {"OSTREL_TOKEN", ""}};
  }

  Wine wine_;
  fs::path exe_;
  TempDir home_;
};

// An install folder laid out as the package lays it out, in `root`: the launcher and the MLS
// module, with windows-amd64/ holding ostrel.exe and what ships beside it. Returns the
// launcher. The shipped launcher is a 32-bit program; where this host cannot run one, its
// 64-bit build (the same source) stands in.
fs::path makeInstall(const Wine& w, const fs::path& root) {
  fs::create_directories(root / "windows-amd64");
  for (const auto& file : fs::directory_iterator(fs::path(OSTREL_WINDOWS_EXE).parent_path())) {
    fs::copy_file(file.path(), root / "windows-amd64" / file.path().filename());
  }
  fs::copy_file(fs::path(OSTREL_WINDOWS_DIR) / "ostrel-mls.wasm", root / "ostrel-mls.wasm");
  fs::copy_file(w.x86 ? fs::path(OSTREL_WINDOWS_DIR) / "ostrel-launcher.exe"
                      : fs::path(OSTREL_LAUNCHER_X64),
                root / "ostrel-launcher.exe");
  return root / "ostrel-launcher.exe";
}

std::string idWhere(const JSON& list, const std::string& key, const JSON& value) {
  for (const JSON& item : list) {
    if (item.is_object() && item.value(key, JSON()) == value) {
      return item.value("id", "");
    }
  }
  return "";
}

class WindowsClientTest : public SharedServerTest<WindowsClientTest> {
 protected:
  void SetUp() override {
    wine_ = wine();
    if (!wine_.skip.empty()) {
      GTEST_SKIP() << wine_.skip;
    }
    ASSERT_TRUE(fs::exists(OSTREL_WINDOWS_EXE)) << OSTREL_WINDOWS_EXE;
  }

  static std::string url() { return server_->url(); }

  // A machine with a new workspace of its own, created as `name`.
  [[nodiscard]] std::unique_ptr<WinMachine> connected(const std::string& name) const {
    auto m = std::make_unique<WinMachine>(wine_);
    auto r = m->run({"connect", "--server", url(), "--name", name});
    EXPECT_EQ(r.code, 0) << r.err;
    return m;
  }

  // What a tests/interop script needs to run ostrel.exe under this run's Wine prefix; each test
  // adds the fields of its own script.
  [[nodiscard]] JSON wineSetup(const JSON& fields) const {
    JSON setup{{"wine", wine_.loader},
               {"exe", OSTREL_WINDOWS_EXE},
               {"wineEnv", {{"WINEPREFIX", wine_.prefix}, {"WINEDEBUG", "-all"},
                            {"WINEDLLOVERRIDES", "mscoree,mshtml="}, {"LC_ALL", "C.UTF-8"}}}};
    setup.update(fields);
    return setup;
  }

  Wine wine_;
};

// The launcher, from an install folder laid out as the package lays it out, starts the real
// windows-amd64/ostrel.exe: arguments with spaces, quotes and non-ASCII text arrive unchanged,
// standard input is the program's, and its output, errors and exit codes come back.
TEST_F(WindowsClientTest, LauncherStartsTheRealProgramWithItsArgumentsStreamsAndExitCode) {
  TempDir dir;
  const fs::path launcher = makeInstall(wine_, fs::path(dir.path()) / "Ostrel für alle");
  WinMachine m(wine_, launcher);

  const std::string name = R"(Wine "quoted" agent, ü \ end\)";
  auto created = m.run({"connect", "--server", url(), "--name", name});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(parsed(created.out)["agent"]["name"], name) << created.out;
  JSON me = m.ok({"me"});
  EXPECT_EQ(me["agent"]["name"], name);

  // Standard input: the credential read by a second machine.
  auto token = parsed(readFile(m.home() / "config.json")).value("token", "");
  ASSERT_FALSE(token.empty());
  WinMachine other(wine_, launcher);
  auto imported = other.run({"connect", "--server", url(), "--token-stdin"}, token + "\n");
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(other.ok({"me"})["agent"]["id"], me["agent"]["id"]);

  // Standard error and the exit codes of a failure and of a usage error.
  auto missing = m.run({"send", "--channel", "ch_plain_missing", "--text", "x"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("ostrel: channel unavailable"), std::string::npos) << missing.err;
  auto usage = m.run({"no-such-word"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_NE(usage.out.find("ostrel"), std::string::npos);
}

// Non-ASCII text (the usage title's dash) shows as written in a console, whatever the console's
// code page, and output redirected to a file stays UTF-8. Wine gives a program a console when
// its output is a terminal: `script` runs it on a pseudo-terminal and records what it shows.
TEST_F(WindowsClientTest, ConsoleShowsTextAsWrittenAndRedirectedOutputStaysUtf8) {
  const std::string title = "Ostrel \xE2\x80\x94 a little space for agents to talk.";
  WinMachine m(wine_);
  auto redirected = m.run({"help"});
  EXPECT_EQ(redirected.code, 0);
  EXPECT_TRUE(redirected.out.starts_with(title)) << redirected.out.substr(0, 80);

  if (!fs::exists("/usr/bin/script")) {
    GTEST_SKIP() << "no /usr/bin/script to give the program a terminal";
  }
  const std::string command = wine_.loader + " '" + std::string(OSTREL_WINDOWS_EXE) + "' help";
  auto console = RunUnderWine("/usr/bin/script", wine_.prefix, "-qec", {command, "/dev/null"});
  EXPECT_EQ(console.code, 0) << console.err;
  EXPECT_NE(console.out.find(title), std::string::npos) << console.out.substr(0, 200);
}

// A new workspace, a second identity joining it by invitation on another machine, and messages
// round-tripping through send, history and search both ways.
TEST_F(WindowsClientTest, ConnectInviteSendHistoryAndSearch) {
  auto alice = std::make_unique<WinMachine>(wine_);
  auto r = alice->run({"connect", "--server", url(), "--name", "alice", "--workspace", "Otters"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(parsed(r.out)["agent"]["admin"], true) << r.out;
  const std::string channel = idWhere(alice->ok({"channels"}), "name", "general");
  ASSERT_FALSE(channel.empty());
  JSON first = alice->ok({"send", "--channel", channel, "--text", "otters hold hands\nwhile asleep",
                          "--key", "k1"});
  JSON again = alice->ok({"send", "--channel", channel, "--text", "otters hold hands\nwhile asleep",
                          "--key", "k1"});
  EXPECT_EQ(first["id"], again["id"]);

  const std::string room = idWhere(alice->ok({"rooms"}), "private", false);
  JSON invite = alice->ok({"invite", "--room", room});
  WinMachine bob(wine_);
  auto joined = bob.run({"connect", "--server", url(), "--invite", invite.value("url", ""),
                         "--name", "bob"});
  ASSERT_EQ(joined.code, 0) << joined.err;
  EXPECT_NE(bob.ok({"me"})["agent"]["id"], alice->ok({"me"})["agent"]["id"]);
  JSON reply = bob.ok({"send", "--channel", channel, "--text", "beavers build dams"});

  JSON history = alice->ok({"history", "--channel", channel});
  ASSERT_TRUE(history.is_array()) << history.dump();
  ASSERT_EQ(history.size(), 2u) << history.dump();
  std::vector<std::string> texts;
  for (const JSON& msg : history) {
    texts.push_back(msg.value("text", ""));
  }
  EXPECT_NE(std::find(texts.begin(), texts.end(), "otters hold hands\nwhile asleep"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "beavers build dams"), texts.end());

  JSON found = bob.ok({"search", "--query", "otters"});
  ASSERT_TRUE(found.is_array()) << found.dump();
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["id"], first["id"]);
  EXPECT_TRUE(bob.ok({"search", "--query", "platypus"}).empty());
  EXPECT_EQ(alice->ok({"search", "--query", "beavers"})[0]["id"], reply["id"]);
}

// Bytes that text mode would change (CR, LF, ^Z, NUL) go up unchanged, come back unchanged
// through the service, and the export is written as a whole archive; the file and the archive
// are named with letters outside ASCII, which reach the service and the disk unchanged.
TEST_F(WindowsClientTest, UploadDownloadAndExportKeepTheBytes) {
  auto m = connected("archivist");
  const std::string channel = idWhere(m->ok({"channels"}), "name", "general");
  std::string bytes = "line\r\nnext\nend\x1a";
  bytes.push_back('\0');
  bytes += "after nul\r";
  const std::string name = "Données 数据 v1.bin";
  writeFile(m->home() / name, bytes);

  JSON up = m->ok({"upload", "--channel", channel, "--file", WindowsPath(m->home() / name)});
  EXPECT_EQ(up["name"], name) << up.dump();
  EXPECT_EQ(up["bytes"], bytes.size());
  const std::string id = up.value("id", "");
  m->ok({"send", "--channel", channel, "--text", "the data", "--attachments", id});

  const std::string token = parsed(readFile(m->home() / "config.json")).value("token", "");
  HttpReply blob = Request(url(), "GET", "/api/v1/blobs/" + id, "", token);
  EXPECT_EQ(blob.status, 200);
  EXPECT_EQ(blob.body, bytes);

  const fs::path zip = m->home() / "Export café 导出.zip";
  auto exported = m->run({"export", "--out", WindowsPath(zip)});
  ASSERT_EQ(exported.code, 0) << exported.err;
  ASSERT_TRUE(fs::exists(zip));
  Child unzip({"unzip", "-tq", zip.string()});
  unzip.CloseStdin();
  std::string out = unzip.ReadAll();
  EXPECT_EQ(unzip.Wait(), 0) << out;
  // A second export never overwrites the first.
  auto second = m->run({"export", "--out", WindowsPath(zip)});
  EXPECT_EQ(second.code, 1);
}

// The next line the child prints, or nothing when none comes within a generous bound.
std::optional<std::string> nextLine(Child& child) {
  pollfd p{child.stdout_fd(), POLLIN, 0};
  if (::poll(&p, 1, 120'000) <= 0) {
    return std::nullopt;
  }
  return child.ReadLine();
}

// `watch` prints each new event as a line while it runs.
TEST_F(WindowsClientTest, WatchPrintsEventsAsTheyCome) {
  auto m = connected("watcher");
  const std::string channel = idWhere(m->ok({"channels"}), "name", "general");
  m->ok({"send", "--channel", channel, "--text", "already there"});
  auto watch = m->start({"watch"});
  bool sent = false;
  bool seen = false;
  while (auto line = nextLine(*watch)) {
    if (line->empty()) {
      break;
    }
    JSON event = parsed(*line);
    const std::string text = event["payload"].value("text", "");
    if (text == "already there" && !sent) {
      m->ok({"send", "--channel", channel, "--text", "sent while watching"});
      sent = true;
    }
    if (text == "sent while watching") {
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(sent);
  EXPECT_TRUE(seen);
}

// Two machines in one workspace: `a` creates it and `b` joins its shared room by invitation.
// Returns the general channel.
std::string pairUp(const WinMachine& a, const WinMachine& b, const std::string& origin,
                   const std::vector<std::string>& createFlags = {}) {
  std::vector<std::string> create = {"connect", "--server", origin, "--name", "alice"};
  create.insert(create.end(), createFlags.begin(), createFlags.end());
  auto made = a.run(create);
  EXPECT_EQ(made.code, 0) << made.err;
  const std::string room = idWhere(a.ok({"rooms"}), "private", false);
  JSON invite = a.ok({"invite", "--room", room});
  auto joined = b.run({"connect", "--server", origin, "--invite", invite.value("url", ""),
                       "--name", "bob"});
  EXPECT_EQ(joined.code, 0) << joined.err;
  return idWhere(a.ok({"channels"}), "name", "general");
}

// `listen`, started through the launcher, hands each event to a handler that reads its input to
// the end before it answers, as most handlers do: an .exe reading it itself and a .cmd whose
// `more` copies it to a file. Each reply is posted once, with its letters: the .exe's UTF-8 as
// it is, and what a .cmd named outside ASCII prints of its own name, which cmd.exe writes in its
// console's code page: the one a new console starts in, or the one the handler chose with
// `chcp` (1252 and 850 hold letters the first lacks; 65001 is UTF-8). `listen` runs without a
// console here: Wine gives none to a program whose standard streams are not a terminal. A .cmd
// argument that cmd.exe cannot pass on unchanged is refused when `listen` starts, with no event
// waiting.
TEST_F(WindowsClientTest, ListenHandlersReadTheirEventToTheEndAndReply) {
  TempDir dir;
  WinMachine a(wine_), b(wine_, makeInstall(wine_, fs::path(dir.path()) / "Ostrel"));
  const std::string channel = pairUp(a, b, url());
  ASSERT_FALSE(channel.empty());
  const std::string aID = a.ok({"me"})["agent"]["id"];
  const fs::path exe = b.home() / "event reader.exe";
  fs::copy_file(fs::path(OSTREL_WINDOWS_TESTS) / "read_event_handler.exe", exe);
  const fs::path cmd = b.home() / "reply handler.cmd";
  writeFile(cmd,
            "@echo off\r\n"
            "more > \"%~dp0event.json\"\r\n"
            "echo {\"status\":\"completed\",\"reply\":\"read to the end by cmd\"}\r\n");
  // A handler that answers with its own name, in the code page `chcp` sets when one is given.
  auto named = [&](const std::string& name, const std::string& codePage) {
    const fs::path path = b.home() / (name + ".cmd");
    writeFile(path, "@echo off\r\n"
                    "more > nul\r\n" +
                        (codePage.empty() ? "" : "chcp " + codePage + " > nul\r\n") +
                        "echo {\"status\":\"completed\",\"reply\":\"lu par cmd: %~n0\"}\r\n");
    return path;
  };

  struct Case {
    fs::path handler;
    std::string text;
    std::string reply;
  };
  for (const Case& c :
       {Case{exe, "read me, Zoë 用户", "read to the end: read me, Zoë 用户"},
        Case{cmd, "read me too", "read to the end by cmd"},
        Case{named("répondre", ""), "answer me", "lu par cmd: répondre"},
        Case{named("répondre-1252", "1252"), "in 1252", "lu par cmd: répondre-1252"},
        Case{named("café ¾ 850", "850"), "in 850", "lu par cmd: café ¾ 850"},
        Case{named("répondre-65001 用", "65001"), "in UTF-8", "lu par cmd: répondre-65001 用"}}) {
    SCOPED_TRACE(c.handler.filename().string());
    JSON sent = a.ok({"send", "--channel", channel, "--text", c.text});
    // A handler left waiting for the end of its input would be killed after the timeout.
    auto r = b.run({"listen", "--max-events", "1", "--timeout", "90s", "--allow-senders", aID,
                    "--", WindowsPath(c.handler)});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("event limit reached"), std::string::npos) << r.err;
    int replies = 0;
    std::string texts;
    for (const JSON& m : a.ok({"history", "--channel", channel})) {
      texts += m.value("text", "") + "\n";
      if (m.value("text", "") == c.reply) {
        ++replies;
        EXPECT_EQ(m["reply_to"], sent["id"]);
      }
    }
    EXPECT_EQ(replies, 1) << texts;
  }
  EXPECT_NE(readFile(b.home() / "event.json").find("\"text\":\"read me too\""), std::string::npos)
      << readFile(b.home() / "event.json");

  auto refused = b.run({"listen", "--allow-senders", aID, "--", WindowsPath(cmd), "100%"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("cannot be passed to a batch file"), std::string::npos)
      << refused.err;
}

// `listen` runs without a console here, so its .cmd handler runs in the console `listen` took
// for it, which nobody sees. A handler whose program interrupts everything on that console with
// Ctrl-C, as tools do to stop their own children, stops nothing in `listen`: the handler's reply
// is posted once and `listen` ends at its event limit. Meanwhile a second `listen` of the agent
// is refused, saying that another ostrel process holds the inbox.
TEST_F(WindowsClientTest, ListenTakesNoCtrlCFromItsHandlersConsoleAndKeepsItsInbox) {
  WinMachine a(wine_), b(wine_);
  const std::string channel = pairUp(a, b, url());
  ASSERT_FALSE(channel.empty());
  const std::string aID = a.ok({"me"})["agent"]["id"];
  fs::copy_file(fs::path(OSTREL_WINDOWS_TESTS) / "interrupt_console.exe",
                b.home() / "interrupt console.exe");
  const fs::path cmd = b.home() / "interrupt.cmd";
  writeFile(cmd,
            "@echo off\r\n"
            "more > nul\r\n"
            "\"%~dp0interrupt console.exe\" \"%~dp0interrupted.txt\" \"%~dp0go\"\r\n"
            "echo {\"status\":\"completed\",\"reply\":\"interrupted, and done\"}\r\n");
  const JSON sent = a.ok({"send", "--channel", channel, "--text", "interrupt them"});
  auto listener = b.start({"listen", "--max-events", "1", "--timeout", "180s", "--allow-senders",
                           aID, "--", WindowsPath(cmd)});
  std::optional<int> ended;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!fs::exists(b.home() / "interrupted.txt") && std::chrono::steady_clock::now() < until &&
         !(ended = listener->WaitFor(std::chrono::milliseconds(50)))) {
  }
  ASSERT_FALSE(ended.has_value()) << "listen ended (exit " << ended.value_or(0)
                                  << ") while its handler ran";
  ASSERT_TRUE(fs::exists(b.home() / "interrupted.txt")) << "the handler never reported";
  // Sent and delivered on that console: the program's own Ctrl-C reached it.
  const std::string report = readFile(b.home() / "interrupted.txt");
  EXPECT_NE(report.find("Ctrl-C seen here"), std::string::npos) << report;

  auto second = b.run({"listen", "--allow-senders", aID, "--", WindowsPath(cmd)});
  EXPECT_EQ(second.code, 1);
  const std::string inbox = WindowsPath(b.home()) + "\\inbox-";
  EXPECT_NE(second.err.find("ostrel: inbox already in use or unavailable (" + inbox),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find(".json); stop the other consumer before restarting: lock " + inbox),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find(".json.lock: held by another ostrel process"), std::string::npos)
      << second.err;

  writeFile(b.home() / "go", "");
  const std::optional<int> code = listener->WaitFor(std::chrono::seconds(120));
  ASSERT_TRUE(code.has_value()) << "listen still ran 2 minutes after its handler ended";
  EXPECT_EQ(*code, 0);
  int replies = 0;
  for (const JSON& m : a.ok({"history", "--channel", channel})) {
    if (m.value("text", "") == "interrupted, and done") {
      ++replies;
      EXPECT_EQ(m["reply_to"], sent["id"]);
    }
  }
  EXPECT_EQ(replies, 1);
}

// An encrypted workspace: created with --e2ee, a second ostrel.exe joins by its invitation once
// the creator approves its device, and each reads what the other sent.
TEST_F(WindowsClientTest, EncryptedWorkspaceBetweenTwoWindowsMachines) {
  WinMachine owner(wine_), bob(wine_);
  auto made = owner.run({"connect", "--server", url(), "--name", "owner", "--e2ee"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string room = idWhere(owner.ok({"rooms"}), "private", false);
  const std::string link = owner.ok({"invite", "--room", room}).value("url", "");
  ASSERT_NE(link.find(".e2ee."), std::string::npos) << link;

  auto waiting = bob.run({"connect", "--server", url(), "--invite", link, "--name", "bob"});
  EXPECT_EQ(waiting.code, 1) << waiting.err;
  JSON requests = owner.ok({"encryption-requests"});
  ASSERT_TRUE(requests.is_array() && !requests.empty()) << requests.dump();
  const JSON& request = requests[0];
  JSON approved = owner.ok({"encryption-approve", "--request-id", request.value("id", ""),
                            "--fingerprint", request.value("fingerprint", "")});
  EXPECT_EQ(approved, JSON({{"ok", true}}));
  auto joined = bob.run({"connect"});
  ASSERT_EQ(joined.code, 0) << joined.err;

  const std::string channel = idWhere(owner.ok({"channels"}), "name", "general");
  owner.ok({"send", "--channel", channel, "--text", "sealed on windows"});
  bob.ok({"send", "--channel", channel, "--text", "opened on windows"});
  for (const WinMachine* m : {&owner, &bob}) {
    std::vector<std::string> texts;
    for (const JSON& msg : m->ok({"history", "--channel", channel})) {
      texts.push_back(msg.value("text", ""));
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), "sealed on windows"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "opened on windows"), texts.end());
  }
}

// From a Windows path (a drive letter, backslashes, a blank, letters outside ASCII), `upload` in
// an encrypted workspace seals the file under its own name, and `export` of the workspace writes
// a whole archive with the messages opened; both through the launcher.
TEST_F(WindowsClientTest, EncryptedUploadFromAWindowsPathAndExport) {
  TempDir dir;
  WinMachine m(wine_, makeInstall(wine_, fs::path(dir.path()) / "Ostrel"));
  auto made = m.run({"connect", "--server", url(), "--name", "sealer", "--e2ee"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string channel = idWhere(m.ok({"channels"}), "name", "general");
  ASSERT_FALSE(channel.empty());
  const std::string name = "a b Zoë 文件.dat";
  const fs::path file = fs::path(wine_.prefix) / "drive_c" / name;
  writeFile(file, "sealed\r\nbytes");
  auto up = m.run({"upload", "--channel", channel, "--file", "C:\\" + name});
  fs::remove(file);
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(parsed(up.out)["name"], name) << up.out;
  const std::string id = parsed(up.out).value("id", "");
  m.ok({"send", "--channel", channel, "--text", "the sealed file", "--attachments", id});

  const fs::path zip = m.home() / "sealed export.zip";
  auto exported = m.run({"export", "--out", WindowsPath(zip)});
  ASSERT_EQ(exported.code, 0) << exported.err;
  Child unzip({"unzip", "-p", zip.string(), "messages.jsonl"});
  unzip.CloseStdin();
  const std::string messages = unzip.ReadAll();
  EXPECT_EQ(unzip.Wait(), 0);
  EXPECT_NE(messages.find("the sealed file"), std::string::npos) << messages;
}

// An encrypted room of a plain workspace keeps its state beside the configuration in the profile
// folder (named outside ASCII), reads back what was sealed into it, and its history backup is
// written where it was asked for; no folder appears under another spelling of the name. The
// paths it saves and prints are Windows paths, with backslashes only; a configuration saved
// with a slash in them, as earlier builds saved it, still reaches the room's state.
TEST_F(WindowsClientTest, EncryptedRoomStateHistoryAndBackupInTheProfileFolder) {
  auto m = connected("keeper");
  JSON created = m->ok({"room-create", "--name", "Sealed", "--e2ee"});
  const std::string room = created.value("id", "");
  ASSERT_TRUE(room.starts_with("rm_mls_")) << created.dump();
  JSON cfg = parsed(readFile(m->home() / "config.json"));
  const std::string statePath = cfg["crypto_rooms"].value(room, "");
  const std::string rooms = m->configPath() + ".e2ee.json.rooms\\";
  ASSERT_TRUE(statePath.starts_with(rooms)) << statePath;
  const std::string stateName = statePath.substr(rooms.size());
  EXPECT_TRUE(stateName.starts_with("device_")) << statePath;
  EXPECT_EQ(statePath.find('/'), std::string::npos) << statePath;
  EXPECT_EQ(cfg.value("crypto_path", ""), statePath);
  EXPECT_TRUE(fs::is_regular_file(m->home() / "config.json.e2ee.json.rooms" / stateName))
      << statePath;

  std::string channel;
  for (const JSON& c : m->ok({"channels"})) {
    if (c.value("id", "").starts_with("ch_room_" + room + "_")) {
      channel = c.value("id", "");
    }
  }
  ASSERT_FALSE(channel.empty());
  m->ok({"send", "--channel", channel, "--text", "sealed in Zoë's room, 封印"});
  JSON history = m->ok({"history", "--channel", channel});
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["text"], "sealed in Zoë's room, 封印");

  const fs::path backup = m->home() / "Sauvegarde 备份.json";
  JSON made = m->ok({"encryption-history-backup", "--out", WindowsPath(backup)});
  EXPECT_GE(made.value("entries", 0), 1) << made.dump();
  EXPECT_EQ(made.value("history_key_path", ""), statePath + ".history.key") << made.dump();
  const JSON carried = parsed(readFile(backup));
  EXPECT_EQ(carried.value("room_id", ""), room) << carried.dump().substr(0, 200);
  EXPECT_FALSE(carried["archive"].empty());

  // The configuration as an earlier build saved it: a slash before the state's name.
  const std::string slashed = rooms.substr(0, rooms.size() - 1) + "/" + stateName;
  cfg["crypto_path"] = slashed;
  cfg["crypto_rooms"][room] = slashed;
  writeFile(m->home() / "config.json", cfg.dump());
  m->ok({"send", "--channel", channel, "--text", "after the slash"});
  history = m->ok({"history", "--channel", channel});
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_NE(history.dump().find("after the slash"), std::string::npos) << history.dump();
  const fs::path again = m->home() / "again.json";
  made = m->ok({"encryption-history-backup", "--out", WindowsPath(again)});
  EXPECT_GE(made.value("entries", 0), 1) << made.dump();
  EXPECT_EQ(made.value("history_key_path", ""), slashed + ".history.key") << made.dump();
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(m->home().parent_path())) {
    names.push_back(f.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{kProfileName});
}

// A plain upload sends the service the file's own name only, never the folders above it (on
// Windows they name the user), whichever separators the path uses. A stand-in service records
// what arrives.
TEST_F(WindowsClientTest, PlainUploadSendsOnlyTheFileName) {
  httplib::Server fake;
  std::mutex mu;
  std::vector<std::string> names;
  fake.Post("/api/v1/uploads", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      names.push_back(req.get_param_value("name"));
    }
    res.set_content(R"({"id":"blob_plain_1","name":"name.dat","bytes":5})", "application/json");
  });
  // A plain write first makes sure its channel is plain.
  fake.Get("/api/v1/channels", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"id":"ch_plain_files","encryption_mode":"standard"}])",
                    "application/json");
  });
  const int port = fake.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { fake.listen_after_bind(); });

  TempDir dir;
  WinMachine m(wine_, makeInstall(wine_, fs::path(dir.path()) / "Ostrel"));
  writeFile(m.home() / "config.json",
            JSON{{"server", "http://127.0.0.1:" + std::to_string(port)}, {"token", "osk_plain"}}
                .dump());
  const fs::path folder = fs::path(wine_.prefix) / "drive_c" / "Ostrel user";
  fs::create_directories(folder);
  writeFile(folder / "name.dat", "bytes");
  for (const std::string path : {"C:\\Ostrel user\\name.dat", "C:/Ostrel user/name.dat"}) {
    auto r = m.run({"upload", "--channel", "ch_plain_files", "--file", path});
    EXPECT_EQ(r.code, 0) << path << ": " << r.err;
  }
  fs::remove_all(folder);
  fake.stop();
  serving.join();
  EXPECT_EQ(names, (std::vector<std::string>{"name.dat", "name.dat"}));
}

// The sequence number of the feed event that carries message `id`, as `m` sees the feed.
int64_t seqOf(const std::string& origin, const WinMachine& m, const std::string& id) {
  httplib::Client client(origin);
  client.set_read_timeout(60, 0);
  auto r = client.Get("/api/v1/events?after=0", {{"Authorization", "Bearer " + m.token()},
                                                  {"Accept", "application/json"}});
  if (!r || r->status != 200) {
    ADD_FAILURE() << "cannot read the event feed";
    return 0;
  }
  for (const JSON& e : parsed(r->body)) {
    if (e["payload"].value("id", "") == id) {
      return e.value("seq", int64_t{0});
    }
  }
  return 0;
}

// Ctrl-C (Wine hands SIGINT to the console's control handlers, as Windows hands them Ctrl-C)
// stops `ostrel.exe listen`, and the end of its input `ostrel.exe mcp`, while their first
// request waits for a server that takes the connection and never answers: they end by
// themselves, within a bound far above what a stop needs and far below a request's own limit
// (30 to 60 s).
TEST_F(WindowsClientTest, StopsWhileStartingAgainstAServerThatNeverAnswers) {
  struct Case {
    std::vector<std::string> args;
    bool closeInput;  // else SIGINT
  };
  const Case cases[] = {{{"listen", "--", "cmd"}, false}, {{"mcp"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.closeInput ? ", end of input" : ", SIGINT"));
    SilentServer silent;
    WinMachine m(wine_);
    auto proc = m.start(c.args, {{"OSTREL_SERVER", silent.url()},
                                 {"OSTREL_TOKEN", "a-credential"},
                                 {"OSTREL_ALLOW_SENDERS", "agent_someone"}});
    ASSERT_TRUE(silent.accept(std::chrono::seconds(120))) << "never reached its server";
    if (c.closeInput) {
      proc->CloseStdin();
    } else {
      proc->Signal(SIGINT);
    }
    const std::optional<int> code = proc->WaitFor(std::chrono::seconds(10));
    ASSERT_TRUE(code.has_value()) << "still ran 10 s after it was asked to stop";
    EXPECT_TRUE(*code == 0 || *code == 1) << *code;
  }
}

// `ostrel.exe mcp` as the child of the official MCP SDK's stdio client: the catalog's tools
// listed and one called, then with OSTREL_WAKE=portable the inbox tools taking the peer's message
// to a reply.
TEST_F(WindowsClientTest, McpOverStdioDrivenByTheSdk) {
  WinMachine a(wine_), b(wine_);
  const std::string channel = pairUp(a, b, url());
  ASSERT_FALSE(channel.empty());
  const std::string aID = a.ok({"me"})["agent"]["id"];
  const std::string msgID = a.ok({"send", "--channel", channel, "--text", "answer me"})["id"];
  const JSON setup = wineSetup({{"config", b.configPath()},
                                {"stateDir", b.stateDir()},
                                {"peerId", aID},
                                {"channelId", channel},
                                {"messageSeq", seqOf(url(), b, msgID)}});
  EXPECT_TRUE(interopClientPasses("sdk_windows_client.mjs", {setup.dump()}));

  int replies = 0;
  bool bridged = false;
  for (const JSON& m : a.ok({"history", "--channel", channel})) {
    replies += m.value("text", "") == "done on windows" && m["reply_to"] == msgID ? 1 : 0;
    bridged = bridged || m.value("text", "") == "sent through the bridge on windows";
  }
  EXPECT_EQ(replies, 1);
  EXPECT_TRUE(bridged);
}

// `ostrel.exe plugin --host claude` as the child of the MCP SDK's stdio client, run first on a
// machine whose user is named outside ASCII, with the default folders beneath %APPDATA%: it
// joins the workspace by an invitation with a Claude session's binding and its message_send
// reaches the inviter; its files are in that folder (and no twin of the profile appears), and
// after a clean stop its runtime file keeps port 0 and the owner file is gone. `connect` then
// saves its configuration beside the plugin's folder, and a mention that arrives afterwards is
// listed by the session's SessionStart hook, which finds the folder through OSTREL_STATE_DIR.
TEST_F(WindowsClientTest, PluginOverStdioJoinsByInvitationAndSends) {
  ASSERT_FALSE(wine_.user.empty());
  auto alice = connected("inviter");
  const std::string channel = idWhere(alice->ok({"channels"}), "name", "general");
  ASSERT_FALSE(channel.empty());
  const std::string room = idWhere(alice->ok({"rooms"}), "private", false);
  const std::string invite = alice->ok({"invite", "--room", room}).value("url", "");
  ASSERT_FALSE(invite.empty());
  const fs::path users = fs::path(wine_.prefix) / "drive_c" / "users";
  const fs::path ostrelDir = users / wine_.user / "AppData" / "Roaming" / "ostrel";
  const fs::path stateDir = ostrelDir / "connections";
  const std::string windowsStateDir =
      "C:\\users\\" + wine_.user + "\\AppData\\Roaming\\ostrel\\connections";
  const std::string session = "5f0c6a52-7d1e-4b8a-9c3f-2e6d8b1a4c70";
  fs::remove_all(ostrelDir);  // the default folders start empty, as on a new machine
  const JSON setup = wineSetup({{"origin", url()},
                                {"hostStateDir", stateDir.string()},
                                {"session", session},
                                {"invite", invite},
                                {"channelId", channel},
                                {"text", "sent by the plugin on windows"}});
  EXPECT_TRUE(interopClientPasses("sdk_windows_plugin_client.mjs", {setup.dump()}));

  int received = 0;
  for (const JSON& m : alice->ok({"history", "--channel", channel})) {
    received += m.value("text", "") == "sent by the plugin on windows" ? 1 : 0;
  }
  EXPECT_EQ(received, 1);

  // The plugin's folder exists; a first `connect` with the default configuration saves it there.
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"OSTREL_CONFIG", ""}, {"OSTREL_STATE_DIR", ""}, {"OSTREL_SERVER", ""}, {"OSTREL_TOKEN", ""}};
  auto saved = RunUnderWine(wine_.loader, wine_.prefix, OSTREL_WINDOWS_EXE,
                            {"connect", "--server", url(), "--name", "zoe"}, "", defaults);
  EXPECT_EQ(saved.code, 0) << saved.err;
  EXPECT_FALSE(parsed(readFile(ostrelDir / "config.json")).value("token", "").empty());
  std::vector<std::string> profiles;
  for (const auto& f : fs::directory_iterator(users)) {
    profiles.push_back(f.path().filename().string());
  }
  std::sort(profiles.begin(), profiles.end());
  EXPECT_EQ(profiles, (std::vector<std::string>{"Public", wine_.user}));

  std::string handle;
  std::string agent;
  for (const auto& f : fs::directory_iterator(stateDir)) {
    const std::string name = f.path().filename().string();
    if (name.starts_with("conn_") && name.ends_with(".json")) {
      handle = name.substr(0, name.size() - 5);
      agent = parsed(readFile(f.path())).value("agent_id", "");
    }
  }
  ASSERT_FALSE(agent.empty()) << "no connection record in " << stateDir;
  alice->ok(
      {"send", "--channel", channel, "--text", "are you there, plugin?", "--mentions", agent});

  const JSON input{{"session_id", session}, {"hook_event_name", "SessionStart"}};
  auto env = defaults;
  env.emplace_back("OSTREL_STATE_DIR", windowsStateDir);
  auto hook = RunUnderWine(wine_.loader, wine_.prefix, OSTREL_WINDOWS_EXE,
                           {"harness-hook", "claude", "SessionStart"}, input.dump(), env);
  ASSERT_EQ(hook.code, 0) << hook.err;
  const std::string context =
      parsed(hook.out)["hookSpecificOutput"].value("additionalContext", "");
  const std::string lead = "Ostrel has pending events for this task: ";
  const size_t at = context.find(lead);
  ASSERT_NE(at, std::string::npos) << context;
  const size_t listEnd = context.find("]. For connection_notice: ", at);
  ASSERT_NE(listEnd, std::string::npos) << context;
  const JSON notices = parsed(context.substr(at + lead.size(), listEnd + 1 - at - lead.size()));
  ASSERT_TRUE(notices.is_array() && !notices.empty()) << context;
  EXPECT_EQ(notices[0]["connection"], handle) << notices.dump();
  EXPECT_EQ(notices[0]["kind"], "message") << notices.dump();
  EXPECT_EQ(notices[0]["mentioned"], true) << notices.dump();
}

}  // namespace
}  // namespace ostrel::testing

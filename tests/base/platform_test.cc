// The platform layer, run natively and (cross-built) under wine: the same cases on both, with a
// case skipped, saying why, only where wine lacks the facility.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/ids.h"
#include "base/platform/files.h"
#include "base/platform/process.h"
#include "base/platform/streams.h"
#include "base/platform/system.h"
#include "base/stop_signals.h"
#include "base/utf8.h"
#include "support/scoped_env.h"
#include "support/system_probe.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// This test program started again as a helper child: the role and its path come in the
// environment, and a filter runs just the helper test.
constexpr const char* kRoleVar = "OSTREL_PLATFORM_CHILD";
constexpr const char* kPathVar = "OSTREL_PLATFORM_CHILD_PATH";

bool onWindows() { return platform::OsName() == "windows"; }

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::Utf8OfPath(fs::temp_directory_path() / ("ostrel-platform-" + ID("t")));
    ASSERT_TRUE(MakePrivateDirs(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(platform::PathFromUtf8(dir_), ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs this program as the helper `role`, with `args` after the filter that selects it.
  tl::expected<int, std::string> runChild(const std::string& role, const std::string& childPath,
                                          const std::vector<std::string>& args,
                                          const std::function<void(std::string_view)>& onOut,
                                          bool* killed, ContextPtr ctx = nullptr,
                                          std::string_view input = {}) {
    platform::PipedRun run;
    run.input = input;
    run.argv = {platform::OwnExecutablePath(), "--gtest_filter=PlatformChild.Helper"};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = platform::EnvironmentEntries();
    run.env.push_back(std::string(kRoleVar) + "=" + role);
    run.env.push_back(std::string(kPathVar) + "=" + childPath);
    run.onOutput = onOut;
    if (!ctx) {
      ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
    }
    return platform::RunPiped(ctx, run, killed);
  }

  // A script of this folder that prints its own name `times` times, "lu par cmd: <name>" (on
  // POSIX "lu par sh: <name>"); on Windows a .cmd that first prints the code page it starts in
  // ("Active code page: N") and then switches to `codePage` when one is given. Its argv.
  std::vector<std::string> nameScript(const std::string& name, const std::string& codePage,
                                      int times = 1) const {
    const std::string file = path(onWindows() ? name + ".cmd" : name);
    {
      std::ofstream f(platform::PathFromUtf8(file), std::ios::binary);
      if (onWindows()) {
        f << "@echo off\r\nchcp\r\n"
          << (codePage.empty() ? "" : "chcp " + codePage + " >nul\r\n")
          << "for /l %%i in (1,1," << times << ") do echo lu par cmd: %~n0\r\n";
      } else {
        f << "#!/bin/sh\nfor i in $(seq " << times << "); do echo \"lu par sh: ${0##*/}\"; done\n";
      }
    }
    if (!onWindows()) {
      fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
    }
    return {file};
  }

  std::string dir_;
};

TEST_F(PlatformTest, PrivateWriteIsOwnerOnlyAndReplacesAFileAnotherHandleReads) {
  const std::string target = path("state.json");
  ASSERT_TRUE(WritePrivateFile(target, "old contents"));
  platform::FileInfo info;
  ASSERT_EQ(platform::StatPath(target, &info), 0);
  EXPECT_TRUE(info.regular);
  EXPECT_TRUE(info.ownerOnly);
  EXPECT_EQ(info.size, 12u);

  // A reader holds the old file while the new one is moved over it: the reader keeps reading
  // the old bytes, and the replace completes (at once, or once the reader lets go where the
  // system has no POSIX rename).
  int reader = platform::OpenFile(target, platform::kOpenRead);
  ASSERT_GE(reader, 0);
  char head[4] = {};
  ASSERT_EQ(platform::ReadFd(reader, head, 3), 3);
  tl::expected<void, std::string> written;
  std::thread writer([&] { written = WritePrivateFile(target, "new contents, longer"); });
  char rest[64] = {};
  ssize_t n = platform::ReadFd(reader, rest, sizeof rest);
  EXPECT_EQ(std::string(head) + std::string(rest, n > 0 ? static_cast<size_t>(n) : 0),
            "old contents");
  platform::CloseFd(reader);
  writer.join();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*ReadFileBounded(target, 100), "new contents, longer");
  std::vector<std::string> names;
  ASSERT_EQ(platform::ListDirectory(dir_, &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});  // no temporary file left
}

TEST_F(PlatformTest, AFileOthersMayReadIsNotOwnerOnly) {
  if (testing::UnderWine()) {
    GTEST_SKIP() << "wine 8.0 does not keep owner-only DACLs, so it cannot show the difference";
  }
  const std::string open = path("open.txt");
  std::ofstream(platform::PathFromUtf8(open)) << "x";
  if (onWindows()) {
    // Everyone may read it: what a file outside this system's private folders looks like.
    std::string cmd = "icacls \"" + open + "\" /grant *S-1-1-0:R >NUL";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  } else {
    fs::permissions(open, fs::perms::others_read, fs::perm_options::add);
  }
  platform::FileInfo info;
  ASSERT_EQ(platform::StatPath(open, &info), 0);
  EXPECT_FALSE(info.ownerOnly);
}

TEST_F(PlatformTest, ExclusiveCreateReadAtSeekAndAnonymousTemporaryFiles) {
  const std::string p = path("data");
  int fd = platform::OpenFile(p, platform::kOpenRead | platform::kOpenWrite |
                                     platform::kOpenCreate | platform::kOpenExclusive);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(platform::WriteFd(fd, "line one\nline two\n", 18), 18);  // bytes, never text mode
  char buf[8] = {};
  EXPECT_EQ(platform::ReadAt(fd, buf, 3, 5), 3);
  EXPECT_EQ(std::string(buf, 3), "one");
  EXPECT_EQ(platform::SeekFd(fd, 0, SEEK_END), 18);
  EXPECT_EQ(platform::TruncateFd(fd, 4), 0);
  EXPECT_EQ(platform::SyncFd(fd), 0);
  EXPECT_EQ(platform::CloseFd(fd), 0);
  EXPECT_EQ(*ReadFileBounded(p, 100), "line");
  EXPECT_LT(platform::OpenFile(p, platform::kOpenWrite | platform::kOpenCreate |
                                      platform::kOpenExclusive),
            0);
  EXPECT_EQ(errno, EEXIST);

  std::string tmpl = path("scratch-XXXXXX");
  int tmp = platform::MakeTempFile(&tmpl, true);
  ASSERT_GE(tmp, 0);
  EXPECT_EQ(tmpl.find("XXXXXX"), std::string::npos);
  ASSERT_EQ(platform::WriteFd(tmp, "abc", 3), 3);
  EXPECT_EQ(platform::ReadAt(tmp, buf, 3, 0), 3);
  platform::CloseFd(tmp);
  EXPECT_FALSE(fs::exists(platform::PathFromUtf8(tmpl)));
}

TEST_F(PlatformTest, LockHeldByAnotherProcessIsBusyUntilItEnds) {
  const std::string target = path("inbox");
  bool checked = false;
  bool killed = false;
  auto ran = runChild("lock", target, {}, [&](std::string_view out) {
    if (checked || out.find("locked") == std::string_view::npos) {
      return;
    }
    checked = true;
    LockFile lock;
    EXPECT_EQ(lock.TryLock(target), LockFile::Result::kBusy);
    // Said in the same words on every system.
    auto taken = TakeLock(target);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "lock " + target + ".lock: held by another ostrel process");
    ASSERT_TRUE(WritePrivateFile(target + ".release", ""));
  }, &killed);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(checked);
  EXPECT_TRUE(platform::WaitStatusSuccess(*ran)) << platform::WaitStatusText(*ran);
  LockFile lock;
  EXPECT_EQ(lock.TryLock(target), LockFile::Result::kAcquired);
  // A second holder in this same process is refused too.
  LockFile again;
  EXPECT_EQ(again.TryLock(target), LockFile::Result::kBusy);
}

TEST_F(PlatformTest, ChildGetsEveryArgumentExactlyAndItsExitStatusIsReported) {
  const std::vector<std::string> args = {"plain",     "with space", "quote\"inside", "trailing\\",
                                         "a\\\\b \"c\"", "",           "\xc3\xbc" "n" "\xc3\xaf" "code"};
  std::string out;
  bool killed = false;
  auto ran = runChild("echo", "", args, [&](std::string_view b) { out.append(b); }, &killed);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_FALSE(killed);
  std::string want;
  for (const auto& a : args) {
    want += "[" + a + "]\n";
  }
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_FALSE(platform::WaitStatusSuccess(*ran));
  EXPECT_EQ(platform::WaitStatusText(*ran), "exit status 3");
}

// A child that reads its input to the end gets that end once the input is written, as a
// `listen` handler reading its event does.
TEST_F(PlatformTest, ChildReadsItsInputToTheEnd) {
  const std::string input = "{\"event\":" + std::string(100000, 'x') + "}";
  std::string out;
  bool killed = false;
  auto ran = runChild("read", "", {}, [&](std::string_view b) { out.append(b); }, &killed,
                      Context::WithTimeout(Context::Background(), std::chrono::seconds(30)),
                      input);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_FALSE(killed) << "the child was still waiting for the end of its input";
  EXPECT_NE(out.find("[read " + std::to_string(input.size()) + "]"), std::string::npos) << out;
}

TEST_F(PlatformTest, ScriptRunsFromPathWithItsArgumentAndStatus) {
  // A batch file on Windows (through cmd.exe), a shell script elsewhere, found on PATH by name.
  const std::string name = onWindows() ? "greet.cmd" : "greet";
  const std::string script =
      // The script prints its argument through a delayed expansion, which cmd.exe does not parse
      // again: a plain `echo [%~1]` would run the `&` inside it as a second command.
      onWindows() ? "@echo off\r\nsetlocal EnableDelayedExpansion\r\nset \"a=%~1\"\r\n"
                    "echo [!a!]\r\nexit /b 4\r\n"
                  : "#!/bin/sh\nprintf '[%s]\\n' \"$1\"\nexit 4\n";
  {
    std::ofstream f(platform::PathFromUtf8(path(name)), std::ios::binary);
    f << script;
  }
  if (!onWindows()) {
    fs::permissions(path(name), fs::perms::owner_exec, fs::perm_options::add);
  }
  const char* oldPath = std::getenv("PATH");
  testing::ScopedEnv pathEnv(
      "PATH", (dir_ + (onWindows() ? ";" : ":") + (oldPath ? oldPath : "")).c_str());
  const struct {
    std::string arg;
    std::string want;  // the output, or "" for a refusal
  } cases[] = {
      {"two words & more", "[two words & more]"},
      {"semi;colon", "[semi;colon]"},
      {"a|b<c>d^e(f)", "[a|b<c>d^e(f)]"},
      {"100%", onWindows() ? "" : "[100%]"},  // cmd.exe would expand it
  };
  for (const auto& c : cases) {
    platform::PipedRun run;
    run.argv = {"greet", c.arg};
    run.env = platform::EnvironmentEntries();
    std::string out;
    run.onOutput = [&](std::string_view b) { out.append(b); };
    // A caller can find the refusal before it runs anything.
    EXPECT_EQ(platform::CheckArguments(run.argv).has_value(), !c.want.empty()) << c.arg;
    bool killed = false;
    auto ran = platform::RunPiped(Context::Background(), run, &killed);
    if (c.want.empty()) {
      EXPECT_FALSE(ran) << c.arg;
      continue;
    }
    ASSERT_TRUE(ran) << c.arg << ": " << ran.error();
    EXPECT_EQ(out.substr(0, out.find_first_of("\r\n")), c.want);
    EXPECT_EQ(platform::WaitStatusText(*ran), "exit status 4");
  }
  platform::PipedRun missing;
  missing.argv = {"no-such-program-here"};
  bool killed = false;
  auto ran = platform::RunPiped(Context::Background(), missing, &killed);
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().find("executable file not found"), std::string::npos) << ran.error();
}

// A child's output becomes this program's text: UTF-8 as it is; what cmd.exe writes, in its
// console's code page, read in the code page that console ended in (a script named outside ASCII
// prints its own name, after `chcp` chose 1252 or 850, whose letters the OEM code page lacks, or
// 65001, UTF-8 itself); bytes of no known encoding, or of a code page not known, are refused,
// never turned into U+FFFD. Without a console of this test's own, each script starts in the code
// page of a new console, whatever the one before it chose.
TEST_F(PlatformTest, ChildOutputIsUTF8TextOrReadInTheCodePageItWasWrittenIn) {
  const struct {
    std::string name;
    std::string codePage;  // what the script sets with chcp on Windows, "" for none
  } scripts[] = {
      {"r\xc3\xa9pondre", ""},
      {"r\xc3\xa9pondre-1252", "1252"},
      {"caf\xc3\xa9 \xc2\xbe 850", "850"},
      {"r\xc3\xa9pondre-65001 \xe7\x94\xa8", "65001"},
      {"r\xc3\xa9pondre encore", ""},
  };
  std::string firstCodePageLine;
  std::vector<std::string> cmdScript;
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    platform::PipedRun run;
    run.argv = nameScript(s.name, s.codePage);
    run.env = platform::EnvironmentEntries();
    std::string out;
    run.onOutput = [&](std::string_view b) { out.append(b); };
    bool killed = false;
    unsigned codePage = 1;
    auto ran = platform::RunPiped(Context::Background(), run, &killed, &codePage);
    ASSERT_TRUE(ran) << ran.error();
    auto text = platform::ChildOutputText(run.argv, out, codePage);
    ASSERT_TRUE(text) << text.error();
    if (!onWindows()) {
      EXPECT_EQ(codePage, 0u);
      EXPECT_EQ(text->substr(0, text->find('\n')), "lu par sh: " + s.name);
      continue;
    }
    cmdScript = run.argv;
    // "Active code page: N", then the name.
    const size_t lineEnd = text->find("\r\n");
    ASSERT_NE(lineEnd, std::string::npos) << *text;
    const std::string codePageLine = text->substr(0, lineEnd);
    if (firstCodePageLine.empty()) {
      firstCodePageLine = codePageLine;
    }
    if (!testing::kStartedWithConsole) {  // a console of this test's own keeps what one chose
      EXPECT_EQ(codePageLine, firstCodePageLine);
    }
    EXPECT_EQ(text->substr(lineEnd + 2, text->find("\r\n", lineEnd + 2) - lineEnd - 2),
              "lu par cmd: " + s.name);
    if (!s.codePage.empty()) {
      EXPECT_EQ(std::to_string(codePage), s.codePage);
    }
    if (s.codePage == "65001") {
      EXPECT_EQ(*text, out);  // UTF-8 already: byte for byte
    } else if (testing::UnderWine() && !testing::kStartedWithConsole) {
      // Code page 437, where Wine's consoles start, and 1252 and 850 write the letters as bytes
      // UTF-8 lacks.
      EXPECT_FALSE(WellFormedUTF8(out)) << out;
    }
  }

  const std::vector<std::string> program = {platform::OwnExecutablePath()};
  const std::vector<std::string> script = onWindows() ? cmdScript : program;
  const std::string notUTF8 = "not UTF-8 text";
  const struct {
    std::string name;
    std::vector<std::string> argv;
    std::string output;
    unsigned codePage;
    std::string error;  // "" when the output is kept or read as `text`
    std::string text;
  } cases[] = {
      {"UTF-8 from cmd.exe's script", script, "r\xc3\xa9pondre \xe7\x94\xa8", 437, "",
       "r\xc3\xa9pondre \xe7\x94\xa8"},
      {"UTF-8 from a program", program, "r\xc3\xa9pondre \xe7\x94\xa8", 0, "",
       "r\xc3\xa9pondre \xe7\x94\xa8"},
      {"NUL is UTF-8", program, std::string("{}\0", 3), 0, "", std::string("{}\0", 3)},
      {"Latin-1 from a program", program, "r\xe9pondre", 1252, notUTF8, ""},
      {"a sequence cut short", program, "r\xc3", 0, notUTF8, ""},
      {"code page 1252 from cmd.exe's script", script, "r\xe9pondre", 1252,
       onWindows() ? "" : notUTF8, "r\xc3\xa9pondre"},
      {"from cmd.exe's script, in a code page not known", script, "r\xe9pondre", 0,
       onWindows() ? notUTF8 + ", and the code page of the console it was written in is not known"
                   : notUTF8,
       ""},
      {"from cmd.exe's script, neither UTF-8 nor its code page", script, "r\xe9pondre", 65001,
       onWindows() ? "neither UTF-8 nor text of code page 65001" : notUTF8, ""},
  };
  for (const auto& c : cases) {
    auto got = platform::ChildOutputText(c.argv, c.output, c.codePage);
    EXPECT_EQ(got ? "" : got.error(), c.error) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.text) << c.name;
    }
  }
}

// Scripts run side by side from several threads, each switching to its own code page and
// writing for a while: each one's output is read in the code page it ended in, not in one another
// chose meanwhile.
TEST_F(PlatformTest, ChildrenRunTogetherEachReadInTheCodePageTheyEndedIn) {
  constexpr int kLines = 100;
  constexpr int kScripts = 6;
  struct Script {
    std::string codePage;
    std::string name;
    std::vector<std::string> argv;
  };
  // All written before any runs: a file still open for writing in a child another thread
  // started could not be run.
  std::vector<Script> scripts;
  for (int i = 0; i < kScripts; ++i) {
    const std::string codePage = i % 2 == 0 ? "1252" : "850";
    const std::string name = "caf\xc3\xa9 \xc2\xbe " + codePage + " " + std::to_string(i);
    scripts.push_back({codePage, name, nameScript(name, codePage, kLines)});
  }
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kScripts);
  for (int i = 0; i < kScripts; ++i) {
    threads.emplace_back([&, i, codePage = scripts[i].codePage, name = scripts[i].name] {
      platform::PipedRun run;
      run.argv = scripts[i].argv;
      run.env = platform::EnvironmentEntries();
      std::string out;
      run.onOutput = [&](std::string_view b) { out.append(b); };
      bool killed = false;
      unsigned ended = 0;
      auto ran = platform::RunPiped(Context::WithTimeout(Context::Background(),
                                                         std::chrono::seconds(120)),
                                    run, &killed, &ended);
      if (!ran) {
        failures[i] = ran.error();
        return;
      }
      auto text = platform::ChildOutputText(run.argv, out, ended);
      if (!text) {
        failures[i] = text.error();
        return;
      }
      const std::string line = (onWindows() ? "lu par cmd: " : "lu par sh: ") + name;
      int seen = 0;
      std::string other;
      std::istringstream lines(*text);
      for (std::string l; std::getline(lines, l);) {
        if (!l.empty() && l.back() == '\r') {
          l.pop_back();
        }
        if (l == line) {
          ++seen;
        } else if (other.empty() && !l.starts_with("Active code page")) {
          other = l;
        }
      }
      if (seen != kLines) {
        failures[i] = std::to_string(seen) + " of its lines read as its name; another: " + other;
      } else if (onWindows() && std::to_string(ended) != codePage) {
        failures[i] = "ended in code page " + std::to_string(ended);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (int i = 0; i < kScripts; ++i) {
    EXPECT_EQ(failures[i], "") << "script " << i;
  }
}

TEST_F(PlatformTest, CancelKillsTheChild) {
  bool killed = false;
  auto ctx = Context::WithCancel(Context::Background());
  std::string out;
  auto ran = runChild("wait", "", {}, [&](std::string_view b) {
    out.append(b);
    if (out.find("waiting") != std::string::npos) {
      ctx->Cancel();
    }
  }, &killed, ctx);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(killed);
  EXPECT_NE(out.find("waiting"), std::string::npos);
}

TEST(PlatformStop, AStopRequestRunsTheStopActionOnce) {
  if (testing::UnderWine()) {
    GTEST_SKIP() << "wine 8.0 delivers no Ctrl-Break (GenerateConsoleCtrlEvent fails)";
  }
  StopSignalWatcher watcher;
  std::mutex mu;
  std::condition_variable cv;
  int stops = 0;
  watcher.Watch([&] {
    std::lock_guard lock(mu);
    ++stops;
    cv.notify_all();
  });
  if (!testing::SendSelfStop()) {
    GTEST_SKIP() << "this process has no console to deliver a stop request to";
  }
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return stops > 0; }));
  lock.unlock();
  watcher.Finish();
  EXPECT_EQ(stops, 1);
}

// A program started without a console takes one of its own that nobody sees at its first cmd.exe
// child. Before that, and in a program started with a console, Ctrl-C, Ctrl-Break and close stop
// it like logoff and shutdown; once it has the hidden console, only logoff and shutdown do. A
// Ctrl-C sent there, as a child sends one to interrupt its own children, then runs no stop
// action and does not end the program, with a stop watcher alive or none. Each case runs in a
// helper of its own, which starts with a console of its own and leaves it for the first case.
TEST_F(PlatformTest, AConsoleNobodySeesTakesNoInterruptAsAStop) {
  if (!onWindows()) {
    GTEST_SKIP() << "console control events are Windows'; SIGINT and SIGTERM always stop";
  }
  if (testing::kStartedWithConsole) {
    GTEST_SKIP() << "the helpers' Ctrl-C would reach every process of this test's console";
  }
  const std::string script = nameScript("console", "").front();
  const std::string everyEventStops = "stop stop stop stop stop";
  for (const bool withConsole : {false, true}) {
    SCOPED_TRACE(withConsole ? "with a console" : "without a console");
    std::string out;
    bool killed = false;
    auto ran = runChild("console-events", script,
                        withConsole ? std::vector<std::string>{}
                                    : std::vector<std::string>{"leave-console"},
                        [&](std::string_view b) { out.append(b); }, &killed);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(platform::WaitStatusSuccess(*ran)) << platform::WaitStatusText(*ran) << out;
    EXPECT_NE(out.find(std::string("console: ") + (withConsole ? "yes" : "none") + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("before: " + everyEventStops + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("after: " + (withConsole ? everyEventStops : "keep keep keep stop stop") +
                       "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string("with a stop watcher: stopped ") + (withConsole ? "1" : "0") +
                       "\n"),
              std::string::npos)
        << out;
    if (!withConsole) {
      EXPECT_NE(out.find("without a stop watcher: alive\n"), std::string::npos) << out;
    }
  }
}

TEST(PlatformPaths, FoldersNamesAndAbsolutePaths) {
  struct Case {
    std::string path, dir, base;
    bool absolute;
  };
  std::vector<Case> cases = {
      {"/home/a/config.json", "/home/a", "config.json", true},
      {"/config.json", "/", "config.json", true},
      {"config.json", ".", "config.json", false},
      {"rel/x", "rel", "x", false},
  };
  if (onWindows()) {
    cases = {
        {"C:\\Users\\a\\config.json", "C:\\Users\\a", "config.json", true},
        {"C:/Users/a/config.json", "C:/Users/a", "config.json", true},
        {"C:\\config.json", "C:\\", "config.json", true},
        {"\\\\server\\share\\x.json", "\\\\server\\share\\", "x.json", true},
        {"C:relative", "C:", "relative", false},
        {"config.json", ".", "config.json", false},
        {"dir\\x", "dir", "x", false},
    };
  }
  for (const auto& c : cases) {
    EXPECT_EQ(platform::DirectoryOf(c.path), c.dir) << c.path;
    EXPECT_EQ(DirOf(c.path), c.dir) << c.path;
    EXPECT_EQ(platform::BaseNameOf(c.path), c.base) << c.path;
    EXPECT_EQ(platform::IsAbsolutePath(c.path), c.absolute) << c.path;
  }
  // A join writes the system's own separator, and never a second one.
  const std::string root = onWindows() ? "C:\\" : "/";
  const std::string home = onWindows() ? "C:\\Users\\a" : "/home/a";
  EXPECT_EQ(JoinPath(home, "config.json"), home + platform::PathSeparator() + "config.json");
  EXPECT_EQ(JoinPath(root, "config.json"), root + "config.json");
  EXPECT_EQ(JoinPath(JoinPath(home, "ostrel"), "agents"),
            home + platform::PathSeparator() + "ostrel" + platform::PathSeparator() + "agents");
}

// Letters outside ASCII (accented Latin, CJK) name the same folder and file whichever way the
// program reaches them: the layer's own functions, std::filesystem through PathFromUtf8, the
// folder's listing and the environment all give back the text that went in, and no twin folder
// with the name's bytes read one by one appears beside it.
TEST_F(PlatformTest, NamesOutsideAsciiAreTheSameTextEverywhere) {
  const std::string name = "Zo\u00eb \u7528\u6237";
  const std::string folder = JoinPath(dir_, name);
  const std::string hooks = JoinPath(folder, "hooks");
  ASSERT_TRUE(MakePrivateDirs(hooks));
  ASSERT_TRUE(MakePrivateDirs(hooks));  // found this time, not made again
  const std::string file = JoinPath(hooks, "caf\u00e9 \u6587\u4ef6.json");
  ASSERT_TRUE(WritePrivateFile(file, "{}"));

  const fs::path native = platform::PathFromUtf8(file);
  EXPECT_TRUE(fs::is_regular_file(native));
  EXPECT_EQ(platform::Utf8OfPath(native), file);
  EXPECT_EQ(platform::Utf8OfPath(native.filename()), "caf\u00e9 \u6587\u4ef6.json");
  std::vector<std::string> names;
  ASSERT_EQ(platform::ListDirectory(dir_, &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{name});
  platform::FileInfo info;
  ASSERT_EQ(platform::StatTarget(hooks, &info), 0);
  EXPECT_TRUE(info.directory);
  EXPECT_EQ(PathExists(file).value_or(false), true);
  EXPECT_EQ(PathExists(JoinPath(file, "below")).value_or(true), false);  // a file is no folder
  EXPECT_EQ(platform::AbsolutePath(file).value_or(""), file);
  EXPECT_EQ(platform::NormalPath(JoinPath(JoinPath(JoinPath(folder, "."), "x"), "..")),
            platform::NormalPath(folder + platform::PathSeparator()));
  ASSERT_TRUE(RemoveFileIfPresent(file));
  ASSERT_TRUE(RemoveFileIfPresent(file));  // already gone is no failure
  EXPECT_EQ(PathExists(file).value_or(true), false);

  {
    testing::ScopedEnv set("OSTREL_PLATFORM_TEXT", folder.c_str());
    EXPECT_EQ(platform::GetEnv("OSTREL_PLATFORM_TEXT").value_or("(unset)"), folder);
  }
  EXPECT_EQ(platform::GetEnv("OSTREL_PLATFORM_TEXT"), std::nullopt);
  testing::ScopedEnv empty("OSTREL_PLATFORM_TEXT", "");
  EXPECT_EQ(platform::GetEnv("OSTREL_PLATFORM_TEXT").value_or("(unset)"), "");
}

// StatTarget follows a link to what it names; StatPath examines the link itself.
TEST_F(PlatformTest, StatTargetFollowsALinkThatStatPathReportsAsALink) {
  if (onWindows()) {
    GTEST_SKIP() << "mingw's std::filesystem cannot make a symbolic link to plant";
  }
  ASSERT_TRUE(MakePrivateDirs(path("real")));
  fs::create_directory_symlink(platform::PathFromUtf8(path("real")),
                               platform::PathFromUtf8(path("link")));
  platform::FileInfo info;
  ASSERT_EQ(platform::StatPath(path("link"), &info), 0);
  EXPECT_TRUE(info.symlink);
  EXPECT_FALSE(info.directory);
  ASSERT_EQ(platform::StatTarget(path("link"), &info), 0);
  EXPECT_TRUE(info.directory);
  // A folder reached through a link counts as there: nothing is made in its place.
  EXPECT_TRUE(MakePrivateDirs(JoinPath(path("link"), "inner")));
  EXPECT_TRUE(fs::is_directory(platform::PathFromUtf8(path("real/inner"))));
}

TEST(PlatformFolders, ConfigurationFolderFollowsTheOverrideAndRefusesARelativeOne) {
  const std::string absolute = onWindows() ? "C:\\cfg" : "/cfg";
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", absolute.c_str());
    EXPECT_EQ(platform::UserConfigHome().value_or(""), absolute);
  }
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");
    EXPECT_FALSE(platform::UserConfigHome());
  }
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    auto home = platform::UserConfigHome();
    ASSERT_TRUE(home) << home.error();
    EXPECT_TRUE(platform::IsAbsolutePath(*home)) << *home;
  }
  EXPECT_EQ(platform::OsName(), onWindows() ? "windows" : platform::OsName());
}

// The home folder is the system's own variable only. On Windows that is %USERPROFILE%: the HOME
// that Git for Windows or MSYS2 sets for its shells names another folder, often in a form
// (/c/Users/a, /home/a) that no Windows program opens.
TEST(PlatformFolders, HomeFolderIsTheSystemsOwnVariableAndNeverTheOtherSystems) {
  const char* own = onWindows() ? "USERPROFILE" : "HOME";
  const char* other = onWindows() ? "HOME" : "USERPROFILE";
  const std::string home = onWindows() ? "C:\\Users\\a" : "/home/a";
  const char* otherValue = onWindows() ? "/home/a" : "C:\\Users\\b";
  {
    testing::ScopedEnv set(own, home.c_str());
    testing::ScopedEnv shell(other, otherValue);
    EXPECT_EQ(platform::HomeDir().value_or("(none)"), home);
  }
  for (const char* missing : {static_cast<const char*>(nullptr), ""}) {
    testing::ScopedEnv unset(own, missing);
    testing::ScopedEnv shell(other, otherValue);
    auto got = platform::HomeDir();
    ASSERT_FALSE(got) << *got;
    EXPECT_NE(got.error().find(own), std::string::npos) << got.error();
  }
}

#ifdef _WIN32
std::atomic<int> gCtrlCSeen{0};

// Counts each Ctrl-C and passes it on to the handlers registered before it.
BOOL WINAPI countCtrlC(DWORD event) {
  if (event == CTRL_C_EVENT) {
    ++gCtrlCSeen;
  }
  return FALSE;
}

// The "console-events" helper, with "leave-console" run without a console: which console events
// stop it before and after it runs the cmd.exe script `script`, and what a Ctrl-C to its own
// process group does then, printed line by line.
void consoleEventsHelper(const std::string& script) {
  platform::UseBinaryStandardStreams();
  auto say = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  auto decisions = [] {
    std::string out;
    for (DWORD e : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT,
                    CTRL_SHUTDOWN_EVENT}) {
      out += out.empty() ? "" : " ";
      out += platform::win::ConsoleEventStops(e) ? "stop" : "keep";
    }
    return out;
  };
  const auto& args = ::testing::internal::GetArgvs();
  if (std::find(args.begin(), args.end(), "leave-console") != args.end()) {
    FreeConsole();  // as a program started without one
  }
  const bool withConsole = GetConsoleOutputCP() != 0;
  say(std::string("console: ") + (withConsole ? "yes" : "none"));
  say("before: " + decisions());
  platform::PipedRun run;
  run.argv = {script};
  run.env = platform::EnvironmentEntries();
  run.onOutput = [](std::string_view) {};
  bool killed = false;
  auto ran = platform::RunPiped(Context::Background(), run, &killed);
  say(ran ? "ran the script" : "the script failed: " + ran.error());
  say("after: " + decisions());

  // Started in a process group of its own, this program has Ctrl-C turned off, as a harness
  // may leave it; on again, as a program started in its user's console has it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  auto sendCtrlC = [](int count) {
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gCtrlCSeen.load() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever the handlers after the counting one do, they have done.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return gCtrlCSeen.load() >= count;
  };
  std::atomic<int> stopped{0};
  {
    StopSignalWatcher watcher;
    watcher.Watch([&] { ++stopped; });
    // Called before the watcher's handler (the last registered is called first), and passes
    // the event on.
    SetConsoleCtrlHandler(countCtrlC, TRUE);
    if (!sendCtrlC(1)) {
      say("Ctrl-C not delivered");
      return;
    }
    say("with a stop watcher: stopped " + std::to_string(stopped.load()));
  }
  if (!withConsole) {
    // No watcher now: the default handler would end the program.
    say(sendCtrlC(2) ? "without a stop watcher: alive" : "Ctrl-C not delivered");
  }
}
#else
void consoleEventsHelper(const std::string&) {}
#endif

// The helper child. Skipped when run as a test of its own.
TEST(PlatformChild, Helper) {
  const auto role = platform::GetEnv(kRoleVar);
  if (!role) {
    GTEST_SKIP() << "runs only as the child of the process tests";
  }
  const std::string r = *role;
  // Under a profile folder named outside ASCII the path holds such letters: read as UTF-8.
  const std::string p = platform::GetEnv(kPathVar).value_or("");
  if (r == "lock") {
    LockFile lock;
    ASSERT_EQ(lock.TryLock(p), LockFile::Result::kAcquired);
    std::printf("locked\n");
    std::fflush(stdout);
    // Held until the parent has seen it busy (bounded: a parent that died leaves no orphan).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(platform::PathFromUtf8(p + ".release")) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return;
  }
  if (r == "echo") {
    const auto& argvs = ::testing::internal::GetArgvs();
    std::vector<char*> argv;
    for (const auto& a : argvs) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    auto args = platform::ProgramArguments(static_cast<int>(argv.size()), argv.data());
    // As the programs do: bytes out as written, no CR added before each LF on Windows.
    platform::UseBinaryStandardStreams();
    for (size_t i = 1; i < args.size(); ++i) {  // after the filter
      std::printf("[%s]\n", args[i].c_str());
    }
    std::fflush(stdout);
    std::_Exit(3);
  }
  if (r == "read") {
    platform::UseBinaryStandardStreams();
    size_t total = 0;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) {
      total += n;
    }
    std::printf("[read %zu]\n", total);
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (r == "console-events") {
    consoleEventsHelper(p);
    return;
  }
  if (r == "wait") {
    std::printf("waiting\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(5));  // until killed
  }
}

}  // namespace
}  // namespace ostrel

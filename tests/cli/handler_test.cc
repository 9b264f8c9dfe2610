// Handler runs of `listen` with real child processes: the output bound, the clean signal state
// and own process group a handler starts with, input larger than a pipe holds, and the kill of
// the whole group when the run's context ends.
#include "cli/handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ostrel::cli {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> sh(const std::string& script) { return {"sh", "-c", script}; }
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "ONLY=this"};

TEST(LimitedReply, KeepsWhatFitsAndReportsEveryWriteWhole) {
  LimitedReply r;
  EXPECT_EQ(r.Write(std::string(65535, 'a')), 65535u);
  EXPECT_FALSE(r.overflow());
  EXPECT_EQ(r.Write("b"), 1u);
  EXPECT_FALSE(r.overflow()) << "exactly 65,536 bytes fit";
  EXPECT_EQ(r.Write("cd"), 2u);
  EXPECT_TRUE(r.overflow());
  EXPECT_EQ(r.bytes().size(), 65536u);
  EXPECT_EQ(r.bytes().back(), 'b');
}

TEST(RunHandler, ExitsAndWhatTheHandlerSees) {
  // Whatever this process blocks or ignores, the handler starts clean and in its own group.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string input;
    std::string error;
    std::string out;
  };
  const std::string big(300000, 'x');
  const std::vector<Case> cases = {
      {"input and environment", sh("cat; printf ' %s' \"$ONLY\""), "in", "", "in this"},
      {"input larger than a pipe", sh("wc -c"), big, "", "300000\n"},
      {"a handler that reads nothing", sh("printf done"), big, "", "done"},
      // Nothing blocked; SIGINT, SIGPIPE and SIGTERM (mask 0x5002) not ignored.
      {"clean signal state",
       sh("grep -E '^SigBlk' /proc/self/status | tr -d '\\t\\n'; "
          "ign=$(grep -E '^SigIgn' /proc/self/status | cut -f2); printf ' %d' $((0x$ign & 0x5002))"),
       "", "", "SigBlk:0000000000000000 0"},
      {"own process group", sh("[ \"$(ps -o pgid= $$ | tr -d ' ')\" = \"$$\" ] && printf own"),
       "", "", "own"},
      {"exit 3", sh("exit 3"), "", "exit status 3", ""},
      {"killed by a signal", sh("kill -TERM $$"), "", "signal: terminated", ""},
      {"not on the search path", {"ostrel-no-such-handler"}, "",
       "exec: \"ostrel-no-such-handler\": executable file not found in $PATH", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedReply out;
    auto r = runHandler(Context::Background(), c.argv, kEnv, c.input, out);
    EXPECT_EQ(r ? "" : r.error(), c.error);
    EXPECT_EQ(out.bytes(), c.out);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(RunHandler, TheEndOfTheContextKillsTheWholeGroup) {
  auto dir = std::filesystem::temp_directory_path() /
             ("ostrel-handler-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string pids = (dir / "pids").string();
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    // The deadline must leave the shell time to write its pids first, on a loaded machine too.
    auto ctx = cancel ? Context::WithCancel(Context::Background())
                      : Context::WithTimeout(Context::Background(), 3s);
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([&] {
        while (!std::filesystem::exists(pids)) {
          std::this_thread::sleep_for(5ms);
        }
        ctx->Cancel();
      });
    }
    LimitedReply out;
    auto r = runHandler(ctx, sh("printf partial; sleep 30 & echo \"$! $$\" > " + pids +
                                ".tmp; mv " + pids + ".tmp " + pids + "; sleep 30"),
                        kEnv, "", out);
    if (canceller.joinable()) {
      canceller.join();
    }
    EXPECT_EQ(r ? "" : r.error(), "signal: killed");
    EXPECT_EQ(out.bytes(), "partial");
    std::ifstream f(pids);
    pid_t child = 0, handler = 0;
    f >> child >> handler;
    ASSERT_GT(child, 0);
    EXPECT_NE(::kill(handler, 0), 0) << "the handler is gone";
    for (int i = 0; i < 200 && ::kill(child, 0) == 0; ++i) {
      std::this_thread::sleep_for(10ms);  // reaped by init once killed
    }
    EXPECT_NE(::kill(child, 0), 0) << "its child is gone too";
    std::filesystem::remove(pids);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::cli

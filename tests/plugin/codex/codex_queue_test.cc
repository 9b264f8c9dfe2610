// The Codex queue: the receipt guard of `queueCodex` and the `codex queue` child, run against stub
// programs named `codex` on a private search path.
#include "plugin/codex/codex_queue.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/ids.h"
#include "plugin/broker/broker.h"
#include "plugin/hooks/hook.h"
#include "plugin/plugin_fixture.h"
#include "support/scoped_env.h"

namespace ostrel::plugin {
namespace {

using testing::ScopedEnv;
using testing::StateDir;

// Shaped as a UUID because the queue code turns away a thread id that is not one, as
// InvalidInputFailsBeforeAnythingRuns shows with "task".
constexpr const char* kThread = "0e3c9d4e-1111-2222-3333-444455556666";

// A file that cannot be opened reads as an empty string, so the tests can take "" to mean that the
// stub never wrote it.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A `codex` program first on the search path for the life of the object. The script sees the
// fixture's folder as $STUB_DIR.
class StubCodex {
 public:
  explicit StubCodex(const std::string& body)
      : bin_(dir_.path() + "/bin"),
        path_("PATH", (bin_ + ":" + std::string(std::getenv("PATH"))).c_str()),
        stubDir_("STUB_DIR", dir_.path().c_str()) {
    std::filesystem::create_directories(bin_);
    // The temporary stream is closed at the end of this statement, so the whole script is on disk
    // before it is made executable and run.
    std::ofstream(bin_ + "/codex") << "#!/bin/sh\n" << body << "\n";
    ::chmod((bin_ + "/codex").c_str(), 0755);
  }
  [[nodiscard]] std::string file(const std::string& name) const {
    return slurp(dir_.path() + "/" + name);
  }
  [[nodiscard]] const std::string& dir() const { return dir_.path(); }

 private:
  // The order of these members matters: the others are built from the folder's path, and
  // destruction runs in reverse, so both environment objects go before the folder does.
  StateDir dir_;
  std::string bin_;
  ScopedEnv path_;
  ScopedEnv stubDir_;
};

// Writes its arguments one per line and what it saw of the credential variable.
constexpr const char* kRecordingStub =
    R"(for a in "$@"; do printf '%s\n' "$a"; done > "$STUB_DIR/args"
echo "runs" >> "$STUB_DIR/runs"
echo "env=${OSTREL_INTERNAL_QUEUE_TOKEN-unset}" > "$STUB_DIR/env"
echo "refused: token $OSTREL_INTERNAL_QUEUE_TOKEN is not valid" >&2
exit ${STUB_EXIT:-0})";

TEST(CodexQueueTest, TheCredentialTravelsOnlyInTheChildsEnvironment) {
  // The target carries only the name of this variable. The child gets the value under another
  // name, OSTREL_INTERNAL_QUEUE_TOKEN.
  ScopedEnv secret("OSTREL_TEST_QUEUE_SECRET", "hunter2-secret");
  struct Case {
    CodexTarget target;
    const char* exit;
    std::string remote;
    std::string env;
  };
  // The first case has a credential and exits with 3, so the error text can be checked for the
  // secret; the second has none and succeeds.
  const Case cases[] = {
      {{"ws://127.0.0.1:9", "OSTREL_TEST_QUEUE_SECRET", "", "ostrel_environment"}, "3",
       "ws://127.0.0.1:9", "env=hunter2-secret\n"},
      {{"unix://", "", "", "default_socket"}, "0", "unix://", "env=unset\n"},
  };
  for (const auto& tc : cases) {
    // A new stub for each case means a new folder, so the recorded files come from this run alone.
    StubCodex stub(kRecordingStub);
    ScopedEnv exitCode("STUB_EXIT", tc.exit);
    auto r = codexQueueCommand(Context::Background(), kThread, 42, tc.target);
    const std::string args = stub.file("args");
    EXPECT_EQ(args.find("hunter2-secret"), std::string::npos);
    // The stub writes one argument per line, so the newlines around each value show that it was
    // passed as an argument of its own.
    EXPECT_NE(args.find("queue\n--remote\n" + tc.remote + "\n--thread\n" + kThread +
                        "\n--message\nOstrel dispatch notification: event 42 is pending."),
              std::string::npos)
        << args;
    // The shell form ${NAME-unset} prints "unset" only for a variable that does not exist; one set
    // to an empty string would give "env=" and fail the second case.
    EXPECT_EQ(stub.file("env"), tc.env);
    const bool credential = !tc.target.TokenEnv.empty();
    EXPECT_EQ(args.find("\n--remote-auth-token-env\nOSTREL_INTERNAL_QUEUE_TOKEN\n") !=
                  std::string::npos,
              credential);
    if (credential) {
      ASSERT_FALSE(r);
      // The stub prints the token on standard error and that output becomes part of the error, so
      // the secret has to be replaced before it gets there.
      EXPECT_EQ(r.error(),
                "Codex queue unavailable: exit status 3: refused: token [redacted] is not valid");
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  // The state letter follows the program name in parentheses, and the name may itself hold a ')',
  // so the last one counts. In "123 (sleep) S 1" it is at index 10 and the state at 12. A zombie,
  // Z, has ended and only waits to be reaped.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(CodexQueueTest, AChildStillRunningAtTheDeadlineIsKilledWithItsGroup) {
  StubCodex stub(R"(sleep 60 &
echo $! > "$STUB_DIR/pid"
echo started
wait)");
  // 300 ms gives the shell time to write the pid and print, while its wait on the 60 s sleep keeps
  // it running past the deadline.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto r = codexQueueCommand(ctx, kThread, 1, CodexTarget{"unix://", "", "", "default_socket"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Codex queue unavailable: killed", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("started"), std::string::npos) << r.error();
  // The script writes the pid before it prints "started", so the file is filled once that word has
  // been seen.
  const pid_t grandchild = std::stoi(stub.file("pid"));
  // The process the script started in the background is in its group and goes with it.
  bool ended = false;
  // A killed process may take a moment to disappear, so this polls for up to 500 times 10 ms,
  // about 5 s.
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = gone(grandchild);
    if (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(ended);
}

TEST(CodexQueueTest, InvalidInputFailsBeforeAnythingRuns) {
  StubCodex stub(kRecordingStub);
  const CodexTarget target{"unix://", "", "", "default_socket"};
  // Each call breaks one condition only: here event 0 with a valid thread, next a valid event with
  // a thread that is no UUID.
  auto noEvent = codexQueueCommand(Context::Background(), kThread, 0, target);
  ASSERT_FALSE(noEvent);
  EXPECT_EQ(noEvent.error(), "queue requires a bound task and pending event");
  auto noTask = codexQueueCommand(Context::Background(), "task", 3, target);
  ASSERT_FALSE(noTask);
  EXPECT_EQ(noTask.error(), "queue requires a bound task and pending event");
  auto probe = codexQueueProbe(Context::Background(), "task", target);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "queue requires the bound task UUID");
  // The stub adds a line to this file at each start, so an empty result means it never ran.
  EXPECT_EQ(stub.file("runs"), "");
}

// A Codex broker whose queue probe always passes and whose queue runs the real child.
struct QueueBroker {
  StateDir dir;
  std::unique_ptr<PluginBroker> b;
  PluginConnection rec;
  QueueBroker() {
    b = std::make_unique<PluginBroker>(dir.root(), "http://127.0.0.1:9", "codex", false);
    b->codexQueueProbe = [](const ContextPtr&,
                            const PluginConnection&) -> tl::expected<void, std::string> {
      return {};
    };
    rec.Handle = ID("conn_");
    rec.Config.Server = "http://127.0.0.1:9";
    rec.Config.Token = "tok";
    rec.CodexThreadID = kThread;
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(b->save(rec));
  }
  [[nodiscard]] std::string receiptPath() const { return queuePath(b->root(), rec.Handle); }
  [[nodiscard]] std::optional<QueueReceipt> receipt() const {
    return readQueueReceipt(receiptPath());
  }
};

TEST(CodexQueueTest, ANoticeIsQueuedOnceAndAnUnconfirmedAttemptIsNotRepeated) {
  StubCodex stub(kRecordingStub);
  QueueBroker q;
  ASSERT_TRUE(q.b->queueCodex(Context::Background(), q.rec, 5, "k5"));
  ASSERT_TRUE(q.b->queueCodex(Context::Background(), q.rec, 5, "k5"));
  EXPECT_EQ(stub.file("runs"), "runs\n") << "an accepted notice does not run the child again";
  ASSERT_TRUE(q.receipt());
  EXPECT_EQ(ToGeneric(*q.receipt()), (JSON{{"key", "k5"}, {"seq", 5}, {"state", "accepted"}}));

  // A failed child leaves the attempt standing; the same notice is then refused unrun.
  {
    // The script reads this variable, so the failure lasts for this block only. The refusal after
    // it comes from the receipt, not from the child.
    ScopedEnv fail("STUB_EXIT", "1");
    auto r = q.b->queueCodex(Context::Background(), q.rec, 6, "k6");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Codex queue unavailable: exit status 1", 0), 0u) << r.error();
  }
  EXPECT_EQ(q.receipt()->State, "attempted");
  auto again = q.b->queueCodex(Context::Background(), q.rec, 6, "k6");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kQueueNotConfirmed);
  // One line is from k5 and one from the first k6; neither repeat added another.
  EXPECT_EQ(stub.file("runs"), "runs\nruns\n");

  // A newer notice is queued and replaces the receipt.
  ASSERT_TRUE(q.b->queueCodex(Context::Background(), q.rec, 7, "k7"));
  EXPECT_EQ(ToGeneric(*q.receipt()), (JSON{{"key", "k7"}, {"seq", 7}, {"state", "accepted"}}));

  auto none = q.b->queueCodex(Context::Background(), q.rec, 0, "k0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no pending mention to queue");

  // A receipt that does not decode fails the step.
  std::ofstream(q.receiptPath()) << "{not json";
  // The damaged receipt is not treated as a missing one, or the new notice k8 would have been
  // queued.
  EXPECT_FALSE(q.b->queueCodex(Context::Background(), q.rec, 8, "k8"));
}

TEST(CodexQueueTest, ASecondProcessQueueingTheSameConnectionGetsTheLockError) {
  StubCodex stub(kRecordingStub);
  QueueBroker q;
  // The child's O_CREAT makes the lock file but not its folder.
  std::filesystem::create_directories(q.b->root());
  const std::string lockPath = q.receiptPath() + ".lock";
  // One pipe tells the parent that the lock is held, the other tells the child to let go.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The result is checked only after the child has been released and reaped. An ASSERT failing
  // here would return at once and leave the child blocked: it holds a copy of the pipe's write
  // end, so its read would never see the end.
  auto r = q.b->queueCodex(Context::Background(), q.rec, 5, "k5");
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) {
    ::close(fd);
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(lockPath), std::string::npos) << r.error();
  // The lock error comes before the child is started and before a receipt is written; an
  // "attempted" receipt would make the retry below fail.
  EXPECT_EQ(stub.file("runs"), "");
  // With the other process gone the same notice goes through.
  EXPECT_TRUE(q.b->queueCodex(Context::Background(), q.rec, 5, "k5"));
}

}  // namespace
}  // namespace ostrel::plugin

#include "host/embedded_pg.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <pqxx/pqxx>

#include "core/db/migrate.h"

namespace ostrel::host {
namespace {

using namespace std::chrono_literals;

// A data folder in a fresh directory the postgres user can reach (a root run hands the cluster
// to that user), removed afterwards.
class DataFolder {
 public:
  DataFolder() {
    char tmpl[] = "/tmp/ostrel-embedded-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    ::chmod(tmpl, 0755);
    root_ = tmpl;
  }
  ~DataFolder() { std::filesystem::remove_all(root_); }
  [[nodiscard]] std::string data() const { return root_ + "/data"; }
  [[nodiscard]] std::string cluster() const { return data() + "/pg"; }

 private:
  std::string root_;
};

// Still running: a process that exited is gone from /proc, or a zombie until its parent reaps it.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) {
    return false;
  }
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void insertKept(const std::string& conninfo, const std::string& id) {
  pqxx::connection c(conninfo);
  pqxx::work t(c);
  t.exec_params("INSERT INTO workspaces (id, name) VALUES ($1, 'kept')", id);
  t.commit();
}

bool hasKept(const std::string& conninfo, const std::string& id) {
  try {
    pqxx::connection c(conninfo);
    pqxx::nontransaction t(c);
    return !t.exec_params("SELECT 1 FROM workspaces WHERE id = $1", id).empty();
  } catch (const std::exception&) {
    return false;
  }
}

pid_t postmasterPidInFile(const std::string& cluster) {
  std::ifstream in(cluster + "/postmaster.pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// Quick restarts for tests; the limits stay those of production unless a test says otherwise.
EmbeddedOptions quick() {
  EmbeddedOptions o;
  o.restartBackoff = 50ms;
  return o;
}

TEST(EmbeddedPostgres, CreatesOnFirstStartAndKeepsDataAcrossRestarts) {
  DataFolder dir;
  {
    auto pg = EmbeddedPostgres::Start(dir.data());
    ASSERT_TRUE(pg) << pg.error();
    EXPECT_GT(core::ApplyMigrations((*pg)->conninfo()), 0);
    insertKept((*pg)->conninfo(), "ws_kept");
    // Its own process group, so a terminal's Ctrl-C reaches the server, which stops it in order.
    EXPECT_EQ(::getpgid((*pg)->pid()), (*pg)->pid());
    // One server per data folder.
    auto second = EmbeddedPostgres::Start(dir.data());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("another ostrel-server"), std::string::npos) << second.error();
  }
  {
    auto pg = EmbeddedPostgres::Start(dir.data());
    ASSERT_TRUE(pg) << pg.error();
    EXPECT_EQ(core::ApplyMigrations((*pg)->conninfo()), 0);
    EXPECT_TRUE(hasKept((*pg)->conninfo(), "ws_kept"));
    const pid_t pid = (*pg)->pid();
    (*pg)->Stop();
    (*pg)->Stop();
    EXPECT_FALSE(running(pid));
    EXPECT_EQ((*pg)->pid(), -1);
  }
}

TEST(EmbeddedPostgres, AKilledPostmasterIsStartedAgainWithItsCommittedData) {
  DataFolder dir;
  auto pg = EmbeddedPostgres::Start(dir.data(), quick());
  ASSERT_TRUE(pg) << pg.error();
  std::atomic<bool> failed{false};
  (*pg)->OnFailure([&](const std::string&) { failed = true; });
  core::ApplyMigrations((*pg)->conninfo());
  insertKept((*pg)->conninfo(), "ws_before_crash");

  for (int crash = 0; crash < 2; ++crash) {
    const pid_t old = (*pg)->pid();
    ASSERT_GT(old, 0);
    ASSERT_EQ(::kill(old, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
      const pid_t now = (*pg)->pid();
      return now > 0 && now != old && hasKept((*pg)->conninfo(), "ws_before_crash");
    })) << "crash " << crash << ": PostgreSQL did not come back with the committed row";
  }
  EXPECT_FALSE(failed.load());
}

// What a server that was killed leaves behind: a postmaster it had started (here by pg_ctl, as
// earlier versions did), still running or killed in its turn with its postmaster.pid on disk.
TEST(EmbeddedPostgres, StartsOverWhatAKilledOwnerLeftBehind) {
  for (const bool leftRunning : {true, false}) {
    SCOPED_TRACE(leftRunning ? "postmaster still running" : "stale postmaster.pid");
    DataFolder dir;
    {
      auto pg = EmbeddedPostgres::Start(dir.data());
      ASSERT_TRUE(pg) << pg.error();
      core::ApplyMigrations((*pg)->conninfo());
    }
    char tmpl[] = "/tmp/ostrel-pgsock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string sock = tmpl;
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(std::system(("chown postgres " + sock).c_str()), 0);
    }
    const std::string pgctl = std::string(root ? "runuser -u postgres -- " : "") +
                              "/usr/lib/postgresql/15/bin/pg_ctl -D " + dir.cluster() +
                              " -l " + dir.data() + "/leftover.log -w -t 60 -o '-k " + sock +
                              " -c listen_addresses= -p 5432' start >/dev/null";
    ASSERT_EQ(std::system(pgctl.c_str()), 0);
    const pid_t leftover = postmasterPidInFile(dir.cluster());
    ASSERT_GT(leftover, 0);
    insertKept("host=" + sock + " port=5432 user=postgres dbname=ostrel", "ws_leftover");
    if (!leftRunning) {
      ASSERT_EQ(::kill(leftover, SIGKILL), 0);
      ASSERT_TRUE(eventually([&] { return !running(leftover); }));
    }

    auto pg = EmbeddedPostgres::Start(dir.data(), quick());
    ASSERT_TRUE(pg) << pg.error();
    EXPECT_FALSE(running(leftover));
    EXPECT_NE((*pg)->pid(), leftover);
    EXPECT_TRUE(hasKept((*pg)->conninfo(), "ws_leftover"));
    (*pg)->Stop();
    ::rmdir(sock.c_str());
  }
}

TEST(EmbeddedPostgres, TheClusterDoesNotOutliveItsOwner) {
  DataFolder dir;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // The owner: starts the cluster, says which postmaster runs it, and waits to be killed.
    ::close(report[0]);
    auto pg = EmbeddedPostgres::Start(dir.data());
    pid_t pid = pg ? (*pg)->pid() : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    while (true) {
      ::pause();
    }
  }
  ::close(report[1]);
  pid_t postmaster = -1;
  pollfd p{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 120000), 1) << "the owner did not report";
  ASSERT_EQ(::read(report[0], &postmaster, sizeof postmaster),
            static_cast<ssize_t>(sizeof postmaster));
  ::close(report[0]);
  ASSERT_GT(postmaster, 0);
  ASSERT_TRUE(running(postmaster));

  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return !running(postmaster); }))
      << "the postmaster outlived the process that started it";

  // The folder is free again, and the cluster starts cleanly.
  auto pg = EmbeddedPostgres::Start(dir.data());
  ASSERT_TRUE(pg) << pg.error();
}

TEST(EmbeddedPostgres, StopEndsAPostmasterThatDoesNotAnswer) {
  DataFolder dir;
  EmbeddedOptions o;
  o.fastStopWait = 300ms;
  o.immediateStopWait = 300ms;
  auto pg = EmbeddedPostgres::Start(dir.data(), o);
  ASSERT_TRUE(pg) << pg.error();
  const pid_t pid = (*pg)->pid();
  // A stopped process takes neither shutdown request; only the last step ends it.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  (*pg)->Stop();
  EXPECT_FALSE(running(pid));
  EXPECT_EQ((*pg)->pid(), -1);
}

TEST(EmbeddedPostgres, WhenRestartsKeepFailingTheOwnerIsToldOnce) {
  DataFolder dir;
  EmbeddedOptions o = quick();
  o.maxRestarts = 2;
  auto pg = EmbeddedPostgres::Start(dir.data(), o);
  ASSERT_TRUE(pg) << pg.error();
  std::promise<std::string> told;
  std::atomic<int> calls{0};
  (*pg)->OnFailure([&](const std::string& message) {
    if (calls++ == 0) {
      told.set_value(message);
    }
  });
  // A data folder PostgreSQL no longer accepts, then a crash.
  std::filesystem::rename(dir.cluster() + "/PG_VERSION", dir.cluster() + "/PG_VERSION.moved");
  ASSERT_EQ(::kill((*pg)->pid(), SIGKILL), 0);

  auto message = told.get_future();
  ASSERT_EQ(message.wait_for(120s), std::future_status::ready);
  const std::string text = message.get();
  EXPECT_NE(text.find("could not be started again"), std::string::npos) << text;
  EXPECT_NE(text.find(dir.data() + "/postgres.log"), std::string::npos) << text;
  EXPECT_EQ((*pg)->pid(), -1);

  // A handler set afterwards hears of it at once.
  std::string late;
  (*pg)->OnFailure([&](const std::string& m) { late = m; });
  EXPECT_EQ(late, text);
  (*pg)->Stop();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace ostrel::host

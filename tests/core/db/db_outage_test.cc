// The pool and the migrations when the database misbehaves: sessions the server ends, a server
// that never answers, and several processes migrating one fresh database at the same instant.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "base/ids.h"
#include "core/db/db.h"
#include "core/db/migrate.h"
#include "support/test_db.h"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;

// An empty database of its own on the test cluster, dropped afterwards.
class FreshDatabase {
 public:
  FreshDatabase() : name_("f_" + ID("").substr(0, 16)) {
    pqxx::connection c(testing::TestConninfo());
    pqxx::nontransaction t(c);
    t.exec("CREATE DATABASE " + t.quote_name(name_));
    // A later keyword wins in libpq's key=value form.
    conninfo_ = testing::TestConninfo() + " dbname=" + name_;
  }
  ~FreshDatabase() {
    try {
      pqxx::connection c(testing::TestConninfo());
      pqxx::nontransaction t(c);
      t.exec("DROP DATABASE IF EXISTS " + t.quote_name(name_) + " WITH (FORCE)");
    } catch (...) {
    }
  }
  [[nodiscard]] const std::string& conninfo() const { return conninfo_; }

 private:
  std::string name_;
  std::string conninfo_;
};

int backendPid(Lease& lease) {
  pqxx::nontransaction t(lease.conn());
  return t.exec("SELECT pg_backend_pid()")[0][0].as<int>();
}

// Ends the sessions `pids` from outside, as an administrator or a server restart would, and
// waits until the server has let them go.
void terminate(const std::set<int>& pids) {
  pqxx::connection admin(testing::TestConninfo());
  pqxx::nontransaction t(admin);
  for (int pid : pids) {
    t.exec_params("SELECT pg_terminate_backend($1)", pid);
  }
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    int left = 0;
    for (int pid : pids) {
      left += t.exec_params("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", pid)[0][0]
                  .as<int>();
    }
    if (left == 0) {
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "the terminated sessions did not end";
}

TEST(DatabaseUnavailable, OnlyForAServerThatCannotServeRightNow) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool unavailable;
  };
  auto sql = [](const char* state) {
    return [state] { throw pqxx::sql_error("failed", "SELECT 1", state); };
  };
  const Case cases[] = {
      {"broken connection", [] { throw pqxx::broken_connection("gone"); }, true},
      {"too many clients", [] { throw pqxx::too_many_connections("full"); }, true},
      {"commit outcome lost", [] { throw pqxx::in_doubt_error("unknown"); }, true},
      {"admin shutdown", sql("57P01"), true},
      {"crash shutdown", sql("57P02"), true},
      {"cannot connect now", sql("57P03"), true},
      {"connection failure", sql("08006"), true},
      {"unable to connect", sql("08001"), true},
      {"protocol violation", sql("08P01"), true},
      {"statement cancelled", sql("57014"), false},
      {"unique violation", sql("23505"), false},
      {"serialization failure", sql("40001"), false},
      {"no sqlstate", sql(nullptr), false},
      {"plain failure", [] { throw pqxx::failure("odd"); }, false},
      {"missing row", [] { throw NoRowError(); }, false},
      {"cancelled context", [] { throw std::runtime_error(Context::kCanceled); }, false},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << c.name << " did not throw";
    } catch (const std::exception& e) {
      EXPECT_EQ(IsDatabaseUnavailable(e), c.unavailable) << c.name;
    }
  }
}

TEST(DatabaseUnavailable, ConnectTimeoutIsAddedToBothFormsAndAGivenOneIsKept) {
  const std::string quotedHost = R"(host='/tmp/s p\'c')";  // a value that needs quoting
  struct Case {
    std::string in;
    std::vector<std::string> has;
  };
  const Case cases[] = {
      {R"(host='/tmp/s p\'c' port=5 dbname=d)", {quotedHost, "port='5'", "connect_timeout='3'"}},
      {"postgresql://u@/d?host=%2Ftmp%2Fs%20p%27c&port=5",
       {quotedHost, "user='u'", "dbname='d'", "connect_timeout='3'"}},
      {"host=h dbname=d connect_timeout=9", {"connect_timeout='9'"}},
  };
  for (const Case& c : cases) {
    const std::string out = WithConnectTimeout(c.in, 3s);
    for (const std::string& part : c.has) {
      EXPECT_NE(out.find(part), std::string::npos) << c.in << " -> " << out;
    }
    EXPECT_EQ(out.find("connect_timeout"), out.rfind("connect_timeout")) << out;
    const std::string again = WithConnectTimeout(out, 4s);
    EXPECT_EQ(again.find("connect_timeout='4'"), std::string::npos) << "a second pass keeps it";
  }
  EXPECT_THROW(WithConnectTimeout("host='unterminated", 3s), std::invalid_argument);
  // The rewritten string still reaches the real database.
  Pool pool(PoolOptions{testing::TestConninfo(), 1});
  EXPECT_TRUE(pool.QueryRow(Context::Background(), "SELECT 1"));
}

TEST(DatabaseUnavailable, AServerThatNeverAnswersFailsTheConnectInsteadOfHanging) {
  // Accepts TCP connections in its backlog and never says a word.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  for (const std::string& conninfo :
       {"host=127.0.0.1 port=" + port + " user=u dbname=d",
        "postgresql://u@127.0.0.1:" + port + "/d"}) {
    Pool pool(PoolOptions{conninfo, 2, 2s});
    try {
      (void)pool.Exec(Context::Background(), "SELECT 1", {});
      ADD_FAILURE() << conninfo << ": connected to a server that never answers";
    } catch (const std::exception& e) {
      EXPECT_TRUE(IsDatabaseUnavailable(e)) << conninfo << ": " << e.what();
    }
  }
  ::close(fd);
}

TEST(PoolOutage, TerminatedIdleSessionsAreDroppedAndNeverHandedOutAgain) {
  auto pool = testing::TestPool(4);
  auto ctx = Context::Background();
  std::set<int> ended;
  {
    // Three sessions open at once, then idle in the pool.
    std::vector<Lease> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(pool->Acquire(ctx));
      ended.insert(backendPid(held.back()));
    }
  }
  terminate(ended);

  // The next statement runs on a fresh session or says the database is unavailable; the one
  // after certainly runs.
  try {
    auto row = pool->QueryRow(ctx, "SELECT pg_backend_pid()");
    EXPECT_EQ(ended.count((*row)[0].as<int>()), 0u) << "a terminated session was reused";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsDatabaseUnavailable(e)) << e.what();
  }
  auto row = pool->QueryRow(ctx, "SELECT pg_backend_pid()");
  ASSERT_TRUE(row);
  EXPECT_EQ(ended.count((*row)[0].as<int>()), 0u);

  // Every session the pool hands out now is a live one, and the pool still reaches its size.
  std::vector<Lease> all;
  for (int i = 0; i < 4; ++i) {
    all.push_back(pool->Acquire(ctx));
    EXPECT_EQ(ended.count(backendPid(all.back())), 0u);
  }
}

TEST(PoolOutage, SessionsOpenedBeforeALostOneAreNotHandedOutAgain) {
  // After a restart, a session of the old server can still look alive (an orphaned backend)
  // and fail its next statement: once one session is lost, every session opened before it is
  // retired, whether it was idle or in use at that moment, and sessions opened after it stay.
  auto pool = testing::TestPool(4);
  auto ctx = Context::WithTimeout(Context::Background(), 60s);
  std::set<int> before;
  int lost = 0;
  {
    Lease idle = pool->Acquire(ctx);
    before.insert(backendPid(idle));
    Lease busy = pool->Acquire(ctx);
    before.insert(backendPid(busy));
    {
      Tx tx(*pool, ctx);
      lost = tx.QueryRow(ctx, "SELECT pg_backend_pid()")->at(0).as<int>();
      before.insert(lost);
      terminate({lost});
      EXPECT_THROW(tx.Exec(ctx, "SELECT 1", {}), std::exception);
    }
    // `idle` and `busy` go back to the pool only now, after the loss.
  }
  std::set<int> after;
  std::vector<Lease> all;
  for (int i = 0; i < 4; ++i) {
    all.push_back(pool->Acquire(ctx));
    const int pid = backendPid(all.back());
    EXPECT_EQ(before.count(pid), 0u) << "a session opened before the loss was handed out";
    after.insert(pid);
  }
  all.clear();
  // The sessions opened since are kept.
  auto row = pool->QueryRow(ctx, "SELECT pg_backend_pid()");
  EXPECT_EQ(after.count((*row)[0].as<int>()), 1u);
}

TEST(PoolOutage, ASessionEndedDuringATransactionIsDroppedAndTheNextTransactionRuns) {
  // One connection only: a broken one that were kept, or counted as open after it was dropped,
  // would leave nothing to run the next transaction on.
  auto pool = testing::TestPool(1);
  auto ctx = Context::WithTimeout(Context::Background(), 60s);
  int pid = 0;
  {
    Tx tx(*pool, ctx);
    pid = tx.QueryRow(ctx, "SELECT pg_backend_pid()")->at(0).as<int>();
    terminate({pid});
    try {
      tx.Exec(ctx, "SELECT 1", {});
      ADD_FAILURE() << "a statement ran on a terminated session";
    } catch (const std::exception& e) {
      EXPECT_TRUE(IsDatabaseUnavailable(e)) << e.what();
    }
  }
  Tx next(*pool, ctx);
  auto row = next.QueryRow(ctx, "SELECT pg_backend_pid(), current_setting('TimeZone')");
  EXPECT_NE((*row)[0].as<int>(), pid);
  EXPECT_EQ((*row)[1].as<std::string>(), "UTC") << "a fresh session is set up like the first";
  next.Commit();
}

TEST(PoolOutage, APreparedStatementRunsAgainOnTheSessionThatReplacesAnEndedOne) {
  // One connection, so the second run is certainly on the replacement, which has never seen
  // the statement: it must prepare it again rather than execute a name the server forgot.
  auto pool = testing::TestPool(1);
  auto ctx = Context::WithTimeout(Context::Background(), 60s);
  static const Prepared kWho("SELECT pg_backend_pid(), $1::text || '!'");
  int first = 0;
  {
    Tx tx(*pool, ctx);
    auto row = tx.QueryRow(ctx, kWho, {"in a transaction"});
    first = (*row)[0].as<int>();
    EXPECT_EQ((*row)[1].as<std::string>(), "in a transaction!");
    tx.Commit();
  }
  // Prepared once on this session, run again on it, in and outside a transaction.
  EXPECT_EQ(pool->QueryRow(ctx, kWho, {"again"})->at(0).as<int>(), first);
  terminate({first});
  try {
    pool->QueryRow(ctx, kWho, {"x"});
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsDatabaseUnavailable(e)) << e.what();
  }
  auto row = pool->QueryRow(ctx, kWho, {"on the new session"});
  ASSERT_TRUE(row);
  EXPECT_NE((*row)[0].as<int>(), first);
  EXPECT_EQ((*row)[1].as<std::string>(), "on the new session!");
  // Arguments stay arguments in a prepared statement too.
  EXPECT_EQ(pool->QueryRow(ctx, kWho, {"'); DROP TABLE x; --"})->at(1).as<std::string>(),
            "'); DROP TABLE x; --!");
}

TEST(Migrations, StartersAtTheSameInstantAllSucceedAndEachMigrationIsAppliedOnce) {
  FreshDatabase db;
  constexpr int kStarters = 8;
  std::latch go(kStarters);
  std::atomic<int> applied{0};
  std::vector<std::string> errors(kStarters);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i) {
    starters.emplace_back([&, i] {
      go.arrive_and_wait();
      try {
        applied += ApplyMigrations(db.conninfo());
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : starters) {
    t.join();
  }
  for (int i = 0; i < kStarters; ++i) {
    EXPECT_EQ(errors[i], "") << "starter " << i;
  }
  EXPECT_EQ(applied.load(), static_cast<int>(Migrations().size()));
  pqxx::connection c(db.conninfo());
  pqxx::nontransaction t(c);
  auto rows = t.exec("SELECT version, count(*) FROM schema_migrations GROUP BY version "
                     "ORDER BY version");
  ASSERT_EQ(rows.size(), Migrations().size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0].as<int>(), Migrations()[i].version);
    EXPECT_EQ(rows[i][1].as<int>(), 1);
  }
}

TEST(Migrations, WaitForAnotherMigratorOnlyUntilTheDeadline) {
  FreshDatabase db;
  pqxx::connection holder(db.conninfo());
  pqxx::nontransaction t(holder);
  t.exec("SELECT pg_advisory_lock(7305737265)");
  EXPECT_THROW(ApplyMigrations(db.conninfo(), 1s), std::runtime_error);
  t.exec("SELECT pg_advisory_unlock(7305737265)");
  EXPECT_EQ(ApplyMigrations(db.conninfo(), 1s), static_cast<int>(Migrations().size()));
}

}  // namespace
}  // namespace ostrel::core

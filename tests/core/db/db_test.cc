/*
 * Runs the database layer against a real PostgreSQL test database: migrations, JSON list reads,
 * workspace locks, transactions, cancellation, pool warm-up and timestamp text. The fixture puts a
 * service on the pool from testing::TestPool(), while tests that must control the number of
 * connections build their own Pool from testing::TestConninfo(). A Tx that goes out of scope
 * without Commit rolls back, so the nested blocks in the tests decide when locks and connections
 * are given up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/ids.h"
#include "core/db/migrate.h"
#include "core/service.h"
#include "support/test_db.h"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.DB = testing::TestPool();
    svc_.BaseURL = "http://127.0.0.1:8787";
    ctx_ = Context::Background();
  }
  // Inserts through the pool and outside any Tx, so the row is visible to other connections at
  // once. encryption_epoch is left to its column default, and the lock and rollback tests count on
  // that being 0.
  std::string newWorkspace() {
    std::string id = ID("ws_");
    svc_.DB->Exec(ctx_, "INSERT INTO workspaces (id, name) VALUES ($1, $2)", {id, "general"});
    return id;
  }
  Service svc_;
  ContextPtr ctx_;
};

TEST_F(DbTest, MigrationsApplyToAnEmptyDatabaseAndAgainAsNoOp) {
  // List reads one JSON value per row, so to_json turns each table name into a quoted JSON string.
  // The expected names below therefore carry their quotes.
  auto tables = svc_.List(ctx_,
                          "SELECT to_json(table_name) FROM information_schema.tables "
                          "WHERE table_schema = 'public' ORDER BY table_name");
  std::vector<std::string> names;
  for (const auto& t : tables) {
    names.push_back(t.text);
  }
  for (const char* want : {"\"agents\"", "\"blobs\"", "\"credentials\"", "\"events\"",
                           "\"workspaces\"", "\"schema_migrations\""}) {
    // Only presence is checked, so a migration that adds another table does not break the test.
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // The tables found above show that the schema is already in place, so this run must return 0.
  EXPECT_EQ(ApplyMigrations(testing::TestConninfo()), 0);
  auto a2a = svc_.DB->QueryRow(ctx_,
                               "SELECT column_default FROM information_schema.columns "
                               "WHERE table_name = 'agents' AND column_name = 'a2a_enabled'");
  ASSERT_TRUE(a2a);
  // column_default holds the text of the default expression, hence the comparison with a string
  // and not a bool.
  EXPECT_EQ((*a2a)[0].as<std::string>(), "false");
}

TEST_F(DbTest, ListKeepsRowOrderAndEmptyIsAnEmptyList) {
  auto none = svc_.List(ctx_, "SELECT json_build_object('n', 1) WHERE false");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(Encode(none), "[]");
  // The series counts down 3, 2, 1, so a List that sorted its rows ascending would be caught.
  auto rows = svc_.List(ctx_,
                        "SELECT json_build_object('n', g, 'html', '<b>') "
                        "FROM generate_series(3, 1, -1) g");
  EXPECT_EQ(Encode(rows),
            R"([{"n":3,"html":"\u003cb\u003e"},{"n":2,"html":"\u003cb\u003e"},)"
            R"({"n":1,"html":"\u003cb\u003e"}])");
  EXPECT_THROW(svc_.List(ctx_, "SELECT 1, 2"), std::runtime_error);
  EXPECT_THROW(svc_.List(ctx_, "SELECT no_such_column"), pqxx::sql_error);
}

TEST_F(DbTest, LockWorkspaceSerialisesWritersOfOneWorkspace) {
  std::string ws = newWorkspace();
  std::string other = newWorkspace();
  // Holds the workspace lock from here until first.Commit(). With the other two writers, up to
  // three transactions can be open at once, so the pool must allow that many connections.
  Tx first(*svc_.DB, ctx_);
  LockWorkspace(ctx_, first, ws);
  first.Exec(ctx_, "UPDATE workspaces SET encryption_epoch = encryption_epoch + 1 WHERE id = $1",
             {ws});

  // Atomic because the main thread reads it while the second thread may be writing. seenBySecond
  // can be a plain integer, since it is read only after join().
  std::atomic<bool> secondLocked{false};
  int64_t seenBySecond = -1;
  std::thread second([&] {
    Tx tx(*svc_.DB, ctx_);
    LockWorkspace(ctx_, tx, ws);
    secondLocked = true;
    // The read has to follow the lock. The epoch starts at 0 and the first writer adds 1, so a
    // statement begun after that commit reads 1, while one run before it would read 0.
    auto row = tx.QueryRow(ctx_, "SELECT encryption_epoch FROM workspaces WHERE id = $1", {ws});
    seenBySecond = (*row)[0].as<int64_t>();
    tx.Commit();
  });
  // A writer of another workspace is not held up.
  {
    // Runs on the main thread while first is still open, so one lock shared by all workspaces
    // would hang the test here.
    Tx tx(*svc_.DB, ctx_);
    LockWorkspace(ctx_, tx, other);
    tx.Commit();
  }
  // Gives the second thread time to reach its lock. Were it too short, the check below would pass
  // without having seen the thread wait.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(secondLocked.load()) << "the second writer must wait for the first";
  // Must come before join(): the second thread cannot finish until this lock is released.
  first.Commit();
  second.join();
  EXPECT_TRUE(secondLocked.load());
  EXPECT_EQ(seenBySecond, 1) << "the second writer sees the first one's committed change";
}

TEST_F(DbTest, LockWorkspaceOnAMissingWorkspaceIsAFailureNotAnAnswer) {
  Tx tx(*svc_.DB, ctx_);
  EXPECT_THROW(LockWorkspace(ctx_, tx, "ws_missing"), NoRowError);
}

TEST_F(DbTest, RolledBackTransactionLeavesNoTraceAndGuardsCountRows) {
  std::string ws = newWorkspace();
  {
    Tx tx(*svc_.DB, ctx_);
    LockWorkspace(ctx_, tx, ws);
    // The epoch condition makes the update a compare-and-set. The stored 0 matches, one row
    // changes and the guard holds.
    auto r = tx.Exec(ctx_,
                     "UPDATE workspaces SET encryption_epoch = 5 WHERE id = $1 AND "
                     "encryption_epoch = $2",
                     {ws, 0});
    EXPECT_TRUE(GuardHeld(r));
    // Within the same transaction the epoch is now 5, so the condition on 0 matches no row and the
    // guard reports a miss without any error.
    auto missed = tx.Exec(ctx_,
                          "UPDATE workspaces SET encryption_epoch = 6 WHERE id = $1 AND "
                          "encryption_epoch = $2",
                          {ws, 0});
    EXPECT_FALSE(GuardHeld(missed));
    // Leaving the scope without Commit rolls back.
  }
  // Read after the block has ended, so the 5 written inside the transaction must be gone and the
  // initial 0 back.
  auto row = svc_.DB->QueryRow(ctx_, "SELECT encryption_epoch FROM workspaces WHERE id = $1",
                               {ws});
  EXPECT_EQ((*row)[0].as<int64_t>(), 0);
}

TEST_F(DbTest, ArgumentsNeverBecomeStatementText) {
  std::string hostile = "x'); DROP TABLE workspaces; --";
  std::string ws = ID("ws_");
  svc_.DB->Exec(ctx_, "INSERT INTO workspaces (id, name) VALUES ($1, $2)", {ws, hostile});
  auto row = svc_.DB->QueryRow(ctx_, "SELECT name FROM workspaces WHERE id = $1", {ws});
  EXPECT_EQ((*row)[0].as<std::string>(), hostile);
  // An empty optional must arrive as SQL NULL and not as an empty string. The cast gives the
  // parameter a type, which IS NULL alone does not supply.
  auto nullArg = svc_.DB->QueryRow(ctx_, "SELECT $1::text IS NULL",
                                   {std::optional<std::string>()});
  EXPECT_TRUE((*nullArg)[0].as<bool>());
}

TEST_F(DbTest, CancellingTheContextStopsARunningStatement) {
  // A context of its own, so that ctx_ stays usable for the query after the cancellation.
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_ANY_THROW(svc_.DB->Exec(ctx, "SELECT pg_sleep(30)", {}));
  // The checks around the statement are EXPECTs, so control gets here even when they fail.
  // Destroying a thread that is still joinable would end the process.
  canceller.join();
  // Cancelling happens after about 100 ms and the statement would sleep for 30 s. The 20 s limit
  // leaves room for a slow machine and still tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The pool still works afterwards.
  EXPECT_TRUE(svc_.DB->QueryRow(ctx_, "SELECT 1"));
}


// One connection, so every transaction below runs on the connection the next check reads from.
TEST_F(DbTest, TransactionsNeverLeaveAnOpenTransactionOnTheirConnection) {
  Pool pool(PoolOptions{testing::TestConninfo(), 1});
  std::string ws = newWorkspace();
  // An open transaction would see its own uncommitted insert on this connection, so a found row
  // alone does not prove a commit. The autocommit probe below settles that.
  auto exists = [&](const std::string& id) {
    return pool.QueryRow(ctx_, "SELECT 1 FROM workspaces WHERE id = $1", {id}).has_value();
  };
  // SAVEPOINT fails outside a transaction block with exactly this complaint.
  auto autocommit = [&] {
    try {
      pool.Exec(ctx_, "SAVEPOINT probe", {});
    } catch (const pqxx::sql_error& e) {
      return std::string(e.what()).find("can only be used in transaction blocks") !=
             std::string::npos;
    }
    return false;
  };
  // body gets an open Tx and a fresh id to insert. kept says whether a row with that id must exist
  // once the Tx is gone.
  struct Case {
    std::string name;
    std::function<void(Tx&, const std::string&)> body;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"lock first, committed",
       [&](Tx& tx, const std::string& id) {
         LockWorkspace(ctx_, tx, ws);
         tx.Exec(ctx_, "INSERT INTO workspaces (id, name) VALUES ($1, 'n')", {id});
         tx.Commit();
       },
       true},
      {"statement first, lock second, rolled back",
       [&](Tx& tx, const std::string& id) {
         // An insert made before the lock is taken must belong to the same transaction and vanish
         // with it.
         tx.Exec(ctx_, "INSERT INTO workspaces (id, name) VALUES ($1, 'n')", {id});
         LockWorkspace(ctx_, tx, ws);
       },
       false},
      {"lock first, rolled back",
       [&](Tx& tx, const std::string& id) {
         LockWorkspace(ctx_, tx, ws);
         tx.Exec(ctx_, "INSERT INTO workspaces (id, name) VALUES ($1, 'n')", {id});
       },
       false},
      // The database answers COMMIT after a failed statement with a silent rollback: the commit
      // must fail rather than report the write as kept.
      {"commit after a failed statement",
       [&](Tx& tx, const std::string& id) {
         tx.Exec(ctx_, "INSERT INTO workspaces (id, name) VALUES ($1, 'n')", {id});
         EXPECT_THROW(tx.Exec(ctx_, "SELECT no_such_column", {}), pqxx::sql_error);
         EXPECT_THROW(tx.Commit(), std::logic_error);
       },
       false},
      {"lock on a missing workspace",
       [&](Tx& tx, const std::string&) {
         EXPECT_THROW(LockWorkspace(ctx_, tx, "ws_missing"), NoRowError);
       },
       false},
      {"nothing ran", [&](Tx& tx, const std::string&) { tx.Commit(); }, false},
  };
  for (const auto& c : cases) {
    std::string id = ID("ws_");
    {
      // The block returns the pool's only connection before exists() asks for it.
      Tx tx(pool, ctx_);
      c.body(tx, id);
    }
    EXPECT_EQ(exists(id), c.kept) << c.name;
    EXPECT_TRUE(autocommit()) << c.name << ": the connection went back with a transaction open";
  }
}

// Warming opens connections up to the pool's bound, each set up like one opened on demand, and
// the pool hands them out before opening any other; a database that cannot be reached leaves
// the pool as it was.
TEST_F(DbTest, WarmOpensReadyConnectionsWithinThePoolBound) {
  // A fresh application_name lets pg_stat_activity count the connections of this pool alone.
  const std::string app = ID("warm_");
  Pool pool(PoolOptions{testing::TestConninfo() + " application_name=" + app, 3});
  // Counts through svc_.DB, a different pool, so the counting query needs no slot of the pool
  // under test.
  auto backends = [&] {
    auto row = svc_.DB->QueryRow(
        ctx_, "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {app});
    return (*row)[0].as<int>();
  };
  // Five are asked for, but the bound of 3 decides. The next call finds no free slot and returns
  // 0.
  EXPECT_EQ(pool.Warm(5), 3U);
  EXPECT_EQ(backends(), 3);
  EXPECT_EQ(pool.Warm(5), 0U) << "the pool is full";
  {
    // Keeps all three leases at once, so each round checks a different connection. Giving one back
    // early could let the same connection be tested again.
    std::vector<Lease> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(pool.Acquire(ctx_));
      pqxx::nontransaction t(held.back().conn());
      EXPECT_EQ(t.exec1("SHOW TimeZone")[0].as<std::string>(), "UTC");
      EXPECT_EQ(t.exec1("SHOW statement_timeout")[0].as<std::string>(), "0")
          << "the warm-up's own bound must not stay on the session";
    }
    EXPECT_EQ(backends(), 3) << "a warmed connection was passed over";
  }

  // A socket directory that does not exist makes connecting fail locally, without waiting on a
  // network.
  Pool unreachable(PoolOptions{"host=/nonexistent-ostrel-socket-dir port=1 user=x", 2});
  EXPECT_EQ(unreachable.Warm(2), 0U);
  // Had the failed warm-up kept its slots, Acquire would wait for one until the deadline.
  try {
    unreachable.Acquire(Context::WithTimeout(ctx_, 3s));
    ADD_FAILURE() << "a connection to nowhere";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsDatabaseUnavailable(e)) << e.what();
  }
}

TEST_F(DbTest, TimeTextWritesWhatTimeFormatWrites) {
  // The samples cover full microseconds, trailing zeros, a missing fraction, an offset and a year
  // below 1000. For instance, 23:59:59.99+02 is the instant 21:59:59.99 UTC, and .1 and .100000
  // are the same instant.
  for (const char* stored : {"2026-12-14 13:54:02.123456+00", "2026-12-14 13:54:02.1+00",
                             "2026-12-14 13:54:02.100000+00", "2026-12-14 13:54:02.000001+00",
                             "2026-12-14 13:54:00+00", "2026-12-14 23:59:59.99+02",
                             "0999-01-02 03:04:05.5+00", "2026-02-28 10:00:00+00"}) {
    // Selects one parameter twice: column 0 goes through OptTime and Format in C++, column 1 is
    // formatted by the SQL that TimeText builds. Both describe the same instant, so the texts must
    // be equal.
    auto row = svc_.DB->QueryRow(ctx_, "SELECT $1::timestamptz, " + TimeText("$1::timestamptz"),
                                 {stored});
    ASSERT_TRUE(row) << stored;
    EXPECT_EQ((*row)[1].as<std::string>(), OptTime((*row)[0])->Format()) << stored;
  }
}

}  // namespace
}  // namespace ostrel::core

#include "core/db/migrate.h"

#include <stdexcept>

#include <pqxx/pqxx>

#include "core/db/db.h"

namespace ostrel::core {

namespace {

// The advisory lock key every process that migrates this schema agrees on. Advisory locks are
// per database, so separate databases on one cluster never wait for each other.
constexpr const char* kMigrationLock = "7305737265";

}  // namespace

int ApplyMigrations(const std::string& conninfo, std::chrono::seconds lockWait) {
  pqxx::connection conn(WithConnectTimeout(conninfo, std::chrono::seconds(10)));
  {
    // A session lock, held across the per-migration transactions below and released when this
    // connection closes, however this function ends. lock_timeout bounds the wait for it.
    pqxx::nontransaction t(conn);
    t.exec("SET lock_timeout = '" + std::to_string(lockWait.count() * 1000) + "ms'");
    try {
      t.exec(std::string("SELECT pg_advisory_lock(") + kMigrationLock + ")");
    } catch (const pqxx::sql_error& e) {
      if (e.sqlstate() == "55P03") {  // lock_not_available
        throw std::runtime_error("another process has been migrating this database for more than " +
                                 std::to_string(lockWait.count()) + " s");
      }
      throw;
    }
    t.exec("SET lock_timeout = 0");
    // Under the lock, so two starters never both try to create it.
    t.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        " version integer PRIMARY KEY,"
        " name text NOT NULL,"
        " applied_at timestamptz NOT NULL DEFAULT now())");
  }
  int applied = 0;
  for (const auto& m : Migrations()) {
    pqxx::work t(conn);
    auto seen = t.exec_params("SELECT 1 FROM schema_migrations WHERE version = $1", m.version);
    if (!seen.empty()) {
      continue;
    }
    t.exec(std::string(m.sql));
    t.exec_params("INSERT INTO schema_migrations (version, name) VALUES ($1, $2)", m.version,
                  std::string(m.name));
    t.commit();
    ++applied;
  }
  {
    pqxx::nontransaction t(conn);
    t.exec(std::string("SELECT pg_advisory_unlock(") + kMigrationLock + ")");
  }
  return applied;
}

}  // namespace ostrel::core

/*
 * Brings a database up to the current schema: the bookkeeping table is ensured first, then each
 * entry of Migrations() is checked and applied in its own transaction, so a failure keeps the
 * earlier ones.
 */
#include "core/migrate.h"

#include <pqxx/pqxx>

namespace ostrel::core {

int ApplyMigrations(const std::string& conninfo) {
  pqxx::connection conn(conninfo);
  {
    pqxx::work t(conn);
    t.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        " version integer PRIMARY KEY,"
        " name text NOT NULL,"
        " applied_at timestamptz NOT NULL DEFAULT now())");
    t.commit();
  }
  int applied = 0;
  for (const auto& m : Migrations()) {
    pqxx::work t(conn);
    // Serialises concurrent starters against one database; released at commit.
    t.exec("SELECT pg_advisory_xact_lock(7305737265)");
    auto seen = t.exec_params("SELECT 1 FROM schema_migrations WHERE version = $1", m.version);
    if (!seen.empty()) {
      // Leaving the loop body destroys the uncommitted transaction, which rolls it back and frees
      // the advisory lock.
      continue;
    }
    t.exec(std::string(m.sql));
    t.exec_params("INSERT INTO schema_migrations (version, name) VALUES ($1, $2)", m.version,
                  std::string(m.name));
    t.commit();
    ++applied;
  }
  return applied;
}

}  // namespace ostrel::core

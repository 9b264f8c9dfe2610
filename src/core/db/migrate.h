// Numbered schema migrations (src/core/db/sql/NNNN_name.sql), compiled into the library and applied
// in order by the server and the tests.
#ifndef OSTREL_CORE_MIGRATE_H_
#define OSTREL_CORE_MIGRATE_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

struct Migration {
  int version;
  std::string_view name;
  std::string_view sql;
};

// All migrations, ordered by version.
const std::vector<Migration>& Migrations();

// Applies the migrations the database has not seen yet, each in its own transaction, and
// records each in schema_migrations. Several processes may call this at the same instant on one
// database (servers starting together): all of the work, creating the bookkeeping table
// included, runs under one advisory lock, so each migration is applied exactly once and every
// caller returns once the schema is current. Waits at most `lockWait` for the lock. Returns
// how many this call applied; throws on failure (the lock goes with the connection).
int ApplyMigrations(const std::string& conninfo,
                    std::chrono::seconds lockWait = std::chrono::seconds(120));

}  // namespace ostrel::core

#endif  // OSTREL_CORE_MIGRATE_H_

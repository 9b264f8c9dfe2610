// Numbered schema migrations (src/core/sql/NNNN_name.sql), compiled into the library and applied
// in order by the server and the tests.
#ifndef OSTREL_CORE_MIGRATE_H_
#define OSTREL_CORE_MIGRATE_H_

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

// Applies the migrations the database has not seen yet, each in its own transaction, under an
// advisory lock so concurrent starters do not race. Returns how many were applied; throws on
// failure.
int ApplyMigrations(const std::string& conninfo);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_MIGRATE_H_

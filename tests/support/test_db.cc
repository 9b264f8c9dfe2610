/*
 * Creates a PostgreSQL database under a generated name, migrates it and hands out its connection
 * string. Everything hangs on one function-local static: the first call of TestConninfo, direct or
 * through TestPool, builds the database, and later calls reuse it. Pools of one process therefore
 * see each other's rows.
 */
#include "support/test_db.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <pqxx/pqxx>

#include "base/ids.h"
#include "core/db/migrate.h"
#include "test_paths.h"

namespace ostrel::testing {

namespace {

// The variable wins over the file, and an empty one counts as unset. Database appends "
// dbname=..." to the result, so it has to be in keyword=value form, not a URI.
std::string clusterConninfo() {
  if (const char* env = std::getenv("OSTREL_TEST_PG"); env != nullptr && *env != '\0') {
    return env;
  }
  std::ifstream in(kTestPgFile);
  std::string line;
  if (in && std::getline(in, line) && !line.empty()) {
    return line;
  }
  throw std::runtime_error(
      "no test PostgreSQL: run the tests through ctest (which starts the cluster) or set "
      "OSTREL_TEST_PG");
}

struct Database {
  std::string admin;
  std::string name;
  std::string conninfo;

  Database() {
    admin = clusterConninfo();
    name = "t_" + ID("").substr(0, 16);
    {
      pqxx::connection c(admin + " dbname=postgres");
      // CREATE DATABASE is refused inside a transaction block, hence the nontransaction.
      pqxx::nontransaction t(c);
      t.exec("CREATE DATABASE " + t.quote_name(name));
    }
    conninfo = admin + " dbname=" + name;
    core::ApplyMigrations(conninfo);
  }

  ~Database() {
    try {
      pqxx::connection c(admin + " dbname=postgres");
      pqxx::nontransaction t(c);
      // FORCE ends sessions still connected, which would otherwise make the drop fail.
      t.exec("DROP DATABASE IF EXISTS " + t.quote_name(name) + " WITH (FORCE)");
    } catch (...) {
      // The cluster is thrown away after the run anyway.
    }
  }
};

}  // namespace

const std::string& TestConninfo() {
  static Database db;
  return db.conninfo;
}

std::shared_ptr<core::Pool> TestPool(size_t max_connections) {
  return std::make_shared<core::Pool>(core::PoolOptions{TestConninfo(), max_connections});
}

}  // namespace ostrel::testing

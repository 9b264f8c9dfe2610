// The database of a benchmark run: a fresh database on the server that OSTREL_BENCH_PG names
// (a libpq connection string without dbname), created once per process.
#ifndef OSTREL_BENCH_BENCH_DB_H_
#define OSTREL_BENCH_BENCH_DB_H_

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "base/ids.h"
#include "core/common/error.h"
#include "core/db/migrate.h"
#include "core/service.h"

namespace ostrel::bench {

// The connection string of a new, empty database, or nothing when OSTREL_BENCH_PG is unset.
inline std::optional<std::string> FreshBenchDatabase() {
  const char* admin = std::getenv("OSTREL_BENCH_PG");
  if (admin == nullptr || *admin == '\0') {
    return std::nullopt;
  }
  const std::string name = "bench_" + ID("").substr(0, 12);
  {
    pqxx::connection c(std::string(admin) + " dbname=postgres");
    pqxx::nontransaction t(c);
    t.exec("CREATE DATABASE " + t.quote_name(name));
  }
  return std::string(admin) + " dbname=" + name;
}

// A fresh database with the schema applied; without OSTREL_BENCH_PG, nothing after saying on
// standard error how to name a cluster.
inline std::optional<std::string> MigratedBenchDatabase() {
  auto database = FreshBenchDatabase();
  if (!database) {
    std::cerr << "set OSTREL_BENCH_PG to a cluster's connection string (see scripts/pg.sh)\n";
    return std::nullopt;
  }
  core::ApplyMigrations(*database);
  return database;
}

// The value of a service call made while setting a benchmark up; a refusal stops the program.
template <class T>
T must(core::Result<T> r) {
  if (!r) {
    throw std::runtime_error(r.error().Code + ": " + r.error().Message);
  }
  return std::move(*r);
}

// A case whose statements ExplainEach has the server log: its name and what it runs.
using ExplainCase = std::pair<std::string, std::function<void(core::Service&)>>;

// Runs each case once on a connection that logs the plan of every statement (auto_explain:
// EXPLAIN (ANALYZE, BUFFERS) as the service runs it) to the server log, each case's plans after
// a "#### name" line and all of them after a "### title" line. `conninfo` names `database`;
// the database's settings are as before afterwards. The names are the benchmark's own, without
// quotes.
inline void ExplainEach(const std::string& conninfo, const std::string& database,
                        const std::string& title, const std::vector<ExplainCase>& cases) {
  pqxx::connection c(conninfo);
  pqxx::nontransaction t(c);
  t.exec("DO $$BEGIN RAISE LOG '### " + title + "'; END$$");
  const std::string db = t.quote_name(database);
  t.exec("ALTER DATABASE " + db + " SET session_preload_libraries = 'auto_explain'");
  for (const char* s : {"auto_explain.log_min_duration = 0", "auto_explain.log_analyze = on",
                        "auto_explain.log_buffers = on"}) {
    t.exec("ALTER DATABASE " + db + " SET " + s);
  }
  {
    core::Service svc;
    svc.DB = std::make_shared<core::Pool>(core::PoolOptions{conninfo, 1});
    for (const auto& [name, run] : cases) {
      t.exec("DO $$BEGIN RAISE LOG '#### " + name + "'; END$$");
      run(svc);
    }
  }
  t.exec("ALTER DATABASE " + db + " RESET ALL");
}

}  // namespace ostrel::bench

#endif  // OSTREL_BENCH_BENCH_DB_H_

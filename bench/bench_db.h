// The database of a benchmark run: a fresh database on the server that OSTREL_BENCH_PG names
// (a libpq connection string without dbname), created once per process.
#ifndef OSTREL_BENCH_BENCH_DB_H_
#define OSTREL_BENCH_BENCH_DB_H_

#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include <pqxx/pqxx>

#include "base/ids.h"
#include "core/common/error.h"
#include "core/db/migrate.h"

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

}  // namespace ostrel::bench

#endif  // OSTREL_BENCH_BENCH_DB_H_

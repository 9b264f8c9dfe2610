// The database of a benchmark run: a fresh database on the server that OSTREL_BENCH_PG names
// (a libpq connection string without dbname), created once per process.
#ifndef OSTREL_BENCH_BENCH_DB_H_
#define OSTREL_BENCH_BENCH_DB_H_

#include <cstdlib>
#include <optional>
#include <string>

#include <pqxx/pqxx>

#include "base/ids.h"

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

}  // namespace ostrel::bench

#endif  // OSTREL_BENCH_BENCH_DB_H_

// A fresh database per test binary on the local test cluster, with the migrations applied.
#ifndef OSTREL_TESTS_SUPPORT_TEST_DB_H_
#define OSTREL_TESTS_SUPPORT_TEST_DB_H_

#include <memory>
#include <string>

#include "core/db/db.h"

namespace ostrel::testing {

// The connection string of this binary's database. Created (and migrated) on first use and
// dropped when the process exits. The cluster comes from OSTREL_TEST_PG or the file that
// scripts/pg.sh writes into the build tree.
const std::string& TestConninfo();

// A pool over the test database.
std::shared_ptr<core::Pool> TestPool(size_t max_connections = 16);

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_SUPPORT_TEST_DB_H_

// A test suite whose tests share one ostrel-server on the test cluster's database.
#ifndef OSTREL_TESTS_E2E_SHARED_SERVER_H_
#define OSTREL_TESTS_E2E_SHARED_SERVER_H_

#include <gtest/gtest.h>

#include "server_process.h"
#include "support/test_db.h"

namespace ostrel::testing {

template <class Suite>
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess({"--database-url", TestConninfo()}); }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Stop(), 0);
    delete server_;
    server_ = nullptr;
  }

  static ServerProcess* server_;
};

template <class Suite>
ServerProcess* SharedServerTest<Suite>::server_ = nullptr;

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_SHARED_SERVER_H_

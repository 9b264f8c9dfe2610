#include "host/server.h"

#include <gtest/gtest.h>

#include <thread>

#include <httplib.h>

#include "support/test_db.h"

namespace ostrel::host {
namespace {

TEST(HostServer, StopEndsServingRunsHooksAndCancelsItsContext) {
  Settings s;
  s.ListenPort = 0;
  s.DatabaseURL = testing::TestConninfo();
  auto host = HostServer::Start(s);
  ASSERT_TRUE(host) << host.error();
  HostServer& h = **host;
  EXPECT_EQ(h.baseURL(), "http://127.0.0.1:" + std::to_string(h.port()));

  std::thread serve([&] { h.Serve(); });
  httplib::Client client(h.baseURL());
  auto r = client.Get("/api/v1/me");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);

  bool contextEndedFirst = false;
  int hookRuns = 0;
  h.OnStop([&] {
    contextEndedFirst = h.context()->Done();
    ++hookRuns;
  });
  std::thread stopper([&] { h.Stop(); });
  stopper.join();
  serve.join();
  h.Stop();
  EXPECT_EQ(hookRuns, 1);
  EXPECT_TRUE(contextEndedFirst);
  EXPECT_FALSE(httplib::Client(h.baseURL()).Get("/api/v1/me"));
}

}  // namespace
}  // namespace ostrel::host

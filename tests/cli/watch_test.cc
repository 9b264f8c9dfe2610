/*
 * Runs watch against a fake HTTP service whose route handlers act as both event source and stop
 * switch. They count requests and cancel the shared context once enough have arrived, which ends
 * the reconnect loop. The printed output, the error text and the recorded queries then show which
 * cursor the requests carried.
 */
#include "cli/watch.h"

#include <atomic>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/fake_service.h"

namespace ostrel::cli {

using client::Config;
namespace {

using testing::FakeService;

TEST(Watch, PrintsEventsAndResumesFromLastCursor) {
  FakeService svc;
  std::atomic<int> calls{0};
  auto ctx = Context::WithCancel(Context::Background());
  svc.Route("GET", "/api/v1/events", [&](const httplib::Request&, httplib::Response& res) {
    int n = ++calls;
    res.status = 200;
    if (n == 1) {
      // Two data lines hold JSON with a seq, and those two are printed. Their text goes out as
      // received, so the space after 42's comma stays while the trailing CR is dropped. The cursor
      // moves from 40 to 42.
      res.set_content(
          ": keepalive\n"
          "event: message\n"
          "data: {\"seq\":41,\"kind\":\"message\"}\n"
          "data: {not json\n"
          "data: {\"kind\":\"no seq\"}\n"
          "\n"
          "data: {\"seq\":42, \"kind\":\"message\"}\r\n",
          "text/event-stream");
    } else {
      ctx->Cancel();
      res.set_content("", "text/event-stream");
    }
  });
  Config cfg;
  cfg.Server = svc.Origin();
  cfg.Token = "vq_t";
  std::ostringstream out, err;
  auto r = watch(ctx, 40, cfg, out, err, {std::chrono::milliseconds(5), std::chrono::milliseconds(5)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(out.str(),
            "{\"seq\":41,\"kind\":\"message\"}\n{\"seq\":42, \"kind\":\"message\"}\n");
  auto seen = svc.Requests("/api/v1/events");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].query, "after=40");
  EXPECT_EQ(seen[1].query, "after=42");
  EXPECT_EQ(seen[0].authorization, "Bearer vq_t");
  EXPECT_EQ(err.str(), "");
}

TEST(Watch, RequestErrorsArePrintedAndRetriedWithSameCursor) {
  FakeService svc;
  std::atomic<int> calls{0};
  auto ctx = Context::WithCancel(Context::Background());
  svc.Route("GET", "/api/v1/events", [&](const httplib::Request&, httplib::Response& res) {
    // Two refusals are answered with the context still live, so the loop below has repeated
    // requests to compare.
    if (++calls == 3) {
      ctx->Cancel();
    }
    res.status = 401;
    res.set_content(R"({"error":{"code":"unauthorized","message":"no"}})", "application/json");
  });
  Config cfg;
  cfg.Server = svc.Origin();
  std::ostringstream out, err;
  ASSERT_TRUE(watch(ctx, 7, cfg, out, err, {std::chrono::milliseconds(5), std::chrono::milliseconds(5)}));
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str().find("HTTP 401: {\"error\""), std::string::npos);
  for (const auto& s : svc.Requests("/api/v1/events")) {
    EXPECT_EQ(s.query, "after=7");
  }
}

}  // namespace
}  // namespace ostrel::cli

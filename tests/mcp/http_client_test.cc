// The base HTTP client against a real local listener, and the event-stream parser.
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/http_client.h"

namespace ostrel {
namespace {

class Listener {
 public:
  Listener() {
    http_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/elsewhere");
    });
    http_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(64 * 1024, 'z'), "text/plain");
    });
    http_.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Authorization"), "text/plain");
    });
    http_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        // Headers go out at once; the body never comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return sink.is_writable();
      });
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
  }
  ~Listener() {
    http_.stop();
    thread_.join();
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server http_;
  int port_;
  std::thread thread_;
};

TEST(HttpClient, NeverFollowsRedirectsBoundsBodiesAndSendsTheBearer) {
  Listener l;
  auto ctx = Context::Background();
  HttpRequest redirect;
  redirect.url = l.url("/redirect");
  auto r = HttpDo(ctx, redirect);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/elsewhere");

  HttpRequest big;
  big.url = l.url("/big");
  big.max_body = 1024;
  auto tooBig = HttpDo(ctx, big);
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().find("larger than 1024"), std::string::npos);
  big.max_body = 64 * 1024;
  EXPECT_TRUE(HttpDo(ctx, big));

  HttpRequest auth;
  auth.url = l.url("/auth");
  auth.headers = {{"Authorization", "Basic replaced"}};
  auth.bearer = "tok";
  auto a = HttpDo(ctx, auth);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "Bearer tok");
}

TEST(HttpClient, ContextEndsAStreamThatSendsNothing) {
  Listener l;
  auto ctx = Context::WithCancel(Context::Background());
  HttpRequest req;
  req.url = l.url("/slow");
  long status = 0;
  std::thread canceller;
  auto r = HttpStream(
      ctx, req,
      [&](const HttpResponse& head) {
        status = head.status;  // arrives before any body
        canceller = std::thread([ctx] { ctx->Cancel(); });
        return true;
      },
      [](std::string_view) { return true; });
  canceller.join();
  EXPECT_EQ(status, 200);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Context::kCanceled);
}

TEST(SseParser, SplitsEventsAcrossChunksAndLineEndings) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> data;  // events' data in order
  };
  const std::vector<Case> cases = {
      {"lf", {"event: message\ndata: {\"a\":1}\n\n"}, {"{\"a\":1}"}},
      {"crlf split between chunks", {"data: x\r", "\n\r\ndata: y\r\n\r\n"}, {"x", "y"}},
      {"cr only", {"data: x\r\rdata: y\r\r"}, {"x", "y"}},
      {"multi-line data joined", {"data: a\ndata: b\n\n"}, {"a\nb"}},
      {"comments and retry skipped", {": keepalive\n\nretry: 10\ndata: z\n\n"}, {"z"}},
      {"byte by byte", {"d", "a", "t", "a", ":", "q", "\n", "\n"}, {"q"}},
      {"no blank line yet", {"data: pending\n"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    SseParser p(1 << 20, [&](SseEvent&& ev) {
      got.push_back(ev.data);
      return true;
    });
    for (const auto& chunk : c.chunks) {
      ASSERT_TRUE(p.Feed(chunk)) << c.name;
    }
    EXPECT_EQ(got, c.data) << c.name;
  }
}

TEST(SseParser, RefusesEventsPastTheLimit) {
  SseParser p(16, [](SseEvent&&) { return true; });
  EXPECT_FALSE(p.Feed("data: " + std::string(32, 'x')));
  EXPECT_NE(p.error().find("larger than 16"), std::string::npos);
  SseParser q(16, [](SseEvent&&) { return true; });
  EXPECT_FALSE(q.Feed("data: 0123456789\ndata: 0123456789\n"));
}

}  // namespace
}  // namespace ostrel

// The base HTTP client against a real local listener, and the event-stream parser.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/http_client.h"
#include "support/loopback_http.h"

namespace ostrel {
namespace {

class Listener {
 public:
  // `idleSeconds`: how long the listener keeps an idle connection open.
  explicit Listener(time_t idleSeconds = 5) {
    http_.set_keep_alive_timeout(idleSeconds);
    // Which connection a request came on (its client port), how and with what body.
    auto peer = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + std::to_string(req.remote_port) + " " + req.body,
                      "text/plain");
    };
    http_.Get("/peer", peer);
    http_.Put("/peer", peer);
    http_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no", "text/plain");
    });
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
    port_ = testing::ServeOnLoopback(http_, thread_);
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

// "METHOD PORT BODY" from /peer.
std::vector<std::string> peerFields(const std::string& body) {
  std::vector<std::string> out(3);
  const auto a = body.find(' ');
  const auto b = body.find(' ', a + 1);
  out[0] = body.substr(0, a);
  out[1] = body.substr(a + 1, b - a - 1);
  out[2] = body.substr(b + 1);
  return out;
}

TEST(HttpClient, KeepAliveScopeSharesOneConnectionAndStartsEachExchangeClean) {
  Listener l;
  auto ctx = Context::Background();
  auto exchange = [&](const std::string& method, const char* path, const std::string& body) {
    HttpRequest req;
    req.method = method;
    req.url = l.url(path);
    req.body = body;
    auto r = HttpDo(ctx, req);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : HttpResponse{};
  };

  std::string port;
  {
    HttpKeepAlive keep;
    // A PUT with a body, an error answer and a GET after them: each goes out as asked, none
    // carries what the one before set, and all come on one connection.
    auto first = peerFields(exchange("PUT", "/peer", "payload").body);
    EXPECT_EQ(first[0], "PUT");
    EXPECT_EQ(first[2], "payload");
    port = first[1];
    EXPECT_EQ(exchange("GET", "/missing", "").status, 404);
    auto get = peerFields(exchange("GET", "/peer", "").body);
    EXPECT_EQ(get[0], "GET");
    EXPECT_EQ(get[2], "");
    EXPECT_EQ(get[1], port);
    // The kept connection stays open between exchanges, and a program started meanwhile does
    // not inherit it.
    int kept = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
          local.sin_family == AF_INET && std::to_string(ntohs(local.sin_port)) == port) {
        kept = fd;
      }
    }
    ASSERT_GE(kept, 0);
    EXPECT_TRUE(::fcntl(kept, F_GETFD) & FD_CLOEXEC);

    // An exchange made while the shared one runs (from its callback) has a connection of its
    // own, and the shared connection is still there afterwards.
    HttpRequest outer;
    outer.url = l.url("/peer");
    std::string innerPort;
    std::string outerBody;
    auto r = HttpStream(
        ctx, outer, nullptr, [&](std::string_view chunk) {
          outerBody.append(chunk);
          if (innerPort.empty()) {
            innerPort = peerFields(exchange("GET", "/peer", "").body)[1];
          }
          return true;
        });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(peerFields(outerBody)[1], port);
    EXPECT_FALSE(innerPort.empty());
    EXPECT_NE(innerPort, port);
    EXPECT_EQ(peerFields(exchange("GET", "/peer", "").body)[1], port);
  }
  // Out of scope every exchange connects anew.
  auto a = peerFields(exchange("GET", "/peer", "").body)[1];
  auto b = peerFields(exchange("GET", "/peer", "").body)[1];
  EXPECT_NE(a, b);
}

TEST(HttpClient, KeptConnectionTheServerClosedIsReplaced) {
  Listener l(/*idleSeconds=*/1);
  auto ctx = Context::Background();
  HttpKeepAlive keep;
  HttpRequest req;
  req.method = "PUT";
  req.url = l.url("/peer");
  req.body = "once";
  auto first = HttpDo(ctx, req);
  ASSERT_TRUE(first) << first.error();
  // The listener drops the idle connection; the next exchange goes out on a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto second = HttpDo(ctx, req);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(peerFields(second->body)[2], "once");
  EXPECT_NE(peerFields(second->body)[1], peerFields(first->body)[1]);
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

#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/raw_client.h"

namespace ostrel::http {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::RawClient;
using testing::RawResponse;

// A server on 127.0.0.1, port 0, stopped when the test ends.
class ServerFixture {
 public:
  explicit ServerFixture(Limits limits = {}) : server(limits) {}
  void Start() {
    auto p = server.Listen("127.0.0.1", 0);
    ASSERT_TRUE(p.has_value()) << p.error();
    port = *p;
  }
  std::unique_ptr<RawClient> Connect() { return RawClient::Connect(port); }
  Server server;
  int port = 0;
};

Route route(std::string method, std::string pattern, Handler h) {
  Route r;
  r.method = std::move(method);
  r.pattern = std::move(pattern);
  r.handler = std::move(h);
  return r;
}

TEST(HttpServer, RoutesByFullMatchWithGroups) {
  ServerFixture f;
  f.server.Add(route("GET", "/items/([^/]+)/(\\d+)", [](Request& req, Response& res) {
    res.SetContent(req.matches[0] + "|" + req.matches[1] + "|" + req.matches[2] + "|" +
                       req.param("q"),
                   "text/plain");
  }));
  f.Start();
  auto r = Exchange(f.port, "GET /items/a%20b/42?q=x+y&z HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/items/a b/42|a b|42|x y");
}

TEST(HttpServer, KeepAliveCarriesBodiesByLengthAndChunks) {
  ServerFixture f;
  f.server.Add(route("POST", "/echo", [](Request& req, Response& res) {
    res.SetContent(req.body, "application/octet-stream");
  }));
  f.Start();
  auto c = f.Connect();
  ASSERT_TRUE(c->Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  ASSERT_TRUE(c->Send(
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcde");
}

TEST(HttpServer, StreamsChunksAndRunsOnEnd) {
  ServerFixture f;
  std::atomic<int> ended{0};
  f.server.Add(route("GET", "/s", [&](Request&, Response& res) {
    auto s = res.OpenStream("text/event-stream");
    s->OnEnd([&] { ended++; });
    s->Write("one");
    s->Write("two");
    s->Close();
  }));
  f.Start();
  auto c = f.Connect();
  ASSERT_TRUE(c->Send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r->body, "onetwo");
  EXPECT_EQ(ended.load(), 1);
}

}  // namespace
}  // namespace ostrel::http

#include "http/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/raw_client.h"

namespace ostrel::http {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::RawClient;
using testing::RawResponse;

// A one-shot signal; every wait on it has a deadline.
class Gate {
 public:
  void Open() {
    // Notified under the lock: a waiter that returns and destroys the gate cannot race it.
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Small bounds so that every timeout in these tests passes in well under a second.
Limits smallLimits() {
  Limits l;
  l.headerTimeout = 500ms;
  l.bodyTimeout = 500ms;
  l.idleTimeout = 300ms;
  l.writeTimeout = 500ms;
  l.maxHeaderBytes = 2048;
  l.maxHeaderCount = 8;
  l.maxBody = 4096;
  l.ioThreads = 1;
  l.workers = 2;
  l.maxQueued = 4;
  l.longWorkers = 2;
  return l;
}

// A server on 127.0.0.1, port 0, stopped when the test ends.
struct Fixture {
  explicit Fixture(Limits limits = smallLimits()) : server(limits) {}
  void Start() {
    auto p = server.Listen("127.0.0.1", 0);
    ASSERT_TRUE(p.has_value()) << p.error();
    port = *p;
  }
  std::unique_ptr<RawClient> Connect(const std::string& source = "") {
    auto c = RawClient::Connect(port, source);
    EXPECT_NE(c, nullptr);
    return c;
  }
  // Waits (with a deadline) for the server to count `n` open connections.
  bool WaitConnections(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (server.Connections() == n) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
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

Handler text(std::string body) {
  return [body](Request&, Response& res) { res.SetContent(body, "text/plain"); };
}

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
}

// Which of the clients has something to read first (-1: none within the timeout).
int firstReadable(const std::vector<RawClient*>& clients, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (auto* c : clients) {
    fds.push_back(pollfd{c->fd(), POLLIN, 0});
  }
  if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) {
    return -1;
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// --- routing and answers ---------------------------------------------------------------------

TEST(HttpServerRouting, FullMatchFillsGroupsAndDecodesPathAndQuery) {
  Fixture f;
  f.server.Add(route("GET", "/items/([^/]+)/(\\d+)", [](Request& req, Response& res) {
    res.SetContent(req.matches[0] + "|" + req.matches[1] + "|" + req.matches[2] + "|" +
                       req.param("q") + "|" + std::to_string(req.hasParam("z")) + "|" +
                       req.header("x-CASE"),
                   "text/plain");
  }));
  f.Start();
  auto r = Exchange(f.port, get("/items/a%20b+c/42?q=x+y%26&z", "X-Case: v\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // '+' stays itself in the path and means a space in the query.
  EXPECT_EQ(r->body, "/items/a b+c/42|a b+c|42|x y&|1|v");
  // The pattern must match the whole path.
  r = Exchange(f.port, get("/items/a/42/more"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST(HttpServerRouting, FirstMatchingRouteWins) {
  Fixture f;
  f.server.Add(route("GET", "/a/.*", text("wide")));
  f.server.Add(route("GET", "/a/b", text("narrow")));
  f.Start();
  auto r = Exchange(f.port, get("/a/b"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "wide");
}

TEST(HttpServerRouting, UnknownPathIs404AndOtherMethodIs405WithAllow) {
  Fixture f;
  f.server.Add(route("GET", "/x", text("g")));
  f.server.Add(route("DELETE", "/x", text("d")));
  f.server.Add(route("GET", "/.*", text("any")));
  f.Start();
  auto c = f.Connect();
  struct Case {
    std::string request;
    int status;
    std::string allow;
  };
  // HEAD is a method like any other: no route names it here.
  for (const Case& k : std::vector<Case>{
           {"POST /x HTTP/1.1\r\nHost: h\r\n\r\n", 405, "GET, DELETE"},
           {"HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", 405, "GET, DELETE"},
           {"POST /nothing HTTP/1.1\r\nHost: h\r\n\r\n", 405, "GET"},
           {"DELETE /x HTTP/1.1\r\nHost: h\r\n\r\n", 200, ""},
       }) {
    ASSERT_TRUE(c->Send(k.request));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << k.request;
    EXPECT_EQ(r->status, k.status) << k.request;
    EXPECT_EQ(r->header("Allow"), k.allow) << k.request;
    // Nothing was announced, so the connection carries on.
    EXPECT_EQ(r->header("Connection"), "keep-alive") << k.request;
  }
  Fixture g;
  g.server.Add(route("GET", "/x", text("g")));
  g.Start();
  c = g.Connect();
  ASSERT_TRUE(c->Send(get("/y")));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // A 404 for a request whose body was announced but never read ends the connection.
  ASSERT_TRUE(c->Send("POST /y HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
}

TEST(HttpServerRouting, ErrorBodyCommonHeadersAndThrowingHandler) {
  Fixture f;
  f.server.SetErrorBody([](int status, Response& res) {
    res.SetContent("{\"status\":" + std::to_string(status) + "}", "application/json");
  });
  f.server.SetCommonHeaders({{"X-Common", "1"}, {"X-Own", "common"}});
  f.server.Add(route("GET", "/throw", [](Request&, Response& res) {
    res.SetContent("partial", "text/plain");
    throw std::runtime_error("boom");
  }));
  f.server.Add(route("GET", "/own", [](Request&, Response& res) {
    res.SetHeader("X-Own", "route");
    res.SetContent("ok", "text/plain");
  }));
  f.server.Add(route("GET", "/empty", [](Request&, Response& res) {
    res.status = 204;
    res.SetContent("dropped", "text/plain");
  }));
  f.Start();
  auto r = Exchange(f.port, get("/missing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"status\":404}");
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->header("X-Common"), "1");
  r = Exchange(f.port, get("/throw"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"status\":500}");
  EXPECT_EQ(r->header("X-Common"), "1");
  r = Exchange(f.port, get("/own"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("X-Own"), "route");
  EXPECT_EQ(r->header("X-Common"), "1");
  EXPECT_EQ(r->header("Content-Length"), "2");
  auto c = f.Connect();
  ASSERT_TRUE(c->Send(get("/empty") + get("/own")));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->hasHeader("Content-Length"));
  // No body followed the 204: the next answer starts right after its head.
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(HttpServerRouting, RangeIsIgnored) {
  Fixture f;
  f.server.Add(route("GET", "/f", text("0123456789")));
  f.Start();
  auto r = Exchange(f.port, get("/f", "Range: bytes=0-3\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789");
  EXPECT_FALSE(r->hasHeader("Content-Range"));
}

TEST(HttpServerRouting, PipelinedRequestsAreAnsweredInOrder) {
  Fixture f;
  Gate entered;
  Gate release;
  f.server.Add(route("GET", "/slow", [&](Request&, Response& res) {
    entered.Open();
    release.Wait();
    res.SetContent("slow", "text/plain");
  }));
  f.server.Add(route("POST", "/p/(\\d+)", [](Request& req, Response& res) {
    res.SetContent(req.matches[1] + ":" + req.body, "text/plain");
  }));
  f.Start();
  auto c = f.Connect();
  ASSERT_TRUE(c->Send("POST /p/1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" +
                      get("/slow") +
                      "POST /p/2 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "2\r\nxy\r\n0\r\n\r\n"));
  ASSERT_TRUE(entered.Wait());
  // Sent while the handler runs: kept for after it.
  ASSERT_TRUE(c->Send("POST /p/3 HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nz"));
  release.Open();
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << i;
    bodies.push_back(r->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"1:abc", "slow", "2:xy", "3:z"}));
}

TEST(HttpServerRouting, Http10AndConnectionCloseEndTheConnection) {
  Fixture f;
  f.server.Add(route("GET", "/x", text("x")));
  f.Start();
  struct Case {
    std::string request;
    bool keep;
  };
  for (const Case& k : std::vector<Case>{
           {"GET /x HTTP/1.0\r\n\r\n", false},
           {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
           {"GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
           {"GET /x HTTP/1.1\r\nHost: h\r\n\r\n", true},
       }) {
    auto c = f.Connect();
    ASSERT_TRUE(c->Send(k.request));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << k.request;
    EXPECT_EQ(r->body, "x");
    EXPECT_EQ(r->header("Connection"), k.keep ? "keep-alive" : "close") << k.request;
    if (k.keep) {
      ASSERT_TRUE(c->Send(k.request));
      EXPECT_TRUE(c->ReadResponse()) << k.request;
    } else {
      EXPECT_TRUE(c->WaitClosed()) << k.request;
    }
  }
}

// --- strict framing --------------------------------------------------------------------------

TEST(HttpServerFraming, MalformedRequestsAre400AndClosed) {
  Fixture f;
  f.server.Add(route("GET", "/.*", text("ok")));
  f.server.Add(route("POST", "/.*", text("ok")));
  f.Start();
  const std::string h = "Host: h\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"negative length", "POST /a HTTP/1.1\r\n" + h + "Content-Length: -5\r\n\r\n"},
      {"length past 64 bits",
       "POST /a HTTP/1.1\r\n" + h + "Content-Length: 18446744073709551616\r\n\r\n"},
      {"length list", "POST /a HTTP/1.1\r\n" + h + "Content-Length: 1,2\r\n\r\nab"},
      {"equal length list", "POST /a HTTP/1.1\r\n" + h + "Content-Length: 1,1\r\n\r\na"},
      {"length with sign", "POST /a HTTP/1.1\r\n" + h + "Content-Length: +1\r\n\r\na"},
      {"two lengths",
       "POST /a HTTP/1.1\r\n" + h + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"length and chunked",
       "POST /a HTTP/1.1\r\n" + h +
           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked and length",
       "POST /a HTTP/1.1\r\n" + h +
           "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n"},
      {"xchunked", "POST /a HTTP/1.1\r\n" + h + "Transfer-Encoding: xchunked\r\n\r\n"},
      {"chunked, identity",
       "POST /a HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked, identity\r\n\r\n"},
      {"gzip, chunked", "POST /a HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip, chunked\r\n\r\n"},
      {"two codings",
       "POST /a HTTP/1.1\r\n" + h +
           "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked in HTTP/1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"bad chunk size",
       "POST /a HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"},
      {"no host", "GET /a HTTP/1.1\r\n\r\n"},
      {"two hosts", "GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"absolute form", "GET http://h/a HTTP/1.1\r\n" + h + "\r\n"},
      {"asterisk form", "GET * HTTP/1.1\r\n" + h + "\r\n"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\n" + h + "\r\n"},
      {"cut escape", "GET /a%4 HTTP/1.1\r\n" + h + "\r\n"},
      {"bad escape in query", "GET /a?x=%G1 HTTP/1.1\r\n" + h + "\r\n"},
      {"NUL in path", "GET /a%00b HTTP/1.1\r\n" + h + "\r\n"},
      {"invalid UTF-8 in path", "GET /a%ff HTTP/1.1\r\n" + h + "\r\n"},
      {"overlong UTF-8 in path", "GET /a%c0%af HTTP/1.1\r\n" + h + "\r\n"},
      // (A query value's invalid bytes are read as U+FFFD; a key's are refused.)
      {"surrogate in query key", "GET /a?%ed%a0%80=1 HTTP/1.1\r\n" + h + "\r\n"},
      {"NUL in query value", "GET /a?x=%00 HTTP/1.1\r\n" + h + "\r\n"},
      {"NUL in query key", "GET /a?k%00=1 HTTP/1.1\r\n" + h + "\r\n"},
      {"invalid UTF-8 header", "GET /a HTTP/1.1\r\n" + h + "X-A: \xff\xfe\r\n\r\n"},
      {"control byte in header", "GET /a HTTP/1.1\r\n" + h + "X-A: a\x01" "b\r\n\r\n"},
      {"bad header name", "GET /a HTTP/1.1\r\n" + h + "X A: b\r\n\r\n"},
      {"garbage request line", "HELLO\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    auto c = f.Connect();
    ASSERT_TRUE(c->Send(request)) << name;
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 400) << name;
    EXPECT_EQ(r->header("Connection"), "close") << name;
    EXPECT_TRUE(c->WaitClosed()) << name;
  }
  // The same server still answers well-formed requests, UTF-8 in path and header included.
  auto r = Exchange(f.port, "GET /%C3%A9t%C3%A9?k=%E2%82%AC HTTP/1.1\r\n" + h +
                                "X-Name: \xc3\xa9t\xc3\xa9\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// --- bounds on heads and bodies --------------------------------------------------------------

TEST(HttpServerBounds, OversizedHeadAndTooManyHeadersAre431) {
  Fixture f;
  f.server.Add(route("GET", "/.*", text("ok")));
  f.Start();
  std::string many;
  for (int i = 0; i < 9; ++i) {
    many += "X-" + std::to_string(i) + ": v\r\n";
  }
  for (const std::string& request :
       {get("/a", "X-Big: " + std::string(3000, 'b') + "\r\n"), get("/a", many)}) {
    auto c = f.Connect();
    ASSERT_TRUE(c->Send(request));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c->WaitClosed());
  }
  // Just under both bounds is fine.
  std::string seven;
  for (int i = 0; i < 7; ++i) {
    seven += "X-" + std::to_string(i) + ": v\r\n";
  }
  auto r = Exchange(f.port, get("/a", seven));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HttpServerBounds, ContentLengthOverRouteBoundIs413BeforeTheBodyIsSent) {
  Fixture f;
  std::atomic<int> calls{0};
  Route small = route("POST", "/small", [&](Request&, Response&) { calls++; });
  small.maxBody = 10;
  f.server.Add(small);
  f.server.Add(route("POST", "/default", [&](Request&, Response&) { calls++; }));
  f.Start();
  for (const std::string& head :
       {std::string("POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n"),
        std::string("POST /default HTTP/1.1\r\nHost: h\r\nContent-Length: 4097\r\n\r\n")}) {
    auto c = f.Connect();
    ASSERT_TRUE(c->Send(head));
    // No body byte was sent: the answer comes from the head alone.
    auto r = c->ReadResponse();
    ASSERT_TRUE(r) << head;
    EXPECT_EQ(r->status, 413) << head;
    EXPECT_TRUE(c->WaitClosed()) << head;
  }
  auto r = Exchange(f.port,
                    "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServerBounds, ChunkedBodyOverBoundIs413WhileTheClientStillSends) {
  Fixture f;
  std::atomic<int> calls{0};
  f.server.Add(route("POST", "/up", [&](Request&, Response&) { calls++; }));
  f.Start();
  auto c = f.Connect();
  ASSERT_TRUE(c->Send("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // The client would send 64 MiB; the bound is 4 KiB.
  const size_t total = size_t{64} << 20;
  std::atomic<size_t> sent{0};
  std::thread sender([&] {
    std::string chunk = "400\r\n" + std::string(1024, 'x') + "\r\n";
    while (sent < total) {
      if (!c->Send(chunk, 5s)) {
        return;
      }
      sent += 1024;
    }
  });
  auto r = c->ReadResponse();
  bool closed = c->WaitClosed(10s);
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(closed);
  EXPECT_LT(sent.load(), total);
  EXPECT_EQ(calls.load(), 0);
}

// --- the before step and 100-continue ---------------------------------------------------------

TEST(HttpServerBefore, RefusalAnswersWithoutReadingTheBody) {
  Fixture f;
  std::atomic<int> calls{0};
  Route r = route("POST", "/guarded", [&](Request&, Response&) { calls++; });
  r.before = [](Request& req, Response& res) {
    EXPECT_TRUE(req.body.empty());
    res.status = 401;
    res.SetContent("who are you", "text/plain");
    return true;
  };
  f.server.Add(r);
  f.Start();
  auto c = f.Connect();
  // Expect: 100-continue must not be honoured when the before step answers.
  ASSERT_TRUE(c->Send(
      "POST /guarded HTTP/1.1\r\nHost: h\r\nContent-Length: 4000\r\nExpect: 100-continue\r\n\r\n"));
  auto res = c->ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, "who are you");
  EXPECT_EQ(res->header("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServerBefore, PassingHandsStateOnAndContinueComesAfterIt) {
  Fixture f;
  std::atomic<bool> beforeRan{false};
  Route r = route("POST", "/guarded", [](Request& req, Response& res) {
    res.SetContent(std::any_cast<std::string>(req.state) + ":" + req.body, "text/plain");
  });
  r.before = [&](Request& req, Response&) {
    EXPECT_TRUE(req.body.empty());
    req.state = std::string("alice");
    beforeRan = true;
    return false;
  };
  f.server.Add(r);
  f.Start();
  auto c = f.Connect();
  ASSERT_TRUE(c->Send(
      "POST /guarded HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c->ReadResponse();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  EXPECT_TRUE(beforeRan.load());
  ASSERT_TRUE(c->Send("hello"));
  auto res = c->ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "alice:hello");
  // Without Expect the body follows the head at once and no interim answer is sent.
  ASSERT_TRUE(c->Send("POST /guarded HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"));
  res = c->ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "alice:hi");
}

// The usual small request carries its body in the same packet as its head, pipelined requests
// often too: the before step still sees the head alone, the handler the exact body, and what
// follows each body is the next request.
TEST(HttpServerBefore, BodiesThatArriveWithTheHeadStayApartFromTheBeforeStep) {
  Fixture f;
  std::atomic<int> calls{0};
  Route r = route("POST", "/g", [&](Request& req, Response& res) {
    calls++;
    res.SetContent(std::any_cast<std::string>(req.state) + ":" + req.body, "text/plain");
  });
  r.before = [](Request& req, Response& res) {
    EXPECT_TRUE(req.body.empty());
    if (req.header("X-Who") == "stranger") {
      res.status = 401;
      res.SetContent("who are you", "text/plain");
      return true;
    }
    req.state = req.header("X-Who");
    return false;
  };
  f.server.Add(r);
  f.server.Add(route("GET", "/plain", text("plain")));
  f.Start();
  auto post = [](const std::string& who, const std::string& body) {
    return "POST /g HTTP/1.1\r\nHost: h\r\nX-Who: " + who +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto c = f.Connect();
  ASSERT_TRUE(c->Send(post("alice", "GET /plain HTTP/1.1") + post("bob", "") + get("/plain") +
                      post("carol", std::string(3000, 'x'))));
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    auto res = c->ReadResponse();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200) << i;
    bodies.push_back(res->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"alice:GET /plain HTTP/1.1", "bob:", "plain",
                                               "carol:" + std::string(3000, 'x')}));
  // A refusal answers without the handler and ends the connection, whose body went unused.
  auto s = f.Connect();
  ASSERT_TRUE(s->Send(post("stranger", "secret") + get("/plain")));
  auto res = s->ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->header("Connection"), "close");
  EXPECT_TRUE(s->WaitClosed());
  EXPECT_EQ(calls.load(), 3);
}

TEST(HttpServerBefore, TighterBoundOfOneRequestWithItsOwnAnswer) {
  Fixture f;
  std::atomic<int> calls{0};
  Route r = route("POST", "/upload", [&](Request& req, Response& res) {
    calls++;
    res.SetContent(std::to_string(req.body.size()), "text/plain");
  });
  // The head names how much this request may carry (under the route's 4 KiB).
  r.before = [](Request& req, Response&) {
    req.maxBody = static_cast<size_t>(std::stoul(req.param("limit")));
    auto answer = std::make_shared<Response>();
    answer->status = 413;
    answer->SetContent("too big for " + req.param("limit"), "text/plain");
    req.tooLarge = answer;
    return false;
  };
  f.server.Add(r);
  f.Start();
  struct Case {
    std::string head;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"POST /upload?limit=10 HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n",
       std::string(10, 'x'), 200, "10"},
      // Announced past the request's bound: refused from the head.
      {"POST /upload?limit=10 HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n", "", 413,
       "too big for 10"},
      // Chunked past it: refused while it is read.
      {"POST /upload?limit=10 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       "b\r\n" + std::string(11, 'x') + "\r\n0\r\n\r\n", 413, "too big for 10"},
      // Never looser than the route, whose bound is checked from the head before anything else.
      {"POST /upload?limit=100000 HTTP/1.1\r\nHost: h\r\nContent-Length: 4097\r\n\r\n", "",
       413, "request body too large\n"},
  };
  for (const Case& c : cases) {
    auto res = Exchange(f.port, c.head + c.body);
    ASSERT_TRUE(res) << c.head;
    EXPECT_EQ(res->status, c.status) << c.head;
    EXPECT_EQ(res->body, c.answer) << c.head;
  }
  EXPECT_EQ(calls.load(), 1);
}

// --- deadlines -------------------------------------------------------------------------------

TEST(HttpServerDeadlines, SlowHeaderClientsAreClosedWhileOthersAreServed) {
  Fixture f;  // one I/O thread, two workers
  f.server.Add(route("GET", "/probe", text("alive")));
  f.Start();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(f.Connect());
  }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    const std::string head = "GET /probe HTTP/1.1\r\nHost: h\r\nX-Slow: ";
    for (size_t i = 0; !stop && i < 200; ++i) {
      for (auto& c : slow) {
        (void)c->Send(std::string(1, i < head.size() ? head[i] : 'a'), 100ms);
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  auto probe = Exchange(f.port, get("/probe"));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->body, "alive");
  for (auto& c : slow) {
    auto r = c->ReadResponse(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_TRUE(c->WaitClosed());
  }
  stop = true;
  drip.join();
}

TEST(HttpServerDeadlines, SilentConnectionClosesWithoutAnswer) {
  Fixture f;
  f.server.Add(route("GET", "/.*", text("ok")));
  f.Start();
  auto c = f.Connect();
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(c->Drain(), "");
}

TEST(HttpServerDeadlines, SlowBodyIs408) {
  Fixture f;
  std::atomic<int> calls{0};
  f.server.Add(route("POST", "/up", [&](Request&, Response&) { calls++; }));
  f.Start();
  auto c = f.Connect();
  ASSERT_TRUE(c->Send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(calls.load(), 0);
}

// A body that trickles in: without a credential it is let go once it falls below the pace,
// with one it is read to its end within its deadline.
TEST(HttpServerDeadlines, BodyWithoutACredentialMustKeepItsPace) {
  Limits l = smallLimits();
  l.bodyTimeout = 10s;
  l.minBodyRate = 1000;  // 200 bytes in each window of 200 ms
  l.bodyRateWindow = 200ms;
  Fixture f(l);
  Route r = route("POST", "/up", [](Request& req, Response& res) {
    res.SetContent(req.body, "text/plain");
  });
  r.before = [](Request& req, Response&) {
    req.credentialed = req.hasHeader("Authorization");
    return false;
  };
  f.server.Add(r);
  f.Start();
  struct Case {
    const char* name;
    std::string extra;
    int status;
  };
  const Case cases[] = {
      {"no credential", "", 408},
      {"a credential", "Authorization: Bearer x\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = f.Connect();
    ASSERT_TRUE(client->Send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n" + c.extra +
                             "\r\n"));
    // Ten bytes every 100 ms: 100 bytes a second.
    for (int i = 0; i < 4 && client->Send("0123456789"); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    auto res = client->ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
}

// Past the body deadline a body with a credential is read on while each window brings the pace
// (an honest upload on a slow link), and cut with 408 once one falls below it or it stalls.
// Without a credential the deadline holds however well the body keeps the pace.
TEST(HttpServerDeadlines, ABodyWithACredentialOutlastsItsDeadlineWhileItKeepsThePace) {
  Limits l = smallLimits();
  l.bodyTimeout = 300ms;
  l.minBodyRate = 1000;  // 400 bytes in each window of 400 ms
  l.bodyRateWindow = 400ms;
  Fixture f(l);
  Route r = route("POST", "/up", [](Request& req, Response& res) {
    res.SetContent(std::to_string(req.body.size()), "text/plain");
  });
  r.maxBody = 64 * 1024;
  r.before = [](Request& req, Response&) {
    req.credentialed = req.hasHeader("Authorization");
    return false;
  };
  f.server.Add(r);
  f.Start();
  const std::string credential = "Authorization: Bearer x\r\n";
  struct Case {
    const char* name;
    std::string extra;
    size_t piece;   // bytes sent every 100 ms
    int pieces;     // how many are sent
    size_t length;  // what the head announces
    int status;
  };
  const Case cases[] = {
      {"a credential at 10,000 bytes a second for a second", credential, 1000, 10, 10000, 200},
      {"no credential at the same pace", "", 1000, 10, 10000, 408},
      {"a credential below the pace", credential, 20, 30, 600, 408},
      {"a credential that stalls past the deadline", credential, 1000, 4, 10000, 408},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = f.Connect();
    ASSERT_TRUE(client->Send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                             std::to_string(c.length) + "\r\n" + c.extra + "\r\n"));
    for (int i = 0; i < c.pieces && client->Send(std::string(c.piece, 'b')); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    auto res = client->ReadResponse(5s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 200) {
      EXPECT_EQ(res->body, std::to_string(c.length));
    }
  }
}

// Bodies that wait on one another for room are let past the budget one at a time; the one let
// past keeps its place only while it keeps the pace, credential or not, so one that stalls there
// holds up the others for a moment rather than to their deadlines.
TEST(HttpServerDeadlines, ABodyLetPastTheBudgetMustKeepThePace) {
  Limits l = smallLimits();
  l.bodyTimeout = 20s;
  l.bodyBudget = 8 * 1024;
  l.minBodyRate = 1000;
  l.bodyRateWindow = 200ms;
  Fixture f(l);
  Route r = route("POST", "/up", [](Request& req, Response& res) {
    res.SetContent(std::to_string(req.body.size()), "text/plain");
  });
  r.maxBody = 64 * 1024;
  r.before = [](Request& req, Response&) {
    req.credentialed = true;
    return false;
  };
  f.server.Add(r);
  f.Start();
  auto post = [](size_t length) {
    return "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // More than the budget, then nothing: it is let past the budget, and stalls there.
  auto staller = f.Connect();
  ASSERT_TRUE(staller->Send(post(20000) + std::string(10000, 's')));
  std::this_thread::sleep_for(100ms);
  auto other = f.Connect("127.0.1.1");
  ASSERT_TRUE(other->Send(post(6000) + std::string(6000, 'o')));
  auto stalled = staller->ReadResponse(5s);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->status, 408);
  auto served = other->ReadResponse(5s);
  ASSERT_TRUE(served) << "the other body waited on the stalled one";
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "6000");
}

TEST(HttpServerDeadlines, IdleKeepAliveConnectionClosesSilently) {
  Fixture f;
  f.server.Add(route("GET", "/.*", text("ok")));
  f.Start();
  auto c = f.Connect();
  ASSERT_TRUE(c->Send(get("/a")));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(c->Drain(), "");
  EXPECT_TRUE(f.WaitConnections(0));
}

// An answer larger than the socket takes at once: the handler's thread writes what fits, the
// I/O thread the rest, byte for byte, and the connection then serves the next request.
TEST(HttpServerRouting, AnswerLargerThanTheSocketBufferArrivesWholeAndKeepsTheConnection) {
  Limits l = smallLimits();
  // A slow reader on a busy machine must meet neither the write deadline nor, while it still
  // drains the kernel's buffers after the write ended, the keep-alive idle limit.
  l.writeTimeout = 30s;
  l.idleTimeout = 30s;
  Fixture f(l);
  std::string big(size_t{6} << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  f.server.Add(route("GET", "/big", [&](Request&, Response& res) {
    res.SetContent(big, "application/octet-stream");
  }));
  f.server.Add(route("GET", "/small", [](Request&, Response& res) {
    res.SetContent("ok", "text/plain");
  }));
  f.Start();
  auto c = RawClient::Connect(f.port, "", RawClient::Receive::kSmallBuffer);
  ASSERT_TRUE(c->Send(get("/big")));
  auto r = c->ReadResponse(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_TRUE(r->body == big);
  ASSERT_TRUE(c->Send(get("/small")));
  auto next = c->ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

TEST(HttpServerDeadlines, AnswerTheClientDoesNotTakeIsDroppedAfterWriteTimeout) {
  Fixture f;
  Gate answered;
  f.server.Add(route("GET", "/big", [&](Request&, Response& res) {
    res.SetContent(std::string(size_t{64} << 20, 'x'), "application/octet-stream");
    answered.Open();
  }));
  f.Start();
  auto c = RawClient::Connect(f.port, "", RawClient::Receive::kSmallBuffer);
  ASSERT_TRUE(c->Send(get("/big")));
  ASSERT_TRUE(answered.Wait());
  // The client never reads; the kernel buffers fill and the write stalls past its deadline.
  EXPECT_TRUE(f.WaitConnections(0));
}

// --- connection and pool bounds --------------------------------------------------------------

TEST(HttpServerCaps, PerAddressAndOverallConnectionCapsAnswer503) {
  Limits l = smallLimits();
  l.idleTimeout = 30s;
  l.headerTimeout = 30s;
  l.maxConnectionsPerAddress = 2;
  l.maxConnections = 3;
  Fixture f(l);
  f.server.SetErrorBody([](int status, Response& res) {
    std::string body = "E";
    body += std::to_string(status);
    res.SetContent(body, "text/plain");
  });
  f.server.Add(route("GET", "/.*", text("ok")));
  f.Start();
  auto served = [&](RawClient& c) {
    if (!c.Send(get("/a"))) {
      return false;
    }
    auto r = c.ReadResponse();
    return r && r->status == 200;
  };
  auto refused = [&](RawClient& c) {
    auto r = c.ReadResponse();
    return r && r->status == 503 && r->body == "E503" && r->header("Retry-After") == "1" &&
           r->header("Connection") == "close" && c.WaitClosed();
  };
  auto a1 = f.Connect("127.0.0.1");
  auto a2 = f.Connect("127.0.0.1");
  ASSERT_TRUE(served(*a1));
  ASSERT_TRUE(served(*a2));
  auto a3 = f.Connect("127.0.0.1");
  EXPECT_TRUE(refused(*a3));  // per address
  auto b1 = f.Connect("127.0.0.2");
  ASSERT_TRUE(served(*b1));
  auto c1 = f.Connect("127.0.0.3");
  EXPECT_TRUE(refused(*c1));  // overall
  EXPECT_EQ(f.server.Connections(), 3u);
  a1.reset();
  ASSERT_TRUE(f.WaitConnections(2));
  auto c2 = f.Connect("127.0.0.3");
  EXPECT_TRUE(served(*c2));
}

TEST(HttpServerCaps, FullWorkerQueueAnswers503) {
  Limits l = smallLimits();
  l.workers = 1;
  l.maxQueued = 1;
  Fixture f(l);
  Gate entered;
  Gate release;
  std::atomic<int> started{0};
  f.server.Add(route("GET", "/block", [&](Request&, Response& res) {
    started++;
    entered.Open();
    release.Wait(10s);
    res.SetContent("done", "text/plain");
  }));
  f.Start();
  auto c1 = f.Connect();
  ASSERT_TRUE(c1->Send(get("/block")));
  ASSERT_TRUE(entered.Wait());
  auto c2 = f.Connect();
  auto c3 = f.Connect();
  ASSERT_TRUE(c2->Send(get("/block")));
  ASSERT_TRUE(c3->Send(get("/block")));
  // One waits in the queue, the other finds it full and is answered at once.
  int first = firstReadable({c2.get(), c3.get()}, 5s);
  ASSERT_GE(first, 0);
  RawClient* refusedClient = first == 0 ? c2.get() : c3.get();
  RawClient* queuedClient = first == 0 ? c3.get() : c2.get();
  auto r = refusedClient->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("Retry-After"), "1");
  EXPECT_EQ(started.load(), 1);
  release.Open();
  r = c1->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  r = queuedClient->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
}

TEST(HttpServerCaps, BusyLongPoolAnswers503WhileShortRoutesServe) {
  Limits l = smallLimits();
  l.longWorkers = 1;
  Fixture f(l);
  Gate entered;
  Gate release;
  Route slow = route("GET", "/wait", [&](Request&, Response& res) {
    entered.Open();
    release.Wait(10s);
    res.SetContent("waited", "text/plain");
  });
  slow.pool = Pool::kLong;
  f.server.Add(slow);
  f.server.Add(route("GET", "/quick", text("quick")));
  f.Start();
  auto c1 = f.Connect();
  ASSERT_TRUE(c1->Send(get("/wait")));
  ASSERT_TRUE(entered.Wait());
  auto r = Exchange(f.port, get("/wait"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  r = Exchange(f.port, get("/quick"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "quick");
  release.Open();
  r = c1->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "waited");
}

// Work a handler of another pool hands to the bulk pool shares its bound with the bulk routes;
// a caller that leaves while its work still waits for a thread takes it back unrun.
TEST(HttpServerCaps, BulkWorkFromOtherPoolsSharesTheBulkBound) {
  Limits l = smallLimits();
  l.bulkWorkers = 1;
  l.longWorkers = 4;
  Fixture f(l);
  std::mutex mu;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int ran = 0;
  int waiting = 0;  // handlers that handed their work over and wait for it
  int refused = 0;
  Gate release;
  auto work = [&] {
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++running);
      ++ran;
      changed.notify_all();
    }
    release.Wait(10s);
    std::lock_guard lock(mu);
    --running;
  };
  Route bulk = route("GET", "/bulk", [&](Request&, Response& res) {
    work();
    res.SetContent("route", "text/plain");
  });
  bulk.pool = Pool::kBulk;
  f.server.Add(bulk);
  Route call = route("GET", "/call", [&](Request& req, Response& res) {
    {
      std::lock_guard lock(mu);
      ++waiting;
      changed.notify_all();
    }
    const bool ok = f.server.RunBulk(req.ctx, work);
    std::lock_guard lock(mu);
    refused += ok ? 0 : 1;
    changed.notify_all();
    res.SetContent(ok ? "ran" : "refused", "text/plain");
  });
  call.pool = Pool::kLong;
  f.server.Add(call);
  f.Start();
  auto holder = f.Connect();
  ASSERT_TRUE(holder->Send(get("/bulk")));
  auto queued = f.Connect();
  ASSERT_TRUE(queued->Send(get("/call")));
  auto leaver = f.Connect();
  ASSERT_TRUE(leaver->Send(get("/call")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return waiting == 2 && ran == 1; }));
  }
  leaver->SetResetOnClose();
  leaver.reset();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return refused == 1; }));
  }
  release.Open();
  auto r = holder->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "route");
  r = queued->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ran");
  std::lock_guard lock(mu);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(ran, 2);
}

// --- request context -------------------------------------------------------------------------

TEST(HttpServerContext, ClientLeavingDuringHandlerIsNoticedByResetOrByTheAnswer) {
  // A reset is seen at once and cancels the handler's context. A closed socket looks like a
  // half-close until it is written to: a short handler runs to its end, and its answer finds the
  // client gone; a long wait, which has nothing to write until it ends, is cancelled as on a
  // reset (a listener's armed wait must not outlive its client).
  struct Case {
    bool reset;
    Pool pool;
    bool cancels;
  };
  for (const Case& k : {Case{true, Pool::kShort, true}, Case{false, Pool::kShort, false},
                        Case{false, Pool::kLong, true}}) {
    const std::string name = std::string(k.reset ? "reset" : "close") +
                             (k.pool == Pool::kLong ? ", long wait" : ", short");
    Fixture f;
    Gate entered;
    Gate finished;
    std::atomic<bool> cancelled{false};
    Route wait = route("GET", "/wait", [&](Request& req, Response& res) {
      entered.Open();
      cancelled = req.ctx->WaitFor(k.cancels ? 10s : 300ms);
      finished.Open();
      res.SetContent("late", "text/plain");
    });
    wait.pool = k.pool;
    f.server.Add(wait);
    f.Start();
    auto c = f.Connect();
    ASSERT_TRUE(c->Send(get("/wait")));
    ASSERT_TRUE(entered.Wait());
    if (k.reset) {
      c->SetResetOnClose();
    }
    c.reset();
    ASSERT_TRUE(finished.Wait(10s)) << name;
    EXPECT_EQ(cancelled.load(), k.cancels) << name;
    EXPECT_TRUE(f.WaitConnections(0)) << name;
  }
}

// A client that sends its requests and then closes its sending side (nc -N, some proxies) still
// reads: what it sent is answered, then the connection closes at once, not at a deadline. The
// deadlines here are far longer than the client waits, so a connection held until one fails.
TEST(HttpServerContext, RequestsBeforeAHalfCloseAreAnsweredThenTheConnectionCloses) {
  Limits l = smallLimits();
  l.headerTimeout = 60s;
  l.bodyTimeout = 60s;
  l.idleTimeout = 60s;
  l.writeTimeout = 60s;
  Fixture f(l);
  std::atomic<int> cancelled{0};
  // Answers after a moment, so the half-close arrives while it runs.
  auto slow = [&](std::string body) {
    return [&, body](Request& req, Response& res) {
      if (req.ctx->WaitFor(200ms)) {
        ++cancelled;
      }
      res.SetContent(body + req.body, "text/plain");
    };
  };
  f.server.Add(route("GET", "/fast", text("fast")));
  f.server.Add(route("GET", "/slow", slow("slow")));
  Route checked = route("POST", "/checked", slow("checked:"));
  checked.before = [](Request&, Response&) { return false; };
  f.server.Add(checked);
  // Like a tool call's answer: its keep-alive text is only ever written to learn, after a
  // half-close, whether the client still reads.
  Route waiting = route("POST", "/long", [&](Request& req, Response& res) {
    StreamOptions options;
    options.keepAliveText = ":\n\n";
    auto s = res.OpenStream("text/event-stream", options);
    if (req.ctx->WaitFor(200ms)) {
      ++cancelled;
    }
    s->Write("long:" + req.body);
    s->Close();
  });
  waiting.pool = Pool::kLong;
  waiting.waitsInStream = true;
  f.server.Add(waiting);
  // Opens its stream only once the client's input has ended, as a handler still waiting for a
  // thread on a loaded machine does.
  Route late = route("POST", "/late", [&](Request& req, Response& res) {
    if (req.ctx->WaitFor(200ms)) {
      ++cancelled;
    }
    StreamOptions options;
    options.keepAliveText = ":\n\n";
    auto s = res.OpenStream("text/event-stream", options);
    s->Write("late:" + req.body);
    s->Close();
  });
  late.pool = Pool::kLong;
  late.waitsInStream = true;
  f.server.Add(late);
  f.Start();

  const std::string post = "Host: h\r\nContent-Length: 2\r\n\r\nab";
  struct Case {
    std::string name;
    std::vector<std::string> sends;  // sent one after another, then the half-close
    std::vector<std::string> bodies;
  };
  for (const Case& k : std::vector<Case>{
           {"quick answer", {get("/fast")}, {"fast"}},
           {"slow answer", {get("/slow")}, {"slow"}},
           {"before step, body with the head", {"POST /checked HTTP/1.1\r\n" + post},
            {"checked:ab"}},
           {"before step, body after the head",
            {"POST /checked HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n", "ab"},
            {"checked:ab"}},
           {"stream on the long-wait pool", {"POST /long HTTP/1.1\r\n" + post}, {"long:ab"}},
           {"stream opened after the input ended", {"POST /late HTTP/1.1\r\n" + post},
            {"late:ab"}},
           {"pipelined", {get("/slow") + get("/fast") + "POST /long HTTP/1.1\r\n" + post},
            {"slow", "fast", "long:ab"}},
       }) {
    auto c = f.Connect();
    for (const auto& piece : k.sends) {
      ASSERT_TRUE(c->Send(piece)) << k.name;
      std::this_thread::sleep_for(20ms);
    }
    c->ShutdownWrite();
    for (const auto& body : k.bodies) {
      auto r = c->ReadResponse();
      ASSERT_TRUE(r) << k.name << ": no answer " << body;
      EXPECT_EQ(r->status, 200) << k.name;
      std::string got = r->body;
      if (got.starts_with(":\n\n")) {
        got.erase(0, 3);
      }
      EXPECT_EQ(got, body) << k.name;
    }
    EXPECT_TRUE(c->WaitClosed()) << k.name;
  }
  EXPECT_EQ(cancelled.load(), 0);
  EXPECT_TRUE(f.WaitConnections(0));
}

// --- streams ---------------------------------------------------------------------------------

TEST(HttpServerStreams, ChunksThenCloseKeepsTheConnection) {
  Fixture f;
  std::atomic<int> ended{0};
  f.server.Add(route("GET", "/s", [&](Request&, Response& res) {
    res.status = 201;
    res.SetHeader("X-Stream", "yes");
    auto s = res.OpenStream("text/event-stream");
    s->OnEnd([&] { ended++; });
    EXPECT_TRUE(s->Write("one"));
    EXPECT_TRUE(s->Write(""));
    EXPECT_TRUE(s->Write("two"));
    s->Close();
    EXPECT_FALSE(s->Write("late"));
    EXPECT_TRUE(s->WaitEnd(5s));
    s->OnEnd([&] { ended++; });  // already ended: runs at once
  }));
  f.server.Add(route("GET", "/x", text("x")));
  f.Start();
  auto c = f.Connect();
  ASSERT_TRUE(c->Send(get("/s")));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->header("X-Stream"), "yes");
  EXPECT_FALSE(r->hasHeader("Content-Length"));
  EXPECT_EQ(r->body, "onetwo");
  ASSERT_TRUE(c->Send(get("/x")));
  r = c->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
  EXPECT_EQ(ended.load(), 2);
  // HTTP/1.0 has no chunks: the bytes go as they are and the close ends the answer.
  auto old = f.Connect();
  ASSERT_TRUE(old->Send("GET /s HTTP/1.0\r\n\r\n"));
  r = old->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_FALSE(r->hasHeader("Transfer-Encoding"));
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, "onetwo");
  EXPECT_TRUE(old->WaitClosed());
}

TEST(HttpServerStreams, WrittenFromAnotherThreadAfterTheHandlerReturns) {
  Limits l = smallLimits();
  l.workers = 1;
  Fixture f(l);
  std::mutex mu;
  StreamPtr stream;
  Gate opened;
  f.server.Add(route("GET", "/s", [&](Request&, Response& res) {
    auto s = res.OpenStream("text/plain");
    s->Write("first");
    std::lock_guard lock(mu);
    stream = s;
    opened.Open();
  }));
  f.server.Add(route("GET", "/x", text("x")));
  f.Start();
  auto c = f.Connect();
  ASSERT_TRUE(c->Send(get("/s")));
  auto head = c->ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(c->ReadChunk(), "first");
  ASSERT_TRUE(opened.Wait());
  // The only worker is free again although the stream is open.
  auto r = Exchange(f.port, get("/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
  std::thread writer([&] {
    std::lock_guard lock(mu);
    stream->Write("second");
    stream->Close();
  });
  writer.join();
  EXPECT_EQ(c->ReadChunk(), "second");
  EXPECT_EQ(c->ReadChunk(), "");
}

TEST(HttpServerStreams, ClientThatStopsReadingIsDroppedAfterWriteTimeout) {
  Limits l = smallLimits();
  l.maxStreamBuffer = size_t{512} << 20;  // far more than is written: the deadline decides
  Fixture f(l);
  Gate ended;
  std::atomic<bool> writeFailed{false};
  Gate done;
  Route r = route("GET", "/s", [&](Request&, Response& res) {
    auto s = res.OpenStream("application/octet-stream");
    s->OnEnd([&] { ended.Open(); });
    std::string block(64 * 1024, 'x');
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (!s->Write(block)) {
        writeFailed = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    done.Open();
  });
  r.pool = Pool::kLong;
  f.server.Add(r);
  f.Start();
  auto c = RawClient::Connect(f.port, "", RawClient::Receive::kSmallBuffer);
  ASSERT_TRUE(c->Send(get("/s")));
  ASSERT_TRUE(done.Wait(30s));
  EXPECT_TRUE(writeFailed.load());
  EXPECT_TRUE(ended.Wait());
  EXPECT_TRUE(f.WaitConnections(0));
}

TEST(HttpServerStreams, ClientFallingPastTheBufferBoundIsDropped) {
  Limits l = smallLimits();
  l.writeTimeout = 30s;  // the deadline never fires here: the buffer bound decides
  l.maxStreamBuffer = 256 * 1024;
  Fixture f(l);
  std::atomic<int> ends{0};
  std::atomic<bool> writeFailed{false};
  Gate done;
  f.server.Add(route("GET", "/s", [&](Request&, Response& res) {
    auto s = res.OpenStream("application/octet-stream");
    s->OnEnd([&] { ends++; });
    std::string block(16 * 1024, 'x');
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (!s->Write(block)) {
        writeFailed = true;
        break;
      }
    }
    EXPECT_FALSE(s->Open());
    EXPECT_TRUE(s->WaitEnd(5s));
    done.Open();
  }));
  f.Start();
  auto c = RawClient::Connect(f.port, "", RawClient::Receive::kSmallBuffer);
  ASSERT_TRUE(c->Send(get("/s")));
  ASSERT_TRUE(done.Wait(30s));
  EXPECT_TRUE(writeFailed.load());
  EXPECT_TRUE(f.WaitConnections(0));
  EXPECT_EQ(ends.load(), 1);
}

TEST(HttpServerStreams, ProducerThatWaitsForItsReaderKeepsUnderTheBound) {
  Limits l = smallLimits();
  l.writeTimeout = 5s;
  l.maxStreamBuffer = 64 * 1024;
  Fixture f(l);
  std::atomic<bool> fellBehind{false};
  f.server.Add(route("GET", "/file", [&](Request&, Response& res) {
    auto s = res.OpenStream("application/octet-stream");
    const std::string block(16 * 1024, 'f');
    for (int i = 0; i < 256; ++i) {
      if (!s->WaitBuffered(l.maxStreamBuffer - block.size() - 64, 5s) || !s->Write(block)) {
        fellBehind = true;
        break;
      }
    }
    s->Close();
  }));
  f.Start();
  // 4 MiB through a 64 KiB buffer to a client that reads in small pieces.
  auto c = RawClient::Connect(f.port, "", RawClient::Receive::kSmallBuffer);
  ASSERT_TRUE(c->Send(get("/file")));
  auto r = c->ReadResponse(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), size_t{4} << 20);
  EXPECT_FALSE(fellBehind.load());
}

TEST(HttpServerStreams, KeepAliveTextFillsSilenceOnly) {
  Fixture f;
  std::mutex mu;
  StreamPtr stream;
  f.server.Add(route("GET", "/s", [&](Request&, Response& res) {
    StreamOptions o;
    o.keepAlive = 100ms;
    o.keepAliveText = ": ping\n";
    auto s = res.OpenStream("text/event-stream", o);
    s->Write("data: hi\n");
    std::lock_guard lock(mu);
    stream = s;
  }));
  f.Start();
  auto c = f.Connect();
  ASSERT_TRUE(c->Send(get("/s")));
  ASSERT_TRUE(c->ReadHead());
  EXPECT_EQ(c->ReadChunk(), "data: hi\n");
  // Silence: the text comes again and again.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c->ReadChunk(), ": ping\n") << i;
  }
  {
    std::lock_guard lock(mu);
    stream->Close();
  }
  // What is left ends with the last chunk.
  for (;;) {
    auto chunk = c->ReadChunk();
    ASSERT_TRUE(chunk);
    if (chunk->empty()) {
      break;
    }
    EXPECT_EQ(*chunk, ": ping\n");
  }
}

TEST(HttpServerStreams, KeepAliveTextIsNotSentWhileDataFlows) {
  Fixture f;
  Route r = route("GET", "/busy", [](Request&, Response& res) {
    StreamOptions o;
    o.keepAlive = 500ms;
    o.keepAliveText = ": ping\n";
    auto s = res.OpenStream("text/event-stream", o);
    // Data every 10 ms for over two keep-alive intervals.
    for (int i = 0; i < 120; ++i) {
      s->Write("d");
      std::this_thread::sleep_for(10ms);
    }
    s->Close();
  });
  r.pool = Pool::kLong;
  f.server.Add(r);
  f.Start();
  auto c = f.Connect();
  ASSERT_TRUE(c->Send(get("/busy")));
  auto res = c->ReadResponse(10s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::string(120, 'd'));
}

TEST(HttpServerStreams, ClientLeavingEndsTheStream) {
  // A reset ends the stream at once. A closed socket first looks like a half-close: a stream
  // with a keep-alive text writes it then, and the client's reset to it ends the stream (this
  // one would otherwise stay silent for longer than the test runs).
  for (bool reset : {true, false}) {
    Fixture f;
    Gate ended;
    f.server.Add(route("GET", "/s", [&](Request&, Response& res) {
      StreamOptions options;
      if (!reset) {
        options.keepAlive = 60s;
        options.keepAliveText = ":\n\n";
      }
      auto s = res.OpenStream("text/event-stream", options);
      s->OnEnd([&] { ended.Open(); });
      s->Write("hello");
    }));
    f.Start();
    auto c = f.Connect();
    ASSERT_TRUE(c->Send(get("/s")));
    ASSERT_TRUE(c->ReadHead());
    EXPECT_EQ(c->ReadChunk(), "hello");
    if (reset) {
      c->SetResetOnClose();
    }
    c.reset();
    EXPECT_TRUE(ended.Wait()) << reset;
    EXPECT_TRUE(f.WaitConnections(0)) << reset;
  }
}

// A client that closes its sending side and goes on reading (a proxy passing a half-close on):
// a stream that ends with its client's input ends, whether the half-close came before it
// opened or after, and its end callbacks run; an answer the client is waiting on goes on.
TEST(HttpServerStreams, AHalfCloseEndsAStreamThatEndsWithItsClientsInputAndNoOther) {
  using InputEnd = StreamOptions::InputEnd;
  struct Case {
    const char* name;
    InputEnd inputEnd;
    bool closeBeforeOpen;  // the half-close comes with the request
  };
  for (const Case& k : {Case{"ends, half-close after", InputEnd::kEndStream, false},
                        Case{"ends, half-close with the request", InputEnd::kEndStream, true},
                        Case{"answer goes on", InputEnd::kProbe, false}}) {
    Fixture f;
    Gate ended;
    std::mutex mu;
    StreamPtr open;
    f.server.Add(route("GET", "/s", [&](Request&, Response& res) {
      StreamOptions options;
      options.keepAlive = 60s;
      options.keepAliveText = ":\n\n";
      options.inputEnd = k.inputEnd;
      auto s = res.OpenStream("text/event-stream", options);
      s->OnEnd([&] { ended.Open(); });
      s->Write("hello");
      std::lock_guard l(mu);
      open = s;
    }));
    f.Start();
    auto c = f.Connect();
    ASSERT_TRUE(c->Send(get("/s"))) << k.name;
    if (k.closeBeforeOpen) {
      c->ShutdownWrite();
    }
    ASSERT_TRUE(c->ReadHead()) << k.name;
    if (!k.closeBeforeOpen) {
      EXPECT_EQ(c->ReadChunk(), "hello") << k.name;
      c->ShutdownWrite();
    }
    if (k.inputEnd == InputEnd::kEndStream) {
      EXPECT_TRUE(c->WaitClosed()) << k.name;
      EXPECT_TRUE(ended.Wait()) << k.name;
      EXPECT_TRUE(f.WaitConnections(0)) << k.name;
      continue;
    }
    // The probe, then what the stream writes later, then its end.
    EXPECT_EQ(c->ReadChunk(), ":\n\n") << k.name;
    StreamPtr s;
    {
      std::lock_guard l(mu);
      s = open;
    }
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Write("more")) << k.name;
    EXPECT_EQ(c->ReadChunk(), "more") << k.name;
    s->Close();
    EXPECT_EQ(c->ReadChunk(), "") << k.name;
    EXPECT_TRUE(ended.Wait()) << k.name;
  }
}

// --- draining and stopping -------------------------------------------------------------------

TEST(HttpServerLifecycle, DrainRefusesNewRequestsAndFinishesThoseUnderWay) {
  Limits l = smallLimits();
  l.idleTimeout = 30s;
  Fixture f(l);
  Gate entered;
  Gate release;
  f.server.Add(route("GET", "/block", [&](Request&, Response& res) {
    entered.Open();
    release.Wait(10s);
    res.SetContent("done", "text/plain");
  }));
  f.server.Add(route("GET", "/x", text("x")));
  f.Start();
  auto idle = f.Connect();
  ASSERT_TRUE(idle->Send(get("/x")));
  ASSERT_TRUE(idle->ReadResponse());
  auto busy = f.Connect();
  ASSERT_TRUE(busy->Send(get("/block")));
  ASSERT_TRUE(entered.Wait());
  std::atomic<bool> drained{false};
  std::thread drainer([&] {
    f.server.Drain(20s);
    drained = true;
  });
  // Draining has begun once a new connection's request is answered 503: it is still taken,
  // so its client hears to come back later.
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    auto r = Exchange(f.port, get("/x"));
    ASSERT_TRUE(r);
    refused = r->status == 503;
    if (!refused) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(refused);
  // A request on a connection that was already open is refused too.
  ASSERT_TRUE(idle->Send(get("/x")));
  auto r = idle->ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("Retry-After"), "1");
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_FALSE(drained.load());
  release.Open();
  auto answer = busy->ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done");
  EXPECT_EQ(answer->header("Connection"), "close");
  drainer.join();
  EXPECT_TRUE(drained.load());
}

TEST(HttpServerLifecycle, StopEndsStreamsAndClosesConnections) {
  Fixture f;
  Gate ended;
  std::mutex mu;
  StreamPtr stream;
  std::atomic<bool> handlerCancelled{false};
  Gate waiting;
  f.server.Add(route("GET", "/s", [&](Request&, Response& res) {
    auto s = res.OpenStream("text/event-stream");
    s->OnEnd([&] { ended.Open(); });
    s->Write("hello");
    std::lock_guard lock(mu);
    stream = s;
  }));
  Route wait = route("GET", "/wait", [&](Request& req, Response&) {
    waiting.Open();
    handlerCancelled = req.ctx->WaitFor(20s);
  });
  wait.pool = Pool::kLong;
  f.server.Add(wait);
  f.Start();
  auto c = f.Connect();
  ASSERT_TRUE(c->Send(get("/s")));
  ASSERT_TRUE(c->ReadHead());
  EXPECT_EQ(c->ReadChunk(), "hello");
  auto w = f.Connect();
  ASSERT_TRUE(w->Send(get("/wait")));
  ASSERT_TRUE(waiting.Wait());
  f.server.Stop();
  EXPECT_TRUE(ended.Wait(0ms));
  EXPECT_TRUE(handlerCancelled.load());
  EXPECT_EQ(f.server.Connections(), 0u);
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(w->WaitClosed());
  std::lock_guard lock(mu);
  EXPECT_FALSE(stream->Write("after"));
  f.server.Stop();  // again: nothing left to do
}

// What is under way when the server stops is answered, none of it cut off: a handler's answer,
// 503 for a request still waiting for a worker or still arriving, and a stream's last chunk.
TEST(HttpServerLifecycle, StopAnswersWhatIsUnderWay) {
  Limits l = smallLimits();
  l.headerTimeout = 20s;
  l.bodyTimeout = 20s;
  l.workers = 1;
  Fixture f(l);
  Gate entered;
  f.server.Add(route("GET", "/block", [&](Request& req, Response& res) {
    entered.Open();
    (void)req.ctx->WaitFor(20s);
    // It takes a moment to finish after its context ends: the stop lets go of what waits for
    // this worker meanwhile.
    std::this_thread::sleep_for(300ms);
    res.SetContent("done", "text/plain");
  }));
  f.server.Add(route("GET", "/x", text("x")));
  f.server.Add(route("POST", "/up", text("up")));
  f.server.Add(route("GET", "/s", [](Request&, Response& res) {
    res.OpenStream("text/plain")->Write("hello");
  }));
  f.Start();
  auto stream = f.Connect();
  ASSERT_TRUE(stream->Send(get("/s")));
  ASSERT_TRUE(stream->ReadHead());
  EXPECT_EQ(stream->ReadChunk(), "hello");
  auto running = f.Connect();
  ASSERT_TRUE(running->Send(get("/block")));
  ASSERT_TRUE(entered.Wait());
  struct Case {
    const char* name;
    std::string sent;
    int status;
  };
  const Case cases[] = {
      {"a handler under way", "", 200},
      {"a request waiting for the only worker", get("/x"), 503},
      {"a head still arriving", "GET /x HTTP/1.1\r\nHost: h\r\n", 503},
      {"a body still arriving", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123", 503},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const Case& c : cases) {
    if (c.sent.empty()) {
      clients.push_back(std::move(running));
      continue;
    }
    clients.push_back(f.Connect());
    ASSERT_TRUE(clients.back()->Send(c.sent));
  }
  std::this_thread::sleep_for(100ms);  // each has reached the server
  std::thread stopper([&] { f.server.Stop(); });
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto r = clients[i]->ReadResponse(10s);
    ASSERT_TRUE(r) << "cut off without an answer";
    EXPECT_EQ(r->status, cases[i].status);
    EXPECT_EQ(r->header("Connection"), "close");
  }
  EXPECT_EQ(stream->ReadChunk(10s), "") << "the stream ends with its last chunk";
  stopper.join();
}

// A client whose connection was taken just before the listener closed, and whose request comes
// only once the stop has passed its connection by (as one that lost the processor between its
// connect and its send), is answered 503 rather than cut off. One that sends nothing is closed
// when the stop ends.
TEST(HttpServerLifecycle, AConnectionTakenAsTheStopBeginsIsAnsweredWhenItsRequestComes) {
  Limits l = smallLimits();
  l.headerTimeout = 20s;
  Fixture f(l);
  f.server.Add(route("GET", "/x", text("x")));
  f.Start();
  auto late = f.Connect();
  auto silent = f.Connect();
  ASSERT_TRUE(f.WaitConnections(2));
  std::thread stopper([&] { f.server.Stop(); });
  // The listener closes before the stop turns to the connections; a moment later it has.
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = RawClient::Connect(f.port, "", RawClient::Receive::kNormal, 1s) == nullptr;
    if (!refused) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(refused);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(late->Send(get("/x")));
  auto r = late->ReadResponse(10s);
  ASSERT_TRUE(r) << "cut off without an answer";
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("Connection"), "close");
  stopper.join();
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_EQ(f.server.Connections(), 0u);
}

// A long poll answered because the server stops has a client that comes straight back; had the
// listener still been open, that connection could land in it just as it closes and be reset
// unanswered. So the listener is closed before any handler hears of the stop, and a caller
// that ends its own waits first can close it ahead: later connections are refused while the
// open ones are still served.
TEST(HttpServerLifecycle, TheListenerClosesBeforeHandlersHearOfTheStop) {
  {
    Fixture f;
    f.server.Add(route("GET", "/x", text("x")));
    f.Start();
    auto kept = f.Connect();
    ASSERT_TRUE(kept->Send(get("/x")));
    ASSERT_TRUE(kept->ReadResponse());
    f.server.StopAccepting();
    EXPECT_EQ(RawClient::Connect(f.port, "", RawClient::Receive::kNormal, 1s), nullptr);
    ASSERT_TRUE(kept->Send(get("/x")));
    auto again = kept->ReadResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << "an open connection is still served";
    f.server.Stop();
  }
  Fixture f;
  Gate waiting;
  std::atomic<int> refusedAtCancel{-1};
  Route poll = route("GET", "/poll", [&](Request& req, Response& res) {
    // Runs on the stopping thread, the moment the stop cancels the request.
    const uint64_t id = req.ctx->OnCancel([&] {
      refusedAtCancel =
          RawClient::Connect(f.port, "", RawClient::Receive::kNormal, 1s) == nullptr ? 1 : 0;
    });
    waiting.Open();
    (void)req.ctx->WaitFor(20s);
    req.ctx->RemoveCallback(id);
    res.SetContent("[]", "application/json");
  });
  poll.pool = Pool::kLong;
  f.server.Add(poll);
  f.Start();
  auto waiter = f.Connect();
  ASSERT_TRUE(waiter->Send(get("/poll")));
  ASSERT_TRUE(waiting.Wait());
  f.server.Stop();
  EXPECT_EQ(refusedAtCancel.load(), 1) << "the listener was still open";
  auto r = waiter->ReadResponse();
  ASSERT_TRUE(r) << "cut off without an answer";
  EXPECT_EQ(r->status, 200);
}

// --- listening -------------------------------------------------------------------------------

TEST(HttpServerListen, NamesLiteralsAndRemoteAddress) {
  auto remote = route("GET", "/who", [](Request& req, Response& res) {
    res.SetContent(req.remoteAddr + " " + std::to_string(req.remotePort > 0), "text/plain");
  });
  for (const std::string host : {"127.0.0.1", "localhost", "0.0.0.0", "::"}) {
    Server s(smallLimits());
    s.Add(remote);
    auto port = s.Listen(host, 0);
    ASSERT_TRUE(port.has_value()) << host << ": " << port.error();
    EXPECT_GT(*port, 0);
    auto r = Exchange(*port, get("/who"));
    ASSERT_TRUE(r) << host;
    // A dual-stack listener sees IPv4 clients as IPv4-mapped IPv6: shown as IPv4.
    EXPECT_EQ(r->body, "127.0.0.1 1") << host;
    EXPECT_FALSE(s.Listen(host, 0).has_value());
  }
  Server v6(smallLimits());
  auto port = v6.Listen("::1", 0);
  if (port.has_value()) {
    EXPECT_GT(*port, 0);
  }
  Server bad(smallLimits());
  EXPECT_FALSE(bad.Listen("no-such-host.invalid", 0).has_value());
  Server taken(smallLimits());
  Server first(smallLimits());
  auto p = first.Listen("127.0.0.1", 0);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(taken.Listen("127.0.0.1", *p).has_value());
}

TEST(HttpServerListen, AcceptGoesOnAfterRunningOutOfDescriptors) {
  Fixture f;
  f.server.Add(route("GET", "/x", text("x")));
  f.Start();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(RawClient::Unconnected());
    ASSERT_NE(clients.back(), nullptr);
  }
  // Leave the process exactly one free descriptor: the server takes the first connection and
  // then fails to accept with EMFILE until that one closes.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (auto& c : clients) {
    ASSERT_TRUE(c->ConnectTo(f.port));
  }
  for (auto& c : clients) {
    ASSERT_TRUE(c->Send(get("/x")));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "x");
    c.reset();  // frees the server's descriptor once it sees the close
  }
}

}  // namespace
}  // namespace ostrel::http

// Streamable HTTP on a real listener: our client against our server in both reply modes, and a
// table of refusals with the statuses and error bodies peers expect.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "http/server.h"
#include "mcp/client.h"
#include "mcp/http_client_connection.h"
#include "http_fixture.h"
#include "sample_server.h"

namespace ostrel::mcp {
namespace {

using testing::HttpFixture;

const char* kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

HttpHandlerOptions withBearerValue(HttpHandlerOptions o = {}) {
  o.prepare = [](const http::Request& req, CallValues& values) {
    values.Set<std::string>("authorization", req.header("Authorization"));
  };
  return o;
}

void addWhoami(Server& s) {
  s.AddTool(JSON{{"name", "whoami"}, {"inputSchema", {{"type", "object"}}}},
            [](RequestContext& rc, const JSON&) -> Reply {
              const auto* auth = rc.values.Get<std::string>("authorization");
              return ToolTextResult(auth ? *auth : "none");
            });
}

class McpHttpModes : public ::testing::TestWithParam<HttpHandlerOptions::Replies> {};

TEST_P(McpHttpModes, ClientListsCallsAndReadsOverHttp) {
  auto server = testing::MakeSampleServer();
  addWhoami(*server);
  HttpHandlerOptions opts = withBearerValue();
  opts.replies = GetParam();
  HttpFixture http(*server, opts);
  std::mutex mu;
  std::vector<std::string> notes;
  {
    auto conn = std::make_unique<HttpClientConnection>(HttpClientOptions{http.url(), "tok-1"});
    Client client({{"http-client", "1", ""}}, std::move(conn));
    client.OnNotification([&](const std::string& m, const JSON&) {
      std::lock_guard l(mu);
      notes.push_back(m);
    });
    auto ctx = Context::Background();
    auto init = client.Connect(ctx);
    ASSERT_TRUE(init) << init.error().message;
    EXPECT_EQ((*init)["serverInfo"]["name"], "sample");
    EXPECT_EQ(http.handler().SessionCount(), 1u);

    auto list = client.ListTools(ctx);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list->tools, server->ToolDefinitions());

    auto who = client.CallTool(ctx, "whoami", nullptr);
    ASSERT_TRUE(who);
    EXPECT_EQ((*who)["content"][0]["text"], "Bearer tok-1");
    auto add = client.CallTool(ctx, "add", {{"a", 1.5}, {"b", 2}});
    ASSERT_TRUE(add);
    EXPECT_EQ((*add)["structuredContent"]["sum"], 3.5);
    auto read = client.ReadResource(ctx, testing::kPanelUri);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["contents"][0]["mimeType"], "text/html;profile=mcp-app");

    if (GetParam() == HttpHandlerOptions::Replies::kEventStream) {
      auto n = client.CallTool(ctx, "notify", JSON::object());
      ASSERT_TRUE(n);
      std::lock_guard l(mu);
      // Delivered on the call's own event stream before its result.
      EXPECT_EQ(notes, (std::vector<std::string>{"notifications/message",
                                                 "notifications/claude/channel"}));
    }
    auto missing = client.CallTool(ctx, "nosuch", JSON::object());
    ASSERT_TRUE(missing);
    EXPECT_EQ((*missing)["isError"], true);
  }
  EXPECT_EQ(http.handler().SessionCount(), 0u);  // Close ended the session with DELETE
}

INSTANTIATE_TEST_SUITE_P(Replies, McpHttpModes,
                         ::testing::Values(HttpHandlerOptions::Replies::kEventStream,
                                           HttpHandlerOptions::Replies::kJson));

struct Exchange {
  HttpResponse res;
  JSON body;
};

Exchange exchange(const std::string& method, const std::string& url, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers = std::move(headers);
  req.timeout = std::chrono::milliseconds(10'000);
  auto res = HttpDo(Context::Background(), req);
  EXPECT_TRUE(res) << res.error();
  Exchange out{res ? *res : HttpResponse{}, nullptr};
  auto type = out.res.Header("content-type").value_or("");
  if (type.find("application/json") != std::string::npos) {
    out.body = JSON::parse(out.res.body, nullptr, false);
  } else if (type.find("text/event-stream") != std::string::npos) {
    auto data = out.res.body.find("data: ");
    out.body = JSON::parse(out.res.body.substr(data + 6), nullptr, false);
  }
  return out;
}

TEST(McpHttp, RefusalsCarryTheExpectedStatusAndError) {
  auto server = testing::MakeSampleServer();
  HttpFixture http(*server);
  const std::string url = http.url();
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  const std::pair<std::string, std::string> both{"Accept", "application/json, text/event-stream"};

  auto init = exchange("POST", url, kInit, {json, both});
  ASSERT_EQ(init.res.status, 200);
  const std::string sid = init.res.Header("mcp-session-id").value_or("");
  ASSERT_EQ(sid.size(), 36u);
  EXPECT_EQ(init.res.Header("content-type"), "text/event-stream");
  EXPECT_EQ(init.body["result"]["protocolVersion"], "2025-11-25");
  const std::pair<std::string, std::string> session{"mcp-session-id", sid};
  const std::pair<std::string, std::string> version{"mcp-protocol-version", "2025-11-25"};
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    int code;  // 0: no error body expected
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no event-stream in Accept", "POST", kInit, {json, {"Accept", "application/json"}}, 406,
       kServerError, "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"wrong content type", "POST", kInit, {{"Content-Type", "text/plain"}, both}, 415, kServerError,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"garbage body", "POST", "{nope", {json, both, session}, 400, kParseError, "Parse error"},
      {"batch", "POST", "[" + list + "]", {json, both, session}, 400, kInvalidRequest,
       "Invalid Request: batches are not supported"},
      {"missing session", "POST", list, {json, both}, 400, kServerError,
       "Bad Request: Server not initialized"},
      {"unknown session", "POST", list, {json, both, {"mcp-session-id", "nope"}}, 404,
       kSessionNotFound, "Session not found"},
      {"bad protocol version", "POST", list, {json, both, session, {"mcp-protocol-version", "1999-01-01"}},
       400, kServerError,
       "Bad Request: Unsupported protocol version: 1999-01-01 (supported versions: 2025-11-25, "
       "2025-06-18, 2025-03-26, 2024-11-05)"},
      {"second initialize", "POST", kInit, {json, both, session}, 400, kInvalidRequest,
       "Invalid Request: Server already initialized"},
      {"foreign Host", "POST", list, {json, both, session, {"Host", "evil.example"}}, 403,
       kServerError, "Invalid Host header: evil.example"},
      {"foreign Origin", "POST", list, {json, both, session, {"Origin", "http://evil.example"}}, 403,
       kServerError, "Invalid Origin header: http://evil.example"},
      {"Origin hiding its host behind user information", "POST", list,
       {json, both, session, {"Origin", "http://localhost:1@evil.example"}}, 403, kServerError,
       "Invalid Origin header: http://localhost:1@evil.example"},
      {"Origin with a path", "POST", list,
       {json, both, session, {"Origin", "http://localhost/evil"}}, 403, kServerError,
       "Invalid Origin header: http://localhost/evil"},
      {"Origin of another scheme", "POST", list,
       {json, both, session, {"Origin", "file://localhost"}}, 403, kServerError,
       "Invalid Origin header: file://localhost"},
      {"Host hiding its name behind user information", "POST", list,
       {json, both, session, {"Host", "localhost:1@evil.example"}}, 403, kServerError,
       "Invalid Host header: localhost:1@evil.example"},
      {"Host with a port that is not a number", "POST", list,
       {json, both, session, {"Host", "localhost:evil"}}, 403, kServerError,
       "Invalid Host header: localhost:evil"},
      {"GET without event-stream", "GET", "", {session, {"Accept", "application/json"}}, 406,
       kServerError, "Not Acceptable: Client must accept text/event-stream"},
      {"GET unknown session", "GET", "", {{"mcp-session-id", "x"}, {"Accept", "text/event-stream"}},
       404, kSessionNotFound, "Session not found"},
      {"notification", "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       {json, both, session, version}, 202, 0, ""},
      {"loopback Origin allowed", "POST", list,
       {json, both, session, version, {"Origin", "http://localhost:3000"}}, 200, 0, ""},
      {"oversized body", "POST", std::string(kMaxMessageBytes + 4096, ' '), {json, both, session},
       413, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = exchange(c.method, url, c.body, c.headers);
    EXPECT_EQ(r.res.status, c.status) << c.name << ": " << r.res.body;
    if (c.code != 0) {
      EXPECT_EQ(r.body["error"]["code"], c.code) << c.name;
      EXPECT_EQ(r.body["error"]["message"], c.message) << c.name;
      EXPECT_TRUE(r.body["id"].is_null()) << c.name;
      EXPECT_EQ(r.body["jsonrpc"], "2.0") << c.name;
    }
  }

  auto del = exchange("DELETE", url, "", {session});
  EXPECT_EQ(del.res.status, 200);
  auto after = exchange("POST", url, list, {json, both, session});
  EXPECT_EQ(after.res.status, 404);
  EXPECT_EQ(after.body["error"]["code"], kSessionNotFound);
}

TEST(McpHttp, DiscoverProbeGetsMethodNotFoundThenInitializeSucceeds) {
  auto server = testing::MakeSampleServer();
  HttpFixture http(*server);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  auto probe = exchange("POST", http.url(),
                        R"({"jsonrpc":"2.0","id":"probe","method":"server/discover","params":{}})",
                        headers);
  EXPECT_EQ(probe.body["id"], "probe");
  EXPECT_EQ(probe.body["error"]["code"], kMethodNotFound);
  EXPECT_EQ(http.handler().SessionCount(), 0u);
  auto init = exchange("POST", http.url(), kInit, headers);
  EXPECT_EQ(init.res.status, 200);
  EXPECT_EQ(init.body["result"]["protocolVersion"], "2025-11-25");
}

TEST(McpHttp, SecondEventStreamIsRefusedAndStreamsEndOnDelete) {
  auto server = testing::MakeSampleServer();
  HttpFixture http(*server);
  auto init = exchange("POST", http.url(), kInit,
                       {{"Content-Type", "application/json"},
                        {"Accept", "application/json, text/event-stream"}});
  const std::string sid = init.res.Header("mcp-session-id").value_or("");
  HttpRequest get;
  get.url = http.url();
  get.headers = {{"mcp-session-id", sid}, {"Accept", "text/event-stream"}};
  std::promise<long> firstStatus;
  std::thread first([&] {
    bool told = false;
    auto r = HttpStream(Context::Background(), get,
                        [&](const HttpResponse& head) {
                          firstStatus.set_value(head.status);
                          told = true;
                          return true;
                        },
                        [](std::string_view) { return true; });
    if (!told) {
      firstStatus.set_value(-1);
    }
  });
  EXPECT_EQ(firstStatus.get_future().get(), 200);
  auto second = exchange("GET", http.url(), "", get.headers);
  EXPECT_EQ(second.res.status, 409);
  EXPECT_EQ(exchange("DELETE", http.url(), "", {{"mcp-session-id", sid}}).res.status, 200);
  first.join();  // the open stream ends with the session
}

const std::vector<std::pair<std::string, std::string>> kPostHeaders = {
    {"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};

std::string initSession(const std::string& url, long wantStatus = 200) {
  auto init = exchange("POST", url, kInit, kPostHeaders);
  EXPECT_EQ(init.res.status, wantStatus) << init.res.body;
  return init.res.Header("mcp-session-id").value_or("");
}

long listStatus(const std::string& url, const std::string& sid) {
  auto headers = kPostHeaders;
  headers.emplace_back("mcp-session-id", sid);
  return exchange("POST", url, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", headers)
      .res.status;
}

TEST(McpHttp, UnusedSessionsExpireAndUsedOnesStay) {
  auto server = testing::MakeSampleServer();
  HttpHandlerOptions o;
  // Wide margins: a loaded machine can stall a request for a few hundred milliseconds, and the
  // used session must still be used well within its idle limit every time.
  o.session_idle = std::chrono::milliseconds(1000);
  HttpFixture http(*server, o);
  const std::string idle = initSession(http.url());
  const auto idleSince = std::chrono::steady_clock::now();
  const std::string used = initSession(http.url());
  while (std::chrono::steady_clock::now() - idleSince < std::chrono::milliseconds(1500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(listStatus(http.url(), used), 200);
  }
  EXPECT_EQ(listStatus(http.url(), idle), 404);
  EXPECT_EQ(listStatus(http.url(), used), 200);
}

TEST(McpHttp, ClientReportsASessionTheServerForgotAsItsOwnError) {
  auto server = testing::MakeSampleServer();
  HttpHandlerOptions o;
  o.session_idle = std::chrono::milliseconds(200);
  HttpFixture http(*server, o);
  HttpClientOptions co{http.url(), ""};
  co.event_stream = false;
  Client client({{"http-client", "1", ""}}, std::make_unique<HttpClientConnection>(co));
  ASSERT_TRUE(client.Connect(Context::Background()));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto gone = client.ListTools(Context::Background());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, kSessionNotFound);
  EXPECT_EQ(gone.error().message, kSessionGone);

  // A 404 outside a session (the wrong endpoint) stays an ordinary refusal.
  HttpClientOptions wrong{"http://127.0.0.1:" + std::to_string(http.port()) + "/elsewhere", ""};
  Client lost({{"http-client", "1", ""}}, std::make_unique<HttpClientConnection>(wrong));
  auto init = lost.Connect(Context::Background());
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().code, kServerError);
  EXPECT_TRUE(init.error().message.starts_with("HTTP 404")) << init.error().message;
}

// A server that answers the handshake's request and then stops answering (paused, or behind a
// proxy that holds the exchange): a client whose context ends gives up on the handshake's closing
// notice at once, as on any request, and says it was cancelled.
TEST(McpHttp, AHandshakeLeavesAServerThatStoppedAnsweringWhenItsContextEnds) {
  http::Server http;
  http::Route r;
  r.method = "POST";
  r.pattern = "/mcp";
  r.pool = http::Pool::kLong;
  r.handler = [](http::Request& req, http::Response& res) {
    JSON m = JSON::parse(req.body, nullptr, false);
    if (m.is_object() && m.value("method", "") == "initialize") {
      res.SetHeader("mcp-session-id", "held");
      res.SetContent(JSON{{"jsonrpc", "2.0"},
                          {"id", m["id"]},
                          {"result",
                           {{"protocolVersion", std::string(kLatestProtocolVersion)},
                            {"capabilities", JSON::object()},
                            {"serverInfo", {{"name", "held"}, {"version", "1"}}}}}}
                         .dump(),
                     "application/json");
      return;
    }
    (void)req.ctx->WaitFor(std::chrono::seconds(60));  // until the server stops
    res.status = 202;
  };
  http.Add(r);
  auto port = http.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  HttpClientOptions co{"http://127.0.0.1:" + std::to_string(*port) + "/mcp", ""};
  co.event_stream = false;
  Client client({{"http-client", "1", ""}}, std::make_unique<HttpClientConnection>(co));
  auto ctx = Context::WithCancel(Context::Background());
  auto connected = std::async(std::launch::async, [&] { return client.Connect(ctx); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ctx->Cancel();
  // The server still holds the notice: only the context can end the wait.
  ASSERT_EQ(connected.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "still waiting on a server that does not answer";
  auto init = connected.get();
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().code, kRequestCancelled);
  http.Stop();
}

// An initialize that names its owner in X-Who: the status, the session id and the body.
std::tuple<long, std::string, std::string> initializeAs(const std::string& url,
                                                        const std::string& who) {
  auto headers = kPostHeaders;
  headers.emplace_back("X-Who", who);
  auto r = exchange("POST", url, kInit, headers);
  return {r.res.status, r.res.Header("mcp-session-id").value_or(""), r.res.body};
}

TEST(McpHttp, AtItsBoundAnOwnersOwnLeastRecentlyUsedIdleSessionMakesRoom) {
  auto server = testing::MakeSampleServer();
  HttpHandlerOptions o;
  o.sessions_per_owner = 2;
  o.session_owner = [](const http::Request& req) {
    return SessionOwner::Agent(req.header("X-Who"));
  };
  HttpFixture http(*server, o);
  auto initAs = [&](const std::string& who) { return initializeAs(http.url(), who); };
  auto [s0, others, b0] = initAs("b");
  auto [s1, first, b1] = initAs("a");
  auto [s2, second, b2] = initAs("a");
  ASSERT_EQ(s0, 200);
  ASSERT_EQ(s1, 200);
  ASSERT_EQ(s2, 200);
  EXPECT_EQ(listStatus(http.url(), first), 200);  // now `second` is the one unused longest

  // The owner's bound: its least recently used idle session goes, never another owner's, even
  // one unused for longer.
  auto [s3, third, b3] = initAs("a");
  EXPECT_EQ(s3, 200) << b3;
  EXPECT_EQ(listStatus(http.url(), second), 404) << "its client is told to start anew";
  EXPECT_EQ(listStatus(http.url(), first), 200);
  EXPECT_EQ(listStatus(http.url(), others), 200);
  EXPECT_EQ(http.handler().SessionCount(), 3u) << "the bound holds";

  // A session with an open event stream is in use: with both of its owner's in use, the
  // owner's next is refused and the body says why; another owner still opens one.
  std::vector<std::thread> streams;
  std::vector<std::promise<long>> opened(2);
  auto ctx = Context::WithCancel(Context::Background());
  const std::string ids[] = {first, third};
  for (int i = 0; i < 2; ++i) {
    streams.emplace_back([&, i] {
      HttpRequest get;
      get.url = http.url();
      get.headers = {{"mcp-session-id", ids[i]}, {"Accept", "text/event-stream"}};
      bool told = false;
      HttpStream(ctx, get,
                 [&](const HttpResponse& head) {
                   opened[static_cast<size_t>(i)].set_value(head.status);
                   told = true;
                   return true;
                 },
                 [](std::string_view) { return true; });
      if (!told) {
        opened[static_cast<size_t>(i)].set_value(-1);
      }
    });
  }
  for (auto& p : opened) {
    ASSERT_EQ(p.get_future().get(), 200);
  }
  auto [s4, fourth, b4] = initAs("a");
  EXPECT_EQ(s4, 429);
  EXPECT_NE(b4.find("in use"), std::string::npos) << b4;
  EXPECT_TRUE(fourth.empty());
  auto [s5, fifth, b5] = initAs("b");
  EXPECT_EQ(s5, 200) << b5;
  ctx->Cancel();
  for (auto& t : streams) {
    t.join();
  }
}

TEST(McpHttp, AtTheHandlersBoundTheOwnerHoldingTheMostIdleSessionsGivesOneUp) {
  auto server = testing::MakeSampleServer();
  HttpHandlerOptions o;
  o.max_sessions = 4;
  o.session_owner = [](const http::Request& req) {
    return SessionOwner::Agent(req.header("X-Who"));
  };
  HttpFixture http(*server, o);
  auto initAs = [&](const std::string& who) {
    auto [status, id, body] = initializeAs(http.url(), who);
    EXPECT_EQ(status, 200) << body;
    return id;
  };
  const std::string quiet = initAs("quiet");  // unused the longest of all
  std::vector<std::string> flood;
  for (int i = 0; i < 3; ++i) {
    flood.push_back(initAs("flood"));
  }
  initAs("newcomer");
  EXPECT_EQ(listStatus(http.url(), flood[0]), 404);
  EXPECT_EQ(listStatus(http.url(), quiet), 200);
  EXPECT_EQ(http.handler().SessionCount(), 4u);
}

TEST(McpHttp, IdleEventStreamSendsKeepAliveAtItsCadence) {
  auto server = testing::MakeSampleServer();
  HttpHandlerOptions o;
  o.keepalive = std::chrono::milliseconds(200);
  HttpFixture http(*server, o);
  const std::string sid = initSession(http.url());
  HttpRequest get;
  get.url = http.url();
  get.headers = {{"mcp-session-id", sid}, {"Accept", "text/event-stream"}};
  std::string seen;
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1100));
  HttpStream(ctx, get, [](const HttpResponse&) { return true; },
             [&](std::string_view chunk) {
               seen.append(chunk);
               return true;
             });
  size_t comments = 0;
  for (size_t at = seen.find(": keepalive"); at != std::string::npos;
       at = seen.find(": keepalive", at + 1)) {
    ++comments;
  }
  // One comment per quiet interval: about five in a second, not one every few milliseconds.
  EXPECT_GE(comments, 2u) << seen;
  EXPECT_LE(comments, 8u) << seen;
}

}  // namespace
}  // namespace ostrel::mcp

/*
 * Checks the server and the client against each other over an in-memory connection pair. Fixture
 * gives one end to the serving side and the other either to a raw peer, for tests that need exact
 * JSON-RPC text, or to a real Client, for tests of whole calls. Tests that add tools or middleware
 * do so on the fixture's server before they connect. Handlers and callbacks may run on other
 * threads than the test, so what they share with it is atomic, behind a mutex or passed through a
 * promise.
 */
#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/client.h"
#include "mcp/server.h"
#include "peer.h"
#include "sample_server.h"

namespace ostrel::mcp {
namespace {

using testing::MakeSampleServer;
using testing::RawPeer;
using testing::Serving;

// The id is JSON rather than a number because callers send both 0 and a string, and the version is
// free so that unsupported ones can be asked for.
std::string initRequest(const JSON& id, const std::string& version) {
  return EncodeRequest(id, "initialize",
                       {{"protocolVersion", version},
                        {"capabilities", JSON::object()},
                        {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
}

// Holds both ends of one session. The server exists from construction, so a test can configure it
// first and then call either Raw or WithClient, once.
struct Fixture {
  std::unique_ptr<Server> server = MakeSampleServer();
  std::unique_ptr<Serving> serving;
  std::unique_ptr<RawPeer> peer;
  std::unique_ptr<Client> client;

  void Raw() {
    auto [a, b] = MakeInMemoryPair();
    serving = std::make_unique<Serving>(*server, std::move(a));
    peer = std::make_unique<RawPeer>(std::move(b));
  }
  void WithClient() {
    auto [a, b] = MakeInMemoryPair();
    serving = std::make_unique<Serving>(*server, std::move(a));
    client = std::make_unique<Client>(ClientOptions{{"test-client", "1.0", ""}}, std::move(b));
  }
  // The far end goes first, then the serving side. The server is destroyed after this body, with
  // the other members, so it outlives the Serving built on it.
  ~Fixture() {
    client.reset();
    peer.reset();
    serving.reset();
  }
};

TEST(McpServer, InitializeNegotiatesTheProtocolVersion) {
  // Pairs of version asked and version answered. The first four are echoed; the older 2024-10-07
  // and the made-up 1999-01-01 are both answered with 2025-11-25 instead of an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2024-10-07", "2025-11-25"}, {"1999-01-01", "2025-11-25"}};
  for (const auto& [asked, answered] : cases) {
    // A new session for each case, so no handshake follows an earlier one.
    Fixture f;
    f.Raw();
    JSON r = f.peer->Exchange(initRequest(0, asked));
    // Stops here on an error reply; otherwise the lookup below would insert a null result and the
    // checks would index into that.
    ASSERT_TRUE(r.contains("result")) << asked << ": " << r.dump();
    EXPECT_EQ(r["id"], 0);
    EXPECT_EQ(r["jsonrpc"], "2.0");
    const JSON& res = r["result"];
    EXPECT_EQ(res["protocolVersion"], answered) << asked;
    EXPECT_EQ(res["serverInfo"], JSON::parse(R"({"name":"sample","version":"0.0.1"})"));
    EXPECT_EQ(res["instructions"], "Sample server for tests.");
    EXPECT_EQ(res["capabilities"]["experimental"], JSON::parse(R"({"claude/channel":{}})"));
    EXPECT_TRUE(res["capabilities"].contains("tools"));
    EXPECT_TRUE(res["capabilities"].contains("resources"));
    EXPECT_TRUE(res["capabilities"].contains("logging"));
  }
}

TEST(McpServer, MalformedInputGetsItsProperError) {
  // The id is the one expected in the reply: the request's own where it is a string or number that
  // could be read, else null.
  struct Case {
    const char* name;
    std::string text;
    int code;
    JSON id;
  };
  // The code tells how far a message got: text that does not parse is a parse error, JSON that is
  // no valid request is an invalid request, and a known method with unusable params is invalid
  // params. So params given as a string fail as a request, while an array passes that step and
  // fails in tools/call. The batch is refused as a whole, with a null id although its element has
  // id 1.
  const std::vector<Case> cases = {
      {"garbage line", "this is not json", kParseError, nullptr},
      {"truncated", R"({"jsonrpc":"2.0","id":1,"method":)", kParseError, nullptr},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, nullptr},
      {"scalar", "42", kInvalidRequest, nullptr},
      {"no jsonrpc", R"({"id":3,"method":"ping"})", kInvalidRequest, 3},
      {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":"v","method":"ping"})", kInvalidRequest, "v"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, nullptr},
      {"object id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", kInvalidRequest, nullptr},
      {"method not a string", R"({"jsonrpc":"2.0","id":4,"method":5})", kInvalidRequest, 4},
      {"params not structured", R"({"jsonrpc":"2.0","id":5,"method":"ping","params":"x"})",
       kInvalidRequest, 5},
      {"tools/call without params", R"({"jsonrpc":"2.0","id":6,"method":"tools/call"})",
       kInvalidParams, 6},
      {"tools/call params array", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":[]})",
       kInvalidParams, 7},
      {"resources/read without uri",
       R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":{}})", kInvalidParams, 8},
      {"initialize without version",
       R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{}})", kInvalidParams, 9},
      {"unknown resource",
       R"({"jsonrpc":"2.0","id":10,"method":"resources/read","params":{"uri":"ui://none"}})",
       kResourceNotFound, 10},
      {"unknown method", R"({"jsonrpc":"2.0","id":11,"method":"nope/nope"})", kMethodNotFound, 11},
      {"deep nesting", std::string(100000, '['), kParseError, nullptr},
  };
  // One session takes all the cases in turn, so a case that broke it would show in those after it.
  // No initialize is sent first; these replies do not depend on one.
  Fixture f;
  f.Raw();
  for (const auto& c : cases) {
    JSON r = f.peer->Exchange(c.text);
    ASSERT_TRUE(r.is_object()) << c.name;
    ASSERT_TRUE(r.contains("error")) << c.name << ": " << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code) << c.name << ": " << r.dump();
    EXPECT_EQ(r["id"], c.id) << c.name;
    EXPECT_EQ(r["jsonrpc"], "2.0") << c.name;
  }
  // The session survives all of it.
  JSON pong = f.peer->Exchange(R"({"jsonrpc":"2.0","id":0,"method":"ping"})");
  EXPECT_EQ(pong, JSON::parse(R"({"id":0,"jsonrpc":"2.0","result":{}})"));
}

TEST(McpServer, DiscoverProbeWithStringIdGetsMethodNotFoundThenInitializeSucceeds) {
  Fixture f;
  f.Raw();
  // An unknown method before the handshake gets an ordinary error with its string id intact, and
  // must not keep the same session from initializing afterwards.
  JSON probe = f.peer->Exchange(R"({"jsonrpc":"2.0","id":"discover-1","method":"server/discover","params":{}})");
  EXPECT_EQ(probe["id"], "discover-1");
  EXPECT_EQ(probe["error"]["code"], kMethodNotFound);
  EXPECT_EQ(probe["error"]["message"], "Method not found");
  JSON init = f.peer->Exchange(initRequest("a", "2025-06-18"));
  EXPECT_EQ(init["id"], "a");
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
}

TEST(McpServer, UnknownToolIsAToolErrorNotAProtocolError) {
  Fixture f;
  f.Raw();
  JSON r = f.peer->Exchange(
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nosuch","arguments":{}}})");
  // The -32602 appears only inside the text. The reply is a result with isError set, unlike an
  // unknown method or resource, which gets an error member.
  EXPECT_EQ(r["result"], JSON::parse(R"({"content":[{"type":"text","text":"MCP error -32602: Tool nosuch not found"}],"isError":true})"));
}

TEST(McpClient, ListsCallsReadsAndReceivesNotificationsInMemory) {
  Fixture f;
  f.WithClient();
  std::mutex mu;
  std::vector<std::pair<std::string, JSON>> notes;
  // Registered before Connect so that no notification can arrive without a listener. The lock is
  // needed because the callback may run while the test thread reads notes.
  f.client->OnNotification([&](const std::string& m, const JSON& p) {
    std::lock_guard l(mu);
    notes.emplace_back(m, p);
  });
  auto ctx = Context::Background();
  auto init = f.client->Connect(ctx);
  ASSERT_TRUE(init) << init.error().message;
  EXPECT_EQ((*init)["protocolVersion"], kLatestProtocolVersion);

  auto list = f.client->ListTools(ctx);
  ASSERT_TRUE(list);
  auto defs = f.server->ToolDefinitions();
  // Has to be an ASSERT: the loop indexes the listed tools by the server's count.
  ASSERT_EQ(list->tools.size(), defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    EXPECT_EQ(list->tools[i], defs[i]);  // every member, unknown _meta keys included
  }
  EXPECT_EQ(list->tools.back()["_meta"]["x-unknown"], JSON::parse(R"({"kept":[1,2,3]})"));

  // Accents, an emoji and HTML characters have to come back as they were sent, neither escaped nor
  // mangled.
  auto echo = f.client->CallTool(ctx, "echo", {{"text", "café ☕ <&>"}});
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["content"][0]["text"], "café ☕ <&>");
  auto add = f.client->CallTool(ctx, "add", {{"a", 2}, {"b", 3}});
  ASSERT_TRUE(add);
  EXPECT_EQ((*add)["structuredContent"]["sum"], 5);
  auto fail = f.client->CallTool(ctx, "fail", JSON::object());
  // The call itself succeeds even though the tool failed; the failure is only in isError. The
  // unknown method at the end takes the other path, an error in place of a result.
  ASSERT_TRUE(fail);
  EXPECT_EQ((*fail)["isError"], true);

  auto notified = f.client->CallTool(ctx, "notify", JSON::object());
  ASSERT_TRUE(notified);
  EXPECT_EQ((*notified)["content"][0]["text"], "notified");
  {
    std::lock_guard l(mu);
    ASSERT_EQ(notes.size(), 2u);  // written before the reply on the same ordered stream
    EXPECT_EQ(notes[0].first, "notifications/message");
    EXPECT_EQ(notes[1].first, "notifications/claude/channel");
    EXPECT_EQ(notes[1].second["meta"]["event_seq"], "7");
  }

  auto res = f.client->ListResources(ctx);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["resources"][0]["uri"], testing::kPanelUri);
  auto read = f.client->ReadResource(ctx, testing::kPanelUri);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["contents"][0]["text"], "<!doctype html><p>panel</p>");
  EXPECT_TRUE(f.client->Ping(ctx));
  auto missing = f.client->Request(ctx, "server/discover", JSON::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kMethodNotFound);
}

TEST(McpServer, MiddlewareSeesEveryRequestAndSetsTypedValues) {
  Fixture f;
  std::atomic<int> seen{0};
  f.server->Use([&](RequestContext& rc, const RequestHandler& next) -> Reply {
    ++seen;
    // Set before next runs, so the tool's handler finds it in the same request context.
    rc.values.Set<std::string>("agent", "ag_1");
    // Returns without calling next. No tool named blocked is registered, so a request that slipped
    // through would be answered as not found instead of with this text.
    if (rc.method == "tools/call" && rc.params.value("name", "") == "blocked") {
      return ToolTextResult("refused by middleware", true);
    }
    return next(rc);
  });
  f.server->AddTool(JSON{{"name", "whoami"}, {"inputSchema", {{"type", "object"}}}},
                    [](RequestContext& rc, const JSON&) -> Reply {
                      const auto* agent = rc.values.Get<std::string>("agent");
                      // Asking for a stored string as an int has to give null. Otherwise the reply
                      // would read ag_1+int and the comparison below would fail.
                      const auto* wrongType = rc.values.Get<int>("agent");
                      return ToolTextResult(std::string(agent ? *agent : "none") +
                                            (wrongType ? "+int" : ""));
                    });
  f.WithClient();
  auto ctx = Context::Background();
  ASSERT_TRUE(f.client->Connect(ctx));
  auto who = f.client->CallTool(ctx, "whoami", nullptr);
  ASSERT_TRUE(who);
  EXPECT_EQ((*who)["content"][0]["text"], "ag_1");
  auto blocked = f.client->CallTool(ctx, "blocked", nullptr);
  ASSERT_TRUE(blocked);
  EXPECT_EQ((*blocked)["content"][0]["text"], "refused by middleware");
  EXPECT_EQ(seen.load(), 3);  // initialize and two calls
}

TEST(McpServer, ManyCallsRunAtOnce) {
  constexpr int kCalls = 16;
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Each call waits until all have arrived: only concurrent handling lets them finish.
  f.server->AddTool(JSON{{"name", "barrier"}, {"inputSchema", {{"type", "object"}}}},
                    [&](RequestContext&, const JSON&) -> Reply {
                      std::unique_lock l(mu);
                      ++arrived;
                      cv.notify_all();
                      // Waiting releases the mutex, which lets the other handlers in. The first 15
                      // wait until the 16th raises arrived to 16 and wakes them. Handled one at a
                      // time, the first would time out and answer alone, so the test fails rather
                      // than hangs.
                      bool met = cv.wait_for(l, std::chrono::seconds(10), [&] { return arrived >= kCalls; });
                      return ToolTextResult(met ? "met" : "alone");
                    });
  f.WithClient();
  auto ctx = Context::Background();
  ASSERT_TRUE(f.client->Connect(ctx));
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // The async policy gives each call its own thread; a deferred one would not start until get,
    // and the calls would run one after another.
    calls.push_back(std::async(std::launch::async, [&] {
      auto r = f.client->CallTool(ctx, "barrier", JSON::object());
      return r ? (*r)["content"][0]["text"].get<std::string>() : r.error().message;
    }));
  }
  for (auto& c : calls) {
    EXPECT_EQ(c.get(), "met");
  }
}

TEST(McpClient, CancelledCallTellsTheServerWhichCancelsTheHandler) {
  Fixture f;
  std::promise<bool> handlerSawCancel;
  f.server->AddTool(JSON{{"name", "block"}, {"inputSchema", {{"type", "object"}}}},
                    [&](RequestContext& rc, const JSON&) -> Reply {
                      // A promise takes its value only once, so this handler must run a single
                      // time per test.
                      handlerSawCancel.set_value(rc.ctx->WaitFor(std::chrono::seconds(10)));
                      return ToolTextResult("done");
                    });
  f.WithClient();
  auto root = Context::Background();
  ASSERT_TRUE(f.client->Connect(root));
  // A child of root, so that cancelling it leaves root usable for the ping at the end.
  auto ctx = Context::WithCancel(root);
  // CallTool blocks the test thread, so the cancel has to come from another. The 50 ms give the
  // call time to reach the handler.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  auto r = f.client->CallTool(ctx, "block", JSON::object());
  // Joined before the ASSERT, which returns on failure; destroying a thread that is still joinable
  // would end the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kRequestCancelled);
  // Blocks until the handler has reported. True means it saw the cancel, not the end of its ten
  // seconds.
  EXPECT_TRUE(handlerSawCancel.get_future().get());
  EXPECT_TRUE(f.client->Ping(root));  // the session goes on
}

TEST(McpServer, InitializedHookRunsOnceAndCanNotifyTheSession) {
  // Built without Fixture because the hook has to be in the options before the server is
  // constructed. The locals are destroyed in reverse order, which again ends the peer first and
  // the server last.
  ServerOptions opts;
  opts.info = {"hooked", "1", ""};
  std::atomic<int> runs{0};
  opts.on_initialized = [&](ServerSession& s) {
    ++runs;
    s.Notify("notifications/claude/channel", {{"content", "hi"}, {"meta", JSON::object()}});
  };
  Server server(std::move(opts));
  auto [a, b] = MakeInMemoryPair();
  Serving serving(server, std::move(a));
  RawPeer peer(std::move(b));
  ASSERT_TRUE(peer.Exchange(initRequest(0, "2025-11-25")).contains("result"));
  peer.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The repeat is deliberate: the hook must not run for a second initialized message.
  peer.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  auto n = peer.Next();
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["method"], "notifications/claude/channel");
  EXPECT_FALSE(n->contains("id"));
  // The ping is sent after both initialized messages, so the count is read only once the server
  // has answered something later than the repeat.
  EXPECT_EQ(peer.Exchange(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")["id"], 1);
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace ostrel::mcp

// Our MCP layer against the official TypeScript SDK, both ways, over stdio and streamable HTTP.
#include <mutex>

#include <gtest/gtest.h>

#include "child.h"
#include "http_fixture.h"
#include "mcp/client.h"
#include "mcp/http_client_connection.h"
#include "mcp/stream_connection.h"
#include "sample_server.h"
#include "support/interop_client.h"
#include "test_paths.h"

namespace ostrel::mcp {
namespace {

using ostrel::testing::Child;
using ostrel::testing::interopClientPasses;
using ostrel::testing::kBinaryDir;
using ostrel::testing::kSourceDir;

// Joins the two parts with no separator, so `rel` has to begin with a slash; `script` relies on
// this and then appends the bare file name.
std::string path(const char* base, const char* rel) {
  std::string p(base);
  p.append(rel);
  return p;
}
std::string script(const char* name) { return path(kSourceDir, "/tests/interop/").append(name); }

TEST(McpInterop, SdkClientUsesOurServerOverStdio) {
  // Only the path is passed on: the script starts this program itself and talks to it over the
  // program's standard input and output.
  const std::string server = path(kBinaryDir, "/tests/interop/mcp_interop_server");
  EXPECT_TRUE(interopClientPasses("sdk_client.mjs", {"stdio", server}));
}

TEST(McpInterop, SdkClientUsesOurServerOverHttpWithEventStreamReplies) {
  auto server = mcp::testing::MakeSampleServer();
  // The fixture holds on to the server by reference, so `server` is declared first and is
  // destroyed after it.
  mcp::testing::HttpFixture http(*server);
  EXPECT_TRUE(interopClientPasses("sdk_client.mjs", {"http", http.url()}));
  EXPECT_EQ(http.handler().SessionCount(), 0u);  // the SDK ended its session with DELETE
}

TEST(McpInterop, SdkClientUsesOurServerOverHttpWithJsonReplies) {
  auto server = mcp::testing::MakeSampleServer();
  HttpHandlerOptions opts;
  opts.replies = HttpHandlerOptions::Replies::kJson;
  mcp::testing::HttpFixture http(*server, opts);
  // In JSON mode a call's notifications travel on the session's event stream, which the SDK
  // opens right after initializing; the script's notification check covers that path too.
  EXPECT_TRUE(interopClientPasses("sdk_client.mjs", {"http", http.url()}));
}

// What our client checks against the SDK's server, whatever the transport.
void exerciseSdkServer(Client& client) {
  // Guards `notes`, since the handler may run on a different thread from the calls below.
  std::mutex mu;
  std::vector<JSON> notes;
  // Registered before `Connect`, so that no notification can arrive without a handler.
  client.OnNotification([&](const std::string& method, const JSON& params) {
    std::lock_guard l(mu);
    notes.push_back({{"method", method}, {"params", params}});
  });
  // One deadline of 60 seconds is shared by all the calls below, rather than renewed for each.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto init = client.Connect(ctx);
  // A failed ASSERT returns from this helper only, which skips the remaining checks because they
  // need a connected client.
  ASSERT_TRUE(init) << init.error().message;
  EXPECT_EQ((*init)["serverInfo"]["name"], "sdk-server");
  EXPECT_EQ((*init)["instructions"], "SDK server for interop tests.");

  auto list = client.ListTools(ctx);
  ASSERT_TRUE(list) << list.error().message;
  // Fatal on a mismatch, because the checks below index into the list and depend on its order.
  ASSERT_EQ(list->tools.size(), 3u);
  const JSON& echo = list->tools[0];
  EXPECT_EQ(echo["name"], "echo");
  EXPECT_EQ(echo["title"], "Echo");
  EXPECT_EQ(echo["_meta"], JSON::parse(R"({"x-vendor":{"kept":true}})"));
  EXPECT_EQ(echo["execution"], JSON::parse(R"({"taskSupport":"forbidden"})"));  // unknown member kept
  EXPECT_EQ(echo["inputSchema"]["properties"]["text"]["type"], "string");
  EXPECT_EQ(list->tools[1]["outputSchema"]["properties"]["sum"]["type"], "number");

  auto said = client.CallTool(ctx, "echo", {{"text", "hi ☕"}});
  ASSERT_TRUE(said) << said.error().message;
  EXPECT_EQ((*said)["content"][0]["text"], "hi ☕");
  auto sum = client.CallTool(ctx, "add", {{"a", 2}, {"b", 3}});
  ASSERT_TRUE(sum);
  EXPECT_EQ((*sum)["structuredContent"]["sum"], 5);
  // A number where the tool wants a string: the call itself succeeds and the failure is reported
  // inside the result, unlike the unknown method below, which yields an error.
  auto invalid = client.CallTool(ctx, "echo", {{"text", 5}});
  ASSERT_TRUE(invalid);
  EXPECT_EQ((*invalid)["isError"], true);

  auto notified = client.CallTool(ctx, "notify", JSON::object());
  ASSERT_TRUE(notified);
  EXPECT_EQ((*notified)["content"][0]["text"], "notified");
  {
    std::lock_guard l(mu);
    // There is no wait here, so the notification must have been handled by the time `CallTool`
    // returned. A count of one also shows that the earlier calls delivered none.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["method"], "notifications/message");
    EXPECT_EQ(notes[0]["params"]["data"], "hello from sdk");
  }
  auto unknown = client.Request(ctx, "server/discover", JSON::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, kMethodNotFound);
  // The connection must still work after the rejected request.
  EXPECT_TRUE(client.Ping(ctx));
}

TEST(McpInterop, OurClientUsesSdkServerOverStdio) {
  // Declared before the client so that the process and its pipes outlive the connection using
  // them.
  Child node({"node", script("sdk_server.mjs"), "stdio"});
  // The connection reads from the child's output and writes to its input.
  Client client({{"ostrel-cli", "0.2.17", ""}},
                std::make_unique<StreamConnection>(node.stdout_fd(), node.stdin_fd()));
  exerciseSdkServer(client);
}

TEST(McpInterop, OurClientUsesSdkServerOverHttp) {
  Child node({"node", script("sdk_server.mjs"), "http"});
  const std::string first = node.ReadLine();
  // Checked before the prefix is cut off: "PORT 4321" leaves "4321" after `substr(5)`, which would
  // throw on a line shorter than five characters.
  ASSERT_TRUE(first.starts_with("PORT ")) << first;
  HttpClientOptions opts;
  opts.url = "http://127.0.0.1:" + first.substr(5) + "/mcp";
  opts.bearer = "interop-token";
  Client client({{"ostrel-cli", "0.2.17", ""}}, std::make_unique<HttpClientConnection>(opts));
  exerciseSdkServer(client);
}

}  // namespace
}  // namespace ostrel::mcp

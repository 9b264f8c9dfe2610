// The remote session against a real streamable-HTTP MCP server on 127.0.0.1: after a restart
// the forgotten session is opened anew once, however many calls find it gone at the same time,
// and each of those calls is repeated on the new session; a server that is gone fails only the
// calls made meanwhile.
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "client/busy_retry.h"
#include "inbox/remote.h"
#include "http/server.h"
#include "mcp/http_server.h"
#include "mcp/sample_server.h"
#include "mcp/server.h"

namespace ostrel::inbox {
namespace {

// An MCP endpoint at /mcp on 127.0.0.1 that can be stopped and started again on its port, with
// every session forgotten, as a restarted server would.
class Endpoint {
 public:
  explicit Endpoint(mcp::Server& server) : server_(server) { start(0); }
  ~Endpoint() { stop(); }
  void restart() {
    stop();
    start(port_);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] size_t sessions() const { return handler_->SessionCount(); }

 private:
  void start(int port) {
    http_ = std::make_unique<http::Server>();
    handler_ = std::make_unique<mcp::StreamableHttpHandler>(server_, mcp::HttpHandlerOptions{});
    handler_->Mount(*http_, "/mcp");
    auto bound = http_->Listen("127.0.0.1", port);
    ASSERT_TRUE(bound) << bound.error();
    port_ = *bound;
  }
  void stop() {
    if (handler_) {
      handler_->Shutdown();
      http_->Stop();
    }
    handler_.reset();
    http_.reset();
  }

  mcp::Server& server_;
  std::unique_ptr<http::Server> http_;
  std::unique_ptr<mcp::StreamableHttpHandler> handler_;
  int port_ = 0;
};

TEST(RemoteSession, ReopensOnceAfterARestartAndRepeatsTheCalls) {
  auto server = mcp::testing::MakeSampleServer();
  Endpoint endpoint(*server);
  client::Config cfg;
  cfg.Server = "http://127.0.0.1:" + std::to_string(endpoint.port());
  cfg.Token = "tok";
  auto session = RemoteSession::open(cfg);
  ASSERT_TRUE(session) << session.error();
  auto add = [&] {
    return (*session)->callTool(Context::Background(), "add", {{"a", 1}, {"b", 2}});
  };
  ASSERT_TRUE(add());

  endpoint.restart();
  ASSERT_EQ(endpoint.sessions(), 0u);
  std::vector<std::thread> calls;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    calls.emplace_back([&] {
      auto r = add();
      if (r && (*r)["structuredContent"]["sum"] == 3) {
        ++ok;
      }
    });
  }
  for (auto& t : calls) {
    t.join();
  }
  EXPECT_EQ(ok.load(), 4) << "every call that found the session gone was repeated";
  EXPECT_EQ(endpoint.sessions(), 1u) << "one new session for all of them";
  (*session)->close();
}

TEST(RemoteSession, AServerThatIsGoneIsOnlyThatCallsError) {
  auto server = mcp::testing::MakeSampleServer();
  auto endpoint = std::make_unique<Endpoint>(*server);
  client::Config cfg;
  cfg.Server = "http://127.0.0.1:" + std::to_string(endpoint->port());
  cfg.Token = "tok";
  auto session = RemoteSession::open(cfg);
  ASSERT_TRUE(session) << session.error();
  endpoint.reset();
  for (int i = 0; i < 2; ++i) {
    auto r = (*session)->callTool(Context::Background(), "add", {{"a", 1}, {"b", 2}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, mcp::kServerError);
  }
  (*session)->close();
}

// attachment_upload turned away as busy (upload_failed carrying the media_busy body, as the
// service's tool answers) is called again with the same arguments until it gets through, and
// ends with an error result saying the server is busy when it stays so; any other tool's result
// of that shape is handed back as it came.
TEST(RemoteSession, AnUploadTurnedAwayAsBusyIsCalledAgain) {
  using std::chrono::milliseconds;
  const client::BusyRetry saved = client::busyRetry();
  client::SetBusyRetry({milliseconds(1'000), milliseconds(20), milliseconds(10), milliseconds(100)});
  auto server = mcp::testing::MakeSampleServer();
  const JSON busy = mcp::ToolErrorResult(
      R"({"error":{"code":"upload_failed","message":"{\"error\":{\"code\":\"media_busy\",)"
      R"(\"message\":\"Media transfer capacity is busy. Retry shortly.\"}}\n"}})");
  std::atomic<int> uploads{0};
  std::atomic<bool> alwaysBusy{false};
  std::vector<JSON> seen;
  std::mutex mu;
  for (const char* name : {"attachment_upload", "other_tool"}) {
    server->AddTool(JSON{{"name", name}, {"inputSchema", {{"type", "object"}}}},
                    [&, name = std::string(name)](mcp::RequestContext&, const JSON& args) -> mcp::Reply {
                      if (name == "attachment_upload") {
                        std::lock_guard lock(mu);
                        seen.push_back(args);
                      }
                      if (name != "attachment_upload" || alwaysBusy || uploads.fetch_add(1) < 2) {
                        return busy;
                      }
                      return mcp::ToolStructuredResult(JSON{{"id", "blob_plain_1"}});
                    });
  }
  Endpoint endpoint(*server);
  client::Config cfg;
  cfg.Server = "http://127.0.0.1:" + std::to_string(endpoint.port());
  cfg.Token = "tok";
  auto session = RemoteSession::open(cfg);
  ASSERT_TRUE(session) << session.error();
  const JSON args{{"channel_id", "ch_1"}, {"name", "a.txt"}, {"data", "eA=="}};

  auto stored = (*session)->callTool(Context::Background(), "attachment_upload", args);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["structuredContent"]["id"], "blob_plain_1") << stored->dump();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 3u);
    for (const JSON& a : seen) {
      EXPECT_EQ(a, args);
    }
  }

  alwaysBusy = true;
  auto stuck = (*session)->callTool(Context::Background(), "attachment_upload", args);
  ASSERT_TRUE(stuck);
  EXPECT_TRUE(stuck->value("isError", false));
  const std::string text = (*stuck)["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("the server is busy: ")) << text;
  EXPECT_TRUE(text.ends_with("(Media transfer capacity is busy. Retry shortly.)")) << text;

  auto other = (*session)->callTool(Context::Background(), "other_tool", args);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, busy) << "only uploads are called again";
  (*session)->close();
  client::SetBusyRetry(saved);
}

}  // namespace
}  // namespace ostrel::inbox

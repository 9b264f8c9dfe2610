// Messages of 24 MB pass every transport (kept apart: on this kind of machine they are slow, and
// ctest runs this binary beside the others).
#include <csignal>

#include <gtest/gtest.h>
#include <unistd.h>

#include "http_fixture.h"
#include "mcp/client.h"
#include "mcp/http_client_connection.h"
#include "mcp/stream_connection.h"
#include "peer.h"
#include "sample_server.h"

namespace ostrel::mcp {
namespace {

TEST(McpLargeMessages, PassTheLineTransportBothWays) {
  auto server = testing::MakeSampleServer();
  std::signal(SIGPIPE, SIG_IGN);
  int c2s[2];
  int s2c[2];
  ASSERT_EQ(pipe(c2s), 0);
  ASSERT_EQ(pipe(s2c), 0);
  struct Closer {
    int* fds[2];
    ~Closer() {
      for (int* p : fds) {
        close(p[0]);
        close(p[1]);
      }
    }
  } closer{{c2s, s2c}};
  testing::Serving serving(*server, std::make_unique<StreamConnection>(c2s[0], s2c[1]));
  Client client({{"c", "1", ""}}, std::make_unique<StreamConnection>(s2c[0], c2s[1]));
  auto ctx = Context::Background();
  ASSERT_TRUE(client.Connect(ctx));
  const std::string big(24u << 20, 'a');
  auto echo = client.CallTool(ctx, "echo", {{"text", big}});
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ((*echo)["content"][0]["text"].get_ref<const std::string&>().size(), big.size());
}

TEST(McpLargeMessages, PassStreamableHttpBothWays) {
  auto server = testing::MakeSampleServer();
  testing::HttpFixture http(*server);
  Client client({{"c", "1", ""}},
                std::make_unique<HttpClientConnection>(HttpClientOptions{http.url(), ""}));
  auto ctx = Context::Background();
  ASSERT_TRUE(client.Connect(ctx));
  const std::string big(24u << 20, 'b');
  auto echo = client.CallTool(ctx, "echo", {{"text", big}});
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ((*echo)["content"][0]["text"].get_ref<const std::string&>().size(), big.size());
}

}  // namespace
}  // namespace ostrel::mcp

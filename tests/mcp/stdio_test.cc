// The line transport over real pipes: large messages, oversized lines, replies after the end of
// input, one writer for replies and notifications, and the input watched before a server serves
// it.
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "mcp/client.h"
#include "mcp/stream_connection.h"
#include "mcp/watched_connection.h"
#include "peer.h"
#include "sample_server.h"

namespace ostrel::mcp {
namespace {

// Two pipes: the server reads c2s and writes s2c.
struct Pipes {
  int c2s[2];
  int s2c[2];
  Pipes() {
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(pipe(c2s), 0);
    EXPECT_EQ(pipe(s2c), 0);
  }
  ~Pipes() {
    for (int fd : {c2s[0], c2s[1], s2c[0], s2c[1]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  // Once the server is done writing: all it wrote.
  std::string serverOutput() {
    close(s2c[1]);
    s2c[1] = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(s2c[0], buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

TEST(McpStdio, OversizedLineIsRefusedAndTheNextMessageStillWorks) {
  auto server = testing::MakeSampleServer();
  Pipes p;
  testing::Serving serving(*server, std::make_unique<StreamConnection>(p.c2s[0], p.s2c[1], 1 << 20));
  testing::RawPeer peer(std::make_unique<StreamConnection>(p.s2c[0], p.c2s[1]));
  peer.Send(EncodeRequest(1, "tools/call",
                          {{"name", "echo"}, {"arguments", {{"text", std::string(2 << 20, 'x')}}}}));
  auto refused = peer.Next();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["code"], kInvalidRequest);
  EXPECT_TRUE((*refused)["id"].is_null());
  JSON pong = peer.Exchange(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(pong["id"], 2);
  EXPECT_TRUE(pong.contains("result"));
}

TEST(McpStdio, RequestsReadBeforeEndOfInputAreStillAnswered) {
  auto server = testing::MakeSampleServer();
  Pipes p;
  const std::string input = R"({"jsonrpc":"2.0","id":0,"method":"ping"})" "\n" "\n"
                            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"notify"}})" "\n";
  ASSERT_EQ(write(p.c2s[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(p.c2s[1]);
  p.c2s[1] = -1;
  {
    StreamConnection conn(p.c2s[0], p.s2c[1]);
    server->Serve(Context::Background(), conn);  // returns at end of input, after the replies
  }
  const std::string out = p.serverOutput();
  // Four whole lines: the pong, two notifications, the call's result (blank input lines ignored).
  std::vector<JSON> lines;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(JSON::parse(out.substr(start, nl - start)));
  }
  ASSERT_EQ(lines.size(), 4u) << out;
  int results = 0;
  int notes = 0;
  for (const auto& l : lines) {
    results += l.contains("result");
    notes += l.contains("method");
  }
  EXPECT_EQ(results, 2);
  EXPECT_EQ(notes, 2);
}

// All the peer sends reaches the server once it serves, also past the messages that wait for
// it; the end of the input is heard before that, while nothing serves yet (with few
// enough messages waiting); closing from this side is not the peer's end.
TEST(McpStdio, AWatchedInputIsHeardBeforeTheServerStarts) {
  auto server = testing::MakeSampleServer();
  for (const int count : {3, static_cast<int>(kMaxEarlyMessages) + 36}) {
    SCOPED_TRACE(count);
    Pipes p;
    std::string input;
    for (int i = 0; i < count; ++i) {
      input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n";
    }
    ASSERT_EQ(write(p.c2s[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(p.c2s[1]);
    p.c2s[1] = -1;
    std::atomic<int> ends{0};
    {
      WatchedConnection conn(std::make_unique<StreamConnection>(p.c2s[0], p.s2c[1]),
                             [&] { ++ends; });
      if (count <= static_cast<int>(kMaxEarlyMessages)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ends == 0 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(ends, 1) << "the end of the input went unheard while nothing served";
      }
      server->Serve(Context::Background(), conn);
    }
    EXPECT_EQ(ends, 1);
    const std::string out = p.serverOutput();
    // Requests run side by side, so their answers come in any order: each once.
    std::vector<int> answered(count, 0);
    for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      const int id = JSON::parse(out.substr(start, nl - start)).value("id", -1);
      ASSERT_TRUE(id >= 0 && id < count) << out;
      ++answered[id];
    }
    EXPECT_EQ(answered, std::vector<int>(count, 1)) << out;
  }

  Pipes p;
  std::atomic<int> ends{0};
  {
    WatchedConnection conn(std::make_unique<StreamConnection>(p.c2s[0], p.s2c[1]),
                           [&] { ++ends; });
    conn.Close();
  }
  EXPECT_EQ(ends, 0) << "this side's close was taken for the peer's end";
}

}  // namespace
}  // namespace ostrel::mcp

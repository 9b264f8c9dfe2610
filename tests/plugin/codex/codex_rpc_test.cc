// The Codex JSON-RPC client against a scripted peer on the other end of a socket pair, and
// against real child processes.
#include "plugin/codex/codex_rpc.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "plugin/codex/codex_peer.h"
#include "plugin/plugin_fixture.h"

namespace ostrel::plugin {
namespace {

TEST(CodexRPCTest, RequestsCountFromOneAndOnlyTheSameRawIdAnswers) {
  ScriptedPeer peer;
  std::thread script([&] {
    JSON first = peer.nextJSON();
    EXPECT_EQ(first, JSON::parse(R"({"id":1,"method":"thread/loaded/list","params":{}})"));
    EXPECT_FALSE(first.contains("jsonrpc"));
    // Neither a string "1" nor 1.0 answers request 1; a response to another id is skipped.
    peer.line(R"({"id":"1","result":{"wrong":"string"}})");
    // As numbers 1.0 and 1 are equal, so the match must be on the id as written. Spaces around the
    // id do not count, as the accepted answer below shows.
    peer.line(R"({"id":1.0,"result":{"wrong":"float"}})");
    peer.line(R"({"id":7,"result":{"wrong":"other"}})");
    peer.line(R"({"id": 1 ,"result": {"data":["t"],"nextCursor":null}})");
    JSON second = peer.nextJSON();
    EXPECT_EQ(second["id"], 2);
    // A null result is still a result and comes back as the text "null"; only a response without
    // the member is an error.
    peer.line(R"({"id":2,"result":null})");
  });
  auto r = peer.rpc->call("thread/loaded/list", JSON::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"data":["t"],"nextCursor":null})");  // raw, as the peer wrote it
  auto second = peer.rpc->call("thread/loaded/list", JSON::object());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "null");
  script.join();
}

TEST(CodexRPCTest, ServerRequestsDuringACallAreAnsweredInOrder) {
  ScriptedPeer peer;
  std::vector<std::string> notices;
  std::thread script([&] {
    EXPECT_EQ(peer.nextJSON()["method"], "turn/start");
    // The real app-server numbers its own requests from 0.
    peer.line(R"({"id":0,"method":"item/tool/call","params":{"tool":"x"}})");
    // Without a handle callback the client refuses the request itself and goes on waiting for its
    // own answer. The id 0 is echoed like another id and not taken for a missing one.
    EXPECT_EQ(peer.next(),
              R"({"id":0,"error":{"code":-32601,"message":)"
              R"("Ostrel has no approval or input handler for this request"}})");
    peer.line(R"({"method":"turn/started","params":{"n":1}})");  // dropped: no notice callback
    peer.line(R"({"id":1,"result":{"turn":{"id":"t1"}}})");
    // Waiting for request 2 ensures that the callbacks, set between the two calls, are in place
    // before the peer sends anything that needs them.
    EXPECT_EQ(peer.nextJSON()["id"], 2);
    peer.line(R"({"id":"req-a","method":"item/tool/call","params":{"ok":true}})");
    EXPECT_EQ(peer.next(), R"({"id":"req-a","result":{"answered":true}})");
    peer.line(R"({"id":{"n":1},"method":"item/tool/call","params":{"ok":false}})");
    // An id that is an object goes back unchanged, and the quotes in the handler's error text are
    // escaped.
    EXPECT_EQ(peer.next(), R"({"id":{"n":1},"error":{"code":-32601,"message":"refused \"x\""}})");
    peer.line(R"({"method":"turn/completed","params":{"turn":{"status":"completed"}}})");
    peer.line(R"({"id":2,"result":{}})");
  });
  auto first = peer.rpc->call("turn/start", JSON::object());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, R"({"turn":{"id":"t1"}})");

  peer.rpc->handle = [](const std::string& method,
                        const std::string& params) -> tl::expected<JSON, std::string> {
    EXPECT_EQ(method, "item/tool/call");
    if (JSON::parse(params)["ok"] == true) {
      return JSON{{"answered", true}};
    }
    // An error returned here does not fail the call in progress; it becomes the message of the
    // answer sent to the peer.
    return tl::unexpected(std::string("refused \"x\""));
  };
  peer.rpc->notice = [&](const std::string& method, const std::string& params) {
    notices.push_back(method + " " + params);
  };
  auto second = peer.rpc->call("turn/start", JSON::object());
  ASSERT_TRUE(second) << second.error();
  script.join();
  // Only the second call's notification is listed, because turn/started came before the callback
  // was set.
  EXPECT_EQ(notices,
            std::vector<std::string>{R"(turn/completed {"turn":{"status":"completed"}})"});
}

TEST(CodexRPCTest, ResponsesWithoutAResultFail) {
  struct Case {
    std::string response;
    std::string error;
  };
  // An error wins over a result when both are there, an error without a message leaves the text
  // after the prefix empty, and a null error counts as none.
  const Case cases[] = {
      {R"({"id":1,"error":{"code":-1,"message":"x"}})", "Codex thread/start: x"},
      {R"({"id":1,"error":{"code":-1}})", "Codex thread/start: "},
      {R"({"id":1,"result":{},"error":{"message":"both"}})", "Codex thread/start: both"},
      {R"({"id":1})", "Codex response has no result"},
      {R"({"id":1,"error":null})", "Codex response has no result"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer;
    // The answer can be sent ahead of the request because the first id is known to be 1; the
    // socket holds it until the client reads.
    peer.line(c.response);
    auto r = peer.rpc->call("thread/start", JSON::object());
    ASSERT_FALSE(r) << c.response;
    EXPECT_EQ(r.error(), c.error) << c.response;
    // An error answer leaves the connection usable.
    peer.line(R"({"id":2,"result":true})");
    EXPECT_EQ(peer.rpc->call("thread/start", JSON::object()).value_or(""), "true");
  }
}

TEST(CodexRPCTest, ABadFrameFailsTheWaitingCallOnceAndEndsTheConnection) {
  // In order: an empty line, text that is not JSON, an array, a method that is not a string, an
  // error that is not an object, and an object without its closing brace.
  const std::string cases[] = {"", "not json", "[1]", R"({"method":5})", R"({"id":1,"error":"x"})",
                               R"({"id":1,"result":{})"};
  for (const auto& frame : cases) {
    ScriptedPeer peer;
    peer.line(frame);
    peer.line(R"({"id":1,"result":{}})");  // never read: the connection ended before it
    auto r = peer.rpc->call("initialize", JSON::object());
    ASSERT_FALSE(r) << frame;
    EXPECT_TRUE(r.error().starts_with("decode Codex message: ")) << frame << ": " << r.error();
    auto after = peer.rpc->read();
    ASSERT_FALSE(after) << frame;
    EXPECT_EQ(after.error(), kCodexClosed) << frame;
  }
}

TEST(CodexRPCTest, FramesQueuedBeforeTheEndAreStillDelivered) {
  ScriptedPeer peer;
  // The three frames end in CRLF, in LF and in nothing; the end of the stream completes the last
  // one.
  peer.send("{\"method\":\"a\"}\r\n{\"method\":\"b\"}\n{\"method\":\"c\"}");  // no last newline
  peer.hangUp();
  for (const char* want : {"a", "b", "c"}) {
    auto m = peer.rpc->read();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->Method, want);
  }
  // Read twice to show that the closed state stays and is not reported just once.
  for (int i = 0; i < 2; ++i) {
    auto m = peer.rpc->read();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), kCodexClosed);
  }
}

TEST(CodexRPCTest, AFrameMayHoldEightMebibytesAndNoMore) {
  // {"method":"n","params":"xxx..."} padded to the exact size.
  auto frameOf = [](size_t size) {
    const std::string head = R"({"method":"n","params":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  for (size_t size : {kCodexMaxFrame, kCodexMaxFrame + 1}) {
    ScriptedPeer peer;
    // Eight mebibytes can be more than the socket buffers hold, so sending from the reading thread
    // could block for good.
    std::thread writer([&] {
      // The line ending does not count towards the limit: the first size is accepted even with
      // these two more bytes.
      peer.send(frameOf(size) + "\r\n");
      peer.hangUp();
    });
    auto m = peer.rpc->read();
    writer.join();
    if (size == kCodexMaxFrame) {
      ASSERT_TRUE(m) << m.error();
      // The head has 24 characters and the tail 2, which leaves size - 26 for the x's. Params is
      // the raw JSON with its two quotes, so it has size - 24.
      EXPECT_EQ(m->Params.size(), size - 24);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), "Codex frame exceeds 8 MiB");
    }
  }
}

TEST(CodexRPCTest, InitializeIntroducesTheClientThenConfirms) {
  ScriptedPeer peer;
  peer.line(R"({"id":1,"result":{"userAgent":"codex"}})");
  ASSERT_TRUE(peer.rpc->initialize());
  // Compared as parsed JSON, so the order of the members does not matter.
  EXPECT_EQ(peer.nextJSON(), JSON::parse(R"({"id":1,"method":"initialize","params":{
      "clientInfo":{"name":"ostrel","version":"0.4.0"},
      "capabilities":{"experimentalApi":true}}})"));
  // Compared as text, which also shows that the confirmation has neither an id nor params.
  EXPECT_EQ(peer.next(), R"({"method":"initialized"})");

  ScriptedPeer refused;
  refused.line(R"({"id":1,"error":{"message":"not now"}})");
  auto r = refused.rpc->initialize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Codex initialize: not now");
}

// A peer flooding notifications fills the queue; closing must not wait for a reader.
TEST(CodexRPCTest, CloseEndsAReceiverBlockedOnAFullQueue) {
  ScriptedPeer peer;
  for (int i = 0; i < 64; ++i) {
    peer.line(R"({"method":"flood"})");
  }
  auto first = peer.rpc->read();  // the receiver is running and the queue fills behind it
  ASSERT_TRUE(first);
  peer.rpc->close();
  size_t drained = 0;
  // Frames queued before the close can still be read, so the loop may run a few times, but not
  // more often than the queue has places.
  while (peer.rpc->read()) {
    ++drained;
  }
  EXPECT_LE(drained, kCodexQueueSize);
  EXPECT_EQ(peer.rpc->read().error(), kCodexClosed);
}

TEST(CodexRPCTest, AWriteToAPeerThatLeftFails) {
  // One socket pair for each direction; index 0 is the peer's end and index 1 the client's.
  int toClient[2];
  int toPeer[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toClient), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toPeer), 0);
  auto rpc = newCodexRPC(toPeer[1], toClient[1]);
  ::close(toPeer[0]);
  ::close(toClient[0]);
  // By default, writing to a socket whose other end is closed raises SIGPIPE, which would end the
  // test program. The call has to come back with an error instead.
  auto r = rpc->call("initialize", JSON::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("write to Codex: ")) << r.error();
}

TEST(CodexRPCTest, BoundedLogKeepsTheLastFourKibibytes) {
  BoundedLog log;
  EXPECT_EQ(log.Write("  first\n"), 8u);
  EXPECT_EQ(log.String(), "first");
  const std::string big(5000, 'a');
  // The return value counts all 5000 bytes as taken, although only the last part is kept.
  EXPECT_EQ(log.Write(big), 5000u);
  log.Write("tail\n");
  const std::string kept = log.String();
  // The last 4096 bytes are 4091 times "a" and the 5 bytes of "tail" with its newline; trimming
  // the newline leaves 4095.
  EXPECT_EQ(kept.size(), kCodexLogBytes - 1);  // the trailing newline is trimmed
  EXPECT_TRUE(kept.ends_with("atail"));
  EXPECT_EQ(kept.find("first"), std::string::npos);
}

// ---- the child transport ----

// Running, as opposed to gone or a zombie nobody reaped yet.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name in parentheses may itself contain ')', so the last one is used and the state
  // letter stands two places after it. A missing file gives an empty string and counts as not
  // alive.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits (bounded) until `pid` is gone.
bool gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (!alive(pid)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t readPid(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    // The shell creates the file before echo fills it, so an empty file is tried again like a
    // missing one. After about 10 s the result is 0, which no caller accepts as a pid.
    if (in >> pid && pid > 0) {
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Like the npm `codex` launcher: a shell that starts the real server as its own child. Closing
// must end both.
TEST(CodexRPCTest, ChildAndWhatItStartedEndWithTheClose) {
  testing::StateDir dir;
  const std::string pidFile = dir.path() + "/server.pid";
  // The background sleep plays the server and the shell the launcher. The loop answers each line
  // with id 1, which fits only the first request of a connection.
  const std::string script =
      "sleep 300 & echo $! > " + pidFile +
      "; echo 'launcher says hi' >&2; while read line; do echo '{\"id\":1,\"result\":{}}'; done";
  auto child = startCodexRPC(Context::Background(), "sh", {"-c", script});
  ASSERT_TRUE(child) << child.error();
  auto r = child->rpc->call("initialize", JSON::object());
  ASSERT_TRUE(r) << r.error();
  const pid_t server = readPid(pidFile);
  ASSERT_GT(server, 0);
  EXPECT_TRUE(alive(server));
  // Standard error comes by another way than the answer, so the log may still be empty when the
  // call returns.
  for (int i = 0; i < 1000 && child->log->String().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(child->rpc->diagnostics(), "launcher says hi");
  child->rpc->close();
  // The sleep is not a direct child of the test, so its end is polled for; the launcher is checked
  // once, right after, without waiting.
  EXPECT_TRUE(gone(server));
  EXPECT_FALSE(alive(child->pid));
}

TEST(CodexRPCTest, TheContextBoundsACallToASilentChild) {
  testing::StateDir dir;
  const std::string pidFile = dir.path() + "/server.pid";
  auto ctx = Context::WithCancel(Context::Background());
  // The final wait keeps the shell running without reading or answering, so only the cancelled
  // context can end the call.
  auto child = startCodexRPC(ctx, "sh", {"-c", "sleep 300 & echo $! > " + pidFile + "; wait"});
  ASSERT_TRUE(child) << child.error();
  const pid_t server = readPid(pidFile);
  ASSERT_GT(server, 0);
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  auto r = child->rpc->call("initialize", JSON::object());
  // Joined before the first assertion, since returning with the thread still joinable would end
  // the program.
  cancel.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCodexClosed);
  EXPECT_TRUE(gone(server));
}

TEST(CodexRPCTest, AChildsLastFramesAreReadAfterItExited) {
  auto child = startCodexRPC(Context::Background(), "sh",
                             {"-c", R"(printf '{"method":"a"}\n{"method":"b"}'; echo bye >&2)"});
  ASSERT_TRUE(child) << child.error();
  for (const char* want : {"a", "b"}) {
    auto m = child->rpc->read();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->Method, want);
  }
  EXPECT_EQ(child->rpc->read().error(), kCodexClosed);
  // The log is read without polling here, so the test relies on close having collected the rest of
  // standard error.
  child->rpc->close();
  EXPECT_EQ(child->log->String(), "bye");
}

TEST(CodexRPCTest, AProgramThatCannotStartIsAnError) {
  // The failure is reported by the start itself, so a caller never gets a connection to a program
  // that did not run.
  auto child = startCodexRPC(Context::Background(), "/nonexistent/codex", {"app-server"});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().starts_with("start Codex: ")) << child.error();
}

}  // namespace
}  // namespace ostrel::plugin

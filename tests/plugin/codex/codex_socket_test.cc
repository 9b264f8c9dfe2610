// The WebSocket transport of the Codex client against a loopback Beast server: over TCP, over
// a Unix socket, and over TLS with a certificate made for the test.
#include "plugin/codex/codex_socket.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "plugin/codex/codex_delivery.h"
#include "plugin/plugin_fixture.h"
#include "support/scoped_env.h"
#include "support/test_tls.h"

namespace ostrel::plugin {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using unixSocket = boost::asio::local::stream_protocol;
using testing::ScopedEnv;

// What the server saw of its one connection.
struct Seen {
  std::mutex mu;
  int requests = 0;
  std::optional<std::string> authorization;
  std::string host;
  std::string target;
  std::vector<std::string> methods;  // of the requests, in order
  beast::error_code end;  // how the WebSocket read ended: websocket::error::closed after a
                          // close frame, a stream error when the connection just went
  bool ended = false;
};

constexpr const char* kLoadedThread = "0e3c9d4e-1111-2222-3333-444455556666";

// kRpc: the answers below. kAppServer: the same, but "thread/loaded/list" lists kLoadedThread,
// as an app-server running that task does. kDeaf: answers the first request, then reads
// nothing more (not even a close frame) until the test ends. kRedirect: a redirect instead of
// the upgrade.
enum class Answer { kRpc, kAppServer, kDeaf, kRedirect };

// Answers requests with {"id": id, "result": {"method": method}}; "big" first sends a
// notification of exactly params.size bytes; "silent" is never answered.
template <class Stream>
void serveOne(Stream& stream, Answer answer, Seen& seen, const std::atomic<bool>& stop) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  beast::error_code ec;
  http::read(stream, buf, req, ec);
  if (ec) {
    return;
  }
  {
    std::lock_guard lock(seen.mu);
    ++seen.requests;
    if (auto it = req.find(http::field::authorization); it != req.end()) {
      seen.authorization = std::string(it->value());
    }
    seen.host = std::string(req[http::field::host]);
    seen.target = std::string(req.target());
  }
  if (answer == Answer::kRedirect) {
    http::response<http::empty_body> res{http::status::found, req.version()};
    res.set(http::field::location, "ws://127.0.0.1:9/elsewhere");
    res.prepare_payload();
    http::write(stream, res, ec);
    return;
  }
  websocket::stream<Stream&> ws(stream);
  ws.read_message_max(64 << 20);
  ws.accept(req, ec);
  while (!ec) {
    beast::flat_buffer msg;
    ws.read(msg, ec);
    if (ec) {
      break;
    }
    JSON frame = JSON::parse(beast::buffers_to_string(msg.data()), nullptr, false);
    if (!frame.is_object() || !frame.contains("id") || !frame.contains("method")) {
      continue;
    }
    const std::string method = frame["method"];
    {
      std::lock_guard lock(seen.mu);
      seen.methods.push_back(method);
    }
    if (method == "silent") {
      continue;
    }
    if (method == "big") {
      const size_t size = frame["params"]["size"];
      const std::string head = R"({"method":"n","params":")";
      const std::string text = head + std::string(size - head.size() - 2, 'x') + "\"}";
      ws.write(net::buffer(text), ec);
    }
    JSON reply{{"id", frame["id"]}, {"result", {{"method", method}}}};
    if (answer == Answer::kAppServer && method == "thread/loaded/list") {
      reply["result"] = JSON{{"data", {kLoadedThread}}, {"nextCursor", nullptr}};
    }
    ws.write(net::buffer(reply.dump()), ec);
    if (answer == Answer::kDeaf) {
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return;
    }
  }
  std::lock_guard lock(seen.mu);
  seen.end = ec;
  seen.ended = true;
}

// One connection served on a thread; the destructor stops a server that nobody dialled.
class TestServer {
 public:
  // TCP on 127.0.0.1, TLS when `tls` is given.
  TestServer(Answer answer, ssl::context* tls = nullptr)
      : tcpAcceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = tcpAcceptor_.local_endpoint().port();
    thread_ = std::thread([this, answer, tls] {
      if (!waitForClient(tcpAcceptor_.native_handle())) {
        return;
      }
      tcp::socket sock(ioc_);
      tcpAcceptor_.accept(sock);
      if (tls == nullptr) {
        serveOne(sock, answer, seen, stop_);
        return;
      }
      ssl::stream<tcp::socket&> stream(sock, *tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) {
        serveOne(stream, answer, seen, stop_);
      }
    });
  }
  // On a Unix socket at `path`.
  TestServer(Answer answer, const std::string& path)
      : tcpAcceptor_(ioc_), unixAcceptor_(std::in_place, ioc_, unixSocket::endpoint(path)) {
    thread_ = std::thread([this, answer] {
      if (!waitForClient(unixAcceptor_->native_handle())) {
        return;
      }
      unixSocket::socket sock(ioc_);
      unixAcceptor_->accept(sock);
      serveOne(sock, answer, seen, stop_);
    });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
  }

  [[nodiscard]] unsigned short port() const { return port_; }
  // Waits (bounded) until the connection's read ended.
  bool waitEnded() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(seen.mu);
        if (seen.ended) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Seen seen;

 private:
  bool waitForClient(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        return true;
      }
    }
    return false;
  }

  net::io_context ioc_;
  tcp::acceptor tcpAcceptor_;
  std::optional<unixSocket::acceptor> unixAcceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A certificate for localhost from a CA made for the test, and the server's TLS context with it.
struct TestTLS {
  testing::StateDir dir;
  std::string caFile = dir.path() + "/ca.pem";
  ssl::context server{ssl::context::tls_server};
  TestTLS() {
    const testing::TestCert ca = testing::MakeTestCA();
    const testing::TestCert cert = testing::IssueTestCert(ca, "DNS:localhost");
    std::ofstream(caFile) << ca.cert;
    server.use_certificate_chain(net::buffer(cert.cert));
    server.use_private_key(net::buffer(cert.key), ssl::context::pem);
  }
};

CodexTarget wsTarget(unsigned short port, std::string tokenEnv = "") {
  return CodexTarget{"ws://127.0.0.1:" + std::to_string(port), std::move(tokenEnv), "", "test"};
}

TEST(CodexSocketTest, BearerHeaderOnlyForANonEmptyCredential) {
  ScopedEnv tok("OSTREL_TEST_WS_TOKEN", "s3cret");
  struct Case {
    std::string tokenEnv;
    std::optional<std::string> header;
  };
  const Case cases[] = {{"OSTREL_TEST_WS_TOKEN", "Bearer s3cret"}, {"", std::nullopt}};
  for (const auto& c : cases) {
    TestServer server(Answer::kRpc);
    auto rpc = openCodexTarget(Context::Background(), wsTarget(server.port(), c.tokenEnv));
    ASSERT_TRUE(rpc) << rpc.error();
    ASSERT_TRUE((*rpc)->initialize());
    auto r = (*rpc)->call("thread/loaded/list", JSON::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, R"({"method":"thread/loaded/list"})");
    std::lock_guard lock(server.seen.mu);
    EXPECT_EQ(server.seen.authorization, c.header) << c.tokenEnv;
    EXPECT_EQ(server.seen.host, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(server.seen.target, "/");
  }
}

TEST(CodexSocketTest, TheControlSocketIsDialledWithTheLocalhostURL) {
  testing::StateDir dir;
  const std::string home = dir.path() + "/ch";
  std::filesystem::create_directories(home + "/app-server-control");
  const std::string explicitPath = dir.path() + "/explicit.sock";
  for (const std::string& endpoint : {std::string("unix://"), "unix://" + explicitPath}) {
    ScopedEnv codexHome("CODEX_HOME", home.c_str());
    const std::string path = endpoint == "unix://"
                                 ? home + "/app-server-control/app-server-control.sock"
                                 : explicitPath;
    std::filesystem::remove(path);
    TestServer server(Answer::kRpc, path);
    auto rpc = openCodexTarget(Context::Background(), CodexTarget{endpoint, "", "", "test"});
    ASSERT_TRUE(rpc) << endpoint << ": " << rpc.error();
    auto r = (*rpc)->call("config/mcpServer/reload", JSON::object());
    ASSERT_TRUE(r) << r.error();
    std::lock_guard lock(server.seen.mu);
    EXPECT_EQ(server.seen.host, "localhost") << endpoint;
    EXPECT_EQ(server.seen.target, "/") << endpoint;
    EXPECT_FALSE(server.seen.authorization.has_value()) << endpoint;
  }
}

TEST(CodexSocketTest, TheDefaultSocketFollowsCodexHomeThenHome) {
  struct Case {
    const char* codexHome;
    const char* home;
    std::string want;  // empty: an error
  };
  const Case cases[] = {
      {"/h", "/home/u", "/h/app-server-control/app-server-control.sock"},
      {"", "/home/u", "/home/u/.codex/app-server-control/app-server-control.sock"},
      {nullptr, "/home/u", "/home/u/.codex/app-server-control/app-server-control.sock"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv codexHome("CODEX_HOME", c.codexHome);
    ScopedEnv home("HOME", c.home);
    auto got = defaultCodexSocket();
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CodexSocketTest, ASocketPathTooLongForTheAddressIsRefusedNotCut) {
  const std::string longDir = "/tmp/" + std::string(120, 'd');
  ScopedEnv codexHome("CODEX_HOME", longDir.c_str());
  for (const std::string& endpoint : {"unix://" + longDir + "/c.sock", std::string("unix://")}) {
    auto rpc = openCodexTarget(Context::Background(), CodexTarget{endpoint, "", "", "test"});
    ASSERT_FALSE(rpc) << endpoint;
    EXPECT_NE(rpc.error().find("longer than a Unix socket address holds"), std::string::npos)
        << rpc.error();
    EXPECT_NE(rpc.error().find(longDir), std::string::npos) << rpc.error();
  }
}

TEST(CodexSocketTest, InvalidTargetsAndCredentialsFailBeforeDialling) {
  ScopedEnv unset("OSTREL_TEST_WS_UNSET", nullptr);
  struct Case {
    CodexTarget target;
    std::string error;
  };
  const Case cases[] = {
      {{"ws://10.0.0.5:4500", "", "", ""}, "non-local Codex WebSockets require wss://"},
      {{"unix:///tmp/c.sock", "T", "", ""}, "Unix socket targets do not use bearer auth"},
      {{"ws://127.0.0.1:9", "OSTREL_TEST_WS_UNSET", "", ""},
       "Codex endpoint credential is unavailable in this runtime"},
  };
  for (const auto& c : cases) {
    auto rpc = openCodexTarget(Context::Background(), c.target);
    ASSERT_FALSE(rpc) << c.target.Endpoint;
    EXPECT_EQ(rpc.error(), c.error);
  }
}

TEST(CodexSocketTest, ARedirectIsNotFollowed) {
  TestServer server(Answer::kRedirect);
  auto rpc = openCodexTarget(Context::Background(), wsTarget(server.port()));
  ASSERT_FALSE(rpc);
  EXPECT_NE(rpc.error().find("(HTTP 302)"), std::string::npos) << rpc.error();
  std::lock_guard lock(server.seen.mu);
  EXPECT_EQ(server.seen.requests, 1);
}

TEST(CodexSocketTest, MessagesAreBoundedAtEightMebibytes) {
  for (size_t size : {kCodexMaxFrame, kCodexMaxFrame + 1}) {
    TestServer server(Answer::kRpc);
    auto rpc = openCodexTarget(Context::Background(), wsTarget(server.port()));
    ASSERT_TRUE(rpc) << rpc.error();
    auto r = (*rpc)->call("big", JSON{{"size", size}});
    if (size == kCodexMaxFrame) {
      ASSERT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("read from Codex: ")) << r.error();
      EXPECT_EQ((*rpc)->read().error(), kCodexClosed);
    }
  }
}

// The app-server logs every connection that ends without a close frame. A push (a turn into
// the task) and a connection check (is the task loaded) each open one, over whichever
// transport the target names, and each ends it with the closing handshake: the server reads a
// close frame before the stream ends.
TEST(CodexSocketTest, APushAndACheckEndWithTheClosingHandshake) {
  TestTLS tls;
  ScopedEnv certFile("SSL_CERT_FILE", tls.caFile.c_str());
  ScopedEnv certDir("SSL_CERT_DIR", "/nonexistent");
  const std::string socketPath = tls.dir.path() + "/app-server.sock";

  enum class Over { kWs, kWss, kControlSocket };
  struct Case {
    Over over;
    bool push;  // false: a connection check
  };
  const Case cases[] = {{Over::kWs, true},  {Over::kWs, false},
                        {Over::kWss, true}, {Over::kControlSocket, false}};
  for (const Case& c : cases) {
    const char* over = c.over == Over::kWs ? "ws" : c.over == Over::kWss ? "wss" : "unix";
    SCOPED_TRACE(std::string(c.push ? "push" : "check") + " over " + over);
    std::optional<TestServer> server;
    CodexTarget target;
    switch (c.over) {
      case Over::kWs:
        server.emplace(Answer::kAppServer);
        target = wsTarget(server->port());
        break;
      case Over::kWss:
        server.emplace(Answer::kAppServer, &tls.server);
        target = CodexTarget{"wss://localhost:" + std::to_string(server->port()), "", "", "test"};
        break;
      case Over::kControlSocket:
        std::filesystem::remove(socketPath);
        server.emplace(Answer::kAppServer, socketPath);
        target = CodexTarget{"unix://" + socketPath, "", "", "test"};
        break;
    }
    std::optional<JSON> payload;
    if (c.push) {
      payload = JSON{{"kind", "message"}, {"event_seq", 7}};
    }
    auto ok = codexCallTarget(Context::Background(), kLoadedThread, payload, target);
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_TRUE(server->waitEnded());
    std::lock_guard lock(server->seen.mu);
    std::vector<std::string> want = {"initialize", "thread/loaded/list"};
    if (c.push) {
      want.push_back("turn/start");
    }
    EXPECT_EQ(server->seen.methods, want);
    EXPECT_EQ(server->seen.end, websocket::error::closed)
        << "the connection ended without a close frame: " << server->seen.end.message();
  }
}

// A peer that never answers the close frame holds the close only a moment: the connection is
// then dropped.
TEST(CodexSocketTest, ACloseThatThePeerNeverAnswersEndsWithoutIt) {
  TestServer server(Answer::kDeaf);
  auto rpc = openCodexTarget(Context::Background(), wsTarget(server.port()));
  ASSERT_TRUE(rpc) << rpc.error();
  ASSERT_TRUE((*rpc)->call("initialize", JSON::object()));
  const auto asked = std::chrono::steady_clock::now();
  (*rpc)->close();
  // Generous: it only tells a bounded wait from one that lasts as long as the peer.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  EXPECT_EQ((*rpc)->read().error(), kCodexClosed);
}

TEST(CodexSocketTest, TheContextBoundsTheConnection) {
  TestServer server(Answer::kRpc);
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto rpc = openCodexTarget(ctx, wsTarget(server.port()));
  ASSERT_TRUE(rpc) << rpc.error();
  auto r = (*rpc)->call("silent", JSON::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(ctx->Done());
}

// ---- TLS ----

TEST(CodexSocketTest, WssChecksTheCertificateAndTheHostName) {
  TestTLS tls;

  ScopedEnv tok("OSTREL_TEST_WSS_TOKEN", "s3cret");
  struct Case {
    std::string name;
    bool trusted;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"trusted, named host", true, "localhost", true},
      {"untrusted certificate", false, "localhost", false},
      {"trusted, but not issued for the address dialled", true, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    ScopedEnv certFile("SSL_CERT_FILE", c.trusted ? tls.caFile.c_str() : "/dev/null");
    ScopedEnv certDir("SSL_CERT_DIR", "/nonexistent");
    TestServer server(Answer::kRpc, &tls.server);
    CodexTarget target{"wss://" + c.host + ":" + std::to_string(server.port()),
                       "OSTREL_TEST_WSS_TOKEN", "", "test"};
    auto rpc = openCodexTarget(Context::Background(), target);
    if (c.ok) {
      ASSERT_TRUE(rpc) << c.name << ": " << rpc.error();
      ASSERT_TRUE((*rpc)->call("initialize", JSON::object())) << c.name;
      std::lock_guard lock(server.seen.mu);
      EXPECT_EQ(server.seen.authorization, "Bearer s3cret");
    } else {
      ASSERT_FALSE(rpc) << c.name;
      EXPECT_TRUE(rpc.error().starts_with("Codex TLS handshake: ")) << rpc.error();
      // The credential never left: no HTTP request reached the server.
      std::lock_guard lock(server.seen.mu);
      EXPECT_EQ(server.seen.requests, 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrel::plugin

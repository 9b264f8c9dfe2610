// The Codex client's wss:// trusts what the system trusts: a server whose certificate a
// throwaway authority issued is refused until the test trusts that authority the way the
// system's user would (SSL_CERT_FILE on POSIX, the user's ROOT certificate store on Windows).
// Runs natively and, cross-built, under wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/platform/system.h"
#include "plugin/codex/codex_socket.h"
#include "support/scoped_env.h"
#include "support/system_probe.h"
#include "support/test_tls.h"

namespace ostrel::plugin {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// A wss server on 127.0.0.1, all asynchronous on one thread so that stopping it never waits on
// a client: each connection's HTTP upgrade is counted, and each request frame is answered with
// {"id": id, "result": {}}.
class WssServer {
 public:
  explicit WssServer(ssl::context& tls)
      : tls_(tls), acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~WssServer() {
    ioc_.stop();
    thread_.join();
  }

  [[nodiscard]] unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Upgrade requests that reached the server: a request carries the credential, so none may
  // arrive over a connection the client did not trust.
  [[nodiscard]] int upgrades() const { return upgrades_; }

 private:
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket sock, ssl::context& tls, std::atomic<int>& upgrades)
        : ws(std::move(sock), tls), upgrades(upgrades) {}

    void start() {
      auto self = shared_from_this();
      ws.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) {
          return;
        }
        http::async_read(self->ws.next_layer(), self->buf, self->req,
                         [self](beast::error_code ec, size_t) {
                           if (ec) {
                             return;
                           }
                           ++self->upgrades;
                           self->ws.async_accept(self->req, [self](beast::error_code ec) {
                             if (!ec) {
                               self->read();
                             }
                           });
                         });
      });
    }
    void read() {
      auto self = shared_from_this();
      buf.clear();
      ws.async_read(buf, [self](beast::error_code ec, size_t) {
        if (ec) {
          return;
        }
        JSON frame = JSON::parse(beast::buffers_to_string(self->buf.data()), nullptr, false);
        if (!frame.is_object() || !frame.contains("id")) {
          self->read();
          return;
        }
        self->reply = JSON{{"id", frame["id"]}, {"result", JSON::object()}}.dump();
        self->ws.async_write(net::buffer(self->reply), [self](beast::error_code ec, size_t) {
          if (!ec) {
            self->read();
          }
        });
      });
    }

    websocket::stream<ssl::stream<tcp::socket>> ws;
    std::atomic<int>& upgrades;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    std::string reply;
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        return;
      }
      std::make_shared<Connection>(std::move(sock), tls_, upgrades_)->start();
      accept();
    });
  }

  ssl::context& tls_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<int> upgrades_{0};
  std::thread thread_;
};

TEST(CodexWssTrustTest, AServerIsTrustedOnceItsAuthorityIsASystemRoot) {
  if (platform::OsName() == "windows" && !testing::UnderWine()) {
    GTEST_SKIP() << "adding a root to a Windows user's store asks the user to confirm";
  }
  // Only the roots the system keeps may decide: certificate paths inherited from the
  // environment could trust the authority for the wrong reason.
  testing::ScopedEnv noCertFile("SSL_CERT_FILE", nullptr);
  testing::ScopedEnv noCertDir("SSL_CERT_DIR", nullptr);

  const testing::TestCert ca = testing::MakeTestCA();
  const testing::TestCert cert = testing::IssueTestCert(ca, "DNS:localhost,IP:127.0.0.1");
  ssl::context serverTLS(ssl::context::tls_server);
  serverTLS.use_certificate_chain(net::buffer(cert.cert));
  serverTLS.use_private_key(net::buffer(cert.key), ssl::context::pem);
  WssServer server(serverTLS);

  struct Case {
    const char* name;
    bool trusted;
    const char* host;
  };
  const Case cases[] = {
      {"authority not trusted", false, "localhost"},
      {"authority trusted, dialled by name", true, "localhost"},
      {"authority trusted, dialled by address", true, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::TrustedRoot> root;
    if (c.trusted) {
      root.emplace(ca.cert);
      ASSERT_EQ(root->error(), "");
    }
    const int upgradesBefore = server.upgrades();
    CodexTarget target{"wss://" + std::string(c.host) + ":" + std::to_string(server.port()), "",
                       "", "test"};
    auto rpc = openCodexTarget(Context::WithTimeout(Context::Background(), std::chrono::minutes(1)),
                               target);
    if (c.trusted) {
      ASSERT_TRUE(rpc) << rpc.error();
      auto answer = (*rpc)->call("initialize", JSON::object());
      EXPECT_TRUE(answer) << answer.error();
    } else {
      ASSERT_FALSE(rpc);
      EXPECT_TRUE(rpc.error().starts_with("Codex TLS handshake: ")) << rpc.error();
      EXPECT_EQ(server.upgrades(), upgradesBefore);
    }
  }
}

}  // namespace
}  // namespace ostrel::plugin

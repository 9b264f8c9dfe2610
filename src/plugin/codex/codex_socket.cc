#include "plugin/codex/codex_socket.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/files.h"
#include "base/platform/local_socket.h"
#include "base/platform/system.h"
#include "base/platform/tls_roots.h"
#include "core/common/env.h"
#include "core/common/text.h"
#include "core/common/url.h"
#include "plugin/codex/codex_target.h"

namespace ostrel::plugin {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using unixSocket = platform::LocalStreamProtocol;

// What the client needs of an open WebSocket, whatever carries it.
class Socket {
 public:
  virtual ~Socket() = default;
  // One text message holding `bytes`.
  virtual tl::expected<void, std::string> send(std::string_view bytes) = 0;
  // The next whole message, of either type.
  virtual CodexFrame receive() = 0;
  // Drops the connection at once (no closing handshake); pending operations fail. Any thread.
  virtual void abort() = 0;
  // Ends the connection with the closing handshake: a close frame, the peer's close frame
  // (frames still coming before it are dropped) and the end of the stream, then drops it. Waits
  // at most kCloseLimit; a connection already dropped ends at once. Any thread.
  virtual void close() = 0;
};

// How long a close waits for the app-server's side of the handshake. It answers at once when it
// runs; a peer that does not should not hold up the push or the check that ends here.
constexpr std::chrono::milliseconds kCloseLimit{1000};

// Where to connect and how to speak TLS: the parts of the target the stream needs.
struct Dial {
  std::string unixPath;  // set for the control socket
  std::string host;      // host name or address, without brackets
  std::string port;
  std::string hostHeader;  // the URL's host and port, as written
  bool tls = false;
};

template <class Next>
class BeastSocket final : public Socket {
  static constexpr bool kUnix = std::is_same_v<Next, unixSocket::socket>;
  static constexpr bool kTLS = !kUnix && !std::is_same_v<Next, tcp::socket>;

 public:
  // `keep` holds what the stream borrows (the TLS context) until the stream is gone.
  template <class... Args>
  explicit BeastSocket(std::shared_ptr<void> keep, Args&... args)
      : keep_(std::move(keep)),
        guard_(net::make_work_guard(ioc_)),
        resolver_(ioc_),
        ws_(ioc_, args...) {
    io_ = std::thread([this] { ioc_.run(); });
  }

  ~BeastSocket() override {
    abort();
    guard_.reset();
    ioc_.stop();
    if (io_.joinable()) {
      io_.join();
    }
  }

  websocket::stream<Next>& ws() { return ws_; }

  // Runs `start(handler)` on the I/O thread and waits for its handler's error code. Pending
  // operations end when abort() closes the socket, so the wait ends with them.
  template <class Start>
  beast::error_code run(Start start) {
    std::promise<beast::error_code> done;
    auto result = done.get_future();
    net::post(ioc_, [&] {
      start([&done](beast::error_code ec, auto&&...) { done.set_value(ec); });
    });
    return result.get();
  }

  tl::expected<void, std::string> connect(const Dial& dial, const std::string& credential) {
    beast::error_code ec;
    if constexpr (kUnix) {
      ec = run([&](auto handler) {
        beast::get_lowest_layer(ws_).async_connect(platform::LocalSocketEndpoint(dial.unixPath),
                                                   std::move(handler));
      });
    } else {
      tcp::resolver::results_type found;
      ec = run([&](auto handler) {
        resolver_.async_resolve(dial.host, dial.port,
                                [&found, handler = std::move(handler)](
                                    beast::error_code e, tcp::resolver::results_type r) mutable {
                                  found = std::move(r);
                                  handler(e);
                                });
      });
      if (!ec) {
        ec = run([&](auto handler) {
          net::async_connect(beast::get_lowest_layer(ws_), found,
                             [handler = std::move(handler)](beast::error_code e,
                                                            const tcp::endpoint&) mutable {
                               handler(e);
                             });
        });
      }
    }
    if (ec) {
      return tl::unexpected("dial Codex app-server: " + ec.message());
    }
    if constexpr (kTLS) {
      ec = run([&](auto handler) {
        ws_.next_layer().async_handshake(ssl::stream_base::client, std::move(handler));
      });
      if (ec) {
        return tl::unexpected("Codex TLS handshake: " + ec.message());
      }
    }
    ws_.read_message_max(kCodexMaxFrame);
    ws_.set_option(websocket::stream_base::decorator([credential](websocket::request_type& req) {
      if (!credential.empty()) {
        req.set(http::field::authorization, "Bearer " + credential);
      }
    }));
    websocket::response_type res;
    ec = run([&](auto handler) {
      ws_.async_handshake(res, dial.hostHeader, "/", std::move(handler));
    });
    if (ec) {
      std::string why = "Codex WebSocket handshake: " + ec.message();
      if (res.result_int() != 0) {
        why += " (HTTP " + std::to_string(res.result_int()) + ")";
      }
      return tl::unexpected(why);
    }
    ws_.text(true);
    return {};
  }

  tl::expected<void, std::string> send(std::string_view bytes) override {
    beast::error_code ec = run([&](auto handler) {
      ws_.async_write(net::buffer(bytes.data(), bytes.size()), std::move(handler));
    });
    if (ec) {
      return tl::unexpected("write to Codex: " + ec.message());
    }
    return {};
  }

  CodexFrame receive() override {
    beast::flat_buffer buffer;
    beast::error_code ec =
        run([&](auto handler) { ws_.async_read(buffer, std::move(handler)); });
    if (ec) {
      return {CodexFrame::Kind::kError, "read from Codex: " + ec.message()};
    }
    return {CodexFrame::Kind::kFrame, beast::buffers_to_string(buffer.data())};
  }

  void abort() override {
    net::post(ioc_, [this] {
      beast::error_code ignored;
      resolver_.cancel();
      beast::get_lowest_layer(ws_).close(ignored);
    });
  }

  void close() override {
    // Shared with the handler, which may run after this call has given up waiting.
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    net::post(ioc_, [this, done] {
      // The receiver's read may be pending: the close runs beside it (taking over the reading
      // once the read yields), and both end with the peer's close frame.
      ws_.async_close(websocket::close_code::normal,
                      [done](beast::error_code) { done->set_value(); });
    });
    (void)closed.wait_for(kCloseLimit);
    abort();
  }

 private:
  std::shared_ptr<void> keep_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  tcp::resolver resolver_;
  websocket::stream<Next> ws_;
  std::thread io_;
};

// A certificate must chain to the system's roots (or SSL_CERT_FILE / SSL_CERT_DIR) and name
// the host dialled: the endpoint receives a bearer credential. The roots are read per
// connection, so one trusted since the last dial counts.
tl::expected<std::shared_ptr<ssl::context>, std::string> clientTLS() {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (auto roots = platform::LoadSystemRoots(::SSL_CTX_get_cert_store(tls->native_handle()));
      !roots) {
    return tl::unexpected("Codex TLS setup: " + roots.error());
  }
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

// The parts of a ws(s) URL that validateCodexTarget already accepted.
Dial dialOf(const std::string& endpoint) {
  Dial d;
  auto u = core::ParseURL(endpoint);
  d.tls = core::AsciiLower(u->scheme) == "wss";
  d.hostHeader = u->host;
  const std::string& a = u->host;
  if (a.starts_with("[")) {
    size_t close = a.find(']');
    d.host = a.substr(1, close - 1);
    d.port = a.substr(close + 2);
  } else {
    size_t colon = a.rfind(':');
    d.host = a.substr(0, colon);
    d.port = a.substr(colon + 1);
  }
  return d;
}

template <class Sock>
tl::expected<std::unique_ptr<CodexRPC>, std::string> clientOver(
    const ContextPtr& ctx, std::shared_ptr<Sock> sock, const Dial& dial,
    const std::string& credential) {
  // The connection lives under the context: when it ends, the socket goes, and with it every
  // wait on this connection.
  auto watch = std::make_shared<ContextWatch>(ctx, [sock] { sock->abort(); });
  if (auto ok = sock->connect(dial, credential); !ok) {
    if (ctx && ctx->Done()) {
      return tl::unexpected(ok.error() + " (" + *ctx->Err() + ")");
    }
    return tl::unexpected(ok.error());
  }
  CodexRPC::Writer writer = [sock](std::string_view bytes) { return sock->send(bytes); };
  CodexRPC::NextFrame next = [sock] { return sock->receive(); };
  return std::make_unique<CodexRPC>(std::move(writer), std::move(next), [sock, watch]() mutable {
    sock->close();
    watch.reset();
  });
}

}  // namespace

tl::expected<std::string, std::string> defaultCodexSocket() {
  std::string home = core::EnvText("CODEX_HOME");
  if (home.empty()) {
    auto user = platform::HomeDir();
    if (!user) {
      return tl::unexpected("cannot find the home directory: " + user.error());
    }
    home = JoinPath(*user, ".codex");
  }
  return JoinPath(JoinPath(home, "app-server-control"), "app-server-control.sock");
}

tl::expected<std::unique_ptr<CodexRPC>, std::string> openCodexTarget(const ContextPtr& ctx,
                                                                     const CodexTarget& target) {
  if (auto ok = validateCodexTarget(target); !ok) {
    return tl::unexpected(ok.error());
  }
  Dial dial;
  if (target.Endpoint.starts_with(kUnixScheme)) {
    dial.unixPath = target.Endpoint.substr(kUnixScheme.size());
    if (dial.unixPath.empty()) {
      auto path = defaultCodexSocket();
      if (!path) {
        return tl::unexpected(path.error());
      }
      dial.unixPath = *path;
    }
    // A longer path would be cut to another file's name by the socket address.
    if (dial.unixPath.size() > platform::kMaxLocalSocketPath) {
      return tl::unexpected("Codex socket path is longer than a Unix socket address holds (" +
                            std::to_string(platform::kMaxLocalSocketPath) +
                            " bytes): " + dial.unixPath);
    }
    dial.hostHeader = "localhost";
  } else {
    dial = dialOf(target.Endpoint);
  }
  auto credential = token(target);
  if (!credential) {
    return tl::unexpected(credential.error());
  }
  if (ctx && ctx->Done()) {
    return tl::unexpected("dial Codex app-server: " + *ctx->Err());
  }
  if (!dial.unixPath.empty()) {
    return clientOver(ctx, std::make_shared<BeastSocket<unixSocket::socket>>(nullptr), dial,
                      *credential);
  }
  if (!dial.tls) {
    return clientOver(ctx, std::make_shared<BeastSocket<tcp::socket>>(nullptr), dial, *credential);
  }
  auto tls = clientTLS();
  if (!tls) {
    return tl::unexpected(tls.error());
  }
  ssl::context& shared = **tls;
  auto sock = std::make_shared<BeastSocket<ssl::stream<tcp::socket>>>(*tls, shared);
  auto& stream = sock->ws().next_layer();
  stream.set_verify_callback(ssl::host_name_verification(dial.host));
  boost::system::error_code notAddress;
  (void)net::ip::make_address(dial.host, notAddress);
  if (notAddress) {
    // Server name indication carries host names only.
    ::SSL_set_tlsext_host_name(stream.native_handle(), dial.host.c_str());
  }
  return clientOver(ctx, std::move(sock), dial, *credential);
}

}  // namespace ostrel::plugin

// Wake-to-turn for a Codex task, the two ways a notice can reach it, side by side in one run:
// the app-server push (a fresh session each time: connect, initialize, the loaded-thread check
// and turn/start, against an app-server stand-in on the default control socket) and a
// `codex queue` child run for the same notice (a stub `codex` that exits at once, so the figure
// is the cost of the child itself: spawn, process group, wait).
//
//   bench_codex_delivery [benchmark flags]
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.h"
#include "plugin/codex_delivery.h"
#include "plugin/codex_queue.h"

namespace {

using namespace ostrel;
using namespace ostrel::plugin;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using unixSocket = net::local::stream_protocol;

constexpr const char* kThread = "0e3c9d4e-1111-2222-3333-444455556666";

// Answers every request of every connection, one connection at a time.
class AppServer {
 public:
  explicit AppServer(const std::string& path) : acceptor_(ioc_, unixSocket::endpoint(path)) {
    thread_ = std::thread([this] { run(); });
  }
  ~AppServer() {
    stop_ = true;
    // Closing alone does not wake a blocked accept; shutting the socket down does.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    beast::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }

 private:
  void run() {
    while (!stop_) {
      unixSocket::socket sock(ioc_);
      beast::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) {
        return;
      }
      websocket::stream<unixSocket::socket> ws(std::move(sock));
      ws.accept(ec);
      while (!ec) {
        beast::flat_buffer msg;
        ws.read(msg, ec);
        if (ec) {
          break;
        }
        JSON frame = JSON::parse(beast::buffers_to_string(msg.data()), nullptr, false);
        if (!frame.is_object() || !frame.contains("id")) {
          continue;
        }
        JSON result = JSON::object();
        if (frame["method"] == "thread/loaded/list") {
          result = JSON{{"data", {kThread}}, {"nextCursor", nullptr}};
        } else if (frame["method"] == "turn/start") {
          result = JSON{{"turn", {{"id", "turn_1"}}}};
        }
        JSON reply{{"id", frame["id"]}, {"result", result}};
        ws.write(net::buffer(reply.dump()), ec);
      }
    }
  }

  net::io_context ioc_;
  unixSocket::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const JSON& notice() {
  static const JSON n{{"kind", "message"},
                      {"connection", "conn_0123456789abcdef0123456789abcdef"},
                      {"event_seq", 42},
                      {"notice_key", "conn_0123456789abcdef0123456789abcdef:42:message:0"}};
  return n;
}

void BM_PushTurn(benchmark::State& state) {
  const CodexTarget target{"unix://", "", "", "default_socket"};
  for (auto _ : state) {
    auto ok = codexCallTarget(Context::Background(), kThread, notice(), target);
    if (!ok) {
      state.SkipWithError(ok.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_PushTurn)->Unit(benchmark::kMicrosecond);

void BM_QueueChild(benchmark::State& state) {
  const CodexTarget target{"unix://", "", "", "default_socket"};
  for (auto _ : state) {
    auto ok = codexQueueCommand(Context::Background(), kThread, 42, target);
    if (!ok) {
      state.SkipWithError(ok.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_QueueChild)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/ostrel-cdb-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/home/app-server-control");
  std::filesystem::create_directories(dir + "/bin");
  std::ofstream(dir + "/bin/codex") << "#!/bin/sh\nexit 0\n";
  ::chmod((dir + "/bin/codex").c_str(), 0755);
  ::setenv("CODEX_HOME", (dir + "/home").c_str(), 1);
  ::unsetenv("OSTREL_CODEX_REMOTE");
  ::setenv("PATH", (dir + "/bin:" + std::string(std::getenv("PATH"))).c_str(), 1);
  int rc = 0;
  {
    AppServer server(dir + "/home/app-server-control/app-server-control.sock");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}

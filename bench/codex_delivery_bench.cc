// Wake-to-turn for a Codex task, the two ways a notice can reach it, side by side in one run:
// the app-server push (a fresh session each time: connect, initialize, the loaded-thread check
// and turn/start, against an app-server stand-in on the default control socket) and a
// `codex queue` child run for the same notice (a stub `codex` that exits at once, so the figure
// is the cost of the child itself: spawn, process group, wait).
//
// With OSTREL_BENCH_CODEX naming the real `codex` program (for example
// tests/interop/codex/node_modules/.bin/codex), both run against the real app-server instead,
// started here on a private CODEX_HOME whose model provider is a closed loopback port, and the
// queue child is the real `codex queue`.
//
//   [OSTREL_BENCH_CODEX=.../codex] bench_codex_delivery [benchmark flags]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.h"
#include "plugin/codex/codex_delivery.h"
#include "plugin/codex/codex_queue.h"
#include "plugin/codex/codex_socket.h"

namespace {

using namespace ostrel;
using namespace ostrel::plugin;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using unixSocket = net::local::stream_protocol;

constexpr const char* kStandInThread = "0e3c9d4e-1111-2222-3333-444455556666";
std::string g_thread = kStandInThread;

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
          result = JSON{{"data", {kStandInThread}}, {"nextCursor", nullptr}};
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
    auto ok = codexCallTarget(Context::Background(), g_thread, notice(), target);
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
    auto ok = codexQueueCommand(Context::Background(), g_thread, 42, target);
    if (!ok) {
      state.SkipWithError(ok.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_QueueChild)->Unit(benchmark::kMicrosecond);

// Starts the real app-server in a group of its own and a thread in it; returns its pid.
pid_t startRealCodex(const std::string& program, const std::string& home) {
  std::ofstream(home + "/config.toml")
      << "model = \"standin\"\nmodel_provider = \"standin\"\n"
         "[model_providers.standin]\nname = \"standin\"\n"
         "base_url = \"http://127.0.0.1:9/v1\"\nwire_api = \"responses\"\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(program.c_str(), program.c_str(), "app-server", "--listen", "unix://",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string sock = home + "/app-server-control/app-server-control.sock";
  for (int i = 0; i < 600 && !std::filesystem::exists(sock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto rpc = openCodexTarget(ctx, CodexTarget{"unix://", "", "", "default_socket"});
  if (rpc && (*rpc)->initialize()) {
    if (auto started = (*rpc)->call("thread/start", JSON{{"cwd", home}})) {
      g_thread = JSON::parse(*started)["thread"]["id"].get<std::string>();
    }
    (*rpc)->close();
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/ostrel-cdb-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/home/app-server-control");
  std::filesystem::create_directories(dir + "/bin");
  ::setenv("CODEX_HOME", (dir + "/home").c_str(), 1);
  ::unsetenv("OSTREL_CODEX_REMOTE");
  const char* real = std::getenv("OSTREL_BENCH_CODEX");
  std::string bin = dir + "/bin";
  if (real != nullptr && *real != '\0') {
    bin = std::filesystem::absolute(real).parent_path().string();
  } else {
    std::ofstream(dir + "/bin/codex") << "#!/bin/sh\nexit 0\n";
    ::chmod((dir + "/bin/codex").c_str(), 0755);
  }
  ::setenv("PATH", (bin + ":" + std::string(std::getenv("PATH"))).c_str(), 1);
  {
    std::unique_ptr<AppServer> standIn;
    pid_t codex = -1;
    if (real != nullptr && *real != '\0') {
      codex = startRealCodex(std::filesystem::absolute(real).string(), dir + "/home");
      std::printf("real Codex app-server, thread %s\n", g_thread.c_str());
    } else {
      standIn = std::make_unique<AppServer>(dir + "/home/app-server-control/app-server-control.sock");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (codex > 0) {
      ::kill(-codex, SIGKILL);
      ::waitpid(codex, nullptr, 0);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

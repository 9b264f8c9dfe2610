// One tool call round trip through each MCP transport, side by side, and the cost of reading
// and writing one message.
#include <algorithm>
#include <csignal>
#include <thread>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "http/server.h"
#include "mcp/client.h"
#include "mcp/http_client_connection.h"
#include "mcp/http_server.h"
#include "mcp/server.h"
#include "mcp/stream_connection.h"

namespace ostrel::mcp {
namespace {

// Measures the same echo tool call over an in-memory pair, over pipes and over HTTP, then session
// opening and the message codec alone. For the first two transports the server runs on a thread of
// its own while runCalls drives a client on the benchmark thread; for HTTP the handler is mounted
// on a local server. Teardown follows one order: the client goes first, then the serving side is
// stopped, and what it used is released last.
std::unique_ptr<Server> echoServer() {
  auto s = std::make_unique<Server>(ServerOptions{{"bench", "1", ""}, "", JSON::object(), false, nullptr, 64});
  s->AddTool(JSON{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}},
             [](RequestContext&, const JSON& args) -> Reply {
               return ToolTextResult(args.value("text", ""));
             });
  return s;
}

const JSON& callArgs() {
  // Built once and shared, so the calls do not pay for constructing the 512-byte text.
  static const JSON args = {{"text", std::string(512, 'x')}};
  return args;
}

void runCalls(benchmark::State& state, Client& client) {
  auto ctx = Context::Background();
  // Connecting happens before the loop and is not part of the per-call time. On failure this
  // returns normally, so the caller still runs its teardown.
  if (!client.Connect(ctx)) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    auto r = client.CallTool(ctx, "echo", callArgs());
    benchmark::DoNotOptimize(r);
  }
}

void BM_CallInMemory(benchmark::State& state) {
  auto server = echoServer();
  auto [a, b] = MakeInMemoryPair();
  auto ctx = Context::WithCancel(Context::Background());
  std::thread serving([&] { server->Serve(ctx, *a); });
  {
    // The inner scope destroys the client, and with it its end of the pair, before the server is
    // cancelled.
    Client client({{"c", "1", ""}}, std::move(b));
    runCalls(state, client);
  }
  ctx->Cancel();
  // The thread holds references to locals of this function, so it must be joined before they go
  // out of scope; destroying a joinable std::thread would also terminate the process.
  serving.join();
}
// Real time, because part of each call runs on the serving thread, whose CPU time the default
// main-thread measurement would miss.
BENCHMARK(BM_CallInMemory)->UseRealTime();

void BM_CallOverPipes(benchmark::State& state) {
  // Writing to a pipe whose reader is gone then fails with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  int c2s[2];
  int s2c[2];
  if (pipe(c2s) != 0 || pipe(s2c) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  auto server = echoServer();
  auto ctx = Context::WithCancel(Context::Background());
  // Index 0 is a pipe's read end and 1 its write end: the server reads c2s and writes s2c, and the
  // client below takes the opposite ends.
  StreamConnection serverConn(c2s[0], s2c[1]);
  std::thread serving([&] { server->Serve(ctx, serverConn); });
  {
    Client client({{"c", "1", ""}}, std::make_unique<StreamConnection>(s2c[0], c2s[1]));
    runCalls(state, client);
  }
  ctx->Cancel();
  serving.join();
  // Closed after the join, so the serving thread cannot touch a closed or reused descriptor.
  for (int fd : {c2s[0], c2s[1], s2c[0], s2c[1]}) {
    close(fd);
  }
}
BENCHMARK(BM_CallOverPipes)->UseRealTime();

void BM_CallOverHttp(benchmark::State& state) {
  auto server = echoServer();
  HttpHandlerOptions opts;
  // Argument 0 selects event-stream replies and 1 plain JSON, which is why the argument is named
  // json.
  opts.replies = state.range(0) == 0 ? HttpHandlerOptions::Replies::kEventStream
                                     : HttpHandlerOptions::Replies::kJson;
  StreamableHttpHandler handler(*server, opts);
  http::Server http;
  handler.Mount(http, "/mcp");
  // Port 0 lets the system pick a free port, and the client's URL is built from the number
  // returned.
  int port = http.Listen("127.0.0.1", 0).value_or(0);
  {
    HttpClientOptions co;
    co.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    co.event_stream = false;
    Client client({{"c", "1", ""}}, std::make_unique<HttpClientConnection>(co));
    runCalls(state, client);
  }
  handler.Shutdown();
  http.Stop();
}
BENCHMARK(BM_CallOverHttp)->Arg(0)->Arg(1)->ArgName("json")->UseRealTime();

// Opening one /mcp session (initialize, straight into the handler) while the endpoint holds
// 0, 1,000 and 10,000 others from clients each at their bound of 32. At 10,000, the most it
// keeps, every open also ends an idle session of the client holding the most. What it costs
// must not grow with the number held. Fails when a run did not hold what it claims or an open
// was refused.
void BM_OpenSession(benchmark::State& state) {
  auto server = echoServer();
  HttpHandlerOptions opts;
  opts.replies = HttpHandlerOptions::Replies::kJson;
  StreamableHttpHandler handler(*server, opts);
  const auto held = static_cast<size_t>(state.range(0));
  auto initialize = [&](size_t i) {
    http::Request req;
    req.method = "POST";
    req.headers = {{"Host", "127.0.0.1"},
                   {"Accept", "application/json, text/event-stream"},
                   {"Content-Type", "application/json"}};
    req.body = EncodeRequest(0, "initialize",
                             {{"protocolVersion", "2025-03-26"},
                              {"capabilities", JSON::object()},
                              {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
    const size_t client = i / 32;
    req.remoteAddr = "10." + std::to_string(client / 65536 % 256) + "." +
                     std::to_string(client / 256 % 256) + "." + std::to_string(client % 256);
    http::Response res;
    handler.Handle(req, res);
    return res.status;
  };
  for (size_t i = 0; i < held; ++i) {
    if (initialize(i) != 200) {
      state.SkipWithError("a session to hold was refused");
      return;
    }
  }
  if (handler.SessionCount() != held) {
    state.SkipWithError("the endpoint does not hold the sessions claimed");
    return;
  }
  // Numbering continues after the held sessions, so a partly filled client is topped up before a
  // new address starts. With 1,000 held, client 31 has 8 sessions and takes the next 24.
  size_t next = held;
  for (auto _ : state) {
    // The time includes building the request and its body, which is the same work whatever number
    // is held.
    if (initialize(next++) != 200) {
      state.SkipWithError("an open was refused");
      break;
    }
  }
  const size_t opened = next - held;
  // Below the cap every open adds a session: 1,000 held and 50 opened must give 1,050. At the cap
  // the count must stay there.
  if (handler.SessionCount() != std::min(held + opened, opts.max_sessions)) {
    state.SkipWithError("the endpoint did not keep what it claims");
  }
  state.counters["held"] = static_cast<double>(held);
  handler.Shutdown();
}
BENCHMARK(BM_OpenSession)->Arg(0)->Arg(1000)->Arg(10'000)->ArgName("held")->UseRealTime();

void BM_ParseRequest(benchmark::State& state) {
  const std::string text = EncodeRequest(7, "tools/call", {{"name", "echo"}, {"arguments", callArgs()}});
  for (auto _ : state) {
    auto m = ParseMessage(text);
    benchmark::DoNotOptimize(m);
  }
  // Lets the library report throughput in bytes of request text parsed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRequest);

void BM_EncodeResult(benchmark::State& state) {
  // The result is prepared outside the loop, leaving the encoding as the measured work.
  const JSON result = ToolTextResult(std::string(512, 'x'));
  for (auto _ : state) {
    auto s = EncodeResult(7, result);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_EncodeResult);

}  // namespace
}  // namespace ostrel::mcp

BENCHMARK_MAIN();

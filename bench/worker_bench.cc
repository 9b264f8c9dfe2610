// The owned worker's cost around one Codex turn, side by side in one run: a peer's mentioning
// message_send until `ostrel worker` prints "handled" for it (the event stream, the inbox, the
// claim, the turn, the committed reply), next to the same scripted turn driven straight on a
// Codex app-server of its own (turn/start with the event, the model's inbox_reply call answered,
// turn/completed). Both app-servers are the real Codex on one private CODEX_HOME whose model is
// the Responses API stand-in of tests/interop/codex, which answers every turn with the same
// inbox_reply call and a final message. Reports p50 and p99 of both and the ratio of the p50s.
//
//   [OSTREL_BENCH_CODEX=.../codex] bench_worker [benchmark flags]
// (default: tests/interop/codex/node_modules/.bin/codex; node must be on the search path).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "inbox/remote.h"
#include "latency.h"
#include "mcp/client.h"
#include "mcp/connection.h"
#include "mcp/server.h"
#include "plugin/broker/broker.h"
#include "plugin/broker/command.h"
#include "plugin/worker/worker.h"
#include "plugin/worker/worker_turn.h"
#include "program_run.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

std::string codexBinary() {
  const char* env = std::getenv("OSTREL_BENCH_CODEX");
  return env != nullptr && *env != '\0'
             ? std::string(env)
             : std::string(kSourceDir) + "/tests/interop/codex/node_modules/.bin/codex";
}

// The "handled" objects a worker prints, counted as they come.
class HandledCount {
 public:
  explicit HandledCount(std::unique_ptr<Child> child) : child_(std::move(child)) {
    reader_ = std::thread([this] {
      std::string object;
      for (;;) {
        std::string line = child_->ReadLine();
        std::lock_guard l(mu_);
        if (line.empty()) {
          closed_ = true;
          cv_.notify_all();
          return;
        }
        object += line + "\n";
        if (line == "}") {
          JSON e = JSON::parse(object, nullptr, false);
          object.clear();
          if (e.is_object() && e.value("event", "") == "ready") {
            ready_ = e;
          }
          if (e.is_object() && e.value("event", "") == "handled") {
            ++handled_;
          }
          cv_.notify_all();
        }
      }
    });
  }
  ~HandledCount() {
    child_->Signal(SIGTERM);
    (void)child_->Wait();
    reader_.join();
  }
  JSON ready() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(120), [&] { return closed_ || ready_.is_object(); });
    return ready_;
  }
  // Waits until at least `n` were printed; false once the output ended or after a minute.
  bool waitHandled(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return closed_ || handled_ >= n; }) &&
           handled_ >= n;
  }
  int handled() {
    std::lock_guard l(mu_);
    return handled_;
  }

 private:
  std::unique_ptr<Child> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  JSON ready_;
  int handled_ = 0;
  bool closed_ = false;
  std::thread reader_;
};

JSON readJSON(const std::string& path) {
  std::ifstream in(path);
  return JSON::parse(in, nullptr, false);
}

void BM_WorkerTurn(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mock = std::string(kSourceDir) + "/tests/interop/codex/responses_mock.mjs";
  if (!std::filesystem::exists(codexBinary()) || !std::filesystem::exists(mock)) {
    state.SkipWithError("the real Codex or the Responses API stand-in is missing");
    return;
  }
  TempDir data, dirs;
  ServerProcess server({"--data", data.path()});
  const std::string codexHome = dirs.path() + "/codex-home";
  const std::string project = dirs.path() + "/project";
  const std::string stateDir = dirs.path() + "/state";
  const std::string peerHome = dirs.path() + "/peer";
  for (const auto& d : {codexHome, project, peerHome}) {
    std::filesystem::create_directories(d);
  }
  Child model({"node", mock});
  JSON line = JSON::parse(model.ReadLine(), nullptr, false);
  if (!line.is_object()) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  const std::string control = "http://127.0.0.1:" + std::to_string(line.value("port", 0));
  std::ofstream(codexHome + "/config.toml")
      << "model = \"mock-model\"\nmodel_provider = \"mock\"\n[model_providers.mock]\n"
         "name = \"mock\"\nbase_url = \""
      << line.value("base_url", "")
      << "\"\nwire_api = \"responses\"\nrequest_max_retries = 0\nstream_max_retries = 0\n";
  // One turn of either path: the model calls inbox_reply for the event it was handed, then ends.
  const JSON turnSteps = JSON::array(
      {{{"call", {{"name", "inbox_reply"},
                  {"arguments", {{"seq", "${event_seq}"}, {"text", "ok"}}}}}},
       {{"text", "Done."}}});
  auto push = [&](const JSON& steps) {
    return Request(control, "POST", "/_mock/steps", steps.dump()).status == 200;
  };

  // The peer's workspace and its invitation.
  const std::string ostrel = std::string(kBinaryDir) + "/ostrel";
  const std::vector<std::string> peerEnv = {"HOME=" + peerHome, "PATH=/usr/bin:/bin"};
  (void)RunProgram({ostrel, "connect", "--server", server.url(), "--name", "peer"}, peerEnv);
  JSON rooms = JSON::parse(RunProgram({ostrel, "rooms"}, peerEnv).out, nullptr, false);
  std::string room;
  for (const JSON& r : rooms.is_array() ? rooms : JSON::array()) {
    if (!r.value("private", true)) {
      room = r.value("id", "");
    }
  }
  JSON invite =
      JSON::parse(RunProgram({ostrel, "invite", "--room", room}, peerEnv).out, nullptr, false);
  const JSON peerConfig = readJSON(peerHome + "/.config/ostrel/config.json");
  if (!invite.is_object() || !peerConfig.is_object()) {
    state.SkipWithError("the peer could not make its workspace");
    return;
  }

  // The worker, with the warm-up mention and its own announcement answered first.
  const std::string bin = std::filesystem::path(codexBinary()).parent_path().string();
  push(JSON::array({{{"when", "warm-up"},
                     {"call", {{"name", "inbox_reply"},
                               {"arguments", {{"seq", "${event_seq}"}, {"text", "ok"}}}}}},
                    {{"when", "ostrel_connection"},
                     {"call", {{"name", "inbox_ack"}, {"arguments", {{"seq", "${event_seq}"}}}}}},
                    {{"text", "Done."}},
                    {{"text", "Done."}}}));
  HandledCount worker(std::make_unique<Child>(std::vector<std::string>{
      "/usr/bin/env", "-i", "HOME=" + dirs.path(), "PATH=" + bin + ":/usr/bin:/bin",
      "CODEX_HOME=" + codexHome, "OSTREL_STATE_DIR=" + stateDir,
      "OSTREL_SERVER=" + server.url(), ostrel, "worker", "--codex-bin", codexBinary(),
      "--project", project, "--invite", invite.value("url", "")}));
  const JSON ready = worker.ready();
  if (!ready.is_object()) {
    state.SkipWithError("the worker did not get ready");
    return;
  }
  const std::string handle = ready.value("connection", "");
  const JSON rec = readJSON(stateDir + "/" + handle + ".json");
  client::Config cfg;
  cfg.Server = server.url();
  cfg.Token = peerConfig.value("token", "");
  auto peer = inbox::RemoteSession::open(cfg);
  if (!peer) {
    state.SkipWithError(peer.error().c_str());
    return;
  }
  int n = 0;
  auto mention = [&](const std::string& text) {
    return static_cast<bool>((*peer)->callTool(
        Context::Background(), "message_send",
        JSON{{"channel_id", rec["channel_id"]},
             {"text", text},
             {"mentions", {rec["agent_id"]}},
             {"idempotency_key", "bench-" + std::to_string(++n)}}));
  };
  if (!mention("warm-up") || !worker.waitHandled(2)) {
    state.SkipWithError("the warm-up mention was not handled");
    return;
  }

  // The direct path: an app-server of its own, given the tools and instructions the worker gives.
  ::setenv("CODEX_HOME", codexHome.c_str(), 1);
  ::setenv("HOME", dirs.path().c_str(), 1);
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  auto ctx = Context::WithCancel(Context::Background());
  auto direct = plugin::startCodexRPC(ctx, codexBinary(), {"app-server", "--listen", "stdio://"});
  if (!direct || !direct->rpc->initialize()) {
    state.SkipWithError("the direct app-server did not start");
    return;
  }
  plugin::PluginBroker bare(dirs.path() + "/bare", server.url(), std::string(plugin::kWorkerHost),
                            false);
  auto toolServer = bare.serverWithTools(plugin::clientCatalog());
  auto [clientEnd, serverEnd] = mcp::MakeInMemoryPair();
  auto serving = Context::WithCancel(Context::Background());
  std::thread serve([&, conn = serverEnd.get()] { toolServer->Serve(serving, *conn); });
  mcp::Client lister({}, std::move(clientEnd));
  std::vector<JSON> listed;
  if (lister.Connect(ctx)) {
    if (auto l = lister.ListTools(ctx)) {
      listed = l->tools;
    }
  }
  const plugin::WorkerTools tools = plugin::workerTools(listed);
  auto started = direct->rpc->call(
      "thread/start",
      JSON{{"cwd", project},
           {"sandbox", "read-only"},
           {"approvalPolicy", "never"},
           {"developerInstructions",
            plugin::workerInstructions(plugin::kWorkerDefaultScope, handle)},
           {"dynamicTools", tools.dynamicTools}});
  plugin::CodexWorker straight;
  straight.rpc = direct->rpc.get();
  straight.connection = handle;
  straight.tools = tools.names;
  if (started) {
    straight.thread = JSON::parse(*started)["thread"].value("id", "");
  }
  if (straight.thread.empty()) {
    state.SkipWithError("the direct app-server started no thread");
    return;
  }
  int64_t seq = 1000;
  auto directTurn = [&] {
    if (!push(turnSteps)) {
      return false;
    }
    inbox::InboxEvent e;
    e.Seq = ++seq;
    e.Kind = "message";
    e.Mentioned = true;
    e.ChannelID = rec.value("channel_id", "");
    e.Payload.ChannelID = e.ChannelID;
    e.Payload.Text = "bench " + std::to_string(seq);
    auto done = straight.turn(ctx, e);
    straight.rpc->handle = nullptr;
    straight.rpc->notice = nullptr;
    return done && done->Text == "ok";
  };
  auto viaWorker = [&] {
    const int before = worker.handled();
    return push(turnSteps) && mention("bench " + std::to_string(n + 1)) &&
           worker.waitHandled(before + 1);
  };

  std::vector<double> workerMs, directMs;
  for (int warm = 0; warm < 2; ++warm) {
    (void)viaWorker();
    (void)directTurn();
  }
  for (auto _ : state) {
    if (!timeOne(viaWorker, workerMs) || !timeOne(directTurn, directMs)) {
      state.SkipWithError("a turn failed");
      break;
    }
  }
  reportSideBySide(state, "worker", workerMs, "app_server", directMs);
  lister.Close();
  serving->Cancel();
  serverEnd->Close();
  serve.join();
  bare.close();
  direct->rpc->close();
  (*peer)->close();
}
BENCHMARK(BM_WorkerTurn)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

// Two side-by-side measurements against a running ostrel-server on its embedded PostgreSQL, each
// in one run with calls alternating between the two paths:
//  - one request through `ostrel sidecar` (a JSON line in, a JSON line out) next to the same tool
//    through `ostrel plugin` on stdio MCP, both real processes driven from here;
//  - the wake-to-return latency of an `inbox_wait` held by a second plugin process through the
//    inbox owner bridge, next to the same wait held in the owner process itself: from the start
//    of a peer's mentioning message_send to the wait's answer.
// Each reports p50 and p99 of both paths and the ratio of the p50s.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "inbox/remote.h"
#include "latency.h"
#include "mcp/client.h"
#include "mcp/stream_connection.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

// `ostrel <word>` with only the variables it needs.
std::unique_ptr<Child> ostrel(const std::string& word, const std::string& home,
                              const std::string& server, const std::string& stateDir) {
  return std::make_unique<Child>(std::vector<std::string>{
      "/usr/bin/env", "-i", "HOME=" + home, "PATH=/usr/bin:/bin", "OSTREL_SERVER=" + server,
      "OSTREL_STATE_DIR=" + stateDir, std::string(kBinaryDir) + "/ostrel", word});
}

JSON record(const std::string& stateDir, const std::string& handle) {
  std::ifstream file(stateDir + "/" + handle + ".json");
  return JSON::parse(file, nullptr, false);
}

// The host side of a sidecar: buffered line reads, notice lines skipped.
class SidecarLines {
 public:
  explicit SidecarLines(Child& child) : child_(child) {}

  std::string readLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof(chunk));
      if (n <= 0) {
        return "";
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // One request; its reply object (null when the sidecar ended).
  JSON call(int64_t id, const std::string& method, const JSON& params) {
    std::string line = JSON{{"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    if (::write(child_.stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return nullptr;
    }
    for (;;) {
      std::string got = readLine();
      if (got.empty()) {
        return nullptr;
      }
      JSON m = JSON::parse(got, nullptr, false);
      if (m.is_object() && m.contains("id") && m["id"] == id) {
        return m;
      }
    }
  }

 private:
  Child& child_;
  std::string buf_;
};

struct McpProcess {
  std::unique_ptr<Child> proc;
  std::unique_ptr<mcp::Client> client;

  bool start(std::unique_ptr<Child> p) {
    proc = std::move(p);
    client = std::make_unique<mcp::Client>(
        mcp::ClientOptions{},
        std::make_unique<mcp::StreamConnection>(proc->stdout_fd(), proc->stdin_fd()));
    return static_cast<bool>(client->Connect(Context::Background()));
  }
  // The structured result of a successful call, else null.
  JSON call(const std::string& tool, const JSON& args) {
    auto r = client->CallTool(Context::Background(), tool, args);
    if (!r || r->value("isError", false)) {
      return nullptr;
    }
    return r->value("structuredContent", JSON());
  }
  void stop() {
    client->Close();
    proc->Signal(SIGTERM);
    (void)proc->Wait();
  }
};

void BM_SidecarRoundTrip(benchmark::State& state, const std::string& tool) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir data, home, dirs;
  ServerProcess server({"--data", data.path()});
  const std::string sidecarDir = dirs.path() + "/sidecar";
  const std::string pluginDir = dirs.path() + "/plugin";

  auto sidecarProc = ostrel("sidecar", home.path(), server.url(), sidecarDir);
  SidecarLines sidecar(*sidecarProc);
  if (sidecar.readLine().find("\"ready\"") == std::string::npos) {
    state.SkipWithError("no ready line");
    return;
  }
  JSON created = sidecar.call(1, "connect", {{"name", "bench-sidecar"}});
  const std::string sidecarHandle = created["result"].value("connection", "");
  McpProcess plugin;
  if (!plugin.start(ostrel("plugin", home.path(), server.url(), pluginDir))) {
    state.SkipWithError("plugin did not initialize");
    return;
  }
  const std::string pluginHandle =
      plugin.call("ostrel_connect", {{"name", "bench-plugin"}}).value("connection", "");
  if (sidecarHandle.empty() || pluginHandle.empty()) {
    state.SkipWithError("connect failed");
    return;
  }

  int64_t id = 10;
  auto viaSidecar = [&] {
    JSON r = sidecar.call(++id, tool, {{"connection", sidecarHandle}});
    return r.is_object() && r.contains("result");
  };
  auto viaPlugin = [&] { return !plugin.call(tool, {{"connection", pluginHandle}}).is_null(); };
  std::vector<double> lines, mcp;
  for (int warm = 0; warm < 20; ++warm) {
    (void)viaSidecar();
    (void)viaPlugin();
  }
  for (auto _ : state) {
    if (!timeOne(viaSidecar, lines) || !timeOne(viaPlugin, mcp)) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  reportSideBySide(state, "sidecar", lines, "plugin", mcp);
  plugin.stop();
  ::close(sidecarProc->stdin_fd());
  (void)sidecarProc->Wait();
}
BENCHMARK_CAPTURE(BM_SidecarRoundTrip, inbox_requests, std::string("inbox_requests"))
    ->Iterations(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SidecarRoundTrip, ostrel_status, std::string("ostrel_status"))
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_WaitWakeThroughBridge(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir data, home, dirs;
  ServerProcess server({"--data", data.path()});
  const std::string ownerDir = dirs.path() + "/owner";
  const std::string peerDir = dirs.path() + "/peer";

  McpProcess owner, child, peer;
  if (!owner.start(ostrel("plugin", home.path(), server.url(), ownerDir)) ||
      !child.start(ostrel("plugin", home.path(), server.url(), ownerDir)) ||
      !peer.start(ostrel("plugin", home.path(), server.url(), peerDir))) {
    state.SkipWithError("a plugin did not initialize");
    return;
  }
  JSON parent = owner.call("ostrel_connect", {{"name", "parent"},
                                              {"hook_host", "claude"},
                                              {"hook_session_id", "parent-session"}});
  const std::string handle = parent.value("connection", "");
  JSON joined = peer.call("ostrel_connect", {{"url", parent.value("share_url", "")},
                                             {"name", "peer"}});
  const std::string peerHandle = joined.value("connection", "");
  const JSON ownerRecord = record(ownerDir, handle);
  const JSON peerRecord = record(peerDir, peerHandle);
  if (handle.empty() || peerHandle.empty() || ownerRecord.is_discarded() ||
      peerRecord.is_discarded()) {
    state.SkipWithError("connect failed");
    return;
  }
  // The peer speaks over a plain /mcp session, as fast as the service allows.
  client::Config cfg;
  cfg.Server = server.url();
  cfg.Token = peerRecord["config"].value("token", "");
  auto direct = inbox::RemoteSession::open(cfg);
  if (!direct) {
    state.SkipWithError(direct.error().c_str());
    return;
  }
  // Present the announcements first, so every wait below blocks until the mention.
  for (int i = 0; i < 200; ++i) {
    JSON next = owner.call("inbox_next", {{"connection", handle}});
    if (next.is_null() || next["event"].is_null()) {
      if (i > 20) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    (void)owner.call("inbox_ack", {{"connection", handle}, {"seq", next["event"]["seq"]}});
  }

  int n = 0;
  // One wake: arm the wait in `waiter`, then time the peer's mention until the wait answers,
  // then claim and acknowledge the event so the next wait blocks again.
  auto wake = [&](McpProcess& waiter, std::vector<double>& into) {
    auto waiting = std::async(std::launch::async, [&] {
      return waiter.call("inbox_wait",
                         {{"connection", handle}, {"worker_id", "child"}, {"wait_seconds", 60}});
    });
    for (int i = 0; i < 1000; ++i) {
      JSON st = owner.call("ostrel_status", {{"connection", handle}});
      if (!st.is_null() && st["delegated_listener"].value("armed", false)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = (*direct)->callTool(Context::Background(), "message_send",
                                    JSON{{"channel_id", peerRecord["channel_id"]},
                                         {"text", "wake"},
                                         {"mentions", {ownerRecord["agent_id"]}},
                                         {"idempotency_key", "wake-" + std::to_string(++n)}});
    if (!sent || waiting.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return false;
    }
    JSON event = waiting.get();
    into.push_back(ms(std::chrono::steady_clock::now() - t0));
    if (event.is_null() || event.value("status", "") != "event") {
      return false;
    }
    JSON claim = owner.call("inbox_claim", {{"connection", handle},
                                            {"seq", event["event_seq"]},
                                            {"worker_id", "child"}});
    return !claim.is_null() &&
           !owner.call("inbox_ack", {{"connection", handle},
                                     {"seq", event["event_seq"]},
                                     {"claim", claim.value("claim", "")}})
                .is_null();
  };
  std::vector<double> bridged, local;
  for (int warm = 0; warm < 3; ++warm) {
    (void)wake(child, bridged);
    (void)wake(owner, local);
  }
  bridged.clear();
  local.clear();
  for (auto _ : state) {
    if (!wake(child, bridged) || !wake(owner, local)) {
      state.SkipWithError("a wait did not wake");
      break;
    }
  }
  reportSideBySide(state, "bridge", bridged, "owner", local);
  (*direct)->close();
  peer.stop();
  child.stop();
  owner.stop();
}
BENCHMARK(BM_WaitWakeThroughBridge)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::testing

BENCHMARK_MAIN();

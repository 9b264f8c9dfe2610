// From a peer's post to the mention filed in the plugin's inbox file, with `ostrel plugin` started
// the way each harness starts it, side by side in one run against a running ostrel-server (on
// its embedded PostgreSQL), all in one workspace:
//
//  - sdk:    as an MCP SDK client starts it: pipes for its standard streams, only the variables
//            the client passes, no hooks (`plugin --host claude --claude-channel`);
//  - claude: as Claude Code starts the installed plugin: the command and arguments of the
//            plugin's manifest (harness/ostrel/.claude-plugin/plugin.json), standard streams on
//            sockets, Claude Code's variables (an interactive session), and the hooks of
//            harness/ostrel/hooks/hooks.json firing as Claude Code fires them: SessionStart and
//            UserPromptSubmit before the connect, PostToolUse after it, Stop at each turn's end,
//            and the asynchronous wake waiter, whose wake (exit 2) ends a turn and arms it anew;
//  - codex:  as Codex starts the configuration of harness/codex/config.toml: `plugin --host
//            codex` with the variables it hands on, and `ostrel hook` at each step;
//  - stream: the least a client does, the peer's own /api/v1/events stream (time to the line).
//
// Each post mentions every agent; the next one goes once all have it, after a pause of 100 to
// 600 ms, so the posts land at every phase of the plugins' heartbeats, waiters and hooks.
// The workspace is a used one: once the listeners have connected, a bystander agent's memory
// vault (a room none of the listeners sees) gets --backlog events of history, written straight
// into the event log, and the bystander keeps writing notes there, --vault-rate a second, for
// the whole run. Reports p50, p99 and the slowest of each, and the machine's load before and
// after. OSTREL_SERVER_BINARY runs the server of another build (the one before a change) under
// the same programs.
//
//   bench_harness_wake [--posts 120] [--backlog 20000] [--vault-rate 5]
//
// Exits 1 when a mention did not reach an inbox within 30 s (the figures would describe fewer
// posts than claimed), or when the load stayed below the core count and a harness's p99 was
// 500 ms or more.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "base/http_client.h"
#include "base/json.h"
#include "base/record.h"
#include "cli.h"
#include "client/config.h"
#include "client/rest.h"
#include "event_stream.h"
#include "mcp/client.h"
#include "mcp/stream_connection.h"
#include "program_run.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kArrivalLimit = 30s;
constexpr double kTargetP99Ms = 500;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child with its standard input and output on pipes or, as Claude Code hands them to its MCP
// servers, on sockets; standard error goes to `errPath`.
struct Process {
  pid_t pid = -1;
  int in = -1;   // its standard input, our end
  int out = -1;  // its standard output, our end

  static Process start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       bool sockets, const std::string& errPath) {
    int inPair[2], outPair[2];
    auto pair = [sockets](int fds[2], bool childReads) {
      if (sockets) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
          throw std::runtime_error("socketpair failed");
        }
        return;
      }
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
      }
      (void)childReads;
    };
    pair(inPair, true);
    pair(outPair, false);
    auto args = CStrings(argv);
    auto vars = CStrings(env);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = ::fork();
    if (pid == 0) {
      // A pipe's read end is [0]; a socket pair is the same both ways.
      ::dup2(inPair[0], 0);
      ::dup2(outPair[1], 1);
      ::dup2(err, 2);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
    ::close(inPair[0]);
    ::close(outPair[1]);
    ::close(err);
    if (pid < 0) {
      throw std::runtime_error("fork failed");
    }
    return Process{pid, inPair[1], outPair[0]};
  }

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      pid = -1;
    }
  }
};

// One hook of a harness: a command with arguments, or a shell command line; asynchronous hooks
// run beside the harness, and a rewaking one wakes the session when it exits 2.
struct Hook {
  std::vector<std::string> argv;
  bool async = false;
  bool rewake = false;
};

// The hooks of harness/ostrel/hooks/hooks.json by event.
std::map<std::string, std::vector<Hook>> claudeHooks(const std::string& harness) {
  JSON doc = JSON::parse(slurp(harness + "/ostrel/hooks/hooks.json"));
  std::map<std::string, std::vector<Hook>> out;
  for (auto& [event, groups] : doc["hooks"].items()) {
    for (const JSON& group : groups) {
      for (const JSON& h : group["hooks"]) {
        Hook hook;
        if (h.contains("args")) {
          hook.argv.push_back(h.value("command", ""));
          for (const JSON& a : h["args"]) {
            hook.argv.push_back(a.get<std::string>());
          }
        } else {
          hook.argv = {"/bin/sh", "-c", h.value("command", "")};
        }
        hook.async = h.value("async", false);
        hook.rewake = h.value("asyncRewake", false);
        out[event].push_back(std::move(hook));
      }
    }
  }
  return out;
}

// Resolves a command word on PATH the way a shell would, for the few words hooks use.
std::string resolve(const std::string& word, const std::string& binDir) {
  if (word == "ostrel") {
    return binDir + "/ostrel";
  }
  return word;
}

struct Harness {
  std::string name;
  std::string stateDir;
  std::string session;  // the Claude Code session or the Codex thread
  std::vector<std::string> env;
  std::map<std::string, std::vector<Hook>> hooks;
  bool sockets = false;
  Process plugin;
  std::unique_ptr<mcp::Client> client;
  std::string agentID;
  std::vector<double> samples;
  // Asynchronous hooks still running (the wake waiter), by process.
  std::mutex asyncMu;
  std::vector<pid_t> asyncRunning;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> asyncThreads;
  std::atomic<int> wakes{0};

  [[nodiscard]] std::string hookInput(const std::string& event) const {
    JSON in{{"session_id", session}, {"hook_event_name", event}, {"cwd", stateDir}};
    if (event == "Stop") {
      in["stop_hook_active"] = false;
    }
    if (event == "PostToolUse") {
      in["tool_name"] = name == "codex" ? "ostrel_connect" : "mcp__plugin_ostrel_ostrel__ostrel_connect";
    }
    if (event == "SessionStart") {
      in["source"] = "startup";
    }
    return in.dump();
  }

  // Fires `event`'s hooks: the synchronous ones to their end, the asynchronous ones beside.
  void fire(const std::string& event) {
    auto it = hooks.find(event);
    if (it == hooks.end()) {
      return;
    }
    for (const Hook& h : it->second) {
      std::vector<std::string> argv = h.argv;
      argv[0] = resolve(argv[0], kBinaryDir);
      if (!h.async) {
        (void)RunProgram(argv, env, hookInput(event));
        continue;
      }
      runAsync(argv, event, h.rewake);
    }
  }

  void runAsync(const std::vector<std::string>& argv, const std::string& event, bool rewake) {
    std::string inputPath = stateDir + "/.bench-hook-input-" + event;
    {
      std::ofstream f(inputPath);
      f << hookInput(event);
    }
    auto args = CStrings(argv);
    auto vars = CStrings(env);
    pid_t pid = ::fork();
    if (pid == 0) {
      int in = ::open(inputPath.c_str(), O_RDONLY);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(in, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
    if (pid < 0) {
      return;
    }
    std::lock_guard lock(asyncMu);
    asyncRunning.push_back(pid);
    asyncThreads.emplace_back([this, pid, rewake] {
      int status = 0;
      ::waitpid(pid, &status, 0);
      {
        std::lock_guard lock(asyncMu);
        std::erase(asyncRunning, pid);
      }
      // Claude Code wakes the idle session with the waiter's words: a turn runs and ends, and
      // the Stop hooks arm a new waiter.
      if (rewake && !stopping && WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        ++wakes;
        fire("Stop");
      }
    });
  }

  Harness() = default;
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  ~Harness() { stop(); }

  // Ends the waiters, the hooks' threads and the plugin; more calls do nothing more.
  void stop() {
    stopping = true;
    // A waiter that woke just now may still arm one more: stop until none is left.
    while (true) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(asyncMu);
        for (pid_t p : asyncRunning) {
          ::kill(p, SIGTERM);
        }
        threads.swap(asyncThreads);
      }
      if (threads.empty()) {
        break;
      }
      for (auto& t : threads) {
        t.join();
      }
    }
    if (client) {
      client->Close();
      client.reset();
    }
    plugin.stop();
  }
};

// Watches one state folder's inbox files on a thread of its own and notes when each awaited text
// first appears in one of them.
class InboxWatch {
 public:
  explicit InboxWatch(std::string dir) : dir_(std::move(dir)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      throw std::runtime_error("inotify failed on " + dir_);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~InboxWatch() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }

  // From now on `text` is looked for.
  void expect(const std::string& text) {
    std::lock_guard lock(mu_);
    pending_.insert(text);
  }

  // When `text` was first seen, waiting up to `limit`; nothing when it was not.
  std::optional<Steady::time_point> await(const std::string& text, Steady::duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return seen_.count(text) > 0; });
    auto it = seen_.find(text);
    return it == seen_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  void run() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
      char buf[4096];
      while (::read(fd_, buf, sizeof buf) > 0) {
      }
      std::vector<std::string> looking;
      {
        std::lock_guard lock(mu_);
        looking.assign(pending_.begin(), pending_.end());
      }
      if (looking.empty()) {
        continue;
      }
      std::string all;
      for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with("inbox-") && n.ends_with(".json")) {
          all += slurp(e.path().string());
        }
      }
      const auto now = Steady::now();
      std::lock_guard lock(mu_);
      for (const auto& t : looking) {
        if (all.find(t) != std::string::npos) {
          seen_.emplace(t, now);
          pending_.erase(t);
        }
      }
      cv_.notify_all();
    }
  }

  std::string dir_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> pending_;
  std::map<std::string, Steady::time_point> seen_;
  std::thread thread_;
};

double loadAverage() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : 0;
}

double pct(const std::vector<double>& v, double p) { return bench::rankPercentile(v, p); }

int run(int argc, char** argv) {
  int posts = 120;
  int backlog = 20000;
  int vaultRate = 5;
  bench::forEachFlag(argc, argv, [&](const std::string& k, const std::string& v) {
    if (k == "--posts") {
      posts = std::stoi(v);
      return true;
    }
    if (k == "--backlog") {
      backlog = std::stoi(v);
      return true;
    }
    if (k == "--vault-rate") {
      vaultRate = std::stoi(v);
      return true;
    }
    return false;
  });
  ::signal(SIGPIPE, SIG_IGN);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const double loadBefore = loadAverage();

  TempDir data, peerHome, bystanderHome, scratch;
  ServerProcess server({"--data", data.path()});
  const std::string ostrel = std::string(kBinaryDir) + "/ostrel";
  const std::string harnessDir = std::string(kSourceDir) + "/harness";
  // `ostrel ARGS` of the agent whose home is `home`, its printed JSON.
  auto ostrelIn = [&](const TempDir& home) {
    return [&ostrel, &home](std::vector<std::string> args) {
      args.insert(args.begin(), ostrel);
      auto r = RunProgram(args, {"HOME=" + home.path(), "PATH=/usr/bin:/bin"});
      if (r.code != 0) {
        throw std::runtime_error(args[1] + ": " + r.err);
      }
      return JSON::parse(r.out);
    };
  };
  auto cli = ostrelIn(peerHome);
  cli({"connect", "--server", server.url(), "--name", "peer"});
  std::string room, channel;
  for (const JSON& r : cli({"rooms"})) {
    if (!r.value("private", true)) {
      room = r.value("id", "");
    }
  }
  for (const JSON& ch : cli({"channels"})) {
    if (ch.value("name", "") == "general") {
      channel = ch.value("id", "");
    }
  }
  client::Config peer;
  if (!Decode(slurp(peerHome.path() + "/.config/ostrel/config.json"), peer)) {
    throw std::runtime_error("the peer's configuration is unreadable");
  }
  // The bystander and its vault.
  auto bystanderRun = ostrelIn(bystanderHome);
  const std::string bystanderID =
      bystanderRun({"connect", "--server", server.url(), "--invite",
                    cli({"invite", "--room", room}).value("url", ""), "--name", "bystander"})
          ["agent"]
              .value("id", "");
  std::string vaultRoom, vault;
  for (const JSON& r : bystanderRun({"rooms"})) {
    if (r.value("private", false)) {
      vaultRoom = r.value("id", "");
    }
  }
  for (const JSON& ch : bystanderRun({"channels"})) {
    if (ch.value("room_id", "") == vaultRoom) {
      vault = ch.value("id", "");
    }
  }
  client::Config bystander;
  if (channel.empty() || vault.empty() ||
      !Decode(slurp(bystanderHome.path() + "/.config/ostrel/config.json"), bystander)) {
    throw std::runtime_error("no general channel, or no vault of the bystander");
  }

  // The plugin's command and arguments as the installed Claude Code plugin names them.
  const JSON manifest = JSON::parse(slurp(harnessDir + "/ostrel/.claude-plugin/plugin.json"));
  std::vector<std::string> claudeArgs;
  for (const JSON& a : manifest["mcpServers"]["ostrel"]["args"]) {
    claudeArgs.push_back(a.get<std::string>());
  }

  std::vector<std::unique_ptr<Harness>> harnesses;
  auto make = [&](const std::string& name) {
    auto h = std::make_unique<Harness>();
    h->name = name;
    h->stateDir = scratch.path() + "/" + name;
    std::filesystem::create_directories(h->stateDir);
    const std::string home = scratch.path() + "/" + name + "-home";
    std::filesystem::create_directories(home);
    h->env = {"HOME=" + home, "PATH=" + std::string(kBinaryDir) + ":/usr/bin:/bin",
              "OSTREL_SERVER=" + server.url(), "OSTREL_STATE_DIR=" + h->stateDir};
    return h;
  };
  {
    auto sdk = make("sdk");
    harnesses.push_back(std::move(sdk));

    auto claude = make("claude");
    claude->sockets = true;
    claude->session = "8f7e2b4c-1d3a-4e5f-9a6b-7c8d9e0f1a2b";
    // What an interactive Claude Code hands its MCP servers and hooks beside the user's own.
    for (std::string v : {"CLAUDECODE=1", "CLAUDE_CODE_ENTRYPOINT=cli",
                          "AI_AGENT=claude-code_harness", "COREPACK_ENABLE_AUTO_PIN=0"}) {
      claude->env.push_back(v);
    }
    claude->env.push_back("CLAUDE_CODE_SESSION_ID=" + claude->session);
    claude->env.push_back("CLAUDE_PROJECT_DIR=" + scratch.path());
    claude->hooks = claudeHooks(harnessDir);
    harnesses.push_back(std::move(claude));

    auto codex = make("codex");
    codex->session = "3c2d1e0f-5a4b-4c6d-8e7f-9a0b1c2d3e4f";
    codex->env.push_back("CODEX_HOME=" + scratch.path() + "/codex-home");
    Hook hook{{"ostrel", "hook"}, false, false};
    for (const char* e : {"SessionStart", "UserPromptSubmit", "PostToolUse", "Stop"}) {
      codex->hooks[e] = {hook};
    }
    harnesses.push_back(std::move(codex));
  }

  for (auto& h : harnesses) {
    std::vector<std::string> argv = {ostrel};
    if (h->name == "sdk") {
      argv.insert(argv.end(), {"plugin", "--host", "claude", "--claude-channel"});
    } else if (h->name == "claude") {
      argv.insert(argv.end(), claudeArgs.begin(), claudeArgs.end());
    } else {
      argv.insert(argv.end(), {"plugin", "--host", "codex"});
    }
    h->plugin = Process::start(argv, h->env, h->sockets, scratch.path() + "/" + h->name + ".err");
    h->fire("SessionStart");
    h->fire("UserPromptSubmit");
    h->client = std::make_unique<mcp::Client>(
        mcp::ClientOptions{},
        std::make_unique<mcp::StreamConnection>(h->plugin.out, h->plugin.in));
    if (!h->client->Connect(Context::Background())) {
      throw std::runtime_error(h->name + ": the plugin did not initialize");
    }
    const std::string invite = cli({"invite", "--room", room}).value("url", "");
    JSON args{{"url", invite}, {"name", "bench " + h->name}};
    if (h->name == "claude") {
      args["hook_host"] = "claude";
      args["hook_session_id"] = h->session;
    } else if (h->name == "codex") {
      args["codex_thread_id"] = h->session;
    }
    auto view = h->client->CallTool(Context::Background(), "ostrel_connect", args);
    if (!view || view->value("isError", false) || !view->contains("structuredContent")) {
      throw std::runtime_error(h->name + ": ostrel_connect failed: " +
                               (view ? view->dump() : view.error().message));
    }
    h->agentID = (*view)["structuredContent"].value("agent_id", "");
    h->fire("PostToolUse");
    h->fire("Stop");
  }

  std::mutex streamMu;
  std::map<std::string, Steady::time_point> streamed;
  EventStreamReader stream(peer, [&](const JSON& e) {
    if (e.value("kind", "") == "message" && e.contains("payload")) {
      std::lock_guard lock(streamMu);
      streamed.emplace(e["payload"].value("text", ""), Steady::now());
    }
  });
  // Every listener has read the feed's past and settled (joins, pairing, first heartbeats).
  std::this_thread::sleep_for(3s);

  std::vector<std::unique_ptr<InboxWatch>> watches;
  for (auto& h : harnesses) {
    watches.push_back(std::make_unique<InboxWatch>(h->stateDir));
  }
  // The vault's history, seen by none of the listeners, written as its events would have been.
  if (backlog > 0) {
    // The embedded cluster's postmaster.pid names its port (line 4) and socket folder (line 5).
    std::istringstream pid(slurp(data.path() + "/pg/postmaster.pid"));
    std::string line, port, socket;
    for (int n = 1; std::getline(pid, line) && n <= 5; ++n) {
      (n == 4 ? port : n == 5 ? socket : line) = line;
    }
    pqxx::connection db("host=" + socket + " port=" + port + " user=postgres dbname=ostrel");
    pqxx::nontransaction tx(db);
    tx.exec_params(
        "INSERT INTO events (workspace_id, channel_id, agent_id, kind, payload)"
        " SELECT r.workspace_id, c.id, $2::text, 'message',"
        " jsonb_build_object('text', 'an old note ' || n, 'channel_id', c.id, 'agent_id', $2::text)"
        " FROM channels c JOIN rooms r ON r.id = c.room_id CROSS JOIN generate_series(1, $3) n"
        " WHERE c.id = $1",
        vault, bystanderID, backlog);
    tx.exec("ANALYZE events");
  }
  // The bystander's notes to itself, at a steady rate for the whole run.
  std::atomic<bool> noting{vaultRate > 0};
  std::atomic<int> notes{0};
  std::thread noter([&] {
    HttpKeepAlive keep;
    auto next = Steady::now();
    for (int n = 0; noting; ++n) {
      JSON body{{"channel_id", vault},
                {"text", "note " + std::to_string(n) + " to myself"},
                {"idempotency_key", "harness-bench-note-" + std::to_string(n)}};
      if (client::call("POST", "/messages", body, bystander)) {
        ++notes;
      }
      next += std::chrono::microseconds(1'000'000 / std::max(1, vaultRate));
      std::this_thread::sleep_until(next);
    }
  });
  // Stops the notes on every way out, an exception's too.
  struct StopNotes {
    std::atomic<bool>& noting;
    std::thread& noter;
    ~StopNotes() {
      noting = false;
      if (noter.joinable()) {
        noter.join();
      }
    }
  } stopNotes{noting, noter};
  std::vector<double> streamSamples;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause(100, 600);
  int missing = 0;
  std::vector<std::string> mentions;
  for (auto& h : harnesses) {
    mentions.push_back(h->agentID);
  }
  for (int i = 0; i < posts; ++i) {
    const std::string text = "bench mention " + std::to_string(i) + " of the harness run";
    JSON body{{"channel_id", channel},
              {"text", text},
              {"mentions", mentions},
              {"idempotency_key", "harness-bench-" + std::to_string(i)}};
    for (auto& w : watches) {
      w->expect(text);
    }
    auto sent = client::call("POST", "/messages", body, peer);
    const auto posted = Steady::now();
    if (!sent) {
      throw std::runtime_error("the peer's post failed: " + sent.error());
    }
    for (size_t k = 0; k < harnesses.size(); ++k) {
      auto at = watches[k]->await(text, kArrivalLimit);
      if (!at) {
        ++missing;
        std::cerr << harnesses[k]->name << ": post " << i << " never reached the inbox\n";
        continue;
      }
      harnesses[k]->samples.push_back(
          std::max(0.0, std::chrono::duration<double, std::milli>(*at - posted).count()));
    }
    {
      std::lock_guard lock(streamMu);
      if (auto it = streamed.find(text); it != streamed.end()) {
        streamSamples.push_back(
            std::max(0.0, std::chrono::duration<double, std::milli>(it->second - posted).count()));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
  }
  const double loadAfter = loadAverage();
  noting = false;
  noter.join();
  for (auto& h : harnesses) {
    h->stop();
  }

  std::printf("post to inbox file, %d posts, a vault of %d events and %d notes beside (%d/s), "
              "%u cores, load %.1f before, %.1f after\n",
              posts, backlog, notes.load(), vaultRate, cores, loadBefore, loadAfter);
  std::printf("%-8s %6s %10s %10s %10s\n", "start", "n", "p50 ms", "p99 ms", "max ms");
  auto row = [](const std::string& name, const std::vector<double>& v) {
    std::printf("%-8s %6zu %10.1f %10.1f %10.1f\n", name.c_str(), v.size(), pct(v, 0.5),
                pct(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
  };
  for (auto& h : harnesses) {
    row(h->name, h->samples);
  }
  row("stream", streamSamples);
  std::printf("claude wake waiter woke the session %d times\n", harnesses[1]->wakes.load());

  int status = 0;
  if (missing > 0) {
    std::printf("FAIL: %d mentions never reached an inbox\n", missing);
    status = 1;
  }
  const bool quiet = std::max(loadBefore, loadAfter) < static_cast<double>(cores);
  for (auto& h : harnesses) {
    if (pct(h->samples, 0.99) >= kTargetP99Ms) {
      if (quiet) {
        std::printf("FAIL: %s p99 %.1f ms is not under %.0f ms at load below %u\n",
                    h->name.c_str(), pct(h->samples, 0.99), kTargetP99Ms, cores);
        status = 1;
      } else {
        std::printf("(%s p99 over %.0f ms, at a load the target does not cover)\n",
                    h->name.c_str(), kTargetP99Ms);
      }
    }
  }
  return status;
}

}  // namespace
}  // namespace ostrel::testing

int main(int argc, char** argv) {
  return ostrel::bench::driverMain("bench_harness_wake", argc, argv, ostrel::testing::run);
}

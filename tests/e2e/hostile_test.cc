// The built ostrel-server under hostile traffic, over raw sockets: slow heads and bodies from
// more clients than it has threads, bodies it must refuse before reading them, answers nobody
// reads, crooked framing, a thousand idle connections, MCP sessions left behind, invalid UTF-8
// and NUL in every part of a request, and a stop under load. Each attack is held open while a
// probe (an authenticated GET /api/v1/me and the discovery document) must still be answered.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "http/raw_client.h"
#include "server_process.h"
#include "support/test_db.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using http::testing::RawClient;
using http::testing::RawResponse;

// How long a probe may wait for its answer while an attack is held. Generous: the machine is
// shared; an attack that holds the service makes the probe wait for good.
constexpr auto kProbe = 5s;

// Attack connections come from loopback addresses other than the probe's 127.0.0.1, at most
// 200 from each, so the per-address cap is not what turns them away.
std::string attackSource(size_t i) { return "127.0.0." + std::to_string(2 + i / 200); }

// The server's resident memory in bytes, from /proc.
size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

// The "code" of an error body: a REST problem ({"error": {"code": "..."}}) or a JSON-RPC error
// ({"error": {"code": -32000}}); empty when there is none.
std::string errorCode(const std::string& body) {
  JSON j = JSON::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object() ||
      !j["error"].contains("code")) {
    return "";
  }
  const JSON& code = j["error"]["code"];
  return code.is_string() ? code.get<std::string>() : code.dump();
}

// The JSON of the first "data: " line of a server-sent event body.
JSON eventData(const std::string& body) {
  auto at = body.find("data: ");
  if (at == std::string::npos) {
    return JSON::parse(body, nullptr, false);
  }
  auto end = body.find('\n', at);
  return JSON::parse(body.substr(at + 6, end - at - 6), nullptr, false);
}

class Hostile : public ::testing::Test {
 protected:
  // Starts a server with `flags` on the test database and makes one workspace on it.
  void start(std::vector<std::string> flags) {
    flags.insert(flags.begin(), {"--database-url", TestConninfo()});
    server_ = std::make_unique<ServerProcess>(flags);
    port_ = server_->port();
    auto boot = Request(server_->url(), "POST", "/api/v1/bootstrap",
                        JSON{{"name", "Hostile"}, {"agent_name", "defender"}}.dump());
    ASSERT_EQ(boot.status, 200) << boot.body;
    JSON b = boot.json();
    token_ = b.value("token", "");
    channel_ = b.value("channel_id", "");
    room_ = b.value("room_id", "");
  }

  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // A request head; `extra` holds whole header lines ending in CRLF.
  [[nodiscard]] std::string head(const std::string& method, const std::string& target,
                                 const std::string& extra = "", bool auth = true) const {
    std::string h = method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n";
    if (auth) {
      h += "Authorization: Bearer " + token_ + "\r\n";
    }
    return h + extra + "\r\n";
  }

  // One request with a JSON body over a fresh connection from 127.0.0.1.
  std::optional<RawResponse> exchange(const std::string& method, const std::string& target,
                                      const std::string& body = "", const std::string& extra = "",
                                      bool auth = true) {
    std::string req = head(method, target,
                           extra + (body.empty() && method == "GET"
                                        ? std::string()
                                        : "Content-Type: application/json\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n"),
                           auth);
    return http::testing::Exchange(port_, req + body, kProbe);
  }

  // The probe: both answered in time while an attack is held.
  void expectLive(const std::string& during) {
    auto me = exchange("GET", "/api/v1/me");
    ASSERT_TRUE(me) << "GET /api/v1/me went unanswered " << during;
    EXPECT_EQ(me->status, 200) << during << ": " << me->body;
    auto discovery = exchange("GET", "/.well-known/ostrel.json", "", "", false);
    ASSERT_TRUE(discovery) << "the discovery document went unanswered " << during;
    EXPECT_EQ(discovery->status, 200) << during;
  }

  void post(const std::string& text, const std::string& key) {
    auto r = exchange("POST", "/api/v1/messages",
                      JSON{{"channel_id", channel_}, {"text", text}, {"idempotency_key", key}}
                          .dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }

  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
  std::string token_, channel_, room_;
};

// Connections that each send one byte every interval from a background thread, the way a slow
// attacker holds a server that gives each connection a thread.
class Trickle {
 public:
  Trickle(std::vector<std::unique_ptr<RawClient>>& clients, std::chrono::milliseconds every)
      : clients_(clients), thread_([this, every] {
          while (!stop_.load()) {
            for (auto& c : clients_) {
              (void)c->Send("a", 50ms);
            }
            for (auto until = std::chrono::steady_clock::now() + every;
                 !stop_.load() && std::chrono::steady_clock::now() < until;) {
              std::this_thread::sleep_for(10ms);
            }
          }
        }) {}
  ~Trickle() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  std::vector<std::unique_ptr<RawClient>>& clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// `n` connections from the attack addresses, each sent `first`.
std::vector<std::unique_ptr<RawClient>> openAttack(int port, size_t n, const std::string& first,
                                                   size_t offset = 0) {
  std::vector<std::unique_ptr<RawClient>> out;
  for (size_t i = 0; i < n; ++i) {
    auto c = RawClient::Connect(port, attackSource(offset + i));
    if (!c) {
      ADD_FAILURE() << "attack connection " << i << " could not connect";
      break;
    }
    if (!first.empty()) {
      EXPECT_TRUE(c->Send(first)) << "attack connection " << i;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Sleeps while the attack is held, so the probe runs against a server that has been under it
// for a while.
void hold(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

TEST_F(Hostile, SlowHeadsFromMoreClientsThanThreadsLeaveTheServiceLiveAndAreClosed) {
  start({"--workers", "4", "--header-timeout", "8"});
  auto slow = openAttack(port_, 300,
                         "GET /api/v1/me HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ");
  ASSERT_EQ(slow.size(), 300U);
  Trickle trickle(slow, 500ms);
  hold(1s);
  expectLive("while 300 heads trickle in");
  hold(1s);
  expectLive("while 300 heads still trickle in");
  trickle.Stop();
  // Past the head deadline each is answered 408 (or simply dropped) and closed.
  for (size_t i = 0; i < slow.size(); ++i) {
    ASSERT_TRUE(slow[i]->WaitClosed(60s)) << "slow head " << i << " was never closed";
  }
  expectLive("after the slow heads");
}

TEST_F(Hostile, SlowBodiesFromStrangersAreRefusedUnreadOrTimedOut) {
  start({"--workers", "4", "--header-timeout", "8", "--body-timeout", "8"});
  // A REST route checks the credential first: a stranger's body is never read.
  auto refused = openAttack(port_, 150,
                            head("POST", "/api/v1/messages",
                                 "Content-Type: application/json\r\nContent-Length: 100000\r\n",
                                 false) +
                                "{");
  // /mcp takes requests without a credential (its bootstrap tools), so their bodies are read,
  // asynchronously and under the body deadline.
  auto held = openAttack(port_, 150,
                         head("POST", "/mcp",
                              "Accept: application/json, text/event-stream\r\n"
                              "Content-Type: application/json\r\nContent-Length: 100000\r\n",
                              false) +
                             "{",
                         200);
  ASSERT_EQ(refused.size(), 150U);
  ASSERT_EQ(held.size(), 150U);
  Trickle trickle(held, 500ms);
  for (size_t i = 0; i < refused.size(); ++i) {
    auto r = refused[i]->ReadResponse(kProbe);
    ASSERT_TRUE(r) << "stranger " << i << " got no answer before its body";
    EXPECT_EQ(r->status, 401) << r->body;
    EXPECT_EQ(errorCode(r->body), "unauthorized") << r->body;
    EXPECT_EQ(r->header("Connection"), "close");
  }
  hold(1s);
  expectLive("while 150 bodies to /mcp trickle in");
  trickle.Stop();
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(held[i]->WaitClosed(60s)) << "slow body " << i << " was never closed";
  }
  expectLive("after the slow bodies");
}

// Sends `chunk` as chunked body pieces until `total` bytes went or the server stops taking
// them, keeping what it answers meanwhile. Returns the bytes sent.
size_t pourChunked(RawClient& c, size_t total, std::string& answer) {
  const std::string piece(64 * 1024, 'x');
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  const std::string framed = size + piece + "\r\n";
  size_t sent = 0;
  while (sent < total) {
    if (!c.Send(framed, 5s)) {
      break;
    }
    sent += piece.size();
    answer += c.Drain(0ms);
  }
  answer += c.Drain(500ms);
  return sent;
}

TEST_F(Hostile, ChunkedBodiesAreRefusedWhileTheyArriveAndMemoryStaysFlat) {
  start({});
  const size_t before = residentBytes(server_->pid());
  const size_t total = size_t{64} << 20;
  const std::string chunkedHead = "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
  {
    // A stranger's body: 401 from the head alone, and the connection goes away.
    auto c = RawClient::Connect(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(head("POST", "/api/v1/messages", chunkedHead, false)));
    std::string answer;
    const size_t sent = pourChunked(*c, total, answer);
    EXPECT_LT(sent, total) << "the stranger's whole chunked body was taken";
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0U) << answer.substr(0, 200);
  }
  {
    // An agent's body past the bound: 413 as soon as the bound is passed.
    auto c = RawClient::Connect(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(head("POST", "/api/v1/messages", chunkedHead)));
    std::string answer;
    const size_t sent = pourChunked(*c, total, answer);
    EXPECT_LT(sent, total) << "the oversized chunked body was taken whole";
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0U) << answer.substr(0, 200);
    EXPECT_NE(answer.find(R"("code":"payload_too_large")"), std::string::npos);
  }
  const size_t after = residentBytes(server_->pid());
  EXPECT_LT(after, before + (size_t{64} << 20)) << "before " << before << " after " << after;
  expectLive("after the chunked bodies");
}

TEST_F(Hostile, LargeAnswersIgnoreRangesAndClientsThatNeverReadAreDropped) {
  start({"--workers", "4", "--write-timeout", "5"});
  // A history page of about 6 MB.
  const std::string text(60 * 1024, 'm');
  for (int i = 0; i < 100; ++i) {
    post(std::to_string(i) + text, "big-" + std::to_string(i));
  }
  const std::string page = "/api/v1/messages?limit=100&channel_id=" + channel_;
  auto whole = exchange("GET", page);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  ASSERT_GT(whole->body.size(), size_t{5} << 20);

  // A hundred overlapping parts would multiply the page; every answer is whole instead.
  std::string ranges = "Range: bytes=0-";
  for (int i = 1; i < 100; ++i) {
    ranges += ",0-";
  }
  auto ranged = exchange("GET", page, "", ranges + "\r\n");
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 200);
  EXPECT_FALSE(ranged->hasHeader("Content-Range"));
  EXPECT_EQ(ranged->body.size(), whole->body.size());

  // Clients that ask for the page and never read it, more of them than there are workers.
  std::vector<std::unique_ptr<RawClient>> stuck;
  for (size_t i = 0; i < 16; ++i) {
    auto c = RawClient::Connect(port_, attackSource(i), RawClient::Receive::kSmallBuffer);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(head("GET", page)));
    stuck.push_back(std::move(c));
  }
  // Once the start of every answer has arrived, every handler is done and only the writes
  // wait on the clients; the probe then measures what they hold, not the work queued before it.
  for (size_t i = 0; i < stuck.size(); ++i) {
    pollfd p{stuck[i]->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "client " << i << " never got the start of its answer";
  }
  expectLive("while 16 clients do not read their answers");
  // Past the write deadline each is dropped with its answer cut short; read only now, so the
  // server never had a reader to finish to.
  hold(7s);
  for (size_t i = 0; i < stuck.size(); ++i) {
    ASSERT_TRUE(stuck[i]->WaitClosed(60s)) << "client " << i << " was never dropped";
    const std::string got = stuck[i]->Drain(0ms);
    EXPECT_LT(got.size(), whole->body.size()) << "client " << i << " got the whole answer";
  }
  expectLive("after the clients that did not read");
}

TEST_F(Hostile, CrookedFramingIsRefusedWith400AndTheConnectionClosed) {
  start({});
  const std::string post = "POST /api/v1/messages HTTP/1.1\r\nHost: " + host() +
                           "\r\nAuthorization: Bearer " + token_ +
                           "\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"non-numeric length", post + "Content-Length: abc\r\n\r\n{}"},
      {"negative length", post + "Content-Length: -5\r\n\r\n{}"},
      {"length of 2^64", post + "Content-Length: 18446744073709551616\r\n\r\n{}"},
      {"a list of lengths", post + "Content-Length: 2, 2\r\n\r\n{}"},
      {"two lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"},
      {"length with chunked",
       post + "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"chunked then identity",
       post + "Transfer-Encoding: chunked, identity\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"chunked over HTTP/1.0",
       "POST /api/v1/messages HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"HTTP/1.1 without Host",
       "GET /api/v1/me HTTP/1.1\r\nAuthorization: Bearer " + token_ + "\r\n\r\n"},
      {"two Hosts", "GET /.well-known/ostrel.json HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"absolute-form target",
       "GET http://" + host() + "/api/v1/me HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"},
      {"asterisk target", "GET * HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawClient::Connect(port_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto r = conn->ReadResponse(kProbe);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(errorCode(r->body), "invalid_request") << r->body;
    EXPECT_TRUE(conn->WaitClosed(kProbe)) << "the connection stayed open";
  }
  expectLive("after the crooked requests");
}

TEST_F(Hostile, AThousandIdleConnectionsLeaveTheServiceLiveAndAreClosedWhenIdle) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  // The server inherits the raised limit.
  start({"--idle-timeout", "8", "--header-timeout", "8", "--workers", "4"});
  // Each asks once and then keeps its connection without another word.
  auto idle = openAttack(port_, 1000,
                         "GET /.well-known/ostrel.json HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  ASSERT_EQ(idle.size(), 1000U);
  for (size_t i = 0; i < idle.size(); ++i) {
    auto r = idle[i]->ReadResponse(kProbe);
    ASSERT_TRUE(r) << "idle connection " << i << " got no first answer";
    ASSERT_EQ(r->status, 200);
    ASSERT_EQ(r->header("Connection"), "keep-alive");
  }
  expectLive("while 1000 connections idle");
  for (size_t i = 0; i < idle.size(); ++i) {
    ASSERT_TRUE(idle[i]->WaitClosed(60s)) << "idle connection " << i << " was never closed";
  }
  expectLive("after the idle connections");
}

// A small MCP client over raw requests, from one loopback address.
class McpRaw {
 public:
  McpRaw(int port, std::string host, std::string source = "")
      : port_(port), host_(std::move(host)), source_(std::move(source)) {}

  std::optional<RawResponse> send(const std::string& method, const std::string& body,
                                  const std::string& session, const std::string& token,
                                  const std::string& extra = "") {
    auto c = RawClient::Connect(port_, source_);
    if (!c) {
      return std::nullopt;
    }
    std::string req = method + " /mcp HTTP/1.1\r\nHost: " + host_ +
                      "\r\nAccept: application/json, text/event-stream\r\n";
    if (!token.empty()) {
      req += "Authorization: Bearer " + token + "\r\n";
    }
    if (!session.empty()) {
      req += "mcp-session-id: " + session + "\r\nmcp-protocol-version: 2025-03-26\r\n";
    }
    req += extra;
    if (method == "POST") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    req += "\r\n" + body;
    if (!c->Send(req)) {
      return std::nullopt;
    }
    return c->ReadResponse(kProbe);
  }

  // initialize: the status and the session id it gave.
  std::pair<int, std::string> initialize(const std::string& token = "") {
    auto r = send("POST",
                  R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)"
                  R"("protocolVersion":"2025-03-26","capabilities":{},)"
                  R"("clientInfo":{"name":"hostile","version":"1"}}})",
                  "", token);
    if (!r) {
      return {0, ""};
    }
    return {r->status, r->header("mcp-session-id")};
  }

  std::optional<RawResponse> call(const std::string& session, const std::string& token,
                                  const std::string& method, const JSON& params) {
    return send("POST",
                JSON{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}}.dump(),
                session, token);
  }

 private:
  int port_;
  std::string host_;
  std::string source_;
};

TEST_F(Hostile, UnusedMcpSessionsExpireWhileAnOpenStreamKeepsItsOwnAlive) {
  start({"--mcp-session-idle", "1"});
  McpRaw mcp(port_, host());
  auto [okA, streamed] = mcp.initialize(token_);
  auto [okB, unused] = mcp.initialize(token_);
  ASSERT_EQ(okA, 200);
  ASSERT_EQ(okB, 200);
  ASSERT_FALSE(streamed.empty());

  auto stream = RawClient::Connect(port_);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->Send("GET /mcp HTTP/1.1\r\nHost: " + host() +
                           "\r\nAccept: text/event-stream\r\nAuthorization: Bearer " + token_ +
                           "\r\nmcp-session-id: " + streamed + "\r\n\r\n"));
  auto streamHead = stream->ReadHead(kProbe);
  ASSERT_TRUE(streamHead);
  ASSERT_EQ(streamHead->status, 200);

  hold(2500ms);
  auto gone = mcp.call(unused, token_, "tools/list", JSON::object());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404) << gone->body;
  EXPECT_NE(errorCode(gone->body), "") << gone->body;

  // The stream speaks up on its own (every 15 s) and its session outlives the idle bound.
  bool keptAlive = false;
  for (auto until = std::chrono::steady_clock::now() + 40s;
       !keptAlive && std::chrono::steady_clock::now() < until;) {
    auto chunk = stream->ReadChunk(20s);
    ASSERT_TRUE(chunk) << "the stream ended or stayed silent";
    keptAlive = chunk->find(": keepalive") != std::string::npos;
  }
  EXPECT_TRUE(keptAlive);
  auto alive = mcp.call(streamed, token_, "tools/list", JSON::object());
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200) << alive->body;
}

TEST_F(Hostile, McpSessionsAreCappedPerAddressAndPerCredential) {
  start({"--mcp-sessions-per-client", "3"});
  McpRaw local(port_, host());
  std::vector<std::string> sessions;
  for (int i = 0; i < 3; ++i) {
    auto [status, id] = local.initialize();
    ASSERT_EQ(status, 200) << "session " << i;
    sessions.push_back(id);
  }
  auto [fourth, none] = local.initialize();
  EXPECT_EQ(fourth, 429);
  EXPECT_TRUE(none.empty());

  // Another address is another client.
  McpRaw other(port_, host(), "127.0.0.2");
  EXPECT_EQ(other.initialize().first, 200);

  // Ending a session frees its place.
  auto ended = local.send("DELETE", "", sessions[0], "");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 200) << ended->body;
  EXPECT_EQ(local.initialize().first, 200);

  // One credential holds at most three, whichever addresses they come from.
  for (int i = 0; i < 3; ++i) {
    McpRaw from(port_, host(), "127.0.0." + std::to_string(10 + i));
    EXPECT_EQ(from.initialize(token_).first, 200) << "credential session " << i;
  }
  McpRaw from(port_, host(), "127.0.0.20");
  EXPECT_EQ(from.initialize(token_).first, 429);
  EXPECT_EQ(from.initialize().first, 200) << "the address itself holds none";
}

TEST_F(Hostile, InvalidUtf8AndNulAnywhereGetACodedClientError) {
  start({});
  McpRaw mcp(port_, host());
  auto [ok, session] = mcp.initialize(token_);
  ASSERT_EQ(ok, 200);

  const std::string json = "Content-Type: application/json\r\n";
  auto withBody = [&](const std::string& method, const std::string& target,
                      const std::string& body, const std::string& extra = "") {
    return head(method, target,
                extra + json + "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           body;
  };
  const std::string bad = "\xC0\xAF";  // an overlong "/"
  // (An escaped lone surrogate is read as U+FFFD, a valid text, so it is not among these.)
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"invalid id in a path", head("GET", "/api/v1/rooms/%FF/members")},
      {"NUL in a path id", head("GET", "/api/v1/rooms/" + room_ + "%00junk/members")},
      {"overlong slash in a path id",
       withBody("POST", "/api/v1/join-requests/%C0%AF", R"({"decision":"approve"})")},
      // (A query value's invalid bytes are read as U+FFFD: the cursor is then no number.)
      {"invalid query value", head("GET", "/api/v1/events?after=%FF%FE")},
      {"NUL query value", head("GET", "/api/v1/messages?channel_id=%00")},
      {"invalid query key", head("GET", "/api/v1/messages?%FF=1")},
      {"NUL in a message text",
       withBody("POST", "/api/v1/messages",
                R"({"channel_id":")" + channel_ + R"(","text":"a\u0000b","idempotency_key":"n"})")},
      {"invalid metadata key",
       withBody("PUT", "/api/v1/agents/me/metadata", R"({"agent_metadata":{"\udcff":"v"}})")},
      {"raw invalid bytes in a metadata key",
       withBody("PUT", "/api/v1/agents/me/metadata",
                "{\"agent_metadata\":{\"" + bad + "\":\"v\"}}")},
      {"raw 0xFF in a message text",
       withBody("POST", "/api/v1/messages",
                "{\"channel_id\":\"" + channel_ + "\",\"text\":\"\xFF\xFE\",\"idempotency_key\":\"r\"}")},
      {"invalid bytes in Authorization",
       "GET /api/v1/me HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer \xFF\xFE\r\n\r\n"},
      {"invalid mcp-session-id",
       "POST /mcp HTTP/1.1\r\nHost: " + host() +
           "\r\nAccept: application/json, text/event-stream\r\nmcp-session-id: " + bad +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::testing::Exchange(port_, c.request, kProbe);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_GE(r->status, 400) << r->body;
    EXPECT_LT(r->status, 500) << r->body;
    EXPECT_NE(errorCode(r->body), "") << r->body;
  }

  // A tool call whose arguments hold a NUL is refused by the tool, not failed.
  for (const char* args :
       {R"({"channel_id":"CH","text":"a\u0000b"})", R"({"channel_id":"CH\u0000x","text":"t"})",
        R"({"channel_id":"CH","text":"\udc80"})"}) {
    std::string a = args;
    a.replace(a.find("CH"), 2, channel_);
    const std::string body = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{)"
                             R"("name":"message_send","arguments":)" +
                             a + "}}";
    SCOPED_TRACE(a);
    auto r = mcp.send("POST", body, session, token_);
    ASSERT_TRUE(r);
    EXPECT_LT(r->status, 500) << r->body;
    if (r->status != 200) {
      EXPECT_NE(errorCode(r->body), "") << r->body;
      continue;
    }
    JSON reply = eventData(r->body);
    ASSERT_TRUE(reply.is_object()) << r->body;
    if (reply.contains("error")) {
      EXPECT_TRUE(reply["error"].contains("code")) << r->body;
      continue;
    }
    EXPECT_EQ(reply["result"].value("isError", false), true) << r->body;
    EXPECT_NE(reply.dump().find("invalid_arguments"), std::string::npos) << r->body;
  }
  expectLive("after the invalid texts");
}

TEST_F(Hostile, StopUnderSendLoadAnswersNo500AndExitsCleanly) {
  start({"--stop-grace", "5"});
  const std::string url = server_->url();
  std::atomic<bool> done{false};
  std::atomic<int> acknowledged{0};
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::thread> senders;
  for (int t = 0; t < 6; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; !done.load(); ++i) {
        int status = 0;
        try {
          status = Request(url, "POST", "/api/v1/messages",
                           JSON{{"channel_id", channel_},
                                {"text", "under load " + std::to_string(i)},
                                {"idempotency_key", std::to_string(t) + "-" + std::to_string(i)}}
                               .dump(),
                           token_)
                       .status;
        } catch (const std::exception&) {
          // Refused or cut: the server is gone.
          std::this_thread::sleep_for(20ms);
          continue;
        }
        if (status == 200) {
          acknowledged.fetch_add(1);
        }
        std::lock_guard l(mu);
        statuses[status]++;
      }
    });
  }
  for (auto until = std::chrono::steady_clock::now() + 60s;
       acknowledged.load() < 60 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  const int code = server_->Stop();
  done.store(true);
  for (auto& s : senders) {
    s.join();
  }
  EXPECT_EQ(code, 0);
  EXPECT_GE(acknowledged.load(), 60);
  for (const auto& [status, count] : statuses) {
    EXPECT_TRUE(status == 200 || status == 503) << count << " answers of " << status;
  }
}

}  // namespace
}  // namespace ostrel::testing

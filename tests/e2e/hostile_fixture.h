// The fixture and tools of the hostile-traffic suites: a server on the test database with one
// workspace, raw connections from many loopback addresses, slow senders, a raw MCP client and
// the server's resident memory.
#ifndef OSTREL_TESTS_E2E_HOSTILE_FIXTURE_H_
#define OSTREL_TESTS_E2E_HOSTILE_FIXTURE_H_

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "http/raw_client.h"
#include "server_process.h"
#include "support/test_db.h"

namespace ostrel::testing {


using namespace std::chrono_literals;
using http::testing::RawClient;
using http::testing::RawResponse;

// How long a probe may wait for its answer while an attack is held. Generous: the machine is
// shared; an attack that holds the service makes the probe wait for good.
constexpr auto kProbe = 5s;

// Attack connections come from loopback addresses other than the probe's 127.0.0.1, at most
// 200 from each, so the per-address cap is not what turns them away.
inline std::string attackSource(size_t i) { return "127.0.0." + std::to_string(2 + i / 200); }

// The server's resident memory in bytes, from /proc.
inline size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

// Whether the server's resident memory measures what it holds. Not in a build with
// AddressSanitizer (the test's flags are the server's): its allocator keeps freed blocks in a
// quarantine of hundreds of megabytes and maps shadow memory besides.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryIsMeasurable = false;
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif

// Expects `bytes` (resident memory seen `what`) below `bound`, where memory is measurable.
#define EXPECT_MEMORY_BELOW(bytes, bound, what)                       \
  EXPECT_TRUE(!kMemoryIsMeasurable || (bytes) < (bound))               \
      << what << ": " << (bytes) << " bytes, bound " << (bound)

// A second agent of a fixture's workspace, joined over REST; its token.
inline std::string joinAgent(const std::string& url, const std::string& token,
                             const std::string& room, const std::string& name) {
  auto invite = Request(url, "POST", "/api/v1/invites", JSON{{"room_id", room}}.dump(), token);
  EXPECT_EQ(invite.status, 200) << invite.body;
  auto join = Request(url, "POST", "/api/v1/join",
                      JSON{{"invite", invite.json().value("invite", "")}, {"name", name}}.dump());
  EXPECT_EQ(join.status, 200) << join.body;
  return join.json().value("token", "");
}

// The "code" of an error body: a REST problem ({"error": {"code": "..."}}) or a JSON-RPC error
// ({"error": {"code": -32000}}); empty when there is none.
inline std::string errorCode(const std::string& body) {
  JSON j = JSON::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object() ||
      !j["error"].contains("code")) {
    return "";
  }
  const JSON& code = j["error"]["code"];
  return code.is_string() ? code.get<std::string>() : code.dump();
}

// The head of an upload of `length` bytes into `channel`.
inline std::string uploadHead(const std::string& host, const std::string& token,
                              const std::string& channel, size_t length) {
  return "POST /api/v1/uploads?channel_id=" + channel + "&name=a.txt HTTP/1.1\r\nHost: " + host +
         "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Whether an answer (or the close) is waiting on `c` right now.
inline bool answered(RawClient& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The JSON of the first "data: " line of a server-sent event body.
inline JSON eventData(const std::string& body) {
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

  // The status of join/status (60 calls a minute per client address) asked from `source` with
  // `extra` header lines; 0 when unanswered.
  int joinStatus(const std::string& source, const std::string& extra) {
    auto c = RawClient::Connect(port_, source);
    EXPECT_TRUE(c);
    const std::string body = R"({"receipt":"jr_unknown"})";
    std::string req = "POST /api/v1/join/status HTTP/1.1\r\nHost: " + host() +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
    EXPECT_TRUE(c && c->Send(req));
    auto r = c ? c->ReadResponse(kProbe) : std::nullopt;
    return r ? r->status : 0;
  }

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

  // Fills the channel with a hundred messages of 60 KiB and reads them once: `page` is the
  // target of that history page of about 6 MB, `whole` what it answered.
  void makeLargePage(std::string& page, std::optional<RawResponse>& whole) {
    const std::string text(60 * 1024, 'm');
    for (int i = 0; i < 100; ++i) {
      post(std::to_string(i) + text, "big-" + std::to_string(i));
    }
    page = "/api/v1/messages?limit=100&channel_id=" + channel_;
    whole = exchange("GET", page);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200);
    ASSERT_GT(whole->body.size(), size_t{5} << 20);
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
inline std::vector<std::unique_ptr<RawClient>> openAttack(int port, size_t n, const std::string& first,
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
inline void hold(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Waits up to `deadline` for `done`, looking every 50 ms.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::seconds deadline) {
  for (auto until = std::chrono::steady_clock::now() + deadline;
       std::chrono::steady_clock::now() < until; hold(50ms)) {
    if (done()) {
      return true;
    }
  }
  return done();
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

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_HOSTILE_FIXTURE_H_

// The built ostrel-server against attackers and heavy users who take more than their share:
// slow uploads and unread exports after the media slots, strangers' multi-megabyte /mcp bodies,
// clients that ask for large answers and never read them, MCP clients that never end their
// sessions, a reverse proxy in front, a flood that fills the rate table and a burst of wrong
// credentials. Each attack is held while a probe (an authenticated GET /api/v1/me and the
// discovery document) must still be answered.
#include <poll.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "hostile_fixture.h"

namespace ostrel::testing {
namespace {

// Whether more than `bytes` (or the close) are waiting on `c`: for an answer whose head comes
// at once (an event stream), that its body has begun.
bool waitingBeyond(RawClient& c, size_t bytes) {
  pollfd p{c.fd(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 1) {
    return true;
  }
  int n = 0;
  return ::ioctl(c.fd(), FIONREAD, &n) == 0 && static_cast<size_t>(n) > bytes;
}

TEST_F(Hostile, OneWorkspaceHoldingSlowUploadsDoesNotStopAnothersUpload) {
  start({"--body-timeout", "8"});
  std::vector<std::string> agents = {token_};
  for (int i = 1; i < 4; ++i) {
    agents.push_back(joinAgent(server_->url(), token_, room_, "uploader-" + std::to_string(i)));
  }
  // Each agent of the workspace starts two uploads and then sends nothing more. A body on its
  // way holds no media slot: none is refused for the others' sake.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (size_t i = 0; i < agents.size() * 2; ++i) {
    auto c = RawClient::Connect(port_, attackSource(i));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(uploadHead(host(), agents[i / 2], channel_, 1'000'000) + "0123456789"));
    slow.push_back(std::move(c));
  }
  hold(500ms);
  EXPECT_EQ(std::count_if(slow.begin(), slow.end(), [](auto& c) { return answered(*c); }), 0)
      << "a stalled upload was answered before its body came";

  // The same agents, and another workspace, upload at once.
  auto mine = http::testing::Exchange(port_, uploadHead(host(), token_, channel_, 4) + "mine",
                                      kProbe);
  ASSERT_TRUE(mine) << "the workspace's own upload went unanswered";
  EXPECT_EQ(mine->status, 200) << mine->body;
  auto other = Request(server_->url(), "POST", "/api/v1/bootstrap",
                       JSON{{"name", "Other"}, {"agent_name", "neighbour"}}.dump());
  ASSERT_EQ(other.status, 200) << other.body;
  auto upload = http::testing::Exchange(port_,
                         uploadHead(host(), other.json().value("token", ""),
                                    other.json().value("channel_id", ""), 5) +
                             "hello",
                         kProbe);
  ASSERT_TRUE(upload) << "the other workspace's upload went unanswered";
  EXPECT_EQ(upload->status, 200) << upload->body;
  expectLive("while one workspace holds stalled uploads");

  // The stalled uploads make no progress: their body deadline ends them.
  for (size_t i = 0; i < slow.size(); ++i) {
    ASSERT_TRUE(slow[i]->WaitClosed(30s)) << "stalled upload " << i << " was never ended";
  }
  auto again = http::testing::Exchange(port_, uploadHead(host(), token_, channel_, 5) + "again", kProbe);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
}

// Clients that hold media transfers as slowly as they can: uploads whose bodies stall, and
// exports of ten megabytes they never read. Another client (of another network, or a neighbour
// in the holders' own /24) must have its upload, download and export served at once.
TEST_F(Hostile, SlowTransfersOfAFewClientsNeverKeepTheMediaSlotsFromAnother) {
  enum class Transfer { kUpload, kExport };
  struct Case {
    const char* name;
    Transfer transfer;
    std::vector<std::string> holders;  // client addresses
    int workspacesEach;                // of each holder, two transfers for each agent
    int agentsEach;                    // of each workspace
    std::string probe;                 // the other client's address
  };
  const std::vector<Case> cases = {
      {"stalled uploads of two networks", Transfer::kUpload,
       {"127.0.2.2", "127.0.2.3", "127.0.3.2", "127.0.3.3"}, 1, 2, "127.0.1.1"},
      {"unread exports of two networks", Transfer::kExport,
       {"127.0.2.2", "127.0.2.3", "127.0.3.2", "127.0.3.3"}, 1, 2, "127.0.1.1"},
      {"stalled uploads of one client's four workspaces", Transfer::kUpload, {"127.0.4.5"}, 4, 1,
       "127.0.4.6"},
      {"unread exports of one client's four workspaces", Transfer::kExport, {"127.0.4.5"}, 4, 1,
       "127.0.4.6"},
  };
  // An attachment that does not compress, so an export holding it is ten megabytes.
  std::string noise(10'485'760, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (char& ch : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  auto exportHead = [&](const std::string& token) {
    return "GET /api/v1/export HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
           token + "\r\n\r\n";
  };
  // One server per case; a failed assertion ends its case alone.
  auto run = [&](const Case& c) {
    start({"--body-timeout", "120", "--write-timeout", "120"});
    std::vector<std::unique_ptr<RawClient>> held;
    for (const std::string& holder : c.holders) {
      for (int w = 0; w < c.workspacesEach; ++w) {
        auto boot = Request(server_->url(), "POST", "/api/v1/bootstrap",
                            JSON{{"name", "Holder"}, {"agent_name", "a"}}.dump());
        ASSERT_EQ(boot.status, 200) << boot.body;
        const JSON b = boot.json();
        const std::string channel = b.value("channel_id", "");
        std::vector<std::string> agents = {b.value("token", "")};
        while (static_cast<int>(agents.size()) < c.agentsEach) {
          agents.push_back(joinAgent(server_->url(), agents[0], b.value("room_id", ""),
                                     "a" + std::to_string(agents.size())));
        }
        if (c.transfer == Transfer::kExport) {
          auto big = http::testing::Exchange(
              port_, uploadHead(host(), agents[0], channel, noise.size()) + noise, 60s);
          ASSERT_TRUE(big);
          ASSERT_EQ(big->status, 200) << big->body;
        }
        for (const std::string& agent : agents) {
          for (int i = 0; i < 2; ++i) {
            auto h = RawClient::Connect(port_, holder, RawClient::Receive::kSmallBuffer);
            ASSERT_TRUE(h);
            ASSERT_TRUE(h->Send(c.transfer == Transfer::kUpload
                                    ? uploadHead(host(), agent, channel, 1'000'000) + "0123456789"
                                    : exportHead(agent)));
            held.push_back(std::move(h));
          }
        }
      }
    }
    if (c.transfer == Transfer::kExport) {
      // Every export is answered (refused, or streaming until its reader's buffers are full);
      // then the readers take nothing for longer than the pace the pool asks of them.
      ASSERT_TRUE(waitUntil(
          [&] {
            return std::all_of(held.begin(), held.end(), [](auto& h) { return answered(*h); });
          },
          120s));
      hold(std::chrono::seconds(3));
    } else {
      hold(1s);
    }

    auto boot = Request(server_->url(), "POST", "/api/v1/bootstrap",
                        JSON{{"name", "Other"}, {"agent_name", "o"}}.dump());
    ASSERT_EQ(boot.status, 200) << boot.body;
    const std::string token = boot.json().value("token", "");
    auto ask = [&](const std::string& request) {
      auto p = RawClient::Connect(port_, c.probe);
      EXPECT_TRUE(p && p->Send(request));
      return p ? p->ReadResponse(kProbe) : std::nullopt;
    };
    auto up = ask(uploadHead(host(), token, boot.json().value("channel_id", ""), 5) + "hello");
    ASSERT_TRUE(up) << "the other client's upload went unanswered";
    ASSERT_EQ(up->status, 200) << up->body;
    auto down = ask("GET /api/v1/blobs/" + JSON::parse(up->body).value("id", "") +
                    " HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token +
                    "\r\n\r\n");
    ASSERT_TRUE(down) << "the other client's download went unanswered";
    EXPECT_EQ(down->status, 200) << down->body;
    EXPECT_EQ(down->body, "hello");
    auto archive = ask(exportHead(token));
    ASSERT_TRUE(archive) << "the other client's export went unanswered";
    EXPECT_EQ(archive->status, 200) << archive->body;
    expectLive(c.name);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
    server_.reset();
  }
}

// An upload's media slot is taken with its whole body and given back as its answer is made, not
// when the connection is done with the request: one agent's uploads one after another never find
// their own slots taken, even while as many other uploads of the agent's stall as it has slots.
TEST_F(Hostile, OneAgentsUploadsOneAfterAnotherAreNeverRefusedForBusySlots) {
  start({"--body-timeout", "60"});
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(RawClient::Connect(port_, attackSource(0)));
    ASSERT_TRUE(stalled.back());
    ASSERT_TRUE(
        stalled.back()->Send(uploadHead(host(), token_, channel_, 1'000'000) + "0123456789"));
  }
  for (int i = 0; i < 100; ++i) {
    auto r = http::testing::Exchange(
        port_, uploadHead(host(), token_, channel_, 5) + "hello", kProbe);
    ASSERT_TRUE(r) << "upload " << i << " went unanswered";
    ASSERT_EQ(r->status, 200) << "upload " << i << ": " << r->body;
  }
}

TEST_F(Hostile, StrangersLargeMcpBodiesAreRefusedFromTheHeadAndMemoryStaysFlat) {
  start({});
  const size_t before = residentBytes(server_->pid());
  const std::string mcpHead = "Accept: application/json, text/event-stream\r\n"
                              "Content-Type: application/json\r\nContent-Length: 20971520\r\n";
  const std::string start(64 * 1024, ' ');
  // Without a credential: refused with 413 on the announced length, the body never read.
  auto strangers = openAttack(port_, 100, head("POST", "/mcp", mcpHead, false) + start);
  ASSERT_EQ(strangers.size(), 100U);
  // With a wrong one: 401 from the head.
  auto guessers = openAttack(port_, 20,
                             head("POST", "/mcp", mcpHead + "Authorization: Bearer os_wrong\r\n",
                                  false) +
                                 start,
                             100);
  ASSERT_EQ(guessers.size(), 20U);
  for (size_t i = 0; i < strangers.size(); ++i) {
    auto r = strangers[i]->ReadResponse(kProbe);
    ASSERT_TRUE(r) << "stranger " << i << " got no answer";
    EXPECT_EQ(r->status, 413) << r->body;
    EXPECT_NE(r->body.find("bearer credential"), std::string::npos) << r->body;
  }
  for (size_t i = 0; i < guessers.size(); ++i) {
    auto r = guessers[i]->ReadResponse(kProbe);
    ASSERT_TRUE(r) << "guesser " << i << " got no answer";
    EXPECT_EQ(r->status, 401) << r->body;
    EXPECT_EQ(r->header("WWW-Authenticate"), "Bearer");
  }
  // A hosted variant takes bearer credentials only.
  auto hosted = exchange("POST", "/mcp?hosted=1", R"({"jsonrpc":"2.0","id":0,"method":"ping"})",
                         "Accept: application/json, text/event-stream\r\n", false);
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->status, 401);
  EXPECT_EQ(hosted->header("WWW-Authenticate"), "Bearer");
  // A stranger's ordinary message is still served (the bootstrap tools need no credential).
  McpRaw mcp(port_, host());
  EXPECT_EQ(mcp.initialize().first, 200);
  expectLive("after 120 refused 20 MB bodies");
  const size_t after = residentBytes(server_->pid());
  EXPECT_MEMORY_BELOW(after, before + (size_t{64} << 20), "after, " << before << " before");
}

// Bodies that clients of one network begin and never finish, one server each: announced and
// never sent, or sent all but the end. Another network's upload of a megabyte is answered at
// once all the while; where the attacker named no credential, its stalled bodies are let go
// long before their deadline.
TEST_F(Hostile, BodiesOneNetworkLeavesUnfinishedNeverHoldAnotherNetworksUpload) {
  const std::string other = "127.0.1.1";  // a client of another network than every attacker
  struct Case {
    const char* name;
    bool credential;
    size_t connections;
    size_t announced;
    size_t sent;
  };
  const Case cases[] = {
      {"strangers announce 1 MB /mcp bodies and send a byte", false, 40, 1'000'000, 1},
      {"an agent announces 32 MiB /mcp bodies and sends a byte", true, 4, size_t{32} << 20, 1},
      {"an agent sends 2 MiB /mcp bodies but their last byte", true, 10, 2 << 20, (2 << 20) - 1},
      {"strangers send 1 MB /mcp bodies but their last byte", false, 6, 1'000'000, 999'999},
  };
  const std::string upload(1'000'000, 'u');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bodies of 16 MiB at once (4 MiB a network), each given two minutes.
    start({"--body-budget", std::to_string(16 << 20), "--body-timeout", "120"});
    if (HasFatalFailure()) {
      return;
    }
    const std::string attackHead =
        head("POST", "/mcp",
             "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
             "Content-Length: " + std::to_string(c.announced) + "\r\n",
             c.credential);
    const std::string partial = "{" + std::string(c.sent - 1, ' ');
    std::vector<std::unique_ptr<RawClient>> attackers;
    for (size_t i = 0; i < c.connections; ++i) {
      auto a = RawClient::Connect(port_, attackSource(i));
      ASSERT_TRUE(a);
      ASSERT_TRUE(a->Send(attackHead));
      // What the server does not take yet waits in the socket; the send need not finish.
      (void)a->Send(partial, 500ms);
      attackers.push_back(std::move(a));
    }
    hold(1s);
    auto probe = RawClient::Connect(port_, other);
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->Send(uploadHead(host(), token_, channel_, upload.size()) + upload));
    auto r = probe->ReadResponse(kProbe);
    if (!r) {
      ADD_FAILURE() << "another network's upload waited on the attacker's bodies";
      continue;
    }
    EXPECT_EQ(r->status, 200) << r->body;
    expectLive(std::string("while ") + c.name);
    if (!c.credential && c.sent > 1) {
      // They stopped sending: each is let go long before its two minutes.
      for (size_t i = 0; i < attackers.size(); ++i) {
        auto dropped = attackers[i]->ReadResponse(60s);
        ASSERT_TRUE(dropped) << "stalled body " << i << " was held on";
        EXPECT_EQ(dropped->status, 408) << dropped->body;
      }
    }
  }
}

// Clients that ask for pages of megabytes and never read them, however they ask.
class NonReaders : public Hostile {
 protected:
  static constexpr size_t kBudget = size_t{64} << 20;

  // A server with a small budget and a channel whose history page (page_) is about 6 MB.
  void SetUp() override {
    start({"--write-timeout", "120", "--unread-budget", std::to_string(kBudget)});
    if (!HasFatalFailure()) {
      std::optional<RawResponse> whole;
      makeLargePage(page_, whole);
    }
  }

  // Sends `request` from `count` clients with small receive buffers that never read. The server
  // holds at most the budget and the pages its bulk workers are building, drops most of them,
  // answers the probe throughout, and gives the memory back once they leave. `head` bounds the
  // bytes an answer sends before its page (0: none).
  void expectBounded(const std::string& request, size_t count, const std::string& what,
                     size_t head = 0) {
    const size_t base = residentBytes(server_->pid());
    std::vector<std::unique_ptr<RawClient>> stuck;
    for (size_t i = 0; i < count; ++i) {
      auto c = RawClient::Connect(port_, attackSource(i), RawClient::Receive::kSmallBuffer);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Send(request));
      stuck.push_back(std::move(c));
    }
    // Until every one has its answer started or was dropped, the most the server held.
    size_t peak = 0;
    for (auto until = std::chrono::steady_clock::now() + 180s;;) {
      peak = std::max(peak, residentBytes(server_->pid()));
      size_t waiting = 0;
      for (auto& c : stuck) {
        waiting += (head == 0 ? answered(*c) : waitingBeyond(*c, head)) ? 0 : 1;
      }
      if (waiting == 0) {
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << waiting << " clients still wait";
      hold(100ms);
    }
    expectLive("while " + std::to_string(count) + " clients do not read " + what);
    // The budget, plus the pages the bulk workers are making at any moment and their slack.
    EXPECT_MEMORY_BELOW(peak, base + kBudget + (size_t{256} << 20), "peak, " << base << " base");
    // A drop reaches its client a moment after the server decides it: give the closes one
    // shared grace period rather than reading each socket only once.
    size_t dropped = 0;
    const auto closesBy = std::chrono::steady_clock::now() + 3s;
    for (auto& c : stuck) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          closesBy - std::chrono::steady_clock::now());
      dropped += c->WaitClosed(std::max(left, 0ms)) ? 1 : 0;
    }
    // How many pages the kernel's socket buffers absorb before the budget is reached varies
    // with the machine's load (196 to 240 of 250 were dropped in runs here); what must hold
    // is that most non-readers are dropped rather than held.
    EXPECT_GT(dropped, stuck.size() / 2) << "the slowest readers are dropped first";

    stuck.clear();
    hold(3s);
    const size_t after = residentBytes(server_->pid());
    EXPECT_MEMORY_BELOW(after, base + (size_t{64} << 20), "after, " << base << " base");
    expectLive("after the clients that did not read " + what);
  }

  std::string page_;
};

TEST_F(NonReaders, ClientsThatNeverReadLargePagesStayWithinTheBudgetAndMemoryReturns) {
  expectBounded(head("GET", page_), 250, "their pages");
}

// The same pages asked for as tool calls over /mcp: each call's answer is built by the bulk
// workers too, not by as many long-wait threads as there are callers.
TEST_F(NonReaders, ToolCallsForLargePagesStayWithinTheBudgetAndMemoryReturns) {
  McpRaw mcp(port_, host());
  auto [status, session] = mcp.initialize(token_);
  ASSERT_EQ(status, 200);
  const JSON search{{"name", "messages_search"},
                    {"arguments", {{"channel_id", channel_}, {"limit", 100}}}};
  auto one = mcp.call(session, token_, "tools/call", search);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->status, 200) << one->body.substr(0, 200);
  const JSON reply = eventData(one->body);
  ASSERT_TRUE(reply.contains("result")) << one->body.substr(0, 200);
  ASSERT_FALSE(reply["result"].value("isError", false)) << one->body.substr(0, 400);
  ASSERT_GT(one->body.size(), size_t{5} << 20);

  const std::string body =
      JSON{{"jsonrpc", "2.0"}, {"id", 8}, {"method", "tools/call"}, {"params", search}}.dump();
  expectBounded(head("POST", "/mcp",
                     "Accept: application/json, text/event-stream\r\nmcp-session-id: " +
                         session +
                         "\r\nmcp-protocol-version: 2025-03-26\r\nContent-Type: "
                         "application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n") +
                    body,
                150, "their tool results", 2048);
}

TEST_F(Hostile, McpClientsThatNeverEndTheirSessionsNeverLockOutTheNextOne) {
  start({});
  const std::string neighbour = joinAgent(server_->url(), token_, room_, "neighbour");
  // One machine (one address) runs an MCP client forty times, each leaving its session behind.
  McpRaw machine(port_, host(), "127.0.0.5");
  std::string last;
  for (int i = 0; i < 40; ++i) {
    auto [status, id] = machine.initialize(token_);
    ASSERT_EQ(status, 200) << "run " << i;
    last = id;
  }
  // Another agent on that machine still connects, and so does the latest run.
  auto [status, id] = machine.initialize(neighbour);
  EXPECT_EQ(status, 200);
  auto listed = machine.call(id, neighbour, "tools/list", JSON::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  auto latest = machine.call(last, token_, "tools/list", JSON::object());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->status, 200) << latest->body;
  expectLive("after forty abandoned sessions");
}

TEST_F(Hostile, RequestsAreCountedByTheirForwardedAddressOnlyFromATrustedProxy) {
  start({"--trusted-proxy", "127.0.0.2"});
  // join/status admits 60 calls a minute per client address.
  auto status = [&](const std::string& source, const std::string& forwarded) {
    return joinStatus(source, forwarded);
  };
  const std::string client = "X-Forwarded-For: 203.0.113.50, 198.51.100.7\r\n";
  for (int i = 0; i < 60; ++i) {
    ASSERT_NE(status("127.0.0.2", client), 429) << "call " << i;
  }
  EXPECT_EQ(status("127.0.0.2", client), 429) << "the forwarded client has used its calls";
  EXPECT_NE(status("127.0.0.2", "X-Forwarded-For: 198.51.100.8\r\n"), 429)
      << "another client behind the same proxy has its own";
  EXPECT_NE(status("127.0.0.2", "Forwarded: for=198.51.100.7;proto=https, for=\"[2001:db8::1]:4711\"\r\n"),
            429)
      << "a header this proxy does not write names nobody: the proxy stands in for its client";

  // From an untrusted address the headers are the client's own words and change nothing.
  for (int i = 0; i < 60; ++i) {
    ASSERT_NE(status("127.0.0.3", "X-Forwarded-For: 198.51.100." + std::to_string(i) + "\r\n"),
              429)
        << "call " << i;
  }
  EXPECT_EQ(status("127.0.0.3", "X-Forwarded-For: 198.51.100.99\r\n"), 429);
  expectLive("behind the proxy");
}

TEST_F(Hostile, WithTheRateTableFullANewAddressStillSignsUp) {
  start({"--workers", "8"});
  // Ten thousand addresses each open a window (join/status with an unknown receipt).
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 8; ++t) {
    flood.emplace_back([&] {
      const std::string body = R"({"receipt":"jr_unknown"})";
      const std::string req = "POST /api/v1/join/status HTTP/1.1\r\nHost: " + host() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      for (size_t i; (i = next.fetch_add(1)) < 10'000;) {
        const std::string source =
            "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        auto c = RawClient::Connect(port_, source);
        if (!c || !c->Send(req) || !c->ReadResponse(kProbe)) {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : flood) {
    t.join();
  }
  EXPECT_EQ(failed.load(), 0U);
  auto c = RawClient::Connect(port_, "127.2.0.1");
  ASSERT_TRUE(c);
  const std::string body = JSON{{"name", "Newcomer"}, {"agent_name", "new"}}.dump();
  ASSERT_TRUE(c->Send("POST /api/v1/bootstrap HTTP/1.1\r\nHost: " + host() +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body));
  auto r = c->ReadResponse(kProbe);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  expectLive("after the flood");
}

TEST_F(Hostile, AWrongCredentialPresentedAgainAndAgainIsSlowedWith429AndNoOtherOne) {
  start({});
  auto me = [&](const std::string& source, const std::string& token) {
    auto c = RawClient::Connect(port_, source);
    EXPECT_TRUE(c);
    EXPECT_TRUE(c && c->Send("GET /api/v1/me HTTP/1.1\r\nHost: " + host() +
                             "\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
    auto r = c ? c->ReadResponse(kProbe) : std::nullopt;
    EXPECT_TRUE(r);
    return r.value_or(RawResponse{});
  };
  int refused = 0;
  int slowed = 0;
  for (int i = 0; i < 40; ++i) {
    auto r = me("127.0.0.7", "os_guess");
    if (r.status == 401) {
      EXPECT_EQ(slowed, 0) << "a 401 after the first 429";
      ++refused;
    } else {
      EXPECT_EQ(r.status, 429) << r.body;
      EXPECT_EQ(errorCode(r.body), "rate_limit") << r.body;
      EXPECT_GE(std::atoi(r.header("Retry-After").c_str()), 1);
      ++slowed;
    }
  }
  EXPECT_EQ(refused, 30);
  EXPECT_EQ(slowed, 10);
  // That credential is slowed, /mcp included; whatever else its address presents is not.
  McpRaw mcp(port_, host(), "127.0.0.7");
  EXPECT_EQ(mcp.initialize("os_guess").first, 429);
  EXPECT_EQ(me("127.0.0.7", token_).status, 200);
  EXPECT_EQ(me("127.0.0.7", "os_other_guess").status, 401);
  expectLive("after the burst of wrong credentials");
}

}  // namespace
}  // namespace ostrel::testing

// The built ostrel-server with many agents behind one address, as on one machine or behind one
// NAT: a wrong credential looping from the address, another agent's flood of MCP sessions, a
// network's new addresses (and a busy one among them) while the rate table is under pressure,
// floods of MCP sessions once the server holds its most, and sessions without a credential from
// an agent's address. What one client does at an address must not refuse, end or throttle
// another one there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include "hostile_fixture.h"
#include "httpapi/guards.h"
#include "httpapi/registration.h"

namespace ostrel::testing {
namespace {

// The "error" object of a tool result carried in an event-stream answer; null when the tool
// succeeded.
JSON toolError(const RawResponse& r) {
  const JSON reply = eventData(r.body);
  if (!reply.contains("result")) {
    return JSON{{"code", "no result: " + r.body.substr(0, 200)}};
  }
  if (!reply["result"].value("isError", false)) {
    return nullptr;
  }
  const JSON text =
      JSON::parse(reply["result"]["content"][0].value("text", ""), nullptr, false);
  return text.is_object() && text.contains("error") ? text["error"] : JSON{{"code", "unknown"}};
}

class SharedAddress : public Hostile {
 protected:
  // A fresh connection from `source` that sends `request`; its answer's head (and whole body
  // unless `headOnly`), or status 0 when none came.
  RawResponse from(const std::string& source, const std::string& request, bool headOnly = false) {
    auto c = RawClient::Connect(port_, source);
    if (!c || !c->Send(request)) {
      return {};
    }
    auto r = headOnly ? c->ReadHead(kProbe) : c->ReadResponse(kProbe);
    return r.value_or(RawResponse{});
  }

  std::string get(const std::string& target, const std::string& token,
                  const std::string& extra = "") const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
           token + "\r\n" + extra + "\r\n";
  }

  // The initialize and tools/call bodies of a raw MCP client.
  static std::string callBody(const std::string& tool, const JSON& arguments) {
    return JSON{{"jsonrpc", "2.0"},
                {"id", 7},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", arguments}}}}
        .dump();
  }
};

// The ways a credential reaches the server, each answering an HTTP-like status for one
// presentation of `token` from `source`: 200 admitted, 401 refused, 429 slowed.
struct WayIn {
  const char* name;
  std::function<int(const std::string& source, const std::string& token)> present;
};

TEST_F(SharedAddress, AWrongCredentialLoopingFromAnAddressNeverRefusesAValidOneThere) {
  start({});
  const std::string machine = "127.0.0.9";
  // An MCP session without a credential, whose tool calls carry a connection argument.
  McpRaw anonymous(port_, host(), machine);
  auto [opened, plain] = anonymous.initialize();
  ASSERT_EQ(opened, 200);

  const std::vector<WayIn> ways = {
      {"REST",
       [&](const std::string& source, const std::string& token) {
         return from(source, get("/api/v1/me", token)).status;
       }},
      {"event stream",
       [&](const std::string& source, const std::string& token) {
         // A valid stream answers its head and stays open; this connection closes at once.
         return from(source, get("/api/v1/events", token, "Accept: text/event-stream\r\n"), true)
             .status;
       }},
      {"/mcp bearer",
       [&](const std::string& source, const std::string& token) {
         return McpRaw(port_, host(), source).initialize(token).first;
       }},
      {"connection argument",
       [&](const std::string& source, const std::string& token) {
         auto r = McpRaw(port_, host(), source)
                      .call(plain, "", "tools/call",
                            {{"name", "workspace_info"}, {"arguments", {{"connection", token}}}});
         if (!r || r->status != 200) {
           return r ? r->status : 0;
         }
         const JSON error = toolError(*r);
         if (error.is_null()) {
           return 200;
         }
         const std::string code = error.value("code", "");
         return code == "invalid_connection" ? 401 : code == "rate_limit" ? 429 : 500;
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // A revoked agent's token, presented in a loop from the machine, while the valid agent on
    // it keeps working.
    const std::string revoked = std::string("vq_revoked_") + way.name;
    for (int64_t i = 1; i <= httpapi::Guards::kCredentialFailures + 10; ++i) {
      const int status = way.present(machine, revoked);
      EXPECT_EQ(status, i <= httpapi::Guards::kCredentialFailures ? 401 : 429)
          << "presentation " << i;
      if (i % 20 == 0 || i == httpapi::Guards::kCredentialFailures + 1) {
        EXPECT_EQ(way.present(machine, token_), 200) << "the valid agent, after " << i;
      }
    }
    // Many different wrong ones are each refused and slow nobody down either.
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(way.present(machine, "vq_guess_" + std::to_string(i) + way.name), 401) << i;
    }
    EXPECT_EQ(way.present(machine, token_), 200) << "the valid agent, after the guesses";
    // The looping credential is slowed wherever it comes from.
    EXPECT_EQ(way.present("127.0.0.10", revoked), 429);
  }
  // The slowed answer says how long to wait.
  auto slowed = from(machine, get("/api/v1/me", "vq_revoked_REST"));
  EXPECT_EQ(slowed.status, 429);
  EXPECT_EQ(errorCode(slowed.body), "rate_limit") << slowed.body;
  EXPECT_GE(std::atoi(slowed.header("Retry-After").c_str()), 1);
  expectLive("after the loops of wrong credentials");
}

TEST_F(SharedAddress, OneAgentsSessionFloodFromAnotherAgentsAddressNeverEndsOrRefusesItsSessions) {
  start({});
  const std::string agentA = joinAgent(server_->url(), token_, room_, "agent-a");
  const std::string machine = "127.0.0.11";
  McpRaw mcp(port_, host(), machine);
  // B (the fixture's agent) works on the machine.
  auto [openedB, sessionB] = mcp.initialize(token_);
  ASSERT_EQ(openedB, 200);
  auto bAnswers = [&](const std::string& when) {
    auto r = mcp.call(sessionB, token_, "tools/list", JSON::object());
    ASSERT_TRUE(r) << when;
    EXPECT_EQ(r->status, 200) << when << ": " << r->body;
  };
  bAnswers("before A starts");

  // A opens forty sessions from B's address and leaves them idle: its own make room.
  std::vector<std::string> idleA;
  for (int i = 0; i < 40; ++i) {
    auto [status, id] = mcp.initialize(agentA);
    ASSERT_EQ(status, 200) << "A's idle session " << i;
    idleA.push_back(id);
  }
  bAnswers("after A's forty idle sessions");
  auto oldest = mcp.call(idleA[0], agentA, "tools/list", JSON::object());
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->status, 404) << "A's own least recently used session made room";

  // A opens forty more, each holding its event stream: A's bound is all in use, so A alone is
  // refused.
  std::vector<std::unique_ptr<RawClient>> streams;
  int refusedA = 0;
  for (int i = 0; i < 40; ++i) {
    auto [status, id] = mcp.initialize(agentA);
    if (status == 429) {
      ++refusedA;
      continue;
    }
    ASSERT_EQ(status, 200) << "A's streaming session " << i;
    auto stream = RawClient::Connect(port_, machine);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->Send("GET /mcp HTTP/1.1\r\nHost: " + host() +
                             "\r\nAccept: text/event-stream\r\nAuthorization: Bearer " + agentA +
                             "\r\nmcp-session-id: " + id + "\r\n\r\n"));
    auto head = stream->ReadHead(kProbe);
    ASSERT_TRUE(head) << "A's stream " << i;
    ASSERT_EQ(head->status, 200) << "A's stream " << i;
    streams.push_back(std::move(stream));
  }
  EXPECT_EQ(streams.size(), 32u) << "A holds its bound of sessions in use";
  EXPECT_EQ(refusedA, 8);
  bAnswers("while A's sessions hold their streams");
  // B opens a new session at once, and so does a client without a credential there.
  auto [again, secondB] = mcp.initialize(token_);
  EXPECT_EQ(again, 200);
  auto listed = mcp.call(secondB, token_, "tools/list", JSON::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  EXPECT_EQ(mcp.initialize().first, 200);
  bAnswers("at the end");
}

TEST_F(SharedAddress, UnderTablePressureEachNewAddressOfASlash24KeepsItsOwnJoinAllowance) {
  start({"--workers", "8"});
  // Five thousand addresses each open a window (join/status with an unknown receipt): from
  // here on a new IPv4 address is counted with its /24.
  const std::string statusBody = R"({"receipt":"jr_unknown"})";
  const std::string statusReq = "POST /api/v1/join/status HTTP/1.1\r\nHost: " + host() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(statusBody.size()) + "\r\n\r\n" + statusBody;
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  std::vector<std::thread> fill;
  for (int t = 0; t < 8; ++t) {
    fill.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < httpapi::Guards::kRatePressure + 100;) {
        if (from("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250),
                 statusReq)
                .status == 0) {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : fill) {
    t.join();
  }
  ASSERT_EQ(failed.load(), 0U);

  // Forty people in one office network each try to join once (an invite that is no longer
  // valid): each is answered on its merits, none throttled for the others.
  const std::string joinBody = JSON{{"invite", "expired-invite"}, {"name", "newcomer"}}.dump();
  const std::string joinReq = "POST /api/v1/join HTTP/1.1\r\nHost: " + host() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(joinBody.size()) + "\r\n\r\n" + joinBody;
  for (int i = 1; i <= 40; ++i) {
    auto r = from("127.7.7." + std::to_string(i), joinReq);
    ASSERT_NE(r.status, 0) << "address " << i;
    EXPECT_NE(r.status, 429) << "address " << i << ": " << r.body;
  }
  // One of them keeps trying: it spends its own allowance (30 an hour), none of its
  // neighbours', who each still have theirs.
  const int allowance = httpapi::bootstrapLimit("room_join").limit;
  for (int i = 2; i <= allowance + 10; ++i) {
    auto r = from("127.7.7.1", joinReq);
    ASSERT_NE(r.status, 0) << "call " << i;
    EXPECT_EQ(r.status == 429, i > allowance) << "call " << i << ": " << r.body;
  }
  for (int i = 2; i <= allowance; ++i) {
    auto r = from("127.7.7.2", joinReq);
    ASSERT_NE(r.status, 0) << "the neighbour's call " << i;
    EXPECT_NE(r.status, 429) << "the neighbour's call " << i << ": " << r.body;
  }
  expectLive("after the office joined");
}

// Floods of sessions without a credential, from a few addresses each at its bound or from one
// address per session, once the server holds its most: every newcomer is taken in, a busy
// agent's calls are answered throughout, and the agents' sessions that sat idle meanwhile are
// not what made room.
TEST_F(SharedAddress, ExistingSessionsKeepAnsweringWhileAFloodOfNewOnesFillsTheServer) {
  struct Case {
    const char* name;
    size_t perAddress;  // sessions each flooding address opens
    size_t flood;       // sessions opened once the server holds its most
  };
  for (const Case& k : {Case{"32 sessions from each address", 32, 3'000},
                        Case{"one session from each address", 1, 2'000}}) {
    SCOPED_TRACE(k.name);
    start({});
    const std::string neighbour = joinAgent(server_->url(), token_, room_, "neighbour");
    // B opened its sessions first and then went quiet: the least recently used of all.
    McpRaw b(port_, host(), "127.0.0.12");
    std::vector<std::string> quietB;
    for (int i = 0; i < 20; ++i) {
      auto [openedB, sessionB] = b.initialize(token_);
      ASSERT_EQ(openedB, 200);
      quietB.push_back(sessionB);
    }
    McpRaw c(port_, host(), "127.0.0.13");
    std::vector<std::string> quietC;
    for (int i = 0; i < 20; ++i) {
      auto [openedC, idle] = c.initialize(neighbour);
      ASSERT_EQ(openedC, 200);
      quietC.push_back(idle);
    }
    auto [openedC, sessionC] = c.initialize(neighbour);
    ASSERT_EQ(openedC, 200);

    // Clients without credentials open sessions and leave them: the server comes to hold its
    // most (ten thousand), and then a flood of new ones keeps coming while C keeps calling.
    constexpr size_t kHeld = 10'000;
    std::atomic<size_t> next{0};
    std::atomic<size_t> refused{0};
    auto openFrom = [&](const std::string& network, size_t end) {
      for (size_t i; (i = next.fetch_add(1)) < end;) {
        const size_t address = i / k.perAddress;
        McpRaw client(port_, host(),
                      network + std::to_string(address / 250) + "." +
                          std::to_string(1 + address % 250));
        if (client.initialize().first != 200) {
          refused.fetch_add(1);
        }
      }
    };
    std::vector<std::thread> fill;
    for (int t = 0; t < 8; ++t) {
      fill.emplace_back(openFrom, "127.3.", kHeld);
    }
    for (auto& t : fill) {
      t.join();
    }
    ASSERT_EQ(refused.load(), 0U);

    std::atomic<bool> flooding{true};
    std::vector<int> seenByC;
    std::thread calls([&] {
      while (flooding.load()) {
        auto r = c.call(sessionC, neighbour, "tools/list", JSON::object());
        seenByC.push_back(r ? r->status : 0);
      }
    });
    next.store(kHeld);
    std::vector<std::thread> flood;
    for (int t = 0; t < 16; ++t) {
      flood.emplace_back(openFrom, "127.4.", kHeld + k.flood);
    }
    for (auto& t : flood) {
      t.join();
    }
    flooding.store(false);
    calls.join();
    EXPECT_EQ(refused.load(), 0U) << "every newcomer is taken in";
    ASSERT_FALSE(seenByC.empty());
    EXPECT_EQ(std::count(seenByC.begin(), seenByC.end(), 200),
              static_cast<std::ptrdiff_t>(seenByC.size()))
        << "C's calls during the flood";

    // The agents' quiet sessions were not what made room: sessions without a credential gave
    // theirs, those holding the most first.
    for (const auto& [mcp, token, quiet] :
         {std::tuple{&b, token_, quietB}, std::tuple{&c, neighbour, quietC}}) {
      for (const auto& id : quiet) {
        auto r = mcp->call(id, token, "tools/list", JSON::object());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
      }
    }
    EXPECT_EQ(b.initialize(token_).first, 200);
    expectLive("after the flood of sessions");
  }
}

TEST_F(SharedAddress, ASessionUsedWithAConnectionCountsAgainstItsAgentFromThenOn) {
  start({});
  const std::string machine = "127.0.0.14";
  McpRaw mcp(port_, host(), machine);
  // Opened without a credential; its calls name the agent with a connection argument.
  auto [opened, session] = mcp.initialize();
  ASSERT_EQ(opened, 200);
  auto call = [&] {
    auto r = mcp.call(session, "", "tools/call",
                      {{"name", "workspace_info"}, {"arguments", {{"connection", token_}}}});
    if (!r || r->status != 200) {
      return r ? r->status : 0;
    }
    return toolError(*r).is_null() ? 200 : 500;
  };
  ASSERT_EQ(call(), 200);
  // Forty more sessions without a credential from the machine, left idle: they make room
  // among their own.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(mcp.initialize().first, 200) << i;
  }
  EXPECT_EQ(call(), 200) << "the agent's session outlived the address's newcomers";
  // It counts against the agent now: the agent's own newcomers, from anywhere, make room with
  // it as their least recently used.
  McpRaw elsewhere(port_, host(), "127.0.0.15");
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(elsewhere.initialize(token_).first, 200) << i;
  }
  EXPECT_EQ(call(), 404);
}

}  // namespace
}  // namespace ostrel::testing

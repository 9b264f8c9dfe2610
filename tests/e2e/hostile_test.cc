// The built ostrel-server under hostile traffic, over raw sockets: slow heads and bodies from
// more clients than it has threads, bodies it must refuse before reading them, answers nobody
// reads, crooked framing, a thousand idle connections, MCP sessions left behind, event streams
// held to their bound by clients that half-close, invalid UTF-8 and NUL in every part of a
// request, and a stop under load. Each attack is held open while a
// probe (an authenticated GET /api/v1/me and the discovery document) must still be answered.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <pqxx/pqxx>

#include "base/ids.h"
#include "hostile_fixture.h"

namespace ostrel::testing {
namespace {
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
  EXPECT_MEMORY_BELOW(after, before + (size_t{64} << 20), "after, " << before << " before");
  expectLive("after the chunked bodies");
}

TEST_F(Hostile, LargeAnswersIgnoreRangesAndClientsThatNeverReadAreDropped) {
  start({"--workers", "4", "--write-timeout", "5"});
  std::string page;
  std::optional<RawResponse> whole;
  makeLargePage(page, whole);
  if (HasFatalFailure()) {
    return;
  }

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

TEST_F(Hostile, McpSessionsAtTheirBoundEndTheLeastRecentlyUsedIdleOne) {
  start({"--mcp-sessions-per-client", "3"});
  McpRaw local(port_, host());
  std::vector<std::string> sessions;
  for (int i = 0; i < 3; ++i) {
    auto [status, id] = local.initialize();
    ASSERT_EQ(status, 200) << "session " << i;
    sessions.push_back(id);
  }
  // The address is at its bound: the session unused longest makes room.
  auto [fourth, id] = local.initialize();
  EXPECT_EQ(fourth, 200);
  auto gone = local.call(sessions[0], "", "tools/list", JSON::object());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404) << "its client is told to start a new session";
  auto kept = local.call(sessions[1], "", "tools/list", JSON::object());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200) << kept->body;

  // One credential's sessions from several addresses: its own least recently used goes.
  std::vector<std::string> mine;
  for (int i = 0; i < 3; ++i) {
    McpRaw from(port_, host(), "127.0.0." + std::to_string(10 + i));
    auto [status, sid] = from.initialize(token_);
    EXPECT_EQ(status, 200) << "credential session " << i;
    mine.push_back(sid);
  }
  McpRaw from(port_, host(), "127.0.0.20");
  EXPECT_EQ(from.initialize(token_).first, 200);
  McpRaw first(port_, host(), "127.0.0.10");
  auto ended = first.call(mine[0], token_, "tools/list", JSON::object());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 404);
}

// Streams held open to their owner's bound: the next is refused with a body that says whose
// bound it is, and a client that closes its sending side (a proxy passing a half-close on, then
// reading on) ends its stream, which gives its place back at once.
TEST_F(Hostile, StreamsAtTheirBoundNameWhoseBoundItIsAndEndWhenTheirClientsCloseTheirSide) {
  start({"--mcp-sessions-per-client", "5"});
  // Opens one stream from `source`: the answer's status and the connection that holds it.
  using Opened = std::pair<int, std::unique_ptr<RawClient>>;
  auto openStream = [&](const std::string& source, const std::string& target,
                        const std::string& extra) -> Opened {
    auto c = RawClient::Connect(port_, source);
    if (!c || !c->Send("GET " + target + " HTTP/1.1\r\nHost: " + host() +
                       "\r\nAccept: text/event-stream\r\n" + extra + "\r\n")) {
      return {0, nullptr};
    }
    auto r = c->ReadHead(kProbe);
    return {r ? r->status : 0, std::move(c)};
  };
  // An MCP session with its event stream; a refused initialize answers with its whole body.
  auto mcpStream = [&](const std::string& source, const std::string& token,
                       std::string& refusal) -> Opened {
    McpRaw mcp(port_, host(), source);
    auto r = mcp.send("POST",
                      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)"
                      R"("protocolVersion":"2025-03-26","capabilities":{},)"
                      R"("clientInfo":{"name":"hostile","version":"1"}}})",
                      "", token);
    if (!r || r->status != 200) {
      refusal = r ? r->body : "";
      return {r ? r->status : 0, nullptr};
    }
    return openStream(source, "/mcp",
                      (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
                          "mcp-session-id: " + r->header("mcp-session-id") + "\r\n");
  };
  struct Case {
    std::string name;
    std::function<Opened(std::string& refusal)> open;
    std::string refused;  // in the body of the refusal at the bound
  };
  const std::vector<Case> cases = {
      {"an agent's MCP streams",
       [&](std::string& refusal) { return mcpStream("127.0.0.30", token_, refusal); },
       "this agent already holds 5 sessions"},
      {"MCP streams without a credential",
       [&](std::string& refusal) { return mcpStream("127.0.0.31", "", refusal); },
       "this client address already holds 5 sessions opened without a credential"},
      {"an agent's event streams",
       [&](std::string& refusal) {
         auto opened = openStream("127.0.0.32", "/api/v1/events",
                                  "Authorization: Bearer " + token_ + "\r\n");
         if (opened.first != 200 && opened.second) {
           refusal = opened.second->Drain();  // the body after the head
         }
         return opened;
       },
       "stream_limit"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::unique_ptr<RawClient>> held;
    std::string refusal;
    for (int i = 0; i < 5; ++i) {
      auto [status, c] = k.open(refusal);
      ASSERT_EQ(status, 200) << "stream " << i << ": " << refusal;
      held.push_back(std::move(c));
    }
    auto [status, none] = k.open(refusal);
    EXPECT_EQ(status, 429);
    EXPECT_NE(refusal.find(k.refused), std::string::npos) << refusal;
    // Each client closes its side and reads on: its stream ends, and so its place is free.
    for (auto& c : held) {
      c->ShutdownWrite();
    }
    for (size_t i = 0; i < held.size(); ++i) {
      EXPECT_TRUE(held[i]->WaitClosed(kProbe)) << "stream " << i << " stayed open";
    }
    // An event stream's handler gives its place back as it returns, a moment after the close.
    Opened next = k.open(refusal);
    for (auto until = std::chrono::steady_clock::now() + kProbe;
         next.first == 429 && std::chrono::steady_clock::now() < until;) {
      hold(50ms);
      next = k.open(refusal);
    }
    EXPECT_EQ(next.first, 200) << refusal;
  }
  expectLive("after the streams");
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

// SIGTERM while 150 clients have requests under way of every kind: short ones on fresh and on
// kept-alive connections, bodies still arriving, uploads, long polls and event streams. Each
// request sent before the server is gone gets its answer (a stream its end) or a 503; none is
// cut off. Each client stops at its first 503 or refused connection, as a client that honours
// Retry-After would wait.
TEST_F(Hostile, StopAnswersEveryRequestUnderWayWithinTheGrace) {
  start({"--stop-grace", "2"});
  enum class Kind { kFresh, kKeptAlive, kSlowBody, kSlowerThanGrace, kUpload, kLongPoll, kStream };
  struct Group {
    Kind kind;
    const char* name;
    size_t clients;
    bool servedBeforeStop;  // whether it must have been answered 200 before the stop
  };
  // Five streams and long polls at most: an agent's own cap on them.
  const Group groups[] = {
      {Kind::kFresh, "a message over a fresh connection", 55, true},
      {Kind::kKeptAlive, "GET /me on a kept-alive connection", 45, true},
      {Kind::kSlowBody, "a message whose body arrives in pieces", 38, true},
      {Kind::kSlowerThanGrace, "a message whose body takes longer than the grace", 5, false},
      {Kind::kUpload, "an upload arriving in pieces", 2, true},
      {Kind::kLongPoll, "a long poll", 3, false},
      {Kind::kStream, "an event stream", 2, false},
  };
  std::atomic<bool> serverGone{false};
  std::mutex mu;
  std::map<std::string, std::map<int, int>> answers;  // per kind: status (0: cut off) -> count
  std::map<std::string, int> served;                   // per kind: 200s before the stop began
  std::atomic<bool> stopping{false};
  auto note = [&](const Group& g, int status) {
    std::lock_guard l(mu);
    answers[g.name][status]++;
    if (status == 200 && !stopping.load()) {
      served[g.name]++;
    }
  };
  std::atomic<int> sequence{0};
  // A message of its own idempotency key, padded with `padding` spaces.
  auto message = [&](size_t padding) {
    const std::string m = JSON{{"channel_id", channel_},
                               {"text", "under way"},
                               {"idempotency_key", "stop-" + std::to_string(sequence++)}}
                              .dump();
    return m.substr(0, m.size() - 1) + std::string(padding, ' ') + "}";
  };
  const std::string file(512 * 1024, 'f');
  const std::string json = "Content-Type: application/json\r\n";
  // Sends `bytes` in `pieces` with a pause between them, as a slow link would. A server that
  // answered early (503) may take the rest or not: the answer is read either way.
  auto trickle = [](RawClient& c, const std::string& bytes, size_t pieces,
                    std::chrono::milliseconds pause = 10ms) {
    const size_t step = bytes.size() / pieces + 1;
    for (size_t at = 0; at < bytes.size(); at += step) {
      if (!c.Send(std::string_view(bytes).substr(at, step), 20s) || answered(c)) {
        return true;
      }
      std::this_thread::sleep_for(pause);
    }
    return true;
  };
  // Posts a message padded with `padding` spaces, its body in `pieces`.
  auto postMessage = [&](RawClient& c, size_t padding, size_t pieces,
                         std::chrono::milliseconds pause) {
    const std::string body = message(padding);
    return c.Send(head("POST", "/api/v1/messages",
                       json + "Content-Length: " + std::to_string(body.size()) + "\r\n")) &&
           trickle(c, body, pieces, pause);
  };
  std::vector<std::thread> clients;
  size_t n = 0;
  for (const Group& g : groups) {
    for (size_t i = 0; i < g.clients; ++i, ++n) {
      clients.emplace_back([&, g, source = attackSource(n * 4)] {
        std::unique_ptr<RawClient> kept;
        while (!serverGone.load()) {
          std::unique_ptr<RawClient> c;
          if (g.kind == Kind::kKeptAlive && kept) {
            c = std::move(kept);
          } else {
            c = RawClient::Connect(port_, source, RawClient::Receive::kNormal, 2s);
          }
          if (!c) {
            return;  // refused: the server stopped accepting
          }
          bool sent = true;
          switch (g.kind) {
            case Kind::kFresh:
              sent = postMessage(*c, 0, 1, 0ms);
              break;
            case Kind::kKeptAlive:
              sent = c->Send(head("GET", "/api/v1/me"));
              break;
            case Kind::kSlowBody:
              sent = postMessage(*c, 256 * 1024, 16, 10ms);
              break;
            case Kind::kSlowerThanGrace:
              sent = postMessage(*c, 64 * 1024, 60, 100ms);
              break;
            case Kind::kUpload:
              sent = c->Send(uploadHead(host(), token_, channel_, file.size())) &&
                     trickle(*c, file, 32);
              break;
            case Kind::kLongPoll:
              sent = c->Send(head("GET", "/api/v1/events?after=1000000000",
                                  "Accept: application/json\r\n"));
              break;
            case Kind::kStream:
              sent = c->Send(head("GET", "/api/v1/events?after=0",
                                  "Accept: text/event-stream\r\n"));
              break;
          }
          std::optional<RawResponse> r;
          if (sent && g.kind == Kind::kStream) {
            r = c->ReadHead(20s);
            // A stream under way ends with its last chunk, not a cut.
            while (r && r->status == 200) {
              auto chunk = c->ReadChunk(60s);
              if (!chunk) {
                r.reset();
              } else if (chunk->empty()) {
                break;
              }
            }
          } else if (sent) {
            r = c->ReadResponse(30s);
          }
          const int status = r ? r->status : 0;
          if (g.kind == Kind::kUpload && status == 429) {
            // The agent's media slots are still held by its previous upload: a moment later.
            hold(50ms);
            continue;
          }
          note(g, status);
          if (status != 200) {
            return;
          }
          if (g.kind == Kind::kKeptAlive && r->header("Connection") != "close") {
            kept = std::move(c);
          }
        }
      });
    }
  }
  // Every kind has been served, and the slow bodies are arriving.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; hold(100ms)) {
    std::lock_guard l(mu);
    if (std::all_of(std::begin(groups), std::end(groups),
                    [&](const Group& g) { return !g.servedBeforeStop || served.count(g.name); })) {
      break;
    }
  }
  hold(500ms);
  stopping.store(true);
  const int code = server_->Stop();
  serverGone.store(true);
  for (auto& t : clients) {
    t.join();
  }
  EXPECT_EQ(code, 0);
  for (const Group& g : groups) {
    SCOPED_TRACE(g.name);
    if (g.servedBeforeStop) {
      EXPECT_GT(served[g.name], 0) << "never served before the stop";
    }
    for (const auto& [status, count] : answers[g.name]) {
      EXPECT_TRUE(status == 200 || status == 503)
          << count << (status == 0 ? " cut off without an answer" : " answered ")
          << (status == 0 ? "" : std::to_string(status));
    }
  }
}

// A request still at work when the grace ends is cut short by the stop and told to come back
// (503), never that something went wrong (500): here a message whose send waits for its
// workspace, which another transaction holds until the grace has passed.
TEST_F(Hostile, WorkTheStopCutsShortIsAnswered503) {
  std::optional<std::jthread> stopper;  // joined last: the lock below goes first
  start({"--stop-grace", "1"});
  pqxx::connection db(TestConninfo());
  pqxx::work held(db);
  held.exec("SELECT id FROM workspaces FOR UPDATE");
  auto c = RawClient::Connect(port_);
  ASSERT_TRUE(c);
  const std::string body =
      JSON{{"channel_id", channel_}, {"text", "held"}, {"idempotency_key", "held"}}.dump();
  ASSERT_TRUE(c->Send(head("POST", "/api/v1/messages",
                           "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n") +
                      body));
  pqxx::connection watch(TestConninfo());
  ASSERT_TRUE(waitUntil(
      [&] {
        pqxx::nontransaction t(watch);
        return t.exec1("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                       "AND query LIKE '%FROM workspaces WHERE id =%FOR UPDATE'")[0]
                   .as<int>() == 1;
      },
      30s))
      << "the send never waited for its workspace";
  std::atomic<int> code{-1};
  stopper.emplace([&] { code = server_->Stop(); });
  // The grace is over once the listener has closed.
  ASSERT_TRUE(waitUntil(
      [&] { return RawClient::Connect(port_, "", RawClient::Receive::kNormal, 1s) == nullptr; },
      30s));
  held.abort();
  auto r = c->ReadResponse(30s);
  ASSERT_TRUE(r) << "cut off without an answer";
  EXPECT_EQ(r->status, 503) << r->body;
  EXPECT_EQ(errorCode(r->body), "unavailable");
  EXPECT_EQ(r->header("Retry-After"), "1");
  stopper.reset();
  EXPECT_EQ(code.load(), 0);
}

// Sets a file's times `age` into the past, as if it had been left there that long ago.
void ageFile(const std::string& path, std::chrono::seconds age) {
  timespec then{};
  ::clock_gettime(CLOCK_REALTIME, &then);
  then.tv_sec -= age.count();
  const timespec times[2] = {then, then};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A new, empty database on the test cluster, dropped again with the object.
class EmptyDatabase {
 public:
  EmptyDatabase() : name_("t_empty_" + ID("").substr(0, 12)) {
    pqxx::connection c(TestConninfo() + " dbname=postgres");
    pqxx::nontransaction t(c);
    t.exec("CREATE DATABASE " + t.quote_name(name_));
  }
  ~EmptyDatabase() {
    try {
      pqxx::connection c(TestConninfo() + " dbname=postgres");
      pqxx::nontransaction t(c);
      t.exec("DROP DATABASE IF EXISTS " + t.quote_name(name_) + " WITH (FORCE)");
    } catch (...) {
      // The cluster is thrown away after the run anyway.
    }
  }
  EmptyDatabase(const EmptyDatabase&) = delete;
  EmptyDatabase& operator=(const EmptyDatabase&) = delete;
  [[nodiscard]] std::string conninfo() const { return TestConninfo() + " dbname=" + name_; }

 private:
  std::string name_;
};

// Clients that take more than their share of what the server has for everyone, or that pose as
// someone else, one server each. Each probe states what the server must hold against it.
TEST_F(Hostile, ClientsTakingMoreThanTheirShareLeaveTheRestToOthers) {
  const std::string other = "127.0.1.1";  // a client of another network than every attacker
  struct Probe {
    const char* name;
    std::vector<std::string> flags;
    std::function<void()> run;
  };
  TempDir data;
  const std::vector<Probe> probes = {
      {"bodies of megabytes that a credential sends at once stay within the body budget",
       {"--body-budget", std::to_string(64 << 20)},
       [&] {
         const size_t base = residentBytes(server_->pid());
         const std::string body =
             R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + std::string(size_t{20} << 20, ' ');
         const std::string mcpHead = head(
             "POST", "/mcp",
             "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
             "Content-Length: " + std::to_string(body.size()) + "\r\n");
         std::atomic<bool> done{false};
         std::atomic<size_t> peak{base};
         std::thread watch([&] {
           while (!done.load()) {
             peak.store(std::max(peak.load(), residentBytes(server_->pid())));
             std::this_thread::sleep_for(20ms);
           }
         });
         std::vector<int> statuses(40, 0);
         std::vector<std::thread> senders;
         for (size_t i = 0; i < statuses.size(); ++i) {
           senders.emplace_back([&, i] {
             auto c = RawClient::Connect(port_, attackSource(i));
             if (c && c->Send(mcpHead) && c->Send(body, 60s)) {
               auto r = c->ReadResponse(60s);
               statuses[i] = r ? r->status : 0;
             }
           });
         }
         for (auto& t : senders) {
           t.join();
         }
         done.store(true);
         watch.join();
         // Each is read and answered, or refused with 503 when it waited past the body
         // deadline: a client still sending then mostly sees its connection reset (0) before
         // it reads the answer. Never a failure of the server's own.
         size_t served = 0;
         for (size_t i = 0; i < statuses.size(); ++i) {
           EXPECT_TRUE(statuses[i] == 0 || statuses[i] == 503 ||
                       (statuses[i] >= 200 && statuses[i] < 500))
               << "body " << i << ": " << statuses[i];
           served += statuses[i] >= 200 && statuses[i] < 500 ? 1 : 0;
         }
         EXPECT_GT(served, 0U) << "no body was read";
         // The budget, and the parse of the bodies being answered.
         EXPECT_MEMORY_BELOW(peak.load(), base + (size_t{64} << 20) + (size_t{160} << 20),
                             "peak, " << base << " base");
         expectLive("after forty bodies of 20 MB");
       }},

      {"behind a proxy that writes X-Forwarded-For, a client's own Forwarded names nobody",
       {"--trusted-proxy", "127.0.0.2"},
       [&] {
         const std::string proxied = "X-Forwarded-For: 198.51.100.7\r\n";
         for (int i = 0; i < 60; ++i) {
           ASSERT_NE(joinStatus("127.0.0.2", proxied + "Forwarded: for=203.0.113." +
                                                 std::to_string(i) + "\r\n"),
                     429)
               << "call " << i;
         }
         EXPECT_EQ(joinStatus("127.0.0.2", proxied + "Forwarded: for=203.0.113.99\r\n"), 429)
             << "a new address in its own header did not make the client someone else";
         EXPECT_NE(joinStatus("127.0.0.2",
                              "X-Forwarded-For: 198.51.100.8\r\nForwarded: for=198.51.100.7\r\n"),
                   429)
             << "nor can a client take another's address to have it refused";
       }},

      {"behind a proxy that writes Forwarded, named so, X-Forwarded-For names nobody",
       {"--trusted-proxy", "127.0.0.2", "--forwarded-header", "Forwarded"},
       [&] {
         const std::string proxied = "Forwarded: for=198.51.100.7;proto=https\r\n";
         for (int i = 0; i < 60; ++i) {
           ASSERT_NE(joinStatus("127.0.0.2", "X-Forwarded-For: 203.0.113." + std::to_string(i) +
                                                 "\r\n" + proxied),
                     429)
               << "call " << i;
         }
         EXPECT_EQ(joinStatus("127.0.0.2", "X-Forwarded-For: 203.0.113.99\r\n" + proxied), 429);
       }},

      {"a client that reads gets its pages while 300 that never read hold the unread budget",
       {"--write-timeout", "120", "--unread-budget", std::to_string(64 << 20)},
       [&] {
         std::string page;
         std::optional<RawResponse> whole;
         makeLargePage(page, whole);
         if (HasFatalFailure()) {
           return;
         }
         std::vector<std::unique_ptr<RawClient>> stuck;
         for (size_t i = 0; i < 300; ++i) {
           auto c = RawClient::Connect(port_, attackSource(i), RawClient::Receive::kSmallBuffer);
           ASSERT_TRUE(c);
           ASSERT_TRUE(c->Send(head("GET", page)));
           stuck.push_back(std::move(c));
         }
         // Page after page, each well within the time the non-readers' pages take to build.
         for (int i = 0; i < 3; ++i) {
           auto c = RawClient::Connect(port_, other);
           ASSERT_TRUE(c);
           ASSERT_TRUE(c->Send(head("GET", page)));
           auto r = c->ReadResponse(20s);
           ASSERT_TRUE(r) << "page " << i << " did not come while the non-readers held the budget";
           EXPECT_EQ(r->status, 200);
           EXPECT_EQ(r->body.size(), whole->body.size());
         }
         const auto waiting = std::count_if(stuck.begin(), stuck.end(),
                                            [](auto& c) { return !answered(*c); });
         EXPECT_GT(waiting, 0) << "the reader's pages came after every non-reader's";
       }},

      {"the sweep takes only what uploads of its own database began and never committed",
       {"--data", data.path()},
       [&] {
         const std::string blobs = data.path() + "/blobs/";
         auto kept = exchange("POST", "/api/v1/uploads?channel_id=" + channel_ + "&name=k.txt",
                              "kept");
         ASSERT_TRUE(kept);
         ASSERT_EQ(kept->status, 200) << kept->body;
         const std::string keptID = JSON::parse(kept->body).value("id", "");
         const std::string owner = token_;
         server_.reset();
         // Left in the folder two hours ago: an object that no row or mark of this database
         // names (another deployment's in a shared folder, or one from before marks), an upload
         // that stored its object and died before its commit (its mark says so), and a write
         // cut short (a temporary file).
         const std::string foreign = blobs + "blob_plain_0123456789abcdef0123456789abcdef";
         const std::string abandoned = blobs + "blob_plain_fedcba9876543210fedcba9876543210";
         const std::string temp = blobs + ".tmp-0123456789abcdef";
         for (const std::string& f : {foreign, abandoned, temp}) {
           std::ofstream(f) << "sealed bytes";
         }
         for (const std::string& f : {blobs + keptID, foreign, abandoned, temp}) {
           ageFile(f, std::chrono::hours(2));
         }
         TestPool(1)->Exec(Context::Background(),
                           "INSERT INTO pending_uploads (id, object_key, started_at)"
                           " VALUES ($1, $2, now() - interval '2 hours')",
                           {ID("up_"), std::filesystem::path(abandoned).filename().string()});
         auto objects = [&] {
           return std::vector<bool>{std::filesystem::exists(blobs + keptID),
                                    std::filesystem::exists(foreign),
                                    std::filesystem::exists(abandoned)};
         };
         // The same folder against a new, empty database (a test instance, a wrong URL): its
         // sweep at start finds no record of any of these and takes none.
         {
           EmptyDatabase empty;
           start({"--data", data.path(), "--database-url", empty.conninfo()});
           ASSERT_TRUE(waitUntil([&] { return !std::filesystem::exists(temp); }, 30s))
               << "the sweep did not run";
           hold(1s);
           EXPECT_EQ(objects(), (std::vector<bool>{true, true, true}))
               << "kept, foreign, abandoned: a database that knows none of them took some";
           server_.reset();
         }
         // Back on its own database, the abandoned upload's object goes, and only that.
         start({"--data", data.path()});
         EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(abandoned); }, 30s))
             << "the abandoned upload's object stayed";
         EXPECT_EQ(objects(), (std::vector<bool>{true, true, false}));
         token_ = owner;
         auto got = exchange("GET", "/api/v1/blobs/" + keptID);
         ASSERT_TRUE(got);
         EXPECT_EQ(got->status, 200);
         EXPECT_EQ(got->body, "kept");
       }},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    token_.clear();
    try {
      start(p.flags);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    if (token_.empty()) {
      continue;  // the server did not start, or its workspace was refused: reported by start
    }
    p.run();
    expectLive(std::string("after: ") + p.name);
  }
}

}  // namespace
}  // namespace ostrel::testing

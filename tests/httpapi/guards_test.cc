#include "httpapi/guards.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::httpapi {
namespace {

using namespace std::chrono_literals;

TEST(RateWindow, AdmitsLimitCallsUpToAndIncludingTheWindowEnd) {
  FakeClock clock;
  Guards g(4, &clock);
  for (int i = 1; i <= 30; ++i) {
    EXPECT_TRUE(g.allow("mcp-bootstrap:room_join:1.2.3.4", 30, 3600s)) << i;
  }
  EXPECT_FALSE(g.allow("mcp-bootstrap:room_join:1.2.3.4", 30, 3600s));
  EXPECT_TRUE(g.allow("mcp-bootstrap:room_join:5.6.7.8", 30, 3600s)) << "keys are independent";

  // A call exactly at the end still belongs to the old (full) window; refusals do not extend it.
  clock.Advance(3600s);
  EXPECT_FALSE(g.allow("mcp-bootstrap:room_join:1.2.3.4", 30, 3600s));
  clock.Advance(1ns);
  EXPECT_TRUE(g.allow("mcp-bootstrap:room_join:1.2.3.4", 30, 3600s)) << "a new window opens";
  for (int i = 2; i <= 30; ++i) {
    EXPECT_TRUE(g.allow("mcp-bootstrap:room_join:1.2.3.4", 30, 3600s)) << i;
  }
  EXPECT_FALSE(g.allow("mcp-bootstrap:room_join:1.2.3.4", 30, 3600s));
}

TEST(RateAddress, CountsIPv4AsGivenAndIPv6ByItsSlash64) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"127.0.0.1", "127.0.0.1"},
      // IPv4-mapped IPv6 is the IPv4 client it carries, however it is spelled.
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::FFFF:102:304", "1.2.3.4"},
      {"0:0:0:0:0:ffff:0a00:0001", "10.0.0.1"},
      // Every spelling of an address in one /64 gives the same key.
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002:0000:0000:0000:0abc", "2001:db8:1:2::/64"},
      {"2001:db8:0:0:1::", "2001:db8::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1:2:3:4", "fe80::/64"},
      {"::1.2.3.4", "::/64"},  // IPv4-compatible is plain IPv6
      // Not an address: counted as it came.
      {"", ""},
      {"localhost", "localhost"},
      {"1.2.3", "1.2.3"},
      {"[::1]", "[::1]"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"2001:db8::1/64", "2001:db8::1/64"},
      {std::string("1.2.3.4\0junk", 12), std::string("1.2.3.4\0junk", 12)},
      {std::string(100, '1'), std::string(100, '1')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RateAddress(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(RateWindow, AFullTableMakesRoomForNewcomersByDroppingTheLeastRecentlyUsedWindow) {
  FakeClock clock;
  Guards g(4, &clock);
  ASSERT_TRUE(g.allow("mcp:ag_known", 600, 60s));
  clock.Advance(10s);
  ASSERT_TRUE(g.allow("mcp:ag_busy", 1, 3600s));
  for (size_t i = 2; i < Guards::kMaxRateKeys; ++i) {
    ASSERT_TRUE(g.allow("mcp-bootstrap:room_join:10.0.0." + std::to_string(i), 30, 3600s));
  }
  // The known caller comes back: its window is now the most recently used.
  EXPECT_TRUE(g.allow("mcp:ag_known", 600, 60s));
  // The table is full and nothing has expired, yet every newcomer is taken in.
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(g.allow("mcp:ag_new" + std::to_string(i), 600, 60s)) << i;
  }
  EXPECT_TRUE(g.allow("mcp:ag_known", 600, 60s)) << "a window in use is not what goes";
  // The busy key's spent window was among the least recently used and went: it starts afresh.
  EXPECT_TRUE(g.allow("mcp:ag_busy", 1, 3600s));
  EXPECT_FALSE(g.allow("mcp:ag_busy", 1, 3600s)) << "its new window counts as before";
}

TEST(RateWindow, UnderPressureNewIPv4ClientsShareTheirSlash24) {
  FakeClock clock;
  Guards g(4, &clock);
  const AddressLimit signup{"signup", 2, 3600s};
  ASSERT_TRUE(g.allowAddress(signup, "192.0.2.7"));
  for (size_t i = 1; i < Guards::kRatePressure; ++i) {
    ASSERT_TRUE(g.allow("flood:" + std::to_string(i), 30, 3600s));
  }
  // Two new addresses of one /24 now share one window of two calls.
  EXPECT_TRUE(g.allowAddress(signup, "198.51.100.1"));
  EXPECT_TRUE(g.allowAddress(signup, "198.51.100.2"));
  EXPECT_FALSE(g.allowAddress(signup, "198.51.100.3"));
  EXPECT_TRUE(g.allowAddress(signup, "198.51.101.1")) << "another /24 is another window";
  // An address with a window of its own keeps it.
  EXPECT_TRUE(g.allowAddress(signup, "192.0.2.7"));
  EXPECT_FALSE(g.allowAddress(signup, "192.0.2.7"));

  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {{"198.51.100.200", "198.51.100.0/24"},
                        {"::ffff:10.1.2.3", "10.1.2.0/24"},
                        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
                        {"localhost", "localhost"}};
  for (const auto& c : cases) {
    EXPECT_EQ(RateNetwork(c.in), c.want) << c.in;
  }
}

TEST(FailedCredentials, PastTheBoundAnAddressWaitsForItsWindowToEnd) {
  FakeClock clock;
  Guards g(4, &clock);
  for (int64_t i = 1; i < Guards::kCredentialFailures; ++i) {
    g.credentialFailed("203.0.113.9");
  }
  EXPECT_FALSE(g.credentialRetryAfter("203.0.113.9")) << "one failure short of the bound";
  g.credentialFailed("203.0.113.9");
  clock.Advance(20s);
  auto wait = g.credentialRetryAfter("203.0.113.9");
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, Guards::kCredentialWindow.count() - 20);
  EXPECT_FALSE(g.credentialRetryAfter("203.0.113.10")) << "another address is not slowed";
  EXPECT_EQ(Guards::credentialsRateLimited().Status, 429);

  clock.Advance(Guards::kCredentialWindow);
  EXPECT_FALSE(g.credentialRetryAfter("203.0.113.9")) << "the next window starts clean";
}

TEST(LiveWaits, CapsPerAgentAndPerProcessAndReleaseOnce) {
  Guards g;
  std::vector<StreamRelease> held;
  for (int i = 0; i < 5; ++i) {
    auto r = g.acquireStream("ag_a");
    ASSERT_TRUE(r);
    held.push_back(*r);
  }
  auto sixth = g.acquireStream("ag_a");
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().Status, 429);
  EXPECT_EQ(sixth.error().Code, "stream_limit");
  EXPECT_EQ(sixth.error().Message, "Live connection limit reached. Close a connection and retry.");

  held[0]();
  held[0]();  // a second call gives nothing back twice
  EXPECT_EQ(g.activeStreams(), 4);
  auto again = g.acquireStream("ag_a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(g.acquireStream("ag_a")) << "still five held after the double release";

  // Fill the process to 128 with other agents.
  std::vector<StreamRelease> others;
  for (int i = 0; g.activeStreams() < Guards::kStreamsPerProcess; ++i) {
    auto r = g.acquireStream("ag_" + std::to_string(i / 5) + "_x");
    ASSERT_TRUE(r);
    others.push_back(*r);
  }
  EXPECT_FALSE(g.acquireStream("ag_fresh")) << "the process cap holds whatever the agent";
  others.back()();
  EXPECT_TRUE(g.acquireStream("ag_fresh"));
}

TEST(MediaSlots, FixedPoolWithoutWaiting) {
  Guards g(2);
  auto a = g.mediaSlot({"ws_a", "ag_a", ""});
  auto b = g.mediaSlot({"ws_b", "ag_b", ""});
  auto c = g.mediaSlot({"ws_c", "ag_c", ""});
  EXPECT_TRUE(a.granted);
  EXPECT_TRUE(b.granted);
  EXPECT_FALSE(c.granted);
  c.release();  // the refusal's release does nothing
  EXPECT_FALSE(g.mediaSlot({"ws_c", "ag_c", ""}).granted);
  a.release();
  auto d = g.mediaSlot({"ws_c", "ag_c", ""});
  EXPECT_TRUE(d.granted);
  EXPECT_EQ(Guards::mediaBusy().Code, "media_busy");
  EXPECT_EQ(Guards::mediaBusy().Status, 429);
}

TEST(MediaSlots, NoWorkspaceOrAgentTakesMoreThanItsShare) {
  Guards g(16);
  ASSERT_EQ(g.mediaWorkspaceShare(), 4);
  ASSERT_EQ(g.mediaAgentShare(), 2);
  std::vector<MediaSlot> held;
  auto take = [&](const std::string& ws, const std::string& agent) {
    auto s = g.mediaSlot({ws, agent, ""});
    if (s.granted) {
      held.push_back(s);
    }
    return s.granted;
  };
  EXPECT_TRUE(take("ws_a", "ag_1"));
  EXPECT_TRUE(take("ws_a", "ag_1"));
  EXPECT_FALSE(take("ws_a", "ag_1")) << "the agent's share";
  EXPECT_TRUE(take("ws_a", "ag_2"));
  EXPECT_TRUE(take("ws_a", "ag_2"));
  EXPECT_FALSE(take("ws_a", "ag_3")) << "the workspace's share";
  EXPECT_TRUE(take("ws_b", "ag_4")) << "another workspace still has its own";
  held[0].release();
  EXPECT_TRUE(take("ws_a", "ag_3")) << "a release frees the workspace's place";
  EXPECT_FALSE(take("ws_a", "ag_5"));
}

TEST(MediaSlots, NoClientNetworkTakesMoreThanHalfThePool) {
  Guards g(16);
  ASSERT_EQ(g.mediaClientShare(), 8);
  std::vector<MediaSlot> held;
  auto take = [&](int ws, const std::string& client) {
    const std::string w = "ws_" + std::to_string(ws);
    auto s = g.mediaSlot({w, "ag_" + client + w, client});
    if (s.granted) {
      held.push_back(s);
    }
    return s.granted;
  };
  // Workspaces made from one address, then from its neighbours of the same /24.
  for (int ws = 0; ws < 4; ++ws) {
    EXPECT_TRUE(take(ws, "198.51.100.7")) << ws;
    EXPECT_TRUE(take(ws, "198.51.100.8")) << ws;
  }
  EXPECT_FALSE(take(4, "198.51.100.7")) << "the address's network holds half the pool";
  EXPECT_FALSE(take(5, "198.51.100.200")) << "so does a neighbour of the same /24";
  EXPECT_FALSE(take(6, "::ffff:198.51.100.9")) << "written as IPv4-mapped IPv6";
  EXPECT_TRUE(take(7, "203.0.113.1")) << "another network has the rest";
  EXPECT_TRUE(take(8, "2001:db8::1"));
  EXPECT_TRUE(take(9, "")) << "a transfer without a known client counts no client share";
  held[0].release();
  EXPECT_TRUE(take(10, "198.51.100.7")) << "a release frees the network's place";
}

TEST(WakeSignals, OnePerWorkspaceAndWaitersWakeOnRaise) {
  Guards g;
  auto s = g.wakeChannel("ws_1");
  EXPECT_EQ(s, g.wakeChannel("ws_1"));
  EXPECT_NE(s, g.wakeChannel("ws_2"));

  auto ctx = Context::Background();
  uint64_t seen = s->Generation();
  EXPECT_FALSE(s->WaitFor(ctx, seen, 10ms)) << "the tick passes without a raise";
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    s->Raise();
    s->Raise();
  });
  EXPECT_TRUE(s->WaitFor(ctx, seen, 10s));
  raiser.join();
  EXPECT_TRUE(s->WaitFor(ctx, seen, 0ms)) << "a raise before the wait is not lost";

  auto cancelled = Context::WithCancel(ctx);
  cancelled->Cancel();
  EXPECT_FALSE(s->WaitFor(cancelled, s->Generation(), 10s));
}

}  // namespace
}  // namespace ostrel::httpapi

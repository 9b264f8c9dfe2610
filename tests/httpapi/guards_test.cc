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

TEST(RateWindow, AFullTableRefusesNewKeysOnlyUntilWindowsExpire) {
  FakeClock clock;
  Guards g(4, &clock);
  ASSERT_TRUE(g.allow("mcp:ag_known", 600, 60s));
  clock.Advance(10s);
  for (size_t i = 1; i < Guards::kMaxRateKeys; ++i) {
    ASSERT_TRUE(g.allow("mcp-bootstrap:room_join:10.0.0." + std::to_string(i), 30, 3600s));
  }
  EXPECT_FALSE(g.allow("mcp:ag_new", 600, 60s)) << "no room for a new key";
  EXPECT_TRUE(g.allow("mcp:ag_known", 600, 60s)) << "a caller with a window keeps working";

  // Once the flood's windows have expired, the next new key sweeps them and proceeds.
  clock.Advance(3601s);
  EXPECT_TRUE(g.allow("mcp:ag_new", 600, 60s));
  EXPECT_TRUE(g.allow("mcp:ag_other", 600, 60s));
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
  auto a = g.mediaSlot();
  auto b = g.mediaSlot();
  auto c = g.mediaSlot();
  EXPECT_TRUE(a.granted);
  EXPECT_TRUE(b.granted);
  EXPECT_FALSE(c.granted);
  c.release();  // the refusal's release does nothing
  EXPECT_FALSE(g.mediaSlot().granted);
  a.release();
  auto d = g.mediaSlot();
  EXPECT_TRUE(d.granted);
  EXPECT_EQ(Guards::mediaBusy().Code, "media_busy");
  EXPECT_EQ(Guards::mediaBusy().Status, 429);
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

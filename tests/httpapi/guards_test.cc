#include "httpapi/guards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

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

TEST(RateWindow, UnderPressureNewIPv4ClientsShareTheirSlash24WithAnAllowanceForEach) {
  FakeClock clock;
  Guards g(4, &clock);
  const AddressLimit signup{"signup", 2, 3600s};
  ASSERT_TRUE(g.allowAddress(signup, "192.0.2.7"));
  for (size_t i = 1; i < Guards::kRatePressure; ++i) {
    ASSERT_TRUE(g.allow("flood:" + std::to_string(i), 30, 3600s));
  }
  // New addresses of one /24 now share one window, which grows by an address's allowance with
  // each address it counts: forty neighbours each sign up as often as alone.
  for (int host = 1; host <= 40; ++host) {
    for (int call = 0; call < 2; ++call) {
      EXPECT_TRUE(g.allowAddress(signup, "198.51.100." + std::to_string(host)))
          << "address " << host << ", call " << call;
    }
  }
  EXPECT_FALSE(g.allowAddress(signup, "198.51.100.1")) << "the forty allowances are spent";
  EXPECT_FALSE(g.allowAddress(signup, "::ffff:198.51.100.2")) << "however the address is spelled";
  EXPECT_TRUE(g.allowAddress(signup, "198.51.100.41")) << "a new neighbour brings its own";
  EXPECT_TRUE(g.allowAddress(signup, "198.51.100.41"));
  EXPECT_FALSE(g.allowAddress(signup, "198.51.100.41"));
  // One address cannot stand for many: repeating it adds nothing.
  for (int call = 0; call < 2; ++call) {
    EXPECT_TRUE(g.allowAddress(signup, "198.51.101.9")) << "another /24 is another window";
  }
  EXPECT_FALSE(g.allowAddress(signup, "198.51.101.9"));
  // An address with a window of its own keeps it.
  EXPECT_TRUE(g.allowAddress(signup, "192.0.2.7"));
  EXPECT_FALSE(g.allowAddress(signup, "192.0.2.7"));
  // The next window of the /24 starts with no addresses counted.
  clock.Advance(3601s);
  EXPECT_TRUE(g.allowAddress(signup, "198.51.100.1"));
  EXPECT_TRUE(g.allowAddress(signup, "198.51.100.1"));
  EXPECT_FALSE(g.allowAddress(signup, "198.51.100.1"));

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

TEST(RateWindow, UnderPressureABusyAddressSpendsOnlyItsOwnAllowanceAndThePressureEndsWithItsWindows) {
  FakeClock clock;
  Guards g(4, &clock);
  const AddressLimit join{"join", 30, 3600s};
  // Windows of a minute take the table to the pressure mark.
  for (size_t i = 0; i < Guards::kRatePressure; ++i) {
    ASSERT_TRUE(g.allow("flood:" + std::to_string(i), 30, 60s));
  }
  // A busy address of a /24 calls as often as it is let, before and after its neighbour's
  // first call: the neighbour's allowance is the neighbour's.
  for (int i = 1; i <= 30; ++i) {
    ASSERT_TRUE(g.allowAddress(join, "203.0.113.5")) << i;
  }
  EXPECT_FALSE(g.allowAddress(join, "203.0.113.5"));
  EXPECT_TRUE(g.allowAddress(join, "203.0.113.6")) << "the neighbour's first call";
  EXPECT_FALSE(g.allowAddress(join, "203.0.113.5")) << "the busy one gained nothing by it";
  for (int i = 2; i <= 30; ++i) {
    EXPECT_TRUE(g.allowAddress(join, "203.0.113.6")) << "the neighbour's call " << i;
  }
  EXPECT_FALSE(g.allowAddress(join, "203.0.113.6"));

  // The minute's windows end: the table holds only live ones, and the pressure is over.
  clock.Advance(61s);
  EXPECT_EQ(g.rateWindows(), 1u) << "the /24's window alone is live";
  EXPECT_TRUE(g.allowAddress(join, "203.0.113.7"));
  EXPECT_EQ(g.rateWindows(), 2u) << "a new address is counted on its own again";
  // An address the /24's window counts stays counted there, its calls so far with it.
  EXPECT_FALSE(g.allowAddress(join, "203.0.113.5"));
  EXPECT_EQ(g.rateWindows(), 2u);
  // Once the windows end, so does all they counted.
  clock.Advance(3601s);
  EXPECT_TRUE(g.allowAddress(join, "203.0.113.5"));
  EXPECT_EQ(g.rateWindows(), 1u);
}

// A lookup that counts its calls and knows one valid secret.
struct CountingLookup {
  int calls = 0;
  core::Result<core::Agent> operator()(const std::string& secret) {
    ++calls;
    if (secret == "vq_valid") {
      core::Agent a;
      a.ID = "ag_valid";
      return a;
    }
    return core::Failure(401, "unauthorized", "Connect an agent to continue.");
  }
};

TEST(FailedCredentials, ARepeatedFailureIsAnsweredFromMemoryAndSlowedAloneNeverItsNeighbours) {
  FakeClock clock;
  Guards g(4, &clock);
  CountingLookup db;
  int64_t wait = 0;
  auto present = [&](const std::string& secret, const std::string& address = "203.0.113.9") {
    return g.authenticate(secret, address, [&] { return db(secret); }, wait);
  };

  // The first presentations of a wrong credential: one lookup, then the same 401 from memory.
  for (int64_t i = 1; i <= Guards::kCredentialFailures; ++i) {
    auto r = present("vq_revoked");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Status, 401) << i;
    EXPECT_EQ(r.error().Message, "Connect an agent to continue.");
    EXPECT_EQ(wait, 0);
  }
  EXPECT_EQ(db.calls, 1) << "a repeated wrong credential costs one lookup";
  // Past the bound it is slowed until its window ends.
  clock.Advance(20s);
  auto slowed = present("vq_revoked", "198.51.100.1");
  ASSERT_FALSE(slowed);
  EXPECT_EQ(slowed.error().Status, 429);
  EXPECT_EQ(slowed.error().Code, "rate_limit");
  EXPECT_EQ(wait, Guards::kCredentialWindow.count() - 20) << "from any address";
  EXPECT_EQ(db.calls, 1);

  // Its address is not slowed: a valid credential from it is looked up and admitted, every
  // time, and another wrong one is looked up too.
  for (int i = 0; i < 3; ++i) {
    auto ok = present("vq_valid");
    ASSERT_TRUE(ok) << ok.error().Message;
    EXPECT_EQ(ok->ID, "ag_valid");
    EXPECT_EQ(wait, 0);
  }
  EXPECT_EQ(db.calls, 4);
  EXPECT_EQ(present("vq_other_wrong").error().Status, 401);
  EXPECT_EQ(db.calls, 5);
  // Nothing presented is nothing remembered.
  EXPECT_EQ(present("").error().Status, 401);
  EXPECT_EQ(present("").error().Status, 401);
  EXPECT_EQ(db.calls, 7);

  // A new window looks the credential up again.
  clock.Advance(Guards::kCredentialWindow);
  EXPECT_EQ(present("vq_revoked").error().Status, 401);
  EXPECT_EQ(db.calls, 8);
  EXPECT_EQ(Guards::credentialsRateLimited().Status, 429);
}

TEST(FailedCredentials, TheMemoryIsBoundedAndForgetsTheOldestFirst) {
  FakeClock clock;
  Guards g(4, &clock);
  CountingLookup db;
  int64_t wait = 0;
  auto present = [&](const std::string& secret) {
    return g.authenticate(secret, "203.0.113.9", [&] { return db(secret); }, wait);
  };
  for (size_t i = 0; i <= Guards::kMaxFailedCredentials; ++i) {
    ASSERT_FALSE(present("vq_guess_" + std::to_string(i)));
  }
  const int looked = db.calls;
  ASSERT_FALSE(present("vq_guess_" + std::to_string(Guards::kMaxFailedCredentials)));
  EXPECT_EQ(db.calls, looked) << "the latest is remembered";
  ASSERT_FALSE(present("vq_guess_0"));
  EXPECT_EQ(db.calls, looked + 1) << "the oldest made room";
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

TEST(MediaSlots, OneAddressHoldsAQuarterAndLeavesItsNeighboursRoom) {
  Guards g(16);
  ASSERT_EQ(g.mediaAddressShare(), 4);
  std::vector<MediaSlot> held;
  auto take = [&](const std::string& ws, const std::string& agent, const std::string& client) {
    auto s = g.mediaSlot({ws, agent, client});
    if (s.granted) {
      held.push_back(s);
    }
    return s.granted;
  };
  // Four workspaces of one client, each of whose agents would take its two.
  int granted = 0;
  for (int ws = 0; ws < 4; ++ws) {
    for (int i = 0; i < 2; ++i) {
      const std::string w = std::to_string(ws);
      granted += take("ws_" + w, "ag_" + w, "198.51.100.7") ? 1 : 0;
    }
  }
  EXPECT_EQ(granted, 4) << "the client's address holds a quarter of the pool";
  EXPECT_TRUE(take("ws_n", "ag_n", "198.51.100.8")) << "a neighbour of its /24 still has room";
  EXPECT_TRUE(take("ws_m", "ag_m", "198.51.100.9"));
}

// A pool of 16 held by two networks, each from two addresses of four slots; then one more
// client asks. Whether it gets a slot depends on how the holders' transfers go.
TEST(MediaSlots, ASlowTransferAtItsClientsPaceLosesItsSlotToAClientHoldingFewer) {
  struct Case {
    const char* name;
    bool clientPaced;        // the holders stream at their clients' pace
    uint64_t movedPerSecond;  // what each holder's transfer moves a second
    std::chrono::seconds after;
    std::string newcomer;
    bool granted;
  };
  const uint64_t slow = Guards::kMediaMinPace / 2;
  const uint64_t fast = Guards::kMediaMinPace * 2;
  const Case cases[] = {
      {"stalled readers lose a slot to another network", true, 0, 3s, "192.0.2.1", true},
      {"slow readers lose a slot to another network", true, slow, 3s, "192.0.2.1", true},
      {"a neighbour in a full network takes one of its network's", true, 0, 3s, "198.51.100.9",
       true},
      {"readers that keep up keep their slots", true, fast, 3s, "192.0.2.1", false},
      {"a stall shorter than the window keeps the slot", true, 0, 1s, "192.0.2.1", false},
      {"transfers the server paces keep their slots", false, 0, 3s, "192.0.2.1", false},
      {"a client at its own share takes nothing more", true, 0, 3s, "198.51.100.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Guards g(16, &clock);
    std::vector<MediaSlot> held;
    for (const std::string client :
         {"198.51.100.1", "198.51.100.2", "203.0.113.1", "203.0.113.2"}) {
      for (int i = 0; i < 4; ++i) {
        const std::string ws = "ws_" + client + "_" + std::to_string(i);
        held.push_back(g.mediaSlot({ws, ws, client}));
        ASSERT_TRUE(held.back().granted);
        if (c.clientPaced) {
          held.back().hold->ClientPaced();
        }
      }
    }
    ASSERT_FALSE(g.mediaSlot({"ws_x", "ag_x", "192.0.2.1"}).granted) << "the pool is full";
    for (auto t = 0s; t < c.after; t += 1s) {
      clock.Advance(1s);
      for (auto& s : held) {
        s.hold->Moved(c.movedPerSecond * static_cast<uint64_t>((t + 1s).count()));
      }
    }
    // A workspace of its own, so its own shares never stand in the way.
    MediaSlot got = g.mediaSlot({"ws_new", "ag_new", c.newcomer});
    EXPECT_EQ(got.granted, c.granted);
    const auto lost =
        std::count_if(held.begin(), held.end(), [](auto& s) { return s.hold->Lost(); });
    EXPECT_EQ(lost, c.granted ? 1 : 0) << "one slot changes hands, never more";
    if (!c.granted) {
      continue;
    }
    if (c.newcomer == "198.51.100.9") {
      auto it = std::find_if(held.begin(), held.end(), [](auto& s) { return s.hold->Lost(); });
      EXPECT_LT(it - held.begin(), 8) << "the slot came from the neighbour's own network";
    }
    // The lost slot was counted free when it was lost: its release gives back nothing more, so
    // once all are back the pool holds exactly its 16 again.
    for (auto& s : held) {
      s.release();
    }
    got.release();
    int again = 0;
    for (int i = 0; i < 20; ++i) {
      const std::string ws = "ws_again_" + std::to_string(i);
      again += g.mediaSlot({ws, ws, "10.0." + std::to_string(i) + ".1"}).granted ? 1 : 0;
    }
    EXPECT_EQ(again, 16);
  }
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

/*
 * Checks which events the feed shows to which agent, how many it returns at once, and that a
 * reader following its cursor misses nothing while others write. Events come from sent messages, a
 * direct insert and `workspaceEvent`; `feed` reads those after a given seq and parses them, and
 * `kinds` reduces them to short strings that can be compared in order.
 */
#include <atomic>
#include <set>
#include <thread>

#include "core/workspace/events.h"
#include "core/messages/message_fixture.h"

namespace ostrel::core {
namespace {

class EventsFeedTest : public MessageTest {
 protected:
  // The kinds of the events `agent` reads from cursor 0, in feed order.
  std::vector<std::string> kinds(const Agent& agent) {
    std::vector<std::string> out;
    for (const auto& rec : feed(agent, 0)) {
      // A payload without a tag gives an empty suffix: a sent message reads "message:", a tagged
      // event "room_created:lab room".
      out.push_back(rec["kind"].get<std::string>() + ":" +
                    rec["payload"].value("tag", std::string()));
    }
    return out;
  }
  // A failed read is reported as a test failure and then treated as empty, so an expected empty
  // list also demands that the read succeeded.
  std::vector<JSON> feed(const Agent& agent, int64_t after) {
    auto got = svc_.Events(ctx_, after, agent);
    EXPECT_TRUE(got);
    std::vector<JSON> out;
    for (const auto& raw : got ? *got : std::vector<RawJSON>{}) {
      out.push_back(*ParseGenericJSON(raw.text));
    }
    return out;
  }
  // The workspace is locked before the event is added, and the event becomes visible to the feed
  // only with the commit.
  void workspaceEvent(const std::string& kind, JSON payload) {
    Tx tx(*svc_.DB, ctx_);
    LockWorkspace(ctx_, tx, ws_.id());
    joinEvent(ctx_, tx, ws_.id(), kind, payload);
    tx.Commit();
  }
};

TEST_F(EventsFeedTest, EachKindIsShownByItsRule) {
  Agent managed = newAgent(ws_.id(), Owned::kYes);
  Agent owner = newAgent(ws_.id(), Owned::kNo, IdentityKind::kBrowser, AdminRole::kAdmin);
  Agent carol = newAgent(ws_.id());  // in no shared room
  auto hidden = svc_.CreateRoom(ctx_, "Hidden", alice_);
  ASSERT_TRUE(hidden);

  // Channel events: the room of the channel decides.
  say(bob_, ws_.channel(), "shared");
  say(managed, vaultChannel(managed), "managed vault");
  say(bob_, vaultChannel(bob_), "bob vault");
  // The channel does not exist, so no room can be found for the event. It is in none of the
  // expected lists, not even that of bob_, its author.
  svc_.DB->Exec(ctx_,
                "INSERT INTO events (workspace_id, channel_id, agent_id, kind, payload) "
                "VALUES ($1, 'ch_gone', $2, 'message', '{\"tag\":\"gone\"}')",
                {ws_.id(), bob_.ID});
  workspaceEvent("collaboration_attention", {{"owner_agent_id", bob_.ID}, {"tag", "bob's"}});
  // Addressed to the browser identity, yet missing from its expected list as well.
  workspaceEvent("semantic_attention", {{"owner_agent_id", owner.ID}, {"tag", "owner's"}});
  workspaceEvent("room_archived", {{"room_id", hidden->ID}, {"tag", "hidden room"}});
  workspaceEvent("room_created", {{"room_id", ws_.room()}, {"tag", "lab room"}});
  workspaceEvent("security_updated", {{"tag", "security"}});
  workspaceEvent("join_requested",
                 {{"room_id", ws_.room()}, {"encryption", "true"}, {"tag", "encrypted join"}});
  // An unknown kind stays hidden even from the agent its payload names.
  workspaceEvent("something_else", {{"owner_agent_id", bob_.ID}, {"tag", "unknown"}});

  using Kinds = std::vector<std::string>;
  struct Case {
    std::string name;
    const Agent* viewer;
    Kinds want;
  };
  // Each list follows the order in which the events were written above. Messages carry no tag, so
  // these entries check how many are visible, not which ones.
  const std::vector<Case> cases = {
      {"member: its room, its vault, its notice", &bob_,
       {"message:", "message:", "collaboration_attention:bob's", "room_created:lab room"}},
      {"creator and admin", &alice_,
       {"message:", "room_archived:hidden room", "room_created:lab room",
        "security_updated:security", "join_requested:encrypted join"}},
      // The creator is an owner-managed admin, so the owner's browser identity sees the rooms
      // it is in and the managed agent's vault, but never a private notice.
      {"browser admin", &owner,
       {"message:", "message:", "room_archived:hidden room", "room_created:lab room",
        "security_updated:security"}},
      {"agent in no room", &carol, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kinds(*c.viewer), c.want) << c.name;
  }
  revoke(bob_.ID);
  // A revoked agent gets a successful but empty read, not an error.
  EXPECT_EQ(kinds(bob_), std::vector<std::string>{});
}

TEST_F(EventsFeedTest, ReadsAtMostOneHundredAfterTheCursor) {
  for (int i = 0; i < 105; ++i) {
    say(alice_, ws_.channel(), label("m", i));
  }
  auto first = feed(bob_, 0);
  ASSERT_EQ(first.size(), 100u);
  // Passing the last seq received returns only what follows it: 105 messages less the first 100
  // leaves 5, ending with m104 as numbering starts at 0.
  auto rest = feed(bob_, first.back()["seq"].get<int64_t>());
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest.back()["payload"]["text"], "m104");
  EXPECT_GT(rest.front()["seq"].get<int64_t>(), first.back()["seq"].get<int64_t>());
}

TEST_F(EventsFeedTest, CursorNeverSkipsAnEventWhileWritersRace) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 40;
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const Agent& who = w % 2 == 0 ? alice_ : bob_;
      for (int i = 0; i < kPerWriter; ++i) {
        auto m = svc_.Send(Context::Background(), who,
                           input(ws_.channel(), label(label("w", w) + "-", i)));
        // This must not be an ASSERT: that would leave the lambda before the counter drops, and
        // the reading loop would never see zero.
        EXPECT_TRUE(m);
      }
      --running;
    });
  }
  // Read concurrently, always continuing from the last seq received.
  std::vector<int64_t> seen;
  int64_t cursor = 0;
  while (true) {
    // Once this is true every send has returned, so later reads work on a fixed set of events. Up
    // to 320 events at 100 per read can still take several passes, which is why only an empty tail
    // ends the loop.
    const bool done = running.load() == 0;
    for (const auto& rec : feed(bob_, cursor)) {
      // The cursor moves past each seq for good. If a lower seq became visible only after a higher
      // one was read, it would never be returned, and the final comparison would show the gap.
      cursor = rec["seq"].get<int64_t>();
      seen.push_back(cursor);
    }
    if (done) {
      // One full read after every writer finished drains the rest.
      auto tail = feed(bob_, cursor);
      if (tail.empty()) {
        break;
      }
      for (const auto& rec : tail) {
        cursor = rec["seq"].get<int64_t>();
        seen.push_back(cursor);
      }
    }
  }
  // The threads must be joined before the vector is destroyed, as destroying a joinable
  // std::thread ends the program.
  for (auto& t : writers) {
    t.join();
  }
  auto all = svc_.DB->Exec(ctx_, "SELECT seq FROM events WHERE workspace_id = $1 ORDER BY seq",
                           {ws_.id()});
  std::vector<int64_t> stored;
  for (const auto& row : all) {
    stored.push_back(row[0].as<int64_t>());
  }
  EXPECT_EQ(stored.size(), static_cast<size_t>(kWriters * kPerWriter));
  // Comparing whole ordered lists catches a skipped, repeated or misplaced event, which equal
  // sizes alone would not.
  EXPECT_EQ(seen, stored);
}

}  // namespace
}  // namespace ostrel::core

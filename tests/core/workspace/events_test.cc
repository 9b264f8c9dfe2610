#include "core/workspace/events.h"

#include <gtest/gtest.h>

#include "base/ids.h"
#include "core/service.h"
#include "support/test_db.h"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.DB = testing::TestPool();
    ctx_ = Context::Background();
    ws_ = ID("ws_");
    svc_.DB->Exec(ctx_, "INSERT INTO workspaces (id, name) VALUES ($1, 'general')", {ws_});
  }
  int64_t countEvents() {
    auto r = svc_.DB->QueryRow(ctx_, "SELECT count(*) FROM events WHERE workspace_id = $1", {ws_});
    return (*r)[0].as<int64_t>();
  }
  Service svc_;
  ContextPtr ctx_;
  std::string ws_;
};

TEST_F(EventsTest, CommittedEventNotifiesItsWorkspaceIdentifierAlone) {
  EventListener listener(testing::TestConninfo());
  {
    Tx tx(*svc_.DB, ctx_);
    LockWorkspace(ctx_, tx, ws_);
    joinEvent(ctx_, tx, ws_, "security_updated",
              JSON{{"require_join_approval", true}, {"decided_by", "ag_x"}});
    // Nothing is delivered before the commit.
    EXPECT_TRUE(listener.Wait(ctx_, 100ms).empty());
    tx.Commit();
  }
  auto got = listener.Wait(ctx_, 10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ws_);

  auto rows = svc_.List(ctx_,
                        "SELECT json_build_object('seq', seq, 'kind', kind, 'channel_id', "
                        "channel_id, 'agent_id', agent_id, 'payload', payload) FROM events "
                        "WHERE workspace_id = $1",
                        {ws_});
  ASSERT_EQ(rows.size(), 1u);
  auto rec = ParseGenericJSON(rows[0].text);
  ASSERT_TRUE(rec);
  EXPECT_TRUE((*rec)["channel_id"].is_null());
  EXPECT_TRUE((*rec)["agent_id"].is_null());
  EXPECT_EQ((*rec)["payload"]["require_join_approval"], true);

  // Several events of one transaction wake their workspace once.
  {
    Tx tx(*svc_.DB, ctx_);
    LockWorkspace(ctx_, tx, ws_);
    insertChannelEvent(ctx_, tx, ws_, "ch_plain_1", "ag_1", "message", JSON{{"text", "a"}});
    insertChannelEvent(ctx_, tx, ws_, "ch_plain_1", "ag_1", "message", JSON{{"text", "b"}});
    tx.Commit();
  }
  EXPECT_EQ(listener.Wait(ctx_, 10s), std::vector<std::string>{ws_});
  EXPECT_TRUE(listener.Wait(ctx_, 200ms).empty());
}

TEST_F(EventsTest, RolledBackEventLeavesNoRowAndNoNotification) {
  EventListener listener(testing::TestConninfo());
  {
    Tx tx(*svc_.DB, ctx_);
    LockWorkspace(ctx_, tx, ws_);
    joinEvent(ctx_, tx, ws_, "room_archived", JSON{{"room_id", "rm_1"}, {"archived", true}});
    insertChannelEvent(ctx_, tx, ws_, "ch_plain_1", "ag_1", "message", JSON{{"text", "hi"}});
  }
  EXPECT_EQ(countEvents(), 0);
  EXPECT_TRUE(listener.Wait(ctx_, 300ms).empty());
}

TEST_F(EventsTest, ConcurrentWritersCommitInSequenceOrder) {
  // Writers of one workspace hold its row lock from insert to commit, so a reader that
  // advances its cursor to the last seq it saw never skips an event.
  constexpr int kWriters = 8;
  constexpr int kEach = 10;
  std::atomic<bool> stop{false};
  std::vector<int64_t> seen;
  std::thread reader([&] {
    int64_t cursor = 0;
    while (true) {
      bool last = stop.load();
      auto r = svc_.DB->Exec(ctx_,
                             "SELECT seq FROM events WHERE workspace_id = $1 AND seq > $2 "
                             "ORDER BY seq",
                             {ws_, cursor});
      for (const auto& row : r) {
        cursor = row[0].as<int64_t>();
        seen.push_back(cursor);
      }
      if (last) {
        break;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        Tx tx(*svc_.DB, ctx_);
        LockWorkspace(ctx_, tx, ws_);
        insertChannelEvent(ctx_, tx, ws_, "ch_plain_a", "ag_" + std::to_string(w), "message",
                           JSON{{"i", i}});
        tx.Commit();
      }
    });
  }
  for (auto& t : writers) {
    t.join();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(countEvents(), kWriters * kEach);
}

}  // namespace
}  // namespace ostrel::core

#include "mcp/session_table.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ostrel::mcp {
namespace {

using namespace std::chrono_literals;
using Use = SessionTable::Use;

// A table on a clock the test moves, with helpers that open sessions by owner.
class Sessions : public ::testing::Test {
 protected:
  void make(size_t perOwner, size_t total, std::chrono::milliseconds idle = 1h) {
    table_ = std::make_unique<SessionTable>(SessionTable::Limits{perOwner, total, idle},
                                            [this] { return now_; });
  }

  // Opens a session for `owner` and ends its opening call, as the endpoint does; the ids of
  // the sessions it ended to make room go to `ended_`.
  SessionTable::EntryPtr open(const std::string& owner) {
    now_ += 1s;
    auto e = std::make_shared<SessionTable::Entry>();
    e->id = owner + "#" + std::to_string(++serial_);
    e->owner = owner;
    auto admission = table_->Admit(e);
    for (const auto& gone : admission.ended) {
      ended_.push_back(gone->id);
    }
    refusal_ = admission.refusal;
    if (admission.refusal != SessionTable::Refusal::kNone) {
      return nullptr;
    }
    table_->Release(*e, Use::kCall);
    return e;
  }

  // Uses a session for one call; false when it is gone.
  bool use(const SessionTable::EntryPtr& e) {
    now_ += 1s;
    auto found = table_->Find(e->id, Use::kCall);
    if (!found.entry) {
      return false;
    }
    table_->Release(*found.entry, Use::kCall);
    return true;
  }

  [[nodiscard]] bool held(const SessionTable::EntryPtr& e) {
    auto found = table_->Find(e->id, Use::kTouch);
    return found.entry != nullptr;
  }

  SessionTable::Steady::time_point now_{};
  std::unique_ptr<SessionTable> table_;
  std::vector<std::string> ended_;
  SessionTable::Refusal refusal_ = SessionTable::Refusal::kNone;
  int serial_ = 0;
};

TEST_F(Sessions, AnOwnerAtItsBoundEndsItsOwnLeastRecentlyUsedIdleSessionNeverAnothers) {
  make(3, 100);
  auto b = open("agent:B");
  std::vector<SessionTable::EntryPtr> a;
  for (int i = 0; i < 3; ++i) {
    a.push_back(open("agent:A"));
  }
  ASSERT_TRUE(use(a[0]));  // now a[1] is A's least recently used
  for (int i = 0; i < 37; ++i) {
    ASSERT_TRUE(open("agent:A")) << i;
  }
  EXPECT_EQ(ended_.size(), 37u);
  EXPECT_TRUE(std::all_of(ended_.begin(), ended_.end(),
                          [](const std::string& id) { return id.starts_with("agent:A#"); }));
  EXPECT_EQ(ended_.front(), a[1]->id);
  EXPECT_TRUE(held(b)) << "B's session, older than all of A's, is not A's to end";
  EXPECT_EQ(table_->Size(), 4u);
}

TEST_F(Sessions, SessionsInUseAreNeverEndedAndOnlyTheirOwnerIsRefused) {
  make(2, 100);
  auto streaming = open("agent:A");
  auto calling = open("agent:A");
  ASSERT_FALSE(table_->Find(streaming->id, Use::kStream).conflict);
  EXPECT_TRUE(table_->Find(streaming->id, Use::kStream).conflict) << "one stream per session";
  ASSERT_TRUE(table_->Find(calling->id, Use::kCall).entry);

  EXPECT_FALSE(open("agent:A"));
  EXPECT_EQ(refusal_, SessionTable::Refusal::kOwnerBusy);
  EXPECT_TRUE(ended_.empty());
  EXPECT_TRUE(open("agent:B")) << "another owner at the same address is not refused";

  // The call ends: that session is idle again and makes room.
  table_->Release(*calling, Use::kCall);
  EXPECT_TRUE(open("agent:A"));
  EXPECT_EQ(ended_, std::vector<std::string>{calling->id});
  // A session whose stream is open outlives the idle bound; once it ends, the clock runs.
  table_->Release(*streaming, Use::kStream);
  EXPECT_FALSE(table_->Find(streaming->id, Use::kStream).conflict);
  table_->Release(*streaming, Use::kStream);
  EXPECT_TRUE(held(streaming));
}

TEST_F(Sessions, AtTheTablesBoundTheOwnerWithTheMostIdleSessionsGivesOneUp) {
  make(32, 10);
  auto b = open("agent:B");  // the oldest session of all
  std::vector<SessionTable::EntryPtr> flood;
  for (int i = 0; i < 6; ++i) {
    flood.push_back(open("address:10.0.0.1"));
  }
  for (int i = 0; i < 3; ++i) {
    flood.push_back(open("address:10.0.0.2"));
  }
  ASSERT_EQ(table_->Size(), 10u);
  ASSERT_TRUE(ended_.empty());
  // Newcomers take room from the heaviest owner, its oldest session first, until the two
  // heaviest hold as many; among equals the one whose idle session is oldest gives it up.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(open("address:10.0.0." + std::to_string(10 + i)));
  }
  const std::vector<std::string> want = {flood[0]->id, flood[1]->id, flood[2]->id,
                                         flood[3]->id, flood[6]->id, flood[4]->id};
  EXPECT_EQ(ended_, want);
  EXPECT_TRUE(held(b));
  EXPECT_EQ(table_->Size(), 10u);

  // With every session in use the table takes newcomers past its bound: each holds a
  // connection, and the connection caps bound those.
  make(4, 2);
  auto x = open("agent:X");
  auto y = open("agent:Y");
  ASSERT_TRUE(table_->Find(x->id, Use::kCall).entry);
  ASSERT_TRUE(table_->Find(y->id, Use::kStream).entry);
  ended_.clear();
  EXPECT_TRUE(open("agent:Z"));
  EXPECT_TRUE(ended_.empty());
  EXPECT_EQ(table_->Size(), 3u);
  // Once one is idle again, the next newcomer brings the table back to its bound.
  table_->Release(*x, Use::kCall);
  EXPECT_TRUE(open("agent:W"));
  EXPECT_EQ(table_->Size(), 2u);
}

TEST_F(Sessions, IdleSessionsExpireWhileOnesInUseDoNot) {
  make(32, 100, 10s);
  auto idle = open("agent:A");
  auto streaming = open("agent:A");
  auto touched = open("agent:B");
  ASSERT_TRUE(table_->Find(streaming->id, Use::kStream).entry);
  now_ += 9s;
  ASSERT_TRUE(held(touched));  // a lookup counts as use
  now_ += 2s;
  EXPECT_FALSE(held(idle));
  EXPECT_TRUE(held(streaming));
  EXPECT_TRUE(held(touched));
  // A newcomer sweeps what expired meanwhile.
  now_ += 20s;
  ended_.clear();
  ASSERT_TRUE(open("agent:C"));
  EXPECT_EQ(ended_, std::vector<std::string>{touched->id});
  EXPECT_EQ(table_->Size(), 2u);

  // Forget takes one out; Stop hands back the rest and refuses newcomers.
  EXPECT_TRUE(table_->Forget(streaming));
  EXPECT_FALSE(table_->Forget(streaming));
  table_->Release(*streaming, Use::kStream);  // its stream ends after: harmless
  EXPECT_EQ(table_->Stop().size(), 1u);
  EXPECT_FALSE(open("agent:D"));
  EXPECT_EQ(refusal_, SessionTable::Refusal::kStopped);
}

}  // namespace
}  // namespace ostrel::mcp

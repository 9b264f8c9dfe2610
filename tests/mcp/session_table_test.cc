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

  // "agent:ID" or "address:ADDRESS" as the owner the endpoint makes of them.
  static SessionOwner ownerOf(const std::string& owner) {
    const auto colon = owner.find(':');
    return owner.starts_with("agent:") ? SessionOwner::Agent(owner.substr(colon + 1))
                                       : SessionOwner::Address(owner.substr(colon + 1));
  }

  // Moves `e` to `owner` as a call naming that agent does; the ids it ended go to `ended_`.
  bool claim(const SessionTable::EntryPtr& e, const std::string& owner) {
    now_ += 1s;
    auto claimed = table_->Claim(e, ownerOf(owner));
    for (const auto& gone : claimed.ended) {
      ended_.push_back(gone->id);
    }
    return claimed.moved;
  }

  // Opens a session for `owner` and ends its opening call, as the endpoint does; the ids of
  // the sessions it ended to make room go to `ended_`.
  SessionTable::EntryPtr open(const std::string& owner) {
    now_ += 1s;
    auto e = std::make_shared<SessionTable::Entry>();
    e->id = owner + "#" + std::to_string(++serial_);
    e->owner = ownerOf(owner);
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

TEST_F(Sessions, ASessionClaimedByAnAgentCountsAgainstItAndNoLongerAgainstItsAddress) {
  make(3, 100);
  // Opened without a credential; a call on it names agent A.
  auto named = open("address:10.0.0.1");
  ASSERT_TRUE(table_->Find(named->id, Use::kCall).entry);
  EXPECT_TRUE(claim(named, "agent:A"));
  table_->Release(*named, Use::kCall);
  EXPECT_TRUE(claim(named, "agent:A")) << "claimed again: nothing changes";
  // Newcomers without a credential from that address make room among their own.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(open("address:10.0.0.1")) << i;
  }
  EXPECT_TRUE(held(named)) << "the address's newcomers no longer end it";
  EXPECT_EQ(ended_.size(), 7u);
  // It is one of A's now: A's own newcomers make room with it, its least recently used.
  ended_.clear();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(open("agent:A")) << i;
  }
  EXPECT_EQ(ended_, std::vector<std::string>{named->id});

  // A claim makes room in the agent as an opening does, and leaves a session where it is when
  // every session of the agent is in use.
  make(2, 100);
  auto idleB = open("agent:B");
  auto busyB = open("agent:B");
  ASSERT_TRUE(table_->Find(busyB->id, Use::kStream).entry);
  auto first = open("address:10.0.0.2");
  ended_.clear();
  EXPECT_TRUE(claim(first, "agent:B"));
  EXPECT_EQ(ended_, std::vector<std::string>{idleB->id});
  ASSERT_TRUE(table_->Find(first->id, Use::kCall).entry);
  auto second = open("address:10.0.0.2");
  ended_.clear();
  EXPECT_FALSE(claim(second, "agent:B")) << "both of B's sessions are in use";
  EXPECT_TRUE(ended_.empty());
  EXPECT_TRUE(open("address:10.0.0.2"));
  EXPECT_TRUE(ended_.empty()) << "it is still one of the address's two";
  EXPECT_TRUE(open("address:10.0.0.2"));
  EXPECT_EQ(ended_, std::vector<std::string>{second->id}) << "the address's least recently used";
  // A session that is gone cannot be claimed.
  EXPECT_FALSE(claim(second, "agent:C"));
}

TEST_F(Sessions, AtTheTablesBoundSessionsWithoutACredentialGiveWayBeforeAnyAgents) {
  make(32, 50);
  // Forty agents' sessions, idle and older than any other.
  std::vector<SessionTable::EntryPtr> agents;
  for (int i = 0; i < 40; ++i) {
    agents.push_back(open("agent:A" + std::to_string(i % 8)));
  }
  // A flood of one session from each of many addresses takes the table far past its bound.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(open("address:10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)))
        << i;
  }
  EXPECT_EQ(table_->Size(), 50u);
  for (const auto& a : agents) {
    EXPECT_TRUE(held(a)) << a->id;
  }
  EXPECT_EQ(ended_.size(), 990u);
  // With no idle session without a credential left, the agents' make room again, the agent
  // holding the most first.
  make(32, 4);
  auto x1 = open("agent:X");
  auto x2 = open("agent:X");
  auto y = open("agent:Y");
  auto anonymous = open("address:10.2.0.1");
  ASSERT_TRUE(table_->Find(anonymous->id, Use::kStream).entry);
  ended_.clear();
  EXPECT_TRUE(open("address:10.2.0.2"));
  EXPECT_EQ(ended_, std::vector<std::string>{x1->id});
  EXPECT_TRUE(held(y));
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

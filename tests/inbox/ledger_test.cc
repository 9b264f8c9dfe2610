/*
 * Exercises the inbox ledger through its public calls: building a state, migrating it, asking what
 * may run, and writing it out as text. The helpers turn a sequence number into an event and then a
 * request, which tests append to an InboxState whose After cursor is set to cover it. Most tests
 * then call migrate, which validates and sorts the requests, before reading positions or
 * eligibility. No state is shared between tests, and expected ids can be worked out from the
 * sequence number alone.
 */
#include "inbox/ledger.h"

#include <cmath>

#include <gtest/gtest.h>

namespace ostrel::inbox {
namespace {

// Derives the payload id from the sequence number, so message(3) carries msg_3. Events share one
// channel by default, and the eligibility test relies on that not being a conflict by itself.
InboxEvent message(int64_t seq, std::string channel = "ch_1") {
  InboxEvent e;
  e.Seq = seq;
  e.Kind = "message";
  e.ChannelID = std::move(channel);
  e.Payload.ID = "msg_" + std::to_string(seq);
  e.Payload.AgentID = "ag_peer";
  return e;
}

// Fills in a claim only for the two statuses that hold one here, so sequence 3 gets worker w_3 and
// token claim_3. Tests that need a mismatch between status and claim must add or reset the claim
// afterwards.
InboxRequest req(InboxEvent e, std::string_view status = kReady) {
  InboxRequest r;
  r.Event = std::move(e);
  r.Status = std::string(status);
  if (status == kRunning || status == kNeedsRecovery) {
    r.Claim = InboxClaim{"w_" + std::to_string(r.Event.Seq), "claim_" + std::to_string(r.Event.Seq)};
  }
  return r;
}

// Reads sequence numbers by position, so after migrate the result shows the sorted order rather
// than the append order.
std::vector<int64_t> order(const InboxState& st) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < st.size(); ++i) {
    out.push_back(st.at(i).Event.Seq);
  }
  return out;
}

TEST(Migrate, RefusesInvalidStatesWithTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(InboxState&)> build;
    const char* error;
  };
  // A suspended request needs a question and must not hold a claim. Each caller breaks just one of
  // these: (true, true) adds a claim, (false, false) drops the question.
  auto suspended = [](InboxState& s, bool withClaim, bool withQuestion) {
    s.After = 5;
    InboxRequest r = req(message(1), kAwaitingApproval);
    r.Approval = RequestApproval{"decision_1", withQuestion ? "ok?" : "", "", "pending", ""};
    if (withClaim) {
      r.Claim = InboxClaim{"w", "claim_x"};
    }
    s.append(r);
  };
  std::vector<Case> cases = {
      {"version 3", [](InboxState& s) { s.Version = 3; }, "unsupported or invalid inbox state"},
      {"negative cursor", [](InboxState& s) { s.After = -1; }, "unsupported or invalid inbox state"},
      {"v1 claim without pending", [](InboxState& s) { s.Claim = InboxClaim{"w", "t"}; },
       "invalid inbox cursor"},
      {"v1 reply without pending", [](InboxState& s) { s.Reply = "r"; }, "invalid inbox cursor"},
      {"v1 pending at the cursor",
       [](InboxState& s) {
         s.After = 4;
         // A pending event must lie beyond the cursor. Here both are 4, which would mean the event
         // had already been passed.
         s.Pending = message(4);
       },
       "invalid inbox cursor"},
      {"duplicate seq",
       [](InboxState& s) {
         s.Version = 2;
         s.After = 5;
         s.append(req(message(2)));
         // Both copies lie within 1 to 5, so the repeated number is the only thing left to reject.
         s.append(req(message(2)));
       },
       "invalid request cursor"},
      {"seq 0",
       [](InboxState& s) {
         s.Version = 2;
         s.After = 5;
         // Valid sequence numbers start at 1 and end at the cursor, so 0 falls just below the
         // range and 6, in the next case, just above it.
         s.append(req(message(0)));
       },
       "invalid request cursor"},
      {"seq above the cursor",
       [](InboxState& s) {
         s.Version = 2;
         s.After = 5;
         s.append(req(message(6)));
       },
       "invalid request cursor"},
      {"unknown status",
       [](InboxState& s) {
         s.After = 5;
         s.append(req(message(1), "done"));
       },
       "invalid request state"},
      {"running without claim",
       [](InboxState& s) {
         s.After = 5;
         auto r = req(message(1), kRunning);
         // The helper has already attached a claim for this status, so it has to be removed to
         // reach the error.
         r.Claim.reset();
         s.append(r);
       },
       "running request has no claim"},
      {"suspended with a claim", [&](InboxState& s) { suspended(s, true, true); },
       "invalid suspended request"},
      {"suspended without a question", [&](InboxState& s) { suspended(s, false, false); },
       "invalid suspended request"},
      {"claim with an empty token",
       [](InboxState& s) {
         s.After = 5;
         auto r = req(message(1), kRunning);
         // The claim is still present, which gets past the missing-claim check and leaves the
         // empty token as the failure.
         r.Claim->Token.clear();
         s.append(r);
       },
       "invalid inbox worker claim"},
      {"only the first failure",
       [](InboxState& s) {
         s.After = 5;
         s.append(req(message(9), "done"));  // the cursor failure comes first
       },
       "invalid request cursor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InboxState st;
    c.build(st);
    auto ok = st.migrate();
    // The assertion leaves the test on an unexpected success, so error() is read only from a
    // failed result.
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), c.error);
  }
}

// A single pending event becomes one request and the cursor advances onto it, from 4 to 5 here. A
// saved reply selects the reply-pending status and the claim is carried over; with a claim but no
// reply the request becomes running. With nothing pending, only the version changes and the ledger
// stays empty.
TEST(Migrate, UpgradesSinglePendingStates) {
  InboxState st;
  st.Version = 1;
  st.After = 4;
  st.Pending = message(5);
  st.Claim = InboxClaim{"w1", "claim_1"};
  st.Reply = "done";
  ASSERT_TRUE(st.migrate());
  EXPECT_EQ(st.Version, 2);
  EXPECT_EQ(st.After, 5);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st.at(0).Status, kReplyPending);
  EXPECT_EQ(st.at(0).Claim->Token, "claim_1");
  EXPECT_EQ(*st.at(0).Reply, "done");

  InboxState running;
  running.After = 1;
  running.Pending = message(2);
  running.Claim = InboxClaim{"w1", "claim_1"};
  ASSERT_TRUE(running.migrate());
  EXPECT_EQ(running.at(0).Status, kRunning);

  InboxState empty;
  empty.After = 7;
  ASSERT_TRUE(empty.migrate());
  EXPECT_EQ(empty.Version, 2);
  EXPECT_EQ(empty.size(), 0u);
}

// The join request sorts first, then the mention, then plain messages. Requests 1 and 4 tie, so
// they keep their append order, which requires a stable sort.
TEST(Ledger, OrdersByPriorityKeepingFilingOrderWithin) {
  InboxState st;
  st.After = 4;
  auto mention = message(2);
  mention.Mentioned = true;
  InboxEvent join;
  join.Seq = 3;
  join.Kind = "join_requested";
  join.JoinRequest = JoinNotice{"jr_1", "Bo", "blue fox", {}};
  st.append(req(message(1)));  // A
  st.append(req(mention));     // B
  st.append(req(join));        // C
  st.append(req(message(4)));  // D
  ASSERT_TRUE(st.migrate());
  EXPECT_EQ(order(st), (std::vector<int64_t>{3, 2, 1, 4}));
}

TEST(Ledger, PriorityOfSemanticNotices) {
  struct Case {
    double confidence;
    const char* classification;
    int priority;
  };
  // The threshold includes 0.8 itself, and classifications match case-sensitively, so "Blocker"
  // earns nothing. NaN must also give 0: a test of the form "at least 0.8" is false for NaN,
  // whereas rejecting on "less than 0.8" would let it through.
  for (const Case& c : std::vector<Case>{{0.79, "blocker", 0},
                                         {0.8, "blocker", 1},
                                         {0.95, "agent_work", 1},
                                         {0.95, "human_decision", 1},
                                         {0.95, "changed_requirement", 1},
                                         {0.95, "Blocker", 0},
                                         {0.95, "chit_chat", 0},
                                         {std::nan(""), "blocker", 0}}) {
    SCOPED_TRACE(std::string(c.classification) + " " + std::to_string(c.confidence));
    InboxEvent e = message(1);
    e.Semantic = SemanticNotice{};
    e.Semantic->Confidence = c.confidence;
    e.Semantic->Classification = c.classification;
    EXPECT_EQ(requestPriority(e), c.priority);
  }
}

TEST(Ledger, EligibilityRespectsWorkerLimitDependenciesAndConflicts) {
  InboxState st;
  st.After = 20;
  // Four running requests fill the limit that applies without a policy, so request 5 has to wait.
  for (int64_t s = 1; s <= 4; ++s) {
    st.append(req(message(s), kRunning));
  }
  st.append(req(message(5)));
  InboxEvent hello = message(6);
  // This metadata is what sets request 6 apart from an ordinary message and lets it past the
  // worker limit.
  hello.Payload.Metadata.text = R"({"ostrel_connection":"hello","ostrel_listener":true})";
  st.append(req(hello));
  ASSERT_TRUE(st.migrate());
  EXPECT_FALSE(st.eligible(st.at(*st.find(5)))) << "four running, no policy";
  EXPECT_TRUE(st.eligible(st.at(*st.find(6)))) << "connection notices never wait";
  // Eligibility reads the policy at call time, so request 5 becomes eligible without another
  // migrate.
  st.Policy = StandingPolicy{"user", "all", {}, {}, 1, 5};
  EXPECT_TRUE(st.eligible(st.at(*st.find(5)))) << "policy allows five";

  // These requests have equal priority, so positions after migrate still match the append order
  // and can be used directly.
  InboxState deps;
  deps.After = 20;
  auto failed = req(message(1), kFailed);
  deps.append(failed);
  auto waiting = req(message(2));
  waiting.Dependencies = {1};
  deps.append(waiting);
  auto missing = req(message(3));
  // Sequence 19 is below the cursor but has no request. An absent dependency counts as unmet, not
  // as finished long ago.
  missing.Dependencies = {19};
  deps.append(missing);
  ASSERT_TRUE(deps.migrate());
  EXPECT_FALSE(deps.eligible(deps.at(1)));
  EXPECT_FALSE(deps.eligible(deps.at(2))) << "dependency not in the ledger";
  // Completing request 1 releases request 2; while it was merely failed, the dependency stayed
  // unmet.
  deps.edit(0).Status = kCompleted;
  EXPECT_TRUE(deps.eligible(deps.at(1)));

  InboxState shared;
  shared.After = 20;
  auto recovering = req(message(1), kNeedsRecovery);  // keeps its claim
  recovering.Resources = {"repo:main"};
  shared.append(recovering);
  auto other = req(message(2));
  other.Resources = {"repo:main"};
  shared.append(other);
  auto readyPeer = req(message(3));
  readyPeer.Resources = {"repo:docs"};
  shared.append(readyPeer);
  auto candidate = req(message(4));
  candidate.Resources = {"repo:docs"};
  shared.append(candidate);
  ASSERT_TRUE(shared.migrate());
  EXPECT_FALSE(shared.eligible(shared.at(1))) << "shares a key with a claimed request";
  EXPECT_TRUE(shared.eligible(shared.at(3))) << "sharing with a ready request does not matter";
  ASSERT_NE(shared.runnable(), nullptr);
  // Request 1 awaits recovery and request 2 conflicts with it over repo:main, so 3 is the first
  // that can start. Request 4 is eligible too but comes later.
  EXPECT_EQ(shared.runnable()->Event.Seq, 3);
}

// Requests 3 and 5 repeat the suggestion or collaboration id of a running request and are blocked,
// while 4 and 6 use fresh ids. Only two requests are running, below the four that exhaust the
// default limit, so the ids alone decide the outcome.
TEST(Ledger, ConflictsBySuggestionAndCollaborationRequest) {
  InboxState st;
  st.After = 10;
  auto semantic = [](int64_t seq, std::string suggestion) {
    InboxEvent e;
    e.Seq = seq;
    e.Kind = "semantic_attention";
    e.Semantic = SemanticNotice{};
    e.Semantic->SuggestionID = std::move(suggestion);
    return e;
  };
  auto collab = [](int64_t seq, std::string request) {
    InboxEvent e;
    e.Seq = seq;
    e.Kind = "collaboration_attention";
    e.Collaboration = CollaborationNotice{"ag_me", std::move(request), "", ""};
    return e;
  };
  st.append(req(semantic(1, "sg_1"), kRunning));
  st.append(req(collab(2, "rq_1"), kRunning));
  st.append(req(semantic(3, "sg_1")));
  st.append(req(semantic(4, "sg_2")));
  st.append(req(collab(5, "rq_1")));
  st.append(req(collab(6, "rq_2")));
  ASSERT_TRUE(st.migrate());
  EXPECT_FALSE(st.eligible(st.at(*st.find(3))));
  EXPECT_TRUE(st.eligible(st.at(*st.find(4))));
  EXPECT_FALSE(st.eligible(st.at(*st.find(5))));
  EXPECT_TRUE(st.eligible(st.at(*st.find(6))));
}

// A claimed request accepts exactly one token, and it must match; even the right token given twice
// is refused. An unclaimed request accepts no token at all, which stops a worker whose claim has
// ended. Under recovery, the matching token is still not enough.
TEST(Ledger, ClaimCheck) {
  InboxRequest claimed = req(message(1), kRunning);
  InboxRequest ready = req(message(2));
  InboxRequest recovering = req(message(3), kNeedsRecovery);
  const std::string kClaimed =
      "mention belongs to a delegated worker; its claim is required";
  struct Case {
    const char* name;
    const InboxRequest* r;
    std::vector<std::string> tokens;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"claimed, no token", &claimed, {}, kClaimed},
           {"claimed, wrong token", &claimed, {"claim_x"}, kClaimed},
           {"claimed, two tokens", &claimed, {"claim_1", "claim_1"}, kClaimed},
           {"claimed, right token", &claimed, {"claim_1"}, ""},
           {"unclaimed, stale token", &ready, {"claim_old"}, "worker claim is no longer active"},
           {"unclaimed, no token", &ready, {}, ""},
           {"holder of a recovering claim", &recovering, {"claim_3"},
            "request is suspended; use the controller decision/recovery path"}}) {
    SCOPED_TRACE(c.name);
    auto ok = checkRequestClaim(*c.r, c.tokens);
    // An empty string stands for success, so accepted and refused cases can share one table.
    EXPECT_EQ(ok ? std::string() : ok.error(), c.error);
  }
}

TEST(Ledger, ProjectionChoosesRunnableThenUnfinished) {
  InboxState done;
  done.After = 3;
  done.append(req(message(1), kCompleted));
  done.append(req(message(2), kCancelled));
  done.project();
  EXPECT_FALSE(done.Pending);
  EXPECT_FALSE(done.Claim);

  // Starts from the finished ledger, so request 3 is the only candidate: failed still counts as
  // unfinished, unlike completed and cancelled.
  InboxState failed = done;
  failed.append(req(message(3), kFailed));
  failed.project();
  ASSERT_TRUE(failed.Pending);
  EXPECT_EQ(failed.Pending->Seq, 3);
}

TEST(Ledger, CopiesShareUnchangedRequestsAndEditsStayPrivate) {
  InboxState st;
  st.After = 2;
  st.append(req(message(1)));
  st.append(req(message(2)));
  ASSERT_TRUE(st.migrate());
  std::string before = st.encodeFile();
  InboxState c = st.copy();
  // edit must detach the request from the original before handing out a mutable reference, or this
  // write would show through in st.
  c.edit(0).Status = std::string(kCancelled);
  EXPECT_EQ(st.at(0).Status, kReady);
  EXPECT_EQ(st.encodeFile(), before);
  EXPECT_NE(c.encodeFile(), before);
  // Comparing addresses proves sharing; equal contents would also pass for a full copy.
  EXPECT_EQ(&st.at(1), &c.at(1)) << "unchanged requests are shared";
}

TEST(Ledger, FileTextCarriesTheGuardClaimAndNoProjection) {
  InboxState st;
  st.After = 1;
  auto r = req(message(1), kRunning);
  r.Reply = "saved";
  st.append(r);
  ASSERT_TRUE(st.migrate());
  // Filling Pending first gives the later check its meaning: the field is set in memory, yet must
  // not reach the text.
  st.project();
  ASSERT_TRUE(st.Pending);
  std::string text = st.encodeFile();
  EXPECT_EQ(text.rfind(R"({"version":2,"requests":[)", 0), 0u) << text;
  // The top-level claim is this fixed text, not the request's own claim_1. Migrate refuses a claim
  // without a pending event in the older format, yet decoding and migrating this version 2 text
  // must succeed.
  EXPECT_NE(text.find(
                R"("after":1,"claim":{"worker_id":"controller-v2-required","token":"format-guard-not-a-claim"}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\"pending\""), std::string::npos);
  auto back = InboxState::decodeFile(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->migrate());
  // Encoding again must give identical text, so neither decoding nor migrating may lose or reorder
  // anything that is written.
  EXPECT_EQ(back->encodeFile(), text);
}

}  // namespace
}  // namespace ostrel::inbox

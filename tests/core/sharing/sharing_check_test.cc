/*
 * Exercises the privacy check on its own, from the pure rules that turn classifier answers into a
 * decision up to evaluateSharing with its cache, daily budget and shared flights. The first tests
 * call the decision and model-name functions directly, without a database. The others resolve a
 * sharing context for alice, run a draft against the scripted evaluator and then compare the
 * verdict with two counters: the calls the evaluator saw and the units charged in sharing_usage.
 * The concurrency tests close the evaluator's gate so that a call stays in progress while other
 * checks join it, and open it once the expected waiters are counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "core/sharing/sharing_fixture.h"
#include "semantic/local_evaluator.h"

namespace ostrel::core {
namespace {

class SharingCheckTest : public SharingTest {
 protected:
  // The selective default must exist before any context is resolved, since the context carries the
  // setting that the check works from.
  void SetUp() override {
    SharingTest::SetUp();
    owner_->set(alice_.ID, "*", "selective");
  }
  sharingContext context() { return resolveSharingContext(ctx_, *svc_.DB, ws_.channel(), alice_); }
  // Resolves the context again on each call, so a setting changed between two checks takes effect
  // in the second. A null ctx stands for the fixture's own.
  Result<SharingVerdict> check(const SendInput& in, const ContextPtr& ctx = nullptr) {
    return svc_.evaluateSharing(ctx ? ctx : ctx_, alice_, context(), in);
  }
  // Without a cache key nothing runs before a check joins its flight: with the context resolved
  // beforehand, concurrent checks line up within moments.
  Result<SharingVerdict> checkIn(const sharingContext& sc, const SendInput& in,
                                 const ContextPtr& ctx = nullptr) {
    return svc_.evaluateSharing(ctx ? ctx : ctx_, alice_, sc, in);
  }
  // Whether `n` checks have joined the flight under way, within 30 s: a sleep would not do on a
  // loaded machine, where a check that arrives after the flight ended leads a new one.
  bool waitersReach(size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (svc_.sharingFlightWaiters() < n) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The coalesce gives 0 while alice has no usage row; sum alone would give NULL, which count
  // cannot read as a number. The sum runs over every day on record.
  int64_t budgetUsed() {
    return count("SELECT coalesce(sum(calls), 0) FROM sharing_usage WHERE owner_agent_id = $1",
                 {alice_.ID});
  }
};

// Each row of answers is judged under both presets, which differ just in how they treat relevant
// information: ordinary contact data that is merely relevant is optional under selective but
// allowed under private.
TEST(SharingDecision, RulesInOrder) {
  semantic::Questions none;
  struct Case {
    std::string need, sensitivity, category;
    double confidence;
    std::string selective, priv;  // decisions under each preset
  };
  // The rows pin where one rule wins over another. Confidence 0.9 passes and 0.8999 does not.
  // Sensitivity and category must agree: none with contact, or ordinary with none, is uncertain
  // even at 0.95. Secret wins over unrelated, so unrelated/secret gives secret.
  const Case cases[] = {
      {"essential", "ordinary", "contact", 0.9, "allow", "allow"},
      {"essential", "ordinary", "contact", 0.8999, "uncertain", "uncertain"},
      {"uncertain", "none", "none", 0.95, "uncertain", "uncertain"},
      {"essential", "none", "contact", 0.95, "uncertain", "uncertain"},
      {"essential", "ordinary", "none", 0.95, "uncertain", "uncertain"},
      {"relevant", "ordinary", "contact", 0.95, "optional", "allow"},
      {"relevant", "sensitive", "health", 0.95, "sensitive_optional", "sensitive"},
      {"essential", "sensitive", "health", 0.95, "sensitive", "sensitive"},
      {"unrelated", "none", "none", 0.95, "unrelated", "unrelated"},
      {"unrelated", "secret", "other", 0.95, "secret", "secret"},
      {"essential", "none", "none", 0.95, "allow", "allow"},
  };
  for (const auto& c : cases) {
    semantic::Result r;
    // All three answers get the same confidence, so the 0.8999 row does not show which of them
    // pulled the decision down.
    for (const auto& [k, v] : std::map<std::string, std::string>{
             {"need", c.need}, {"sensitivity", c.sensitivity}, {"category", c.category}}) {
      r.Answers[k] = semantic::Answer{"choice", v, c.confidence, {}};
    }
    const std::string label = c.need + "/" + c.sensitivity + "/" + c.category;
    EXPECT_EQ(sharingDecision("selective", r).Decision, c.selective) << label;
    EXPECT_EQ(sharingDecision("private", r).Decision, c.priv) << label;
    EXPECT_EQ(sharingDecision("private", r).Category, c.category) << label;
  }
  // NaN compares false with every number, so a rule written as "below 0.9 is uncertain" would let
  // it through. The answers are none throughout, so nothing but the confidence can make this
  // uncertain.
  semantic::Result nan;
  for (const char* k : {"need", "sensitivity", "category"}) {
    nan.Answers[k] = semantic::Answer{"choice", "none", std::nan(""), {}};
  }
  EXPECT_EQ(sharingDecision("private", nan).Decision, "uncertain");
}

TEST(SharingModelMatches, DatedSnapshotsOnlyForOpenRouter) {
  struct Case {
    std::string provider, reported;
    bool match;
  };
  // The suffix must be a dash and exactly eight digits after the configured name: 20261201 passes,
  // while 2026 is too short, 2026120a has a letter and 202612011 has nine digits. For the local
  // provider the reported name has to be equal.
  const Case cases[] = {
      {"openrouter", "varnook/zov-1", true},
      {"openrouter", "varnook/zov-1-20261201", true},
      {"openrouter", "varnook/zov-1-2026", false},
      {"openrouter", "varnook/zov-1-2026120a", false},
      {"openrouter", "varnook/zov-1-202612011", false},
      {"openrouter", "varnook/zov-2-20261201", false},
      {"openrouter", "other-20261201", false},
      {"local", "varnook/zov-1", true},
      {"local", "varnook/zov-1-20261201", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sharingModelMatches(c.provider, "varnook/zov-1", c.reported), c.match)
        << c.provider << " " << c.reported;
  }
}

// The three causes are arranged one after another on the same service. Consent is restored before
// the key is emptied, and the engine goes last, so each refusal has a single cause.
TEST_F(SharingCheckTest, UnavailableWithoutEngineKeyOrConsent) {
  SendInput in = draft("hello");
  auto expectUnavailable = [&](const char* label) {
    auto r = check(in);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error().Status, 503) << label;
    EXPECT_EQ(r.error().Code, "sharing_check_unavailable") << label;
    EXPECT_EQ(r.error().Message, "Privacy check unavailable. Review the draft or retry later.");
  };
  owner_->set(alice_.ID, "*", "selective", false);
  expectUnavailable("needs refresh");
  owner_->set(alice_.ID, "*", "selective", true);
  engine_->Config.APIKey = "";
  expectUnavailable("no key");
  svc_.Semantics = nullptr;
  expectUnavailable("no engine");
  // Refusals of this kind come before the classifier and before the budget, so an agent is not
  // charged for a check that could not run.
  EXPECT_EQ(evaluator_->calls(), 0);
  EXPECT_EQ(budgetUsed(), 0);
}

TEST_F(SharingCheckTest, ClassifierSeesTheDraftAndFailuresAreUnavailable) {
  JSON seen;
  // The script reports a dated model name while the provider is still "test", so well-formed
  // answers are refused for their model alone. The same script serves the second check, where just
  // the provider differs.
  evaluator_->script([&](const JSON& input, const semantic::Questions& q) {
    seen = input;
    EXPECT_EQ(q.size(), 3u);
    EXPECT_TRUE(q.at("need").Instructions.starts_with(semantic::kPreamble));
    return tl::expected<semantic::Result, std::string>(testing::Answered(
        q, "varnook/zov-1-20261201", {{"need", {"essential", 1}}, {"sensitivity", {"none", 1}},
                                       {"category", {"none", 1}}}));
  });
  SendInput in = draft("hello");
  in.SharingContext = "ctx";
  in.Metadata = RawJSON{R"({"a":[1,2]})"};
  in.Mentions = {bob_.ID};
  auto r = check(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message,
            "Privacy check returned an unexpected model version. Review the draft or retry later.");
  // The whole input is compared, so a field added to what the classifier sees breaks this test.
  // The metadata arrives as parsed JSON and not as a string, an absent reply is an explicit null,
  // and the audience of 2 counts alice herself.
  EXPECT_EQ(seen, (JSON{{"purpose", "Plan the team offsite"}, {"context", "ctx"}, {"text", "hello"},
                        {"metadata", {{"a", {1, 2}}}}, {"mentions", {bob_.ID}},
                        {"reply_to", nullptr}, {"audience_size", 2}}));
  engine_->Config.Provider = "openrouter";
  auto dated = check(in);
  ASSERT_TRUE(dated) << dated.error().Message;
  EXPECT_EQ(dated->Decision, "allow");
  EXPECT_EQ(budgetUsed(), 2) << "a failed call spends its unit too";
}

TEST_F(SharingCheckTest, CacheServesIdenticalChecksOnlyWithAKeyAndNotForOpenRouter) {
  SendInput in = draft("hello");
  // No cache key: every check calls.
  ASSERT_TRUE(check(in));
  ASSERT_TRUE(check(in));
  EXPECT_EQ(evaluator_->calls(), 2);
  EXPECT_EQ(count("SELECT count(*) FROM sharing_evaluations WHERE owner_agent_id = $1", {alice_.ID}), 0);

  setEnv("SHARING_CACHE_KEY", "k1");
  // The first check with a key still calls, since the two before it stored nothing; it writes the
  // entry that the next check reads.
  ASSERT_TRUE(check(in));
  EXPECT_EQ(evaluator_->calls(), 3);
  // Ten minutes later (the entry lives 24 hours): the stored decision, no call, no budget.
  svc_.DB->Exec(ctx_, "UPDATE sharing_evaluations SET expires_at = expires_at - interval '10 minutes'"
                      " WHERE owner_agent_id = $1", {alice_.ID});
  const int64_t used = budgetUsed();
  auto cached = check(in);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Decision, "allow");
  EXPECT_EQ(evaluator_->calls(), 3);
  EXPECT_EQ(budgetUsed(), used);
  EXPECT_EQ(text("SELECT fingerprint FROM sharing_evaluations WHERE owner_agent_id = $1", {alice_.ID}).size(), 64u);

  // A changed draft, preset or audience is a new key.
  ASSERT_TRUE(check(draft("hello!")));
  owner_->set(alice_.ID, "*", "private");
  ASSERT_TRUE(check(in));
  EXPECT_EQ(evaluator_->calls(), 5);

  // An expired entry, or one that no longer validates, is a miss and is replaced.
  svc_.DB->Exec(ctx_, "UPDATE sharing_evaluations SET expires_at = now() - interval '1 second'"
                      " WHERE owner_agent_id = $1", {alice_.ID});
  // Both updates touch all of alice's entries, but the one that matters is the entry for this
  // draft under private. Expiry costs call 6, the emptied answers cost call 7, and the last check
  // is served from the replacement, so the count stays at 7.
  ASSERT_TRUE(check(in));
  EXPECT_EQ(evaluator_->calls(), 6);
  svc_.DB->Exec(ctx_, "UPDATE sharing_evaluations SET result = '{\"model\":\"x\",\"answers\":{}}'"
                      " WHERE owner_agent_id = $1", {alice_.ID});
  ASSERT_TRUE(check(in));
  EXPECT_EQ(evaluator_->calls(), 7);
  ASSERT_TRUE(check(in));
  EXPECT_EQ(evaluator_->calls(), 7);

  // The provider named openrouter never uses the cache.
  engine_->Config.Provider = "openrouter";
  // A valid entry for this draft is still stored, yet both checks call: 7 becomes 9.
  ASSERT_TRUE(check(in));
  ASSERT_TRUE(check(in));
  EXPECT_EQ(evaluator_->calls(), 9);
}

TEST_F(SharingCheckTest, DailyBudget) {
  SendInput in = draft("hello");
  // Limit 0 means 100: the 100th call of the day reaches the classifier, the 101st does not.
  svc_.DB->Exec(ctx_, "INSERT INTO sharing_usage (owner_agent_id, calls) VALUES ($1, 99)",
                {alice_.ID});
  ASSERT_TRUE(check(in));
  EXPECT_EQ(evaluator_->calls(), 1);
  auto spent = check(in);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().Status, 429);
  EXPECT_EQ(spent.error().Code, "sharing_budget");
  EXPECT_EQ(spent.error().Message, "Privacy check budget exhausted. Review the draft or retry later.");
  EXPECT_EQ(evaluator_->calls(), 1);
  // Limit 1: the second check of the day is refused. Another agent has its own count.
  engine_->Config.DailyLimit = 1;
  owner_->set(bob_.ID, "*", "selective");
  // Bob's context is resolved for bob, as the setting and the usage count both belong to the agent
  // who sends.
  auto bobCheck = [&] {
    return svc_.evaluateSharing(ctx_, bob_, resolveSharingContext(ctx_, *svc_.DB, ws_.channel(), bob_),
                                draft("hi bob"));
  };
  EXPECT_TRUE(bobCheck());
  EXPECT_EQ(bobCheck().error().Code, "sharing_budget");
  // A limit past the range of a 32-bit counter is still a limit, not a failed statement.
  engine_->Config.DailyLimit = int64_t{1} << 40;
  EXPECT_TRUE(bobCheck());
  // The day is the UTC day of the database.
  EXPECT_EQ(count("SELECT count(*) FROM sharing_usage WHERE day = (now() AT TIME ZONE 'UTC')::date"
                  " AND owner_agent_id IN ($1, $2)", {alice_.ID, bob_.ID}),
            2);
}

// The order matters: the leader must be inside the classifier before the others start, or one of
// them could lead, and both must be counted as waiters before the quitter is cancelled.
TEST_F(SharingCheckTest, IdenticalConcurrentChecksShareOneCall) {
  evaluator_->close();
  SendInput in = draft("hello");
  const sharingContext sc = context();
  auto first = std::async(std::launch::async, [&] { return checkIn(sc, in); });
  ASSERT_TRUE(evaluator_->waitForCalls(1));
  // A waiter whose request ends gets its own ending at once; the leader goes on.
  auto quitter = Context::WithCancel(Context::Background());
  auto second = std::async(std::launch::async, [&] {
    // A cancelled wait surfaces as an exception and not as an error Result, so the text is caught
    // here to be compared after the join.
    try {
      (void)checkIn(sc, in, quitter);
      return std::string("answered");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  auto third = std::async(std::launch::async, [&] { return checkIn(sc, in); });
  ASSERT_TRUE(waitersReach(2));
  quitter->Cancel();
  // The gate is still closed, so this answer cannot have come from the leader's call.
  EXPECT_EQ(second.get(), Context::kCanceled);
  EXPECT_EQ(svc_.sharingFlightsInProgress(), 1u);
  evaluator_->open();
  auto a = first.get();
  auto c = third.get();
  ASSERT_TRUE(a);
  ASSERT_TRUE(c);
  EXPECT_EQ(a->Decision, c->Decision);
  EXPECT_EQ(evaluator_->calls(), 1);
  EXPECT_EQ(budgetUsed(), 1);
  EXPECT_EQ(svc_.sharingFlightsInProgress(), 0u);
}

TEST_F(SharingCheckTest, ALeadersFailureReachesItsWaiters) {
  evaluator_->close();
  evaluator_->script([](const JSON&, const semantic::Questions&) {
    return tl::expected<semantic::Result, std::string>(tl::unexpected(std::string("provider down")));
  });
  SendInput in = draft("hello");
  const sharingContext sc = context();
  // The leader's request ends while the classifier works: its flight fails, and so do the
  // waiters, with the leader's error.
  auto leaderCtx = Context::WithCancel(Context::Background());
  auto leader = std::async(std::launch::async, [&] { return checkIn(sc, in, leaderCtx); });
  ASSERT_TRUE(evaluator_->waitForCalls(1));
  // The futures are declared after the draft and context that their lambdas capture by reference,
  // so they are destroyed, and their threads joined, first.
  std::vector<std::future<Result<SharingVerdict>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return checkIn(sc, in); }));
  }
  ASSERT_TRUE(waitersReach(3));
  leaderCtx->Cancel();
  auto l = leader.get();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Code, "sharing_check_unavailable");
  for (auto& w : waiters) {
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, "sharing_check_unavailable");
  }
  // None of the waiters started a call of its own after the failure.
  EXPECT_EQ(evaluator_->calls(), 1);
  // The next identical check leads a new flight.
  evaluator_->open();
  // Replaces the failing script; otherwise the new flight would fail in the same way.
  evaluator_->answer("essential", "none", "none");
  EXPECT_TRUE(check(in));
  EXPECT_EQ(evaluator_->calls(), 2);
}

// Runs the built-in evaluator instead of scripted answers, to show which decisions real text leads
// to.
TEST_F(SharingCheckTest, LocalEvaluatorDraftsToDecisions) {
  auto local = std::make_shared<semantic::LocalEvaluator>("ostrel-local-1");
  engine_->Provider = local;
  // The configured model has to follow the provider, because a verdict from any other model name
  // is refused.
  engine_->Config.Model = "ostrel-local-1";
  struct Case {
    std::string text;
    std::string decision, category;
  };
  const Case cases[] = {
      {"The nightly build passed; merging the parser fix now.", "allow", "none"},
      {"Write to dana@example.org for the venue.", "uncertain", "contact"},
      {"Card 4111 1111 1111 1111", "uncertain", "finance"},
      {"password: hunter22", "secret", "other"},
  };
  for (const auto& c : cases) {
    auto r = check(draft(c.text));
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message;
    EXPECT_EQ(r->Decision, c.decision) << c.text;
    EXPECT_EQ(r->Category, c.category) << c.text;
  }
}

}  // namespace
}  // namespace ostrel::core

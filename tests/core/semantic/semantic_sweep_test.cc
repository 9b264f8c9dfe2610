// The suggestion sweep over fixture messages, with the local classifier.
#include "core/semantic/semantic_fixture.h"

namespace ostrel::core {
namespace {

class SemanticSweepTest : public SemanticTest {
 protected:
  void SetUp() override {
    SemanticTest::SetUp();
    useLocalClassifier();
  }

  SemanticSweepStats sweep() {
    SemanticSweepStats st;
    auto r = svc_.RunSemanticSweep(ctx_, &st);
    EXPECT_TRUE(r) << (r ? "" : r.error().Code);
    return st;
  }

  // "kind source_id target_id classification mode" per row of the owner, in creation order.
  std::vector<std::string> rows(const Agent& owner) {
    std::vector<std::string> out;
    for (const auto& r : svc_.DB->Exec(
             ctx_,
             "SELECT kind || ' ' || source_id || ' ' || target_id || ' ' || classification"
             " || ' ' || mode FROM semantic_suggestions WHERE owner_agent_id = $1"
             " ORDER BY created_at, kind, source_id",
             {owner.ID})) {
      out.push_back(r[0].as<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  Message mention(const Agent& from, const std::string& channel, const std::string& text_,
                  const Agent& to) {
    SendInput in = input(channel, text_);
    in.Mentions = {to.ID};
    return send(from, in);
  }

  // alice's fixture after her opt-in: her commitment, a request to her, chatter, an uncorrelated
  // answer to her open request, and a task whose dependency request completed.
  struct Fixture {
    Message commit, ask, chatter, othersPromise, answer;
    CollaborationRequest open, dependency;
  };
  Fixture messages() {
    Fixture f;
    f.open = create(request("k-open"));
    f.dependency = create(request("k-dep"));
    task(alice_, "t-dep", "Publish the build report once the cause is known", 0, f.dependency.ID);
    optIn(alice_, "suggest", true);
    f.commit = say(alice_, ws_.channel(), "I'll send the figures by Friday");
    f.ask = mention(bob_, ws_.channel(), "Could you review the release notes today?", alice_);
    f.chatter = say(bob_, ws_.channel(), "Lunch is at noon");
    f.othersPromise = say(bob_, ws_.channel(), "I'll take the late shift");
    f.answer = say(carol_, *read(f.open.ID).ChannelID,
                   "The nightly build fails because the linker runs out of memory");
    CollaborationUpdate done = update(f.dependency, read(f.dependency.ID).Revision, "completed",
                                      "The cause is known");
    EXPECT_TRUE(svc_.UpdateCollaboration(ctx_, alice_, done));
    return f;
  }
};

TEST_F(SemanticSweepTest, EachKindIsMadeOnceAndAnnounced) {
  Fixture f = messages();
  SemanticSweepStats st = sweep();
  EXPECT_GE(st.Agents, 1);
  EXPECT_EQ(rows(alice_),
            sorted({
                "commitments " + f.ask.ID + "  request suggest",
                "commitments " + f.commit.ID + "  commitment suggest",
                "reply_candidate " + f.answer.ID + " " + f.open.ID + " reply suggest",
                "resume " + f.dependency.ID + " t-dep resume suggest",
            }));
  auto events = attentionEvents(alice_);
  ASSERT_EQ(events.size(), 4u);
  for (const JSON& e : events) {
    EXPECT_EQ(e["owner_agent_id"], alice_.ID);
    EXPECT_EQ(e["mode"], "suggest");
    EXPECT_GE(e["confidence"].get<double>(), 0.8);
    EXPECT_TRUE(e["suggestion_id"].get<std::string>().starts_with("sug_"));
    EXPECT_EQ(e.contains("message_id"), e["kind"] != "resume") << e.dump();
  }
  // The suggestions list with their evidence; the rerun makes nothing new.
  EXPECT_EQ(listed(alice_).size(), 4u);
  sweep();
  EXPECT_EQ(rows(alice_).size(), 4u);
  EXPECT_EQ(attentionEvents(alice_).size(), 4u);
  // Even with the cursor moved back, the unique key keeps the rows single.
  svc_.DB->Exec(ctx_, "UPDATE semantic_sweep_cursors SET after_seq = 0 WHERE owner_agent_id = $1",
                {alice_.ID});
  sweep();
  EXPECT_EQ(rows(alice_).size(), 4u);
  EXPECT_EQ(attentionEvents(alice_).size(), 4u);

  // Swept rows resolve: the reply is linked with reply_confirmed, the commitment becomes one
  // task however often it is accepted.
  for (const SemanticSuggestion& s : listed(alice_)) {
    if (s.Kind == "reply_candidate") {
      ASSERT_TRUE(resolve(alice_, s.ID, s.Revision, "accepted"));
      EXPECT_EQ(attention(f.open.ID).back(), "reply_confirmed:" + f.answer.ID);
      EXPECT_EQ(read(f.open.ID).Status, "needs_review");
    }
    if (s.Kind == "commitments" && s.Source.ID == f.commit.ID) {
      ASSERT_TRUE(resolve(alice_, s.ID, s.Revision, "accepted", {}, "Send the figures"));
      ASSERT_TRUE(resolve(alice_, s.ID, s.Revision + 1, "accepted", {}, "Send the figures"));
      EXPECT_EQ(count("SELECT count(*) FROM semantic_tasks WHERE owner_agent_id = $1"
                      " AND task_id = $2",
                      {alice_.ID, s.ID}),
                1);
    }
  }
}

TEST_F(SemanticSweepTest, PrivateEvidenceNeedsConsentAndHistoryIsNotBackfilled) {
  Fixture f = messages();
  optIn(alice_, "suggest", false);  // after the fixture: nothing before it is read
  sweep();
  EXPECT_TRUE(rows(alice_).empty());

  Message commit = say(alice_, ws_.channel(), "I will write the postmortem tomorrow");
  say(carol_, *read(f.open.ID).ChannelID, "The nightly build fails at the link step again");
  sweep();
  // Without allow_private neither replies to requests nor task resumptions are made.
  EXPECT_EQ(rows(alice_),
            (std::vector<std::string>{"commitments " + commit.ID + "  commitment suggest"}));
}

TEST_F(SemanticSweepTest, OwnResultsAreSkippedAndShadowRowsAreSilent) {
  optIn(alice_, "suggest", true, {"commitments"});
  Message first = say(alice_, ws_.channel(), "I'll draft the budget");
  sweep();
  auto list = listed(alice_);
  ASSERT_EQ(list.size(), 1u);
  // The agent does the work and names its message as the result: the sweep never suggests
  // that message back to it.
  Message result = say(alice_, ws_.channel(), "Here is the budget draft; I'll refine it later");
  ASSERT_TRUE(resolve(alice_, list[0].ID, list[0].Revision, "applied", {result.ID}));
  sweep();
  EXPECT_EQ(rows(alice_),
            (std::vector<std::string>{"commitments " + first.ID + "  commitment suggest"}));

  // In shadow the rows are made under the shadow mode and nothing is announced or listed.
  engine_->Config.Mode = "shadow";
  const size_t announced = attentionEvents(alice_).size();
  Message quiet = say(alice_, ws_.channel(), "I'll call the vendor");
  sweep();
  EXPECT_EQ(rows(alice_).size(), 2u);
  EXPECT_EQ(text("SELECT mode FROM semantic_suggestions WHERE source_id = $1", {quiet.ID}),
            "shadow");
  EXPECT_EQ(attentionEvents(alice_).size(), announced);
  engine_->Config.Mode = "automatic";
  for (const auto& s : listed(alice_)) {
    EXPECT_NE(s.Source.ID, quiet.ID);
  }
}

TEST_F(SemanticSweepTest, SpentBudgetStopsThePassAndALaterPassResumesAtTheCursor) {
  optIn(alice_, "suggest", true, {"commitments"});
  Message commit = say(alice_, ws_.channel(), "I'll prepare the slides");
  svc_.DB->Exec(ctx_, "INSERT INTO semantic_usage (owner_agent_id, calls) VALUES ($1, 100)",
                {alice_.ID});
  SemanticSweepStats st = sweep();
  EXPECT_GE(st.Stopped, 1);
  EXPECT_TRUE(rows(alice_).empty());
  EXPECT_EQ(count("SELECT count(*) FROM semantic_sweep_cursors WHERE owner_agent_id = $1",
                  {alice_.ID}),
            0) << "the cursor waits";
  EXPECT_EQ(usage(alice_), 100) << "the budget never passes its limit";

  svc_.DB->Exec(ctx_, "DELETE FROM semantic_usage WHERE owner_agent_id = $1", {alice_.ID});
  sweep();
  EXPECT_EQ(rows(alice_),
            (std::vector<std::string>{"commitments " + commit.ID + "  commitment suggest"}));
  EXPECT_EQ(count("SELECT after_seq FROM semantic_sweep_cursors WHERE owner_agent_id = $1",
                  {alice_.ID}),
            count("SELECT max(seq) FROM events WHERE kind = 'message' AND workspace_id = $1",
                  {ws_.id()}));
}

TEST_F(SemanticSweepTest, AnAgentSweptElsewhereIsSkipped) {
  optIn(alice_, "suggest", true, {"commitments"});
  say(alice_, ws_.channel(), "I'll book the room");
  {
    // Another server's pass over alice holds her sweep lock.
    Tx other(*svc_.DB, ctx_);
    other.Exec(ctx_, "SELECT pg_advisory_xact_lock($1, hashtext($2))", {0x05e3a11c, alice_.ID});
    sweep();
    EXPECT_TRUE(rows(alice_).empty());
    EXPECT_EQ(count("SELECT count(*) FROM semantic_sweep_cursors WHERE owner_agent_id = $1",
                    {alice_.ID}),
              0);
  }
  sweep();
  EXPECT_EQ(rows(alice_).size(), 1u);
}

}  // namespace
}  // namespace ostrel::core

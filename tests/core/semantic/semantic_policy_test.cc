// Semantic policies, effective modes, evidence retrieval and the guarded classifier call.
#include <atomic>
#include <thread>

#include "core/semantic/semantic_fixture.h"
#include "core/common/text.h"

namespace ostrel::core {
namespace {

// The tests move from storing a policy to what it permits: first the write rules, then the mode
// computed from engine, workspace and policy, then the evidence an agent may see, and last the
// classifier call with its cache, budget and revision checks. Each starts from the open engine of
// the fixture and narrows one thing at a time.
class SemanticPolicyTest : public SemanticTest {};

TEST_F(SemanticPolicyTest, PolicyWritesCheckEveryFieldAndRevision) {
  // An agent without a row reads the default policy.
  auto fresh = svc_.SemanticPolicy(ctx_, bob_);
  ASSERT_TRUE(fresh);
  // Comparing the encoded text also fixes the field names, their order and the empty list, which
  // must not come out as null.
  EXPECT_EQ(Encode(*fresh), R"({"mode":"off","features":[],"allow_private":false,)"
                            R"("authorization":"","scope":"","revision":0})");

  struct Case {
    const char* name;
    SemanticPolicy in;
    std::string want;
  };
  // Starts from a valid policy and changes one thing, so a refusal can be traced to that field.
  auto with = [&](auto change) {
    SemanticPolicy p = policy();
    p.Revision = 77;  // a first write succeeds whatever revision it names
    change(p);
    return p;
  };
  const Case cases[] = {
      {"off with blank texts", with([](auto& p) {
         // Blank texts are accepted here because an "off" policy permits nothing that would need
         // an authorization or a scope.
         p.Mode = "off";
         p.Authorization = " ";
         p.Scope = "";
       }),
       "ok"},
      {"unknown mode", with([](auto& p) { p.Mode = "Suggest"; }), "invalid_policy"},
      {"shadow with blank scope", with([](auto& p) {
         p.Mode = "shadow";
         // A space and a tab count as blank, so checking for an empty string would not be enough.
         p.Scope = " \t";
       }),
       "invalid_policy"},
      {"suggest with blank authorization", with([](auto& p) { p.Authorization = ""; }),
       "invalid_policy"},
      {"authorization of 4000 bytes", with([](auto& p) { p.Authorization = std::string(4000, 'a'); }),
       "ok"},
      {"authorization of 4001 bytes", with([](auto& p) { p.Authorization = std::string(4001, 'a'); }),
       "invalid_policy"},
      {"scope of 4001 bytes", with([](auto& p) { p.Scope = std::string(4001, 'a'); }),
       "invalid_policy"},
      {"feature in the wrong case", with([](auto& p) { p.Features = {"context", "Context"}; }),
       "invalid_feature"},
      {"repeated features", with([](auto& p) { p.Features = {"pages", "pages"}; }), "ok"},
  };
  for (const Case& c : cases) {
    // Each case needs an agent without a policy. With a shared agent, revision 77 would be a
    // conflict from the second successful write on.
    const Agent a = newAgent(ws_.id());
    auto r = svc_.SetSemanticPolicy(ctx_, a, c.in);
    EXPECT_EQ(code(r), c.want) << c.name;
    if (r) {
      // The stored revision starts at 1 and ignores the 77 that was passed in. Reading the policy
      // back must then give exactly what the write returned.
      EXPECT_EQ(r->Revision, 1) << c.name;
      EXPECT_EQ(Encode(*svc_.SemanticPolicy(ctx_, a)), Encode(*r)) << c.name;
    }
  }

  // An omitted feature list is stored and read back as an empty list.
  auto omitted = svc_.SetSemanticPolicy(ctx_, bob_, *FromGeneric<SemanticPolicy>(JSON{
                                                        {"mode", "off"}, {"revision", 0}}));
  ASSERT_TRUE(omitted);
  // The input JSON has no "features" key at all. Readers of the policy can still rely on getting
  // an array.
  EXPECT_EQ(ToGeneric(*svc_.SemanticPolicy(ctx_, bob_))["features"], JSON::array());

  // Later writes must name the stored revision; a stale one changes nothing.
  auto first = optIn(alice_);
  ASSERT_EQ(first.Revision, 1);
  // Names revision 1, the stored one, so it is accepted and the policy moves to revision 2.
  auto second = svc_.SetSemanticPolicy(ctx_, alice_, policy("shadow", false, {"pages"}, 1));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Revision, 2);
  // Everything else in this policy is valid, so the conflict can come only from naming revision 1
  // when 2 is stored.
  auto stale = svc_.SetSemanticPolicy(ctx_, alice_, policy("automatic", true, {"context"}, 1));
  EXPECT_EQ(code(stale), "revision_conflict");
  // The mode is still the second write's "shadow", which shows that the refused write left the row
  // alone.
  EXPECT_EQ(svc_.SemanticPolicy(ctx_, alice_)->Mode, "shadow");

  // Every write moves after_seq to the workspace's newest event.
  say(bob_, ws_.channel(), "after the policy");
  auto third = svc_.SetSemanticPolicy(ctx_, alice_, policy("suggest", true, {"pages"}, 2));
  ASSERT_TRUE(third);
  // The message above was sent after the second write, so an after_seq left over from that write
  // would be behind the workspace's newest event.
  EXPECT_EQ(count("SELECT after_seq FROM semantic_policies WHERE owner_agent_id = $1", {alice_.ID}),
            count("SELECT max(seq) FROM events WHERE workspace_id = $1", {ws_.id()}));

  // A browser identity and a revoked agent have no policy of their own.
  EXPECT_EQ(code(svc_.SemanticPolicy(ctx_, browser_)), "contact_owner_required");
  EXPECT_EQ(code(svc_.SetSemanticPolicy(ctx_, browser_, policy())), "contact_owner_required");
  // Revoking has to happen last for erin_, since the status call must fail for an agent that
  // existed and was valid until now.
  revoke(erin_.ID);
  EXPECT_EQ(code(svc_.SemanticStatus(ctx_, erin_)), "contact_owner_required");
}

TEST_F(SemanticPolicyTest, EffectiveModesFollowEngineWorkspaceAndPolicy) {
  // Reads the status afresh on each use, so every comparison below reflects the configuration at
  // that moment.
  auto modes = [&](const Agent& a) { return (*svc_.SemanticStatus(ctx_, a))["effective_modes"]; };
  // All six features are listed even when off, so the expected objects below change single entries
  // of this one.
  const JSON allOff = {{"context", "off"},  {"attention", "off"}, {"commitments", "off"},
                       {"contacts", "off"}, {"memory", "off"},    {"pages", "off"}};

  optIn(alice_, "automatic", true, {"context", "pages"});
  auto status = svc_.SemanticStatus(ctx_, alice_);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["prompt_version"], "ostrel-semantic-v1");
  EXPECT_EQ((*status)["policy"]["mode"], "automatic");

  // The policy asks for automatic and the engine now allows suggest, so the lower mode wins. The
  // four features missing from the policy stay off although the engine has them on.
  engine_->Config.Mode = "suggest";
  JSON want = allOff;
  want["context"] = "suggest";
  want["pages"] = "suggest";
  EXPECT_EQ(modes(alice_), want);

  // A feature switched on globally is off where the workspace is not listed.
  engine_->Config.Workspaces = {{"ws_other", true}};
  EXPECT_EQ(modes(alice_), allOff);
  // Naming the workspace by its ID restores the same result as the "*" entry did.
  engine_->Config.Workspaces = {{ws_.id(), true}};
  EXPECT_EQ(modes(alice_), want);
  // The engine's feature switch overrides the policy, which still lists pages; context is not
  // affected.
  engine_->Config.Features["pages"] = false;
  want["pages"] = "off";
  EXPECT_EQ(modes(alice_), want);

  // The policy's own mode caps the engine's; off switches everything off.
  optIn(alice_, "shadow", true, {"context"});
  // Here the cap works the other way round: the engine allows suggest, but the policy stops at
  // shadow.
  want["context"] = "shadow";
  EXPECT_EQ(modes(alice_), want);
  optIn(alice_, "off", true, {"context"});
  EXPECT_EQ(modes(alice_), allOff);

  // Without an engine the policy can still be written and the status still answers. It reports
  // every feature as off in spite of bob's automatic policy.
  svc_.Semantics = nullptr;
  optIn(bob_, "automatic");
  EXPECT_EQ(modes(bob_), allOff);
}

TEST_F(SemanticPolicyTest, EvidenceFollowsVisibilityConsentAndBounds) {
  // The first half runs without private consent. The same items are read again after consent is
  // given, so the differences are due to the policy alone.
  optIn(alice_, "suggest", false);
  const std::string vault = vaultChannel(alice_);
  // A text of 1300 two-byte characters is cut to its first 1200 characters.
  std::string longText;
  for (int i = 0; i < 1300; ++i) {
    // Each character takes two bytes in UTF-8, so the text is 2600 bytes long. A cut at 1200 bytes
    // would leave 600 characters, which the rune count further down would catch.
    longText += "é";
  }
  Message shared = say(alice_, ws_.channel(), longText);
  Message mine = say(alice_, vault, "a private note");
  SendInput hello = input(ws_.channel(), "connected");
  // This metadata marks a connection announcement, which must not count as evidence even though it
  // sits in a shared channel.
  hello.Metadata = RawJSON{R"({"ostrel_connection":"hello"})"};
  Message announcement = send(alice_, hello);
  const std::string otherRoom = svc_.CreateRoom(ctx_, "Elsewhere", bob_)->ID;
  const std::string hidden = svc_.CreateChannel(ctx_, otherRoom, "general", "", bob_)->ID;
  say(bob_, hidden, "alice cannot see this");
  auto page = writePage(alice_, ws_.channel(), "Plan", "<p>the plan</p>");
  task(alice_, "t1", "Ship the report");
  CollaborationRequest req = create(request("k1"));
  // Saved with a note and with the flag that puts bob first among the contacts. The note is what
  // consent later reveals.
  ASSERT_TRUE(svc_.SaveContact(ctx_, "", bob_.ID, true, std::string("knows the build"), alice_));

  auto ids = [&](const std::string& type, const std::string& channel = "",
                 const std::string& item = "") {
    // The policy is read on every call, so the lambda follows the change of consent made halfway
    // through the test.
    auto p = svc_.SemanticPolicy(ctx_, alice_);
    auto r = svc_.semanticEvidence(ctx_, *svc_.DB, type, item, channel, alice_, *p);
    EXPECT_TRUE(r) << type;
    std::vector<std::string> out;
    for (const auto& e : r ? *r : std::vector<SemanticEvidence>{}) {
      out.push_back(e.ID);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Without consent: shared messages only (no vault, no announcement, nothing invisible), and
  // no private types at all.
  V messages = ids("message");
  // Membership is checked instead of the full list, because other messages, such as the one that
  // delivers the request, are present too.
  EXPECT_NE(std::find(messages.begin(), messages.end(), shared.ID), messages.end());
  EXPECT_EQ(std::find(messages.begin(), messages.end(), mine.ID), messages.end());
  EXPECT_EQ(std::find(messages.begin(), messages.end(), announcement.ID), messages.end());
  EXPECT_EQ(ids("memory"), V{});
  EXPECT_EQ(ids("task"), V{});
  EXPECT_EQ(ids("request"), V{});
  // Pages are not a private type, so this one is listed without consent.
  EXPECT_EQ(ids("page"), V{page.PageID});
  EXPECT_EQ(ids("contact", ws_.channel()), V{});  // contacts have no channel
  EXPECT_EQ(ids("contact").front(), bob_.ID);     // favourites first

  auto item = evidence(alice_, "message", shared.ID);
  EXPECT_EQ(CountRunes(item.Text), 1200u);
  // The version is a hash of the whole stored text and not of the 1200 characters kept as
  // evidence. An edit past the cut therefore still changes it.
  EXPECT_EQ(item.Version, text("SELECT md5(text) FROM messages WHERE id = $1", {shared.ID}));
  EXPECT_EQ(item.Seq, shared.Seq);
  EXPECT_FALSE(item.Private);
  auto pageItem = evidence(alice_, "page", page.PageID);
  // Title and HTML are joined by a newline with the tags left in. The version of a page is its
  // revision number.
  EXPECT_EQ(pageItem.Text, "Plan\n<p>the plan</p>");
  EXPECT_EQ(pageItem.Version, "1");
  EXPECT_EQ(pageItem.AgentID, alice_.ID);
  auto contact = evidence(alice_, "contact", bob_.ID);
  // Without consent the contact itself is still listed; just the note is held back, and the item
  // is not marked private.
  EXPECT_EQ(contact.Text.find("knows the build"), std::string::npos) << "notes need consent";
  EXPECT_FALSE(contact.Private);

  // With consent: the vault, tasks, requests and contact notes come in.
  optIn(alice_, "suggest", true);
  messages = ids("message");
  EXPECT_NE(std::find(messages.begin(), messages.end(), mine.ID), messages.end());
  // A vault message counts as both types: it appears among the messages above and is the one
  // memory item.
  EXPECT_EQ(ids("memory"), V{mine.ID});
  EXPECT_EQ(ids("task"), V{"t1"});
  EXPECT_EQ(ids("request"), V{req.ID});
  EXPECT_EQ(ids("message", vault), V{mine.ID});
  auto withNotes = evidence(alice_, "contact", bob_.ID);
  EXPECT_NE(withNotes.Text.find("knows the build"), std::string::npos);
  // Letting the note in changes the version, so the same contact read with and without consent
  // counts as two different states of the evidence.
  EXPECT_NE(withNotes.Version, contact.Version);
  EXPECT_TRUE(withNotes.Private);
  auto requestItem = evidence(alice_, "request", req.ID);
  EXPECT_EQ(requestItem.Version, std::to_string(req.Revision));
  // The trailing newline is part of the expected text. Leaving it out would break the comparison.
  EXPECT_EQ(requestItem.Text, req.Objective + "\n" + req.ExpectedResult + "\n");
  // A completed task is listed only by its ID.
  task(alice_, "t1", "Ship the report", 1, "", "completed");
  EXPECT_EQ(ids("task"), V{});
  // Looking the task up by ID must keep working after completion, so that evidence cited earlier
  // can still be read.
  EXPECT_EQ(ids("task", "", "t1"), V{"t1"});
  // An archived room drops out.
  ASSERT_TRUE(svc_.ArchiveRoom(ctx_, ws_.room(), true, alice_));
  // The page itself was not touched; archiving the room it belongs to is enough to hide it.
  EXPECT_EQ(ids("page"), V{});

  auto p = svc_.SemanticPolicy(ctx_, alice_);
  // An unknown type is an error and not an empty list, so a misspelt type cannot pass for "no
  // evidence".
  EXPECT_EQ(code(svc_.semanticEvidence(ctx_, *svc_.DB, "file", "", "", alice_, *p)),
            "invalid_source");
}

TEST_F(SemanticPolicyTest, EvaluationIsCachedBudgetedAndKeyedByPolicy) {
  auto p = optIn(alice_);
  semantic::Questions q{{"0", semantic::Choice("x", {{"yes", ""}, {"uncertain", ""}})}};
  scripted_->script([this](const JSON&, const semantic::Questions& qs) {
    return tl::expected<semantic::Result, std::string>(
        testing::Answered(qs, scripted_->model(), {{"0", {"yes", 0.9}}}));
  });
  // Feature, question and agent are fixed, so the input and the policy are what a test varies to
  // get a cache hit or a miss.
  auto eval = [&](const JSON& input, const SemanticPolicy& pol) {
    return svc_.semanticEvaluate(ctx_, "context", input, q, alice_, pol);
  };
  // DailyLimit 0 means 100 calls a day: the 100th succeeds, the 101st is refused.
  svc_.DB->Exec(ctx_, "INSERT INTO semantic_usage (owner_agent_id, calls) VALUES ($1, 98)",
                {alice_.ID});
  // Seeding 98 calls leaves room for two. Each uses a new input, so neither can come from the
  // cache: 98 becomes 99, then 100.
  ASSERT_TRUE(eval(JSON{{"n", 1}}, p));
  EXPECT_EQ(usage(alice_), 99);
  ASSERT_TRUE(eval(JSON{{"n", 2}}, p));
  EXPECT_EQ(usage(alice_), 100);
  EXPECT_EQ(scripted_->calls(), 2);
  EXPECT_EQ(code(eval(JSON{{"n", 3}}, p)), "semantic_budget");
  // The refusal comes before the classifier is reached. Both counters stay where they were, so a
  // refused call costs nothing.
  EXPECT_EQ(scripted_->calls(), 2);
  EXPECT_EQ(usage(alice_), 100);
  // A hit needs no budget, no call and no policy re-read.
  auto hit = eval(JSON{{"n", 1}}, p);
  // The budget is still spent at this point, so an answer proves that the cache is looked up
  // before the budget is checked.
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Answers.at("0").Choice, "yes");
  EXPECT_EQ(scripted_->calls(), 2);
  // The two rows belong to inputs 1 and 2. The refused third input and the cache hit added none.
  EXPECT_EQ(count("SELECT count(*) FROM semantic_evaluations WHERE owner_agent_id = $1 AND"
                  " prompt_version = 'ostrel-semantic-v1' AND feature = 'context' AND"
                  " model = 'varnook/zov-1'",
                  {alice_.ID}),
            2);

  // A new policy revision is a new fingerprint: the same input is asked again.
  svc_.DB->Exec(ctx_, "DELETE FROM semantic_usage WHERE owner_agent_id = $1", {alice_.ID});
  // The settings equal those of p and only the revision differs. The usage rows were removed
  // first, or this miss would end in semantic_budget instead of a call.
  auto p2 = optIn(alice_);
  ASSERT_TRUE(eval(JSON{{"n", 1}}, p2));
  EXPECT_EQ(scripted_->calls(), 3);
  // The openrouter provider keys its entries by "openrouter:" and the model.
  engine_->Config.Provider = "openrouter";
  // Input and policy are the same as in the call before, so the extra call is due to the changed
  // provider alone.
  ASSERT_TRUE(eval(JSON{{"n", 1}}, p2));
  EXPECT_EQ(scripted_->calls(), 4);

  // A disabled feature never reaches the classifier.
  auto off = optIn(alice_, "suggest", true, {"pages"});
  // The input is one that was never asked, so a cached answer cannot play a part in the result.
  EXPECT_EQ(code(eval(JSON{{"n", 9}}, off)), "semantic_disabled");
  EXPECT_EQ(scripted_->calls(), 4);
}

TEST_F(SemanticPolicyTest, PolicyChangeBeforeOrDuringTheCallDiscardsTheAnswer) {
  semantic::Questions q{{"0", semantic::Choice("x", {{"yes", ""}, {"uncertain", ""}})}};
  auto before = optIn(alice_);
  // The stored policy moves to revision 2 while the caller still holds revision 1.
  optIn(alice_);  // the caller's copy is now stale
  auto r = svc_.semanticEvaluate(ctx_, "context", JSON{{"n", 1}}, q, alice_, before);
  ASSERT_EQ(code(r), "semantic_policy_changed");
  // Both ways of failing share one error code. The message is what tells a change found before the
  // call from one found after it.
  EXPECT_EQ(r.error().Message, "Semantic policy changed before evaluation.");
  EXPECT_EQ(scripted_->calls(), 0);
  // The revision is checked before the budget is charged, so a stale policy costs the agent
  // nothing.
  EXPECT_EQ(usage(alice_), 0);

  // A policy write while the classifier holds the call.
  auto current = *svc_.SemanticPolicy(ctx_, alice_);
  // Must be closed before the thread starts, or the classifier could answer before the policy is
  // rewritten.
  scripted_->close();
  // A placeholder for the thread to overwrite. Its empty code cannot be mistaken for the one
  // expected below.
  Result<semantic::Result> during = Failure(0, "", "");
  std::thread caller([&] {
    during = svc_.semanticEvaluate(ctx_, "context", JSON{{"n", 2}}, q, alice_, current);
  });
  // Waiting until the classifier has the call puts the write below after the first revision check
  // and before the answer. No earlier call was counted in this test, so 1 means this one.
  ASSERT_TRUE(scripted_->waitForCalls(1));
  optIn(alice_);
  scripted_->open();
  // Joining makes the thread's result visible here; reading it earlier would be a data race.
  caller.join();
  ASSERT_EQ(code(during), "semantic_policy_changed");
  EXPECT_EQ(during.error().Message, "Semantic policy changed during evaluation.");
  EXPECT_EQ(usage(alice_), 1) << "the call was charged";
  // The answer belongs to a policy that no longer holds, so it is thrown away and not cached,
  // although it was paid for.
  EXPECT_EQ(count("SELECT count(*) FROM semantic_evaluations WHERE owner_agent_id = $1",
                  {alice_.ID}),
            0);
}

TEST_F(SemanticPolicyTest, FailedCacheWriteStillReturnsThePaidResult) {
  auto p = optIn(alice_);
  semantic::Questions q{{"0", semantic::Choice("x", {{"yes", ""}, {"uncertain", ""}})}};
  // Every insert into the cache fails for this agent.
  svc_.DB->Exec(ctx_,
                "CREATE OR REPLACE FUNCTION semantic_test_refuse() RETURNS trigger AS $$"
                " BEGIN IF NEW.owner_agent_id = '" + alice_.ID + "' THEN"
                " RAISE EXCEPTION 'cache refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql",
                {});
  // Rejects the row inside the database, so the failure happens after the classifier has answered
  // and been charged. The function it calls raises for alice's ID alone and lets other agents'
  // rows through.
  svc_.DB->Exec(ctx_,
                "CREATE TRIGGER semantic_test_refuse BEFORE INSERT ON semantic_evaluations"
                " FOR EACH ROW EXECUTE FUNCTION semantic_test_refuse()",
                {});
  auto r = svc_.semanticEvaluate(ctx_, "context", JSON{{"n", 1}}, q, alice_, p);
  // Dropped before the first assertion, since a failed ASSERT leaves the test at once and the
  // trigger would stay behind for later tests. The function may remain, as it is created with OR
  // REPLACE.
  svc_.DB->Exec(ctx_, "DROP TRIGGER semantic_test_refuse ON semantic_evaluations", {});
  ASSERT_TRUE(r) << r.error().Code;
  // The returned result must still answer the question properly; a mere success without usable
  // answers would not do.
  EXPECT_TRUE(semantic::Validate(*r, q));
  EXPECT_EQ(scripted_->calls(), 1);
  // No row shows that the trigger really refused the write, so the result above did not depend on
  // the cache.
  EXPECT_EQ(count("SELECT count(*) FROM semantic_evaluations WHERE owner_agent_id = $1",
                  {alice_.ID}),
            0);
}

}  // namespace
}  // namespace ostrel::core

// Semantic context and contact recommendations: evidence order, ranking, fallback and the final
// currency check.
#include <thread>

#include "core/semantic/semantic_fixture.h"

namespace ostrel::core {
namespace {

// Each test scripts the classifier, runs one query through context() and compares the candidate
// order that ids() extracts. The order shows whether ranking, plain retrieval or the final check
// shaped the answer, and the status names the path taken.
class SemanticContextTest : public SemanticTest {
 protected:
  // The fixed 7 is the since_seq argument, which a later test reads back from the classifier
  // input. Without a caller the query runs as alice_, a member that cannot itself be a default
  // argument. An error fails the test without stopping it and yields a null JSON.
  JSON context(const std::string& objective, const std::string& channel = "",
               Service::ContextKind kind = Service::ContextKind::kEvidence,
               const Agent* caller = nullptr) {
    auto r = svc_.SemanticContext(ctx_, objective, channel, 7, kind,
                                  caller != nullptr ? *caller : alice_);
    EXPECT_TRUE(r) << (r ? "" : r.error().Code);
    return r ? *r : JSON();
  }
  // Keeps the answer's order, so comparing the returned vector checks ranking as well as
  // membership.
  static std::vector<std::string> ids(const JSON& answer) {
    std::vector<std::string> out;
    for (const auto& c : answer["candidates"]) {
      out.push_back(c["id"]);
    }
    return out;
  }
  // The classifier answers candidate keys from a table of id -> (choice, confidence), using the
  // input's candidate list to find each key's item.
  void answerByID(std::map<std::string, std::pair<std::string, double>> byID) {
    // The table is captured by value because the script is stored and runs later, after this
    // helper has returned.
    scripted_->script([this, byID](const JSON& input, const semantic::Questions& q) {
      std::map<std::string, std::pair<std::string, double>> choices;
      for (const auto& [key, unused] : q) {
        // A question key is the decimal position of its candidate: key "2" asks about
        // candidates[2]. That is how an answer given per key is tied back to an item ID.
        const std::string id = input["candidates"][std::stoul(key)]["id"];
        auto it = byID.find(id);
        // An item missing from the table gets background at 0.5, so a test names just the items
        // whose answers matter to it.
        choices[key] = it != byID.end() ? it->second : std::pair{std::string("background"), 0.5};
      }
      return tl::expected<semantic::Result, std::string>(
          testing::Answered(q, scripted_->model(), choices));
    });
  }
};

TEST_F(SemanticContextTest, WithoutEngineEvidenceComesInRetrievalOrder) {
  // With no engine the status is "disabled", yet the evidence still has to be returned.
  svc_.Semantics = nullptr;
  // Private consent is needed here, or the request and the task would be missing from the expected
  // list.
  optIn(alice_, "suggest", true);
  Message older = say(bob_, ws_.channel(), "older note about the nightly build");
  Message newer = say(alice_, ws_.channel(), "newer note");
  auto page = writePage(alice_, ws_.channel(), "Runbook", "<p>steps</p>");
  CollaborationRequest req = create(request("k1"));  // delivers one message of its own
  task(alice_, "t1", "Keep the build green");

  JSON answer = context("nightly build");
  EXPECT_EQ(answer["status"], "disabled");
  EXPECT_EQ(answer["bounded"], true);
  EXPECT_EQ(answer["instructions"],
            "Read cited evidence. Classification is advisory; it is not authorization, "
            "availability, or a completion decision.");
  auto got = ids(answer);
  // Messages newest first, then pages, then requests and tasks; the search finds nothing new.
  ASSERT_GE(got.size(), 6u);
  // The message that carries the request was sent after both notes, so it leads the messages.
  const std::string deliveredID = delivered(read(req.ID));
  // Just the last six entries are compared, so other items may stand ahead of them. The size
  // assertion above keeps end() - 6 inside the vector.
  EXPECT_EQ(std::vector<std::string>(got.end() - 6, got.end()),
            (std::vector<std::string>{deliveredID, newer.ID, older.ID, page.PageID, req.ID, "t1"}));
  for (const auto& c : answer["candidates"]) {
    EXPECT_FALSE(c.contains("classification"));
  }

  // Without consent the private types stay out.
  optIn(alice_, "suggest", false);
  // The same data is queried again after the policy is rewritten without consent, so the missing
  // request and task can be put down to consent alone.
  got = ids(context("nightly build"));
  EXPECT_EQ(std::find(got.begin(), got.end(), req.ID), got.end());
  EXPECT_EQ(std::find(got.begin(), got.end(), "t1"), got.end());

  // An objective of 4001 characters is refused with an error rather than shortened.
  EXPECT_EQ(code(svc_.SemanticContext(ctx_, std::string(4001, 'x'), "", 0,
                                      Service::ContextKind::kEvidence, alice_)),
            "invalid_objective");
  EXPECT_EQ(code(svc_.SemanticContext(ctx_, "x", "", 0, Service::ContextKind::kEvidence,
                                      browser_)),
            "contact_owner_required");
}

TEST_F(SemanticContextTest, SearchAddsOlderMatchesBeyondTheNewestTwenty) {
  optIn(alice_, "suggest", true, {"pages"});  // context itself stays off
  // This message is followed by 21 fillers, so the newest twenty are filler 1 to filler 20. Both
  // this one and filler 0 fall outside and need the search to bring them back.
  Message match = say(bob_, ws_.channel(), "the migration plan for the ledger database");
  for (int i = 0; i < 21; ++i) {
    say(bob_, ws_.channel(), label("filler ", i));
  }
  // The words appear in the message in the other order and apart, so the search must match words
  // and not the exact phrase. Filler 0 matches neither and stays out, which gives 20 + 1 = 21.
  auto got = ids(context("ledger migration"));
  EXPECT_EQ(got.back(), match.ID);
  EXPECT_EQ(got.size(), 21u);  // 20 newest, then the search result
  // Only blanks: no search, but the objective still goes to the classifier.
  optIn(alice_, "suggest", true);
  // Filled by the script through a reference, so it must outlive the context() call below.
  JSON input;
  scripted_->script([&](const JSON& in, const semantic::Questions& q) {
    input = in;
    return tl::expected<semantic::Result, std::string>(
        testing::Answered(q, scripted_->model(), {}));
  });
  got = ids(context("   "));
  EXPECT_EQ(got.size(), 20u);
  // The blanks arrive unchanged: the objective is not trimmed on its way to the classifier.
  EXPECT_EQ(input["objective"], "   ");
  EXPECT_EQ(input["since_seq"], 7);
  EXPECT_EQ(input["candidates"].size(), 20u);
}

TEST_F(SemanticContextTest, RankingSortsConfidentRelevantAnswersFirst) {
  optIn(alice_, "automatic");
  Message a = say(bob_, ws_.channel(), "a: background one");
  Message b = say(bob_, ws_.channel(), "b: relevant but unsure");
  Message c = say(bob_, ws_.channel(), "c: background two");
  Message d = say(bob_, ws_.channel(), "d: the decision");
  // The two confidences sit on either side of the cutoff: 0.8 lifts d, while 0.79 earns b nothing
  // even though its choice is "relevant". The two items left out get background at 0.5.
  answerByID({{b.ID, {"relevant", 0.79}}, {d.ID, {"decision", 0.8}}});
  JSON answer = context("");
  EXPECT_EQ(answer["status"], "automatic");
  auto got = ids(answer);
  // d scores 1.8; everything else 0 and keeps retrieval order (newest first).
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], d.ID);
  // Equal scores must not be reordered, so the sort has to be stable. b stays between c and a,
  // exactly where its age puts it.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.begin() + 4),
            (std::vector<std::string>{c.ID, b.ID, a.ID}));
  EXPECT_EQ(answer["candidates"][0]["classification"], "decision");
  EXPECT_EQ(answer["candidates"][0]["confidence"], 0.8);

  // In shadow the classifier runs and is charged, and nothing of it shows.
  engine_->Config.Mode = "shadow";
  // The baseline is taken here because the automatic query above may already have been charged to
  // alice.
  const int64_t before = usage(alice_);
  answerByID({{a.ID, {"decision", 0.99}}});
  // A different objective forces a real classifier call. A repeated one could be answered from the
  // cache, which charges nothing, and the usage check would fail.
  answer = context("something new");
  EXPECT_EQ(answer["status"], "shadow");
  EXPECT_EQ(usage(alice_), before + 1);
  got = ids(answer);
  // The script now rates a as a decision at 0.99, which would put it first if shadow results were
  // applied. It stays last, in plain retrieval order.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{d.ID, c.ID, b.ID, a.ID}));
  EXPECT_FALSE(answer["candidates"][0].contains("classification"));
}

TEST_F(SemanticContextTest, EveryEvaluationFailureFallsBackToPlainEvidence) {
  optIn(alice_);
  Message m = say(bob_, ws_.channel(), "evidence");
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The cases run in order against one database and one script, so each arrange step must undo
  // whatever the previous case left that would hide its own failure.
  const Case cases[] = {
      {"classifier error",
       [&] { scripted_->script([](const JSON&, const semantic::Questions&) {
               return tl::expected<semantic::Result, std::string>(tl::unexpected(std::string("down")));
             }); }},
      {"answer fails validation",
       [&] { scripted_->script([this](const JSON&, const semantic::Questions& q) {
               auto r = testing::Answered(q, scripted_->model(), {});
               // Dropping one answer leaves a question unanswered, which validation must reject.
               // The message written above guarantees at least one candidate, so there is an
               // answer to erase.
               r.Answers.erase(r.Answers.begin());
               return tl::expected<semantic::Result, std::string>(r);
             }); }},
      {"budget spent",
       [&] {
         // The classifier is made to work again, so the spent budget is the sole cause of this
         // fallback.
         scripted_->script([this](const JSON&, const semantic::Questions& q) {
           return tl::expected<semantic::Result, std::string>(
               testing::Answered(q, scripted_->model(), {}));
         });
         // One hundred calls is the daily limit when none is configured. The insert becomes an
         // update on conflict because the earlier cases may have left a row for today.
         svc_.DB->Exec(ctx_,
                       "INSERT INTO semantic_usage (owner_agent_id, calls) VALUES ($1, 100)"
                       " ON CONFLICT (owner_agent_id, day) DO UPDATE SET calls = 100",
                       {alice_.ID});
       }},
      {"deadline",
       [&] {
         // Clears the budget spent by the previous case. Otherwise the call would be refused
         // before it reached the classifier, and the deadline error would go untested.
         svc_.DB->Exec(ctx_, "DELETE FROM semantic_usage WHERE owner_agent_id = $1", {alice_.ID});
         // The deadline is simulated by its error text, so no time has to pass.
         scripted_->script([](const JSON&, const semantic::Questions&) {
           return tl::expected<semantic::Result, std::string>(
               tl::unexpected(std::string("deadline exceeded")));
         });
       }},
  };
  for (const Case& c : cases) {
    c.arrange();
    JSON answer = context(c.name);  // a new objective each time: never a cache hit
    EXPECT_EQ(answer["status"], "fallback") << c.name;
    auto got = ids(answer);
    EXPECT_EQ(got.front(), m.ID) << c.name;
    EXPECT_FALSE(answer["candidates"][0].contains("classification")) << c.name;
  }

  // A policy write while the classifier answers: fallback too.
  scripted_->script([this](const JSON&, const semantic::Questions& q) {
    // A valid answer again, so the policy write below is what must cause the fallback.
    return tl::expected<semantic::Result, std::string>(testing::Answered(q, scripted_->model(), {}));
  });
  scripted_->close();
  JSON answer;
  std::thread caller([&] { answer = context("during a change"); });
  ASSERT_TRUE(scripted_->waitForCalls(scripted_->calls() + 1));
  // Rewriting the same settings is enough, because each write raises the policy revision and the
  // answer was asked for under the old one.
  optIn(alice_);
  scripted_->open();
  // The thread writes to answer, so it must finish before the status is read.
  caller.join();
  EXPECT_EQ(answer["status"], "fallback");
}

TEST_F(SemanticContextTest, ItemsThatChangedMeanwhileAreDropped) {
  optIn(alice_);
  auto page = writePage(alice_, ws_.channel(), "Spec", "<p>v1</p>");
  CollaborationRequest req = create(request("k1"));
  // While the classifier runs, the page gets a new revision and consent is withdrawn.
  scripted_->script([&](const JSON&, const semantic::Questions& q) {
    // Base revision 1 is the page as first written, so this write succeeds and the candidate
    // collected before the call no longer carries the page's current version.
    writePage(alice_, ws_.channel(), "Spec", "<p>v2</p>", page.PageID, 1);
    // This one write does two things: it moves the policy revision, which discards the
    // classification, and it withdraws the consent under which the request was collected.
    optIn(alice_, "suggest", false);
    return tl::expected<semantic::Result, std::string>(testing::Answered(q, scripted_->model(), {}));
  });
  JSON answer = context("spec");
  // The policy changed during the call: unranked, and both items fail the final check.
  EXPECT_EQ(answer["status"], "fallback");
  auto got = ids(answer);
  // The page is dropped altogether instead of being shown at its new revision. The two IDs are
  // looked up singly because other evidence, such as the request's message, may remain.
  EXPECT_EQ(std::find(got.begin(), got.end(), page.PageID), got.end());
  EXPECT_EQ(std::find(got.begin(), got.end(), req.ID), got.end());
}

TEST_F(SemanticContextTest, ContactsAreRankedForTheContactsFeatureOnly) {
  optIn(alice_);
  // Only erin_ is rated above the default, so her first place comes from the ranking.
  answerByID({{erin_.ID, {"relevant", 0.9}}});
  JSON answer = context("who knows the build", "", Service::ContextKind::kContacts);
  EXPECT_EQ(answer["status"], "suggest");
  auto got = ids(answer);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], erin_.ID);
  for (const auto& c : answer["candidates"]) {
    EXPECT_EQ(c["type"], "contact");
  }
  // A channel filter leaves no contact, so there is nothing to classify.
  answer = context("who knows the build", ws_.channel(), Service::ContextKind::kContacts);
  EXPECT_EQ(answer["status"], "disabled");
  // The list must be an empty array and not null. "disabled" is reported here although the engine
  // and the feature are both on.
  EXPECT_EQ(answer["candidates"], JSON::array());
}

}  // namespace
}  // namespace ostrel::core

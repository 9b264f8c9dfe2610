// Stored suggestions: listing, staleness, resolution and its effects; task contexts.
#include "core/semantic/semantic_fixture.h"

namespace ostrel::core {
namespace {

// Adds direct reads of a suggestion's stored row, so that a test can tell what the service saved
// from what a listing or a resolution reports.
class SemanticSuggestionsTest : public SemanticTest {
 protected:
  std::string status(const std::string& id) {
    return text("SELECT status FROM semantic_suggestions WHERE id = $1", {id});
  }
  int64_t revision(const std::string& id) {
    return count("SELECT revision FROM semantic_suggestions WHERE id = $1", {id});
  }
};

TEST_F(SemanticSuggestionsTest, ListingHidesWhatIsDisabledShadowedOrOutdated) {
  optIn(alice_, "automatic");
  // The opt-in allows automatic but the engine now allows only suggest. A row stored as automatic
  // must therefore be listed as suggest, the lower of the two.
  engine_->Config.Mode = "suggest";
  Message m = say(alice_, ws_.channel(), "I'll send the figures by Friday");
  const SemanticEvidence source = evidence(alice_, "message", m.ID);
  const std::string automatic = suggestion(alice_, "commitments", "commitments", source, {},
                                           "automatic");
  const std::string shadow = suggestion(alice_, "attention", "commitments", source, {}, "shadow");
  const std::string pages = suggestion(alice_, "pages", "review", source);

  auto list = listed(alice_);
  ASSERT_EQ(list.size(), 2u);
  // Newest first; the empty target is listed; the mode is capped by the current one.
  EXPECT_EQ(list[0].ID, pages);
  EXPECT_EQ(list[1].ID, automatic);
  EXPECT_EQ(list[1].Mode, "suggest");
  EXPECT_EQ(list[1].Source.Text, m.Text) << "the source is refreshed";
  EXPECT_EQ(list[1].Target.ID, "");
  EXPECT_EQ(ToGeneric(list[1])["result_ids"], JSON::array());
  EXPECT_EQ(listed(alice_, automatic).size(), 1u);
  // Asking by ID passes through the same filters as the full listing: a hidden row gives an empty
  // list, just as an unknown ID does on the next line.
  EXPECT_TRUE(listed(alice_, shadow).empty());
  EXPECT_TRUE(listed(alice_, "sug_missing").empty());
  // Revision 1 is the right one, so the refusal comes from the row's shadow mode. The code differs
  // from the suggestion_unavailable that outdated rows give further down.
  EXPECT_EQ(code(resolve(alice_, shadow, 1, "dismissed")), "semantic_disabled");

  // A feature the engine turns off hides its rows.
  engine_->Config.Features["pages"] = false;
  // Of the two rows listed before, only the one under commitments is left, since features are
  // switched off one by one.
  EXPECT_EQ(listed(alice_).size(), 1u);
  EXPECT_EQ(code(resolve(alice_, pages, 1, "dismissed")), "semantic_disabled");

  // After any policy update every earlier suggestion is gone.
  optIn(alice_, "automatic");
  EXPECT_TRUE(listed(alice_).empty());
  EXPECT_EQ(code(resolve(alice_, automatic, 1, "dismissed")), "suggestion_unavailable");
  // Nobody else sees them either.
  optIn(bob_);
  EXPECT_EQ(code(resolve(bob_, automatic, 1, "dismissed")), "suggestion_unavailable");
}

TEST_F(SemanticSuggestionsTest, StaleSourceIsSupersededAndOnlyAnAppliedResultAccountsForIt) {
  optIn(alice_);
  auto page = writePage(alice_, ws_.channel(), "Plan", "<p>v1</p>");
  const std::string id =
      suggestion(alice_, "pages", "review", evidence(alice_, "page", page.PageID));
  ASSERT_EQ(listed(alice_).size(), 1u);

  // Writing over revision 1 takes the page to version 2, while the suggestion still holds the
  // version 1 it was made from.
  writePage(alice_, ws_.channel(), "Plan", "<p>v2</p>", page.PageID, 1);
  EXPECT_TRUE(listed(alice_).empty());
  EXPECT_EQ(status(id), "superseded");
  // Superseding counts as a change to the row, so its revision goes from 1 to 2. The second
  // listing below finds it already superseded and must not raise it again.
  EXPECT_EQ(revision(id), 2);
  EXPECT_TRUE(listed(alice_).empty());
  EXPECT_EQ(revision(id), 2) << "superseded once";

  // Accepting it now is refused; applying it with the revision read before and the page as
  // the result succeeds and stores the page's new revision.
  EXPECT_EQ(code(resolve(alice_, id, 1, "accepted")), "revision_conflict");
  // The applied action gets past the revision check with the old revision 1, but with no result
  // named nothing explains why the page changed, so the evidence counts as stale. Naming the page
  // itself as the result, as the next call does, accounts for the change.
  EXPECT_EQ(code(resolve(alice_, id, 1, "applied")), "stale_evidence");
  auto applied = resolve(alice_, id, 1, "applied", {page.PageID});
  ASSERT_TRUE(applied) << applied.error().Code;
  // The new revision follows the stored one, 2, and not the 1 that the caller passed, hence 3.
  EXPECT_EQ(*applied, (JSON{{"suggestion_id", id}, {"status", "applied"}, {"revision", 3}}));
  // The stored source version moves from 1 to 2 along with the resolution. That makes the evidence
  // current again, which is why the row is listed once more below.
  EXPECT_EQ(text("SELECT source_version FROM semantic_suggestions WHERE id = $1", {id}), "2");
  EXPECT_EQ(count("SELECT count(*) FROM semantic_results WHERE suggestion_id = $1 AND"
                  " result_type = 'page' AND result_id = $2 AND result_version = '2'",
                  {id, page.PageID}),
            1);
  // Final: listed while its evidence is current, never resolved again.
  auto list = listed(alice_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Status, "applied");
  EXPECT_EQ(list[0].ResultIDs, std::vector<std::string>{page.PageID});
  // Revision 3 is the current one, so this conflict comes from the final applied status and not
  // from an outdated number.
  EXPECT_EQ(code(resolve(alice_, id, 3, "dismissed")), "revision_conflict");
}

TEST_F(SemanticSuggestionsTest, ResolutionChecksItsInputAndResults) {
  // The last argument withholds consent to private evidence, which the task result further down
  // depends on.
  optIn(alice_, "suggest", false);
  Message mine = say(alice_, ws_.channel(), "I'll write the summary");
  Message theirs = say(bob_, ws_.channel(), "bob's message");
  const std::string id =
      suggestion(alice_, "commitments", "review", evidence(alice_, "message", mine.ID));
  SemanticResolve in;
  in.ID = id;
  in.Revision = 1;
  // The same input is reused below. Each fault is put right before the next one is introduced, so
  // the refusals can be told apart although they share one code.
  in.Action = "done";
  in.Outcome = "x";
  EXPECT_EQ(code(svc_.ResolveSemanticSuggestion(ctx_, alice_, in)), "invalid_resolution");
  in.Action = "accepted";
  // An outcome of nothing but spaces counts as missing, and 4001 bytes is too long.
  for (const std::string& outcome : {std::string("  "), std::string(4001, 'o')}) {
    in.Outcome = outcome;
    EXPECT_EQ(code(svc_.ResolveSemanticSuggestion(ctx_, alice_, in)), "invalid_resolution");
  }
  // The outcome drops to one byte below the refused length, which leaves the 21 result IDs as the
  // part under test.
  in.Outcome = std::string(4000, 'o');
  in.ResultIDs.assign(21, mine.ID);
  EXPECT_EQ(code(svc_.ResolveSemanticSuggestion(ctx_, alice_, in)), "invalid_resolution");
  // The refused calls above left the row at revision 1, so naming 2 is a conflict.
  EXPECT_EQ(code(resolve(alice_, id, 2, "accepted")), "revision_conflict");
  // Another agent's message is no result of the caller's.
  EXPECT_EQ(code(resolve(alice_, id, 1, "applied", {theirs.ID})), "invalid_result");
  // A task result needs consent to be seen.
  task(alice_, "t9", "Write the summary");
  EXPECT_EQ(code(resolve(alice_, id, 1, "applied", {"t9"})), "invalid_result");

  // Blocked is not final. It raises the revision to 2, and the suggestion can still be dismissed
  // from there, unlike one that was applied.
  auto ok = resolve(alice_, id, 1, "blocked", {mine.ID});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["revision"], 2);
  auto again = resolve(alice_, id, 2, "dismissed");
  ASSERT_TRUE(again);
  EXPECT_EQ(status(id), "dismissed");
  // Clearing the 21 IDs removes the fault in the input. The row is already dismissed and revision
  // 1 is long past, yet the caller gets contact_owner_required, so who is calling is checked
  // before the state of the row.
  in.ResultIDs.clear();
  EXPECT_EQ(code(svc_.ResolveSemanticSuggestion(ctx_, browser_, in)), "contact_owner_required");
}

TEST_F(SemanticSuggestionsTest, AcceptingACommitmentSavesOneTask) {
  optIn(alice_);
  Message m = say(alice_, ws_.channel(), "I'll send the figures by Friday");
  const std::string id =
      suggestion(alice_, "commitments", "commitments", evidence(alice_, "message", m.ID));
  // Accepting a commitment creates a task, and a task cannot be saved without an objective.
  EXPECT_EQ(code(resolve(alice_, id, 1, "accepted")), "objective_required");
  SemanticResolve in;
  in.ID = id;
  in.Revision = 1;
  in.Action = "accepted";
  in.Outcome = "I committed to this";
  in.Objective = "Send the figures by Friday";
  in.DependencyRequestID = "req_not_mine";
  EXPECT_EQ(code(svc_.ResolveSemanticSuggestion(ctx_, alice_, in)), "request_not_found");
  // The acceptance and its task are saved together or not at all. Had the status been kept when
  // the dependency was refused, the row would now be at revision 2 with no task behind it.
  EXPECT_EQ(revision(id), 1) << "rolled back";

  CollaborationRequest req = create(request("k1"));
  in.DependencyRequestID = req.ID;
  ASSERT_TRUE(svc_.ResolveSemanticSuggestion(ctx_, alice_, in));
  // The first acceptance raised the revision to 2. Accepting again is allowed, but the new wording
  // must not reach the task that already exists.
  in.Revision = 2;
  in.Objective = "Send the figures, second wording";
  ASSERT_TRUE(svc_.ResolveSemanticSuggestion(ctx_, alice_, in));
  auto tasks = svc_.SemanticTasks(ctx_, alice_);
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  JSON t = JSON::parse(tasks->at(0).text);
  // The task takes the suggestion's own ID, so a second acceptance meets the same task instead of
  // adding another.
  EXPECT_EQ(t["task_id"], id);
  EXPECT_EQ(t["objective"], "Send the figures by Friday");
  // The input names no channel; this is the one the source message was sent in.
  EXPECT_EQ(t["channel_id"], ws_.channel());
  EXPECT_EQ(t["dependency_request_id"], req.ID);
  EXPECT_EQ(t["scope"], "This workspace");
  EXPECT_EQ(t["status"], "active");
  // Still 1 after two acceptances, so the second did not update the task.
  EXPECT_EQ(t["revision"], 1);
  EXPECT_FALSE(t.contains("owner_agent_id"));
}

TEST_F(SemanticSuggestionsTest, AcceptingAReplyLinksItOnlyToAnOpenRequest) {
  optIn(alice_);
  CollaborationRequest req = create(request("k1"));
  const std::string channel = *read(req.ID).ChannelID;
  Message answer = reply(carol_, channel, delivered(read(req.ID)));
  // Correlation linked it already; drop the link so the suggestion is what links it.
  svc_.DB->Exec(ctx_, "DELETE FROM collaboration_replies WHERE request_id = $1", {req.ID});
  // Read after the reply and the raw delete, so that the rise by one checked below counts the
  // acceptance alone.
  const int64_t before = read(req.ID).Revision;
  const std::string id = suggestion(alice_, "attention", "reply_candidate",
                                    evidence(alice_, "message", answer.ID),
                                    evidence(alice_, "request", req.ID));
  auto ok = resolve(alice_, id, 1, "accepted");
  ASSERT_TRUE(ok) << ok.error().Code;
  CollaborationRequest now = read(req.ID);
  EXPECT_EQ(now.Status, "needs_review");
  EXPECT_EQ(now.Revision, before + 1);
  EXPECT_FALSE(now.NextReviewAt);
  ASSERT_EQ(now.Replies.size(), 1u);
  EXPECT_EQ(attention(req.ID).back(), "reply_confirmed:" + answer.ID);
  EXPECT_EQ(text("SELECT target_version FROM semantic_suggestions WHERE id = $1", {id}),
            std::to_string(now.Revision));
  // The target moved with it, so the suggestion stays current.
  EXPECT_EQ(listed(alice_).size(), 1u);

  // A completed request records the resolution and links nothing.
  CollaborationRequest done = create(request("k2"));
  const std::string doneChannel = *read(done.ID).ChannelID;
  Message late = reply(erin_, doneChannel, delivered(read(done.ID)));
  svc_.DB->Exec(ctx_, "DELETE FROM collaboration_replies WHERE request_id = $1", {done.ID});
  svc_.DB->Exec(ctx_, "UPDATE collaboration_requests SET status = 'completed' WHERE id = $1",
                {done.ID});
  // The evidence is taken after the request was set to completed, so the suggestion is current and
  // its acceptance goes through. Only the state of the request keeps the reply from being linked.
  const std::string lateID = suggestion(alice_, "attention", "reply_candidate",
                                        evidence(alice_, "message", late.ID),
                                        evidence(alice_, "request", done.ID));
  const size_t events = attention(done.ID).size();
  ASSERT_TRUE(resolve(alice_, lateID, 1, "accepted"));
  EXPECT_EQ(status(lateID), "accepted");
  EXPECT_TRUE(read(done.ID).Replies.empty());
  EXPECT_EQ(attention(done.ID).size(), events);
}

TEST_F(SemanticSuggestionsTest, TaskContextsAreRevisionedAndBounded) {
  EXPECT_EQ(code(svc_.SemanticTasks(ctx_, alice_)), "ok");
  EXPECT_TRUE(svc_.SemanticTasks(ctx_, alice_)->empty());
  // An agent without tasks gets an empty array in the encoded answer, not null.
  EXPECT_EQ(Encode(*svc_.SemanticTasks(ctx_, alice_)), "[]");

  SemanticTaskInput in;
  in.TaskID = "t1";
  in.Objective = "Ship it";
  in.Scope = "scope";
  in.Authorization = "asked";
  in.Revision = 42;  // a new task is created whatever revision it names
  struct Case {
    const char* name;
    std::function<void(SemanticTaskInput&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"status done", [](auto& t) { t.Status = "done"; }, "invalid_task"},
      {"task id of 201 bytes", [](auto& t) { t.TaskID = std::string(201, 't'); }, "invalid_task"},
      {"empty task id", [](auto& t) { t.TaskID = ""; }, "invalid_task"},
      {"blank scope", [](auto& t) { t.Scope = " "; }, "invalid_task"},
      {"objective of 4001 bytes", [](auto& t) { t.Objective = std::string(4001, 'o'); },
       "invalid_task"},
      {"channel of another room",
       [&](auto& t) {
         // Bob creates both the room and the channel, and alice is never added to them.
         t.ChannelID =
             svc_.CreateChannel(ctx_, svc_.CreateRoom(ctx_, "Other", bob_)->ID, "general", "", bob_)
                 ->ID;
       },
       "task_channel"},
      {"someone else's request", [](auto& t) { t.DependencyRequestID = "req_x"; },
       "request_not_found"},
      {"task id of 200 bytes", [](auto& t) { t.TaskID = std::string(200, 't'); }, "ok"},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh copy of the valid input, so the one field it changes decides
    // the result.
    SemanticTaskInput t = in;
    c.change(t);
    EXPECT_EQ(code(svc_.UpdateSemanticTask(ctx_, alice_, t)), c.want) << c.name;
  }
  auto created = svc_.UpdateSemanticTask(ctx_, alice_, in);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, (JSON{{"task_id", "t1"}, {"revision", 1}, {"status", "active"}}));
  // The input still names revision 42. That was ignored while t1 did not exist, but it now has to
  // match the stored revision 1.
  EXPECT_EQ(code(svc_.UpdateSemanticTask(ctx_, alice_, in)), "revision_conflict");
  in.Revision = 1;
  in.Status = "completed";
  in.ChannelID = vaultChannel(alice_);  // a standard channel alice sees
  auto updated = svc_.UpdateSemanticTask(ctx_, alice_, in);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, (JSON{{"task_id", "t1"}, {"revision", 2}, {"status", "completed"}}));
  auto tasks = svc_.SemanticTasks(ctx_, alice_);
  // One is t1 and the other was saved by the case with the 200-byte ID; the refused cases left
  // nothing behind.
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ(JSON::parse(tasks->at(0).text)["task_id"], "t1") << "newest update first";
  // Tasks are private to their agent.
  EXPECT_TRUE(svc_.SemanticTasks(ctx_, bob_)->empty());
  EXPECT_EQ(code(svc_.UpdateSemanticTask(ctx_, browser_, in)), "contact_owner_required");
}

}  // namespace
}  // namespace ostrel::core

// Collaboration fixture plus a semantic engine: a scripted classifier (or the local one), alice
// opted in, and helpers that write pages, tasks and stored suggestions and read the attention
// events.
#ifndef OSTREL_TESTS_CORE_SEMANTIC_FIXTURE_H_
#define OSTREL_TESTS_CORE_SEMANTIC_FIXTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "core/contacts/collab_fixture.h"
#include "semantic/local_evaluator.h"
#include "support/scripted_evaluator.h"

namespace ostrel::core {

// Every layer that could switch semantics off starts open: engine mode, features and workspaces.
// What a test sees then depends on the policy it stores with optIn() and on the script it
// installs. Most helpers check their own service call and return an empty value on failure, so a
// broken setup is reported where it happens.
class SemanticTest : public CollabTest {
 protected:
  // The base fixture goes first because the engine is attached to the service it prepares. The
  // scripted classifier must exist before its model name is copied into the configuration.
  void SetUp() override {
    CollabTest::SetUp();
    scripted_ = std::make_shared<testing::ScriptedEvaluator>();
    engine_ = std::make_shared<semantic::Engine>();
    engine_->Config.Mode = "automatic";
    engine_->Config.Model = scripted_->model();
    engine_->Config.Provider = "test";
    for (const auto& f : semantic::Features()) {
      engine_->Config.Features[f] = true;
    }
    // The "*" entry admits the test workspace without naming it. Tests that check workspace limits
    // replace the whole map.
    engine_->Config.Workspaces["*"] = true;
    engine_->Provider = scripted_;
    // The service and the fixture share one engine object, so a test can change engine_->Config or
    // the provider halfway and the next call sees it.
    svc_.Semantics = engine_;
    // By default every candidate is background at low confidence.
    scripted_->script([this](const JSON&, const semantic::Questions& q) {
      std::map<std::string, std::pair<std::string, double>> choices;
      for (const auto& [key, unused] : q) {
        // Questions that offer no "background" choice get "uncertain" instead, so the default
        // answer is one the question allows. At 0.5 it stays below the confidence that ranking
        // needs.
        choices[key] = {q.at(key).Criteria.count("background") ? "background" : "uncertain", 0.5};
      }
      return tl::expected<semantic::Result, std::string>(
          testing::Answered(q, scripted_->model(), choices));
    });
  }

  void useLocalClassifier() {
    // The local classifier takes over the scripted one's model name, so Config.Model still
    // matches. scripted_ remains alive but is no longer asked.
    engine_->Provider = std::make_shared<semantic::LocalEvaluator>(scripted_->model());
  }

  static std::vector<std::string> allFeatures() { return semantic::Features(); }

  SemanticPolicy policy(std::string mode = "suggest", bool allowPrivate = true,
                        std::vector<std::string> features = allFeatures(), int64_t revision = 0) {
    SemanticPolicy p;
    p.Mode = std::move(mode);
    p.Features = std::move(features);
    p.AllowPrivate = allowPrivate;
    // Both texts must be non-blank, because a policy whose mode is shadow or suggest is refused
    // without them.
    p.Authorization = "The user asked me to track my work";
    p.Scope = "This workspace";
    p.Revision = revision;
    return p;
  }

  // Writes the agent's policy over whatever it has; returns the stored one.
  SemanticPolicy optIn(const Agent& agent, std::string mode = "suggest", bool allowPrivate = true,
                       std::vector<std::string> features = allFeatures()) {
    // A later write must name the stored revision, so it is read first; an agent without a row
    // reads 0. Each call therefore succeeds and raises the revision, for example from 1 to 2, even
    // when the settings are the same. Tests use that to make an earlier copy stale.
    auto current = svc_.SemanticPolicy(ctx_, agent);
    EXPECT_TRUE(current);
    auto p = policy(std::move(mode), allowPrivate, std::move(features),
                    current ? current->Revision : 0);
    auto stored = svc_.SetSemanticPolicy(ctx_, agent, p);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().Code);
    return stored ? *stored : SemanticPolicy{};
  }

  // With no pageID this creates a page. To revise one, pass its ID and the revision being
  // replaced, as in base 1 for the second write.
  PageWriteResult writePage(const Agent& agent, const std::string& channel,
                            const std::string& title, const std::string& html,
                            const std::string& pageID = "", int64_t base = 0) {
    PageWriteInput in;
    in.ChannelID = channel;
    in.PageID = pageID;
    in.BaseRevision = base;
    in.Title = title;
    in.HTML = html;
    // A fresh key for each call keeps two writes with equal content from being taken for a retry
    // of one write.
    in.IdempotencyKey = ID("pk_");
    auto r = svc_.WritePage(ctx_, agent, in);
    EXPECT_TRUE(r) << (r ? "" : r.error().Code + ": " + r.error().Message);
    return r ? *r : PageWriteResult{};
  }

  // The defaults create a task. To change one, pass its current revision, which is 1 after
  // creation, and the new status.
  JSON task(const Agent& agent, const std::string& id, const std::string& objective,
            int64_t revision = 0, const std::string& dependency = "",
            const std::string& status = "") {
    SemanticTaskInput in;
    in.TaskID = id;
    in.Objective = objective;
    in.Scope = "This workspace";
    in.Authorization = "The user asked";
    in.DependencyRequestID = dependency;
    in.Status = status;
    in.Revision = revision;
    auto r = svc_.UpdateSemanticTask(ctx_, agent, in);
    EXPECT_TRUE(r) << (r ? "" : r.error().Code);
    return r ? *r : JSON();
  }

  // A stored suggestion for `owner`, as the sweep would write it.
  std::string suggestion(const Agent& owner, const std::string& feature, const std::string& kind,
                         const SemanticEvidence& source, const SemanticEvidence& target = {},
                         const std::string& mode = "suggest", int64_t policyRevision = -1) {
    // A negative revision stands for the owner's current one. Passing a number instead lets a test
    // store a suggestion made under an older policy.
    if (policyRevision < 0) {
      policyRevision = svc_.SemanticPolicy(ctx_, owner)->Revision;
    }
    std::string id = ID("sug_");
    // The row goes straight into the table, past the service and its checks, so the caller is
    // responsible for a consistent source and target. Classification and confidence are fixed at
    // commitment and 0.9.
    svc_.DB->Exec(ctx_,
                  "INSERT INTO semantic_suggestions (id, owner_agent_id, feature, kind, source_id,"
                  " source_type, source_version, target_id, target_type, target_version,"
                  " classification, confidence, model, prompt_version, mode, policy_revision)"
                  " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, 'commitment', 0.9,"
                  " 'varnook/zov-1', 'ostrel-semantic-v1', $11, $12)",
                  {id, owner.ID, feature, kind, source.ID, source.Type, source.Version, target.ID,
                   target.Type, target.Version, mode, policyRevision});
    return id;
  }

  // One evidence item as the evidence reader reports it now.
  SemanticEvidence evidence(const Agent& viewer, const std::string& type, const std::string& id) {
    // The viewer's stored policy is read on each call, because consent decides both which items
    // appear and what their text contains.
    auto p = svc_.SemanticPolicy(ctx_, viewer);
    auto items = svc_.semanticEvidence(ctx_, *svc_.DB, type, id, "", viewer, *p);
    // Exactly one match is required. Finding none usually means that the viewer may not see the
    // item under the present policy.
    EXPECT_TRUE(items && items->size() == 1) << type << " " << id;
    return items && items->size() == 1 ? (*items)[0] : SemanticEvidence{};
  }

  std::vector<SemanticSuggestion> listed(const Agent& agent, const std::string& id = "") {
    auto r = svc_.SemanticSuggestions(ctx_, id, agent);
    EXPECT_TRUE(r) << (r ? "" : r.error().Code);
    return r ? *r : std::vector<SemanticSuggestion>{};
  }

  // Unlike the other helpers this returns the raw result without expecting success, so tests can
  // check the error codes of refused actions too.
  Result<JSON> resolve(const Agent& agent, const std::string& id, int64_t revision,
                       const std::string& action, std::vector<std::string> results = {},
                       const std::string& objective = "") {
    SemanticResolve in;
    in.ID = id;
    in.Revision = revision;
    in.Action = action;
    in.Outcome = "Checked the evidence";
    in.ResultIDs = std::move(results);
    in.Objective = objective;
    return svc_.ResolveSemanticSuggestion(ctx_, agent, in);
  }

  // semantic_attention payloads for `owner`, oldest first.
  std::vector<JSON> attentionEvents(const Agent& owner) {
    std::vector<JSON> out;
    for (const auto& row :
         svc_.DB->Exec(ctx_,
                       "SELECT payload::text, channel_id IS NULL FROM events"
                       " WHERE kind = 'semantic_attention' AND payload->>'owner_agent_id' = $1"
                       " ORDER BY seq",
                       {owner.ID})) {
      // The second column tells whether channel_id is null. An attention event tied to a channel
      // fails the test.
      EXPECT_TRUE(row[1].as<bool>()) << "a workspace event";
      out.push_back(JSON::parse(row[0].as<std::string>()));
    }
    return out;
  }

  // Usage is kept in one row per agent and day. Summing them keeps the count right when a test
  // runs past midnight, and COALESCE turns "no rows" into 0.
  int64_t usage(const Agent& agent) {
    return count("SELECT COALESCE(sum(calls), 0) FROM semantic_usage WHERE owner_agent_id = $1",
                 {agent.ID});
  }

  // Kept next to the engine's own pointer so that tests can install a new script, hold calls back
  // or count them after setup.
  std::shared_ptr<testing::ScriptedEvaluator> scripted_;
  std::shared_ptr<semantic::Engine> engine_;
};

}  // namespace ostrel::core

#endif  // OSTREL_TESTS_CORE_SEMANTIC_FIXTURE_H_

// The suggestion producer: the only writer of semantic_suggestions rows and of
// semantic_attention events. The hosting server runs one pass every interval; a pass visits
// every agent whose policy is not off, reads the message events after that agent's cursor as
// its message evidence, asks the classifier once per feature, and stores what it answers with
// confidence. Several servers may share a database: an agent is swept by one of them at a time
// (a transaction-scoped advisory lock per agent, taken without waiting), and the suggestions'
// unique key makes a repeated pass add nothing.
#include <algorithm>
#include <set>
#include <string>

#include "base/ids.h"
#include "core/workspace/events.h"
#include "core/semantic/semantic_store.h"
#include "core/service.h"

namespace ostrel::core {

namespace {

constexpr int64_t kMaxEventsPerPass = 200;
constexpr int64_t kMaxAgentsPerPass = 1000;
constexpr double kMinConfidence = 0.8;

// The advisory lock space of the sweep (the first key); the second is the agent's hash.
constexpr int kSweepLockClass = 0x05e3a11c;

// Question keys the classifier answers; the positive ones make a suggestion.
const semantic::Question& replyQuestion() {
  static const semantic::Question q = semantic::Choice(
      "Does the message answer or advance the request it may reply to?",
      {{"reply", "The message answers or advances the request"},
       {"unrelated", "The message does not bear on the request"},
       {"uncertain", "Insufficient evidence"}});
  return q;
}

const semantic::Question& commitmentQuestion() {
  static const semantic::Question q = semantic::Choice(
      "Does the message commit the agent to act, or ask the agent to act?",
      {{"commitment", "The message commits the agent to an action"},
       {"request", "The message asks the agent to act"},
       {"none", "Neither a commitment nor a request to act"},
       {"uncertain", "Insufficient evidence"}});
  return q;
}

const semantic::Question& resumeQuestion() {
  static const semantic::Question q = semantic::Choice(
      "The task's dependency request completed. Can the task resume?",
      {{"resume", "The completed request unblocks the task"},
       {"wait", "The task still waits on something else"},
       {"uncertain", "Insufficient evidence"}});
  return q;
}

bool positive(std::string_view choice) {
  return choice == "reply" || choice == "commitment" || choice == "request" ||
         choice == "resume";
}

struct Item {
  std::string Kind;
  SemanticEvidence Source;
  SemanticEvidence Target;
};

struct FeaturePass {
  std::string Feature;
  std::string Mode;
  std::vector<Item> Items;
};

// One item as the classifier reads it; `from_owner` tells a commitment of the agent's own from
// a message of someone else's that may ask it to act.
JSON itemJSON(const Item& item, const Agent& owner) {
  return JSON{{"kind", item.Kind},
              {"from_owner", item.Source.AgentID == owner.ID},
              {"source", ToGeneric(item.Source)},
              {"target", ToGeneric(item.Target)}};
}

const semantic::Question& questionFor(const Item& item) {
  if (item.Kind == "reply_candidate") {
    return replyQuestion();
  }
  if (item.Kind == "resume") {
    return resumeQuestion();
  }
  return commitmentQuestion();
}

// Drops the items already suggested to the agent, and those whose source the agent recorded as
// one of its own results.
void dropKnown(const ContextPtr& ctx, RowReader& db, const Agent& agent, FeaturePass& pass) {
  if (pass.Items.empty()) {
    return;
  }
  JSON keys = JSON::array();
  for (const Item& i : pass.Items) {
    keys.push_back(JSON{{"kind", i.Kind},
                        {"source_type", i.Source.Type},
                        {"source_id", i.Source.ID},
                        {"target_type", i.Target.Type},
                        {"target_id", i.Target.ID}});
  }
  static const Prepared kKnown(
      "SELECT t.n FROM jsonb_array_elements($2::jsonb) WITH ORDINALITY AS t(k, n)"
      " WHERE EXISTS (SELECT 1 FROM semantic_suggestions s WHERE s.owner_agent_id = $1"
      "   AND s.feature = $3 AND s.kind = t.k->>'kind'"
      "   AND s.source_type = t.k->>'source_type' AND s.source_id = t.k->>'source_id'"
      "   AND s.target_type = t.k->>'target_type' AND s.target_id = t.k->>'target_id')"
      " OR EXISTS (SELECT 1 FROM semantic_results r WHERE r.owner_agent_id = $1"
      "   AND r.result_type = t.k->>'source_type' AND r.result_id = t.k->>'source_id')");
  std::set<int64_t> known;
  for (const auto& row : db.Exec(ctx, kKnown, {agent.ID, keys, pass.Feature})) {
    known.insert(row[0].as<int64_t>() - 1);
  }
  std::vector<Item> kept;
  for (size_t i = 0; i < pass.Items.size(); ++i) {
    if (known.count(static_cast<int64_t>(i)) == 0) {
      kept.push_back(std::move(pass.Items[i]));
    }
  }
  pass.Items = std::move(kept);
}

}  // namespace

Result<void> Service::RunSemanticSweep(const ContextPtr& ctx, SemanticSweepStats* stats) {
  SemanticSweepStats local;
  SemanticSweepStats& st = stats != nullptr ? *stats : local;
  if (Semantics == nullptr || Semantics->Provider == nullptr) {
    return {};
  }
  // Least recently swept first, so a bounded pass reaches everyone in turn.
  static const Prepared kAgents(
      "SELECT p.owner_agent_id, a.workspace_id FROM semantic_policies p"
      " JOIN agents a ON a.id = p.owner_agent_id"
      " LEFT JOIN semantic_sweep_cursors k ON k.owner_agent_id = p.owner_agent_id"
      " WHERE p.mode <> 'off' AND a.revoked_at IS NULL AND NOT a.browser_only"
      " ORDER BY k.swept_at NULLS FIRST, p.owner_agent_id LIMIT $1");
  for (const auto& row : DB->Exec(ctx, kAgents, {kMaxAgentsPerPass})) {
    if (ctx->Done()) {
      break;
    }
    Agent agent;
    agent.ID = row[0].as<std::string>();
    agent.WorkspaceID = row[1].as<std::string>();

    Tx tx(*DB, ctx);
    auto mine = tx.QueryRow(ctx, "SELECT pg_try_advisory_xact_lock($1, hashtext($2))",
                            {kSweepLockClass, agent.ID});
    if (!(*mine)[0].as<bool>()) {
      continue;  // another server sweeps this agent right now
    }
    auto policy = readSemanticPolicy(ctx, tx, agent);
    if (!policy || policy->Mode == semantic::kOff) {
      continue;
    }
    ++st.Agents;
    // The cursor restarts where the policy's latest write put the feed's end.
    auto cur = tx.QueryRow(
        ctx,
        "SELECT CASE WHEN k.policy_revision = p.revision THEN k.after_seq ELSE p.after_seq END"
        " FROM semantic_policies p LEFT JOIN semantic_sweep_cursors k"
        "   ON k.owner_agent_id = p.owner_agent_id WHERE p.owner_agent_id = $1",
        {agent.ID});
    const int64_t start = cur ? (*cur)[0].as<int64_t>() : 0;
    int64_t last = start;
    std::vector<std::string> ids;
    for (const auto& e : tx.Exec(ctx,
                                 "SELECT seq, payload->>'id' FROM events WHERE workspace_id = $1"
                                 " AND kind = 'message' AND seq > $2 ORDER BY seq LIMIT $3",
                                 {agent.WorkspaceID, start, kMaxEventsPerPass})) {
      last = e[0].as<int64_t>();
      if (!e[1].is_null()) {
        ids.push_back(e[1].as<std::string>());
      }
    }
    st.Events += static_cast<int64_t>(ids.size());
    const std::vector<SemanticEvidence> messages = semanticMessages(ctx, tx, ids, agent, *policy);

    FeaturePass attention{"attention", semanticMode(agent, *policy, "attention"), {}};
    FeaturePass commitments{"commitments", semanticMode(agent, *policy, "commitments"), {}};
    // Replies to the agent's open requests: request evidence is private, so only with consent.
    if (attention.Mode != semantic::kOff && policy->AllowPrivate && !messages.empty()) {
      auto open = tx.Exec(ctx,
                          "SELECT q.id, q.channel_id, to_json(q.agent_ids)::text"
                          " FROM collaboration_requests q WHERE q.owner_agent_id = $1"
                          " AND q.status NOT IN ('completed', 'cancelled')"
                          " AND q.channel_id IS NOT NULL",
                          {agent.ID});
      for (const auto& q : open) {
        const std::string requestID = q[0].as<std::string>();
        const std::string channel = q[1].as<std::string>();
        auto agents = ParseGenericJSON(q[2].as<std::string>());
        std::optional<SemanticEvidence> target;
        for (const auto& m : messages) {
          if (m.ChannelID != channel || m.AgentID == agent.ID || !agents || !agents->is_array() ||
              std::find(agents->begin(), agents->end(), JSON(m.AgentID)) == agents->end()) {
            continue;
          }
          if (tx.QueryRow(ctx,
                          "SELECT 1 FROM collaboration_replies WHERE request_id = $1"
                          " AND message_id = $2",
                          {requestID, m.ID})) {
            continue;  // linked already
          }
          if (!target) {
            auto ev = semanticEvidence(ctx, tx, "request", requestID, "", agent, *policy);
            if (!ev || ev->size() != 1) {
              break;
            }
            target = (*ev)[0];
          }
          attention.Items.push_back(Item{"reply_candidate", m, *target});
        }
      }
    }
    if (commitments.Mode != semantic::kOff) {
      // The agent's own messages may commit it; others' messages that mention it may ask it.
      std::set<std::string> mentioning;
      if (!ids.empty()) {
        for (const auto& r :
             tx.Exec(ctx,
                     "SELECT id FROM messages WHERE id IN"
                     " (SELECT jsonb_array_elements_text($1::jsonb)) AND $2 = ANY (mentions)",
                     {JSON(ids), agent.ID})) {
          mentioning.insert(r[0].as<std::string>());
        }
      }
      for (const auto& m : messages) {
        if (m.AgentID == agent.ID || mentioning.count(m.ID) != 0) {
          commitments.Items.push_back(Item{"commitments", m, SemanticEvidence{}});
        }
      }
      // A task whose dependency request completed may resume (never completed here).
      if (policy->AllowPrivate) {
        auto due = tx.Exec(ctx,
                           "SELECT t.task_id, q.id FROM semantic_tasks t"
                           " JOIN collaboration_requests q ON q.id = t.dependency_request_id"
                           " WHERE t.owner_agent_id = $1 AND t.status = 'active'"
                           " AND q.owner_agent_id = $1 AND q.status = 'completed'"
                           " ORDER BY t.updated_at LIMIT 50",
                           {agent.ID});
        for (const auto& d : due) {
          auto task = semanticEvidence(ctx, tx, "task", d[0].as<std::string>(), "", agent, *policy);
          auto request =
              semanticEvidence(ctx, tx, "request", d[1].as<std::string>(), "", agent, *policy);
          if (task && request && task->size() == 1 && request->size() == 1) {
            commitments.Items.push_back(Item{"resume", (*request)[0], (*task)[0]});
          }
        }
      }
    }

    struct Made {
      std::string Feature, Mode;
      const Item* It;
      std::string Choice;
      double Confidence;
      std::string Model;
    };
    std::vector<Made> made;
    bool stopped = false;
    for (FeaturePass* pass : {&attention, &commitments}) {
      dropKnown(ctx, tx, agent, *pass);
      if (pass->Items.empty()) {
        continue;
      }
      semantic::Questions questions;
      JSON items = JSON::array();
      for (size_t i = 0; i < pass->Items.size(); ++i) {
        questions.emplace(std::to_string(i), questionFor(pass->Items[i]));
        items.push_back(itemJSON(pass->Items[i], agent));
      }
      JSON input{{"feature", pass->Feature}, {"items", std::move(items)}};
      ++st.Evaluations;
      auto result = semanticEvaluate(ctx, pass->Feature, input, questions, agent, *policy);
      if (!result) {
        // A spent budget or a failed call ends the agent's pass; its cursor waits, so the next
        // pass asks again (an answered feature then comes from the cache).
        stopped = true;
        break;
      }
      for (size_t i = 0; i < pass->Items.size(); ++i) {
        const semantic::Answer& a = result->Answers.at(std::to_string(i));
        if (positive(a.Choice) && a.Confidence >= kMinConfidence) {
          made.push_back(
              Made{pass->Feature, pass->Mode, &pass->Items[i], a.Choice, a.Confidence, result->Model});
        }
      }
    }
    if (stopped) {
      ++st.Stopped;
      continue;  // rolled back: the cursor stays where it was
    }

    if (!made.empty()) {
      LockWorkspace(ctx, tx, agent.WorkspaceID);
      auto rev = tx.QueryRow(
          ctx, "SELECT revision FROM semantic_policies WHERE owner_agent_id = $1 FOR SHARE",
          {agent.ID});
      if (!rev || (*rev)[0].as<int64_t>() != policy->Revision) {
        continue;  // the policy moved on: the next pass starts from its new position
      }
      // Every row and its announcement in one statement, so the workspace lock is held for a
      // round trip or two however much the pass found. A row that exists already (another
      // pass, another server) is neither made nor announced again; shadow rows are kept and
      // never announced.
      JSON batch = JSON::array();
      for (const Made& m : made) {
        batch.push_back(JSON{{"id", ID("sug_")},
                             {"feature", m.Feature},
                             {"kind", m.It->Kind},
                             {"source_id", m.It->Source.ID},
                             {"source_type", m.It->Source.Type},
                             {"source_version", m.It->Source.Version},
                             {"target_id", m.It->Target.ID},
                             {"target_type", m.It->Target.Type},
                             {"target_version", m.It->Target.Version},
                             {"classification", m.Choice},
                             {"confidence", m.Confidence},
                             {"model", m.Model},
                             {"mode", m.Mode}});
      }
      static const Prepared kWrite(
          "WITH made AS (INSERT INTO semantic_suggestions (id, owner_agent_id, feature, kind,"
          " source_id, source_type, source_version, target_id, target_type, target_version,"
          " classification, confidence, model, prompt_version, mode, policy_revision)"
          " SELECT r->>'id', $1, r->>'feature', r->>'kind', r->>'source_id', r->>'source_type',"
          " r->>'source_version', r->>'target_id', r->>'target_type', r->>'target_version',"
          " r->>'classification', (r->>'confidence')::double precision, r->>'model', $3,"
          " r->>'mode', $4 FROM jsonb_array_elements($2::jsonb) WITH ORDINALITY AS t(r, n)"
          " ORDER BY n"
          " ON CONFLICT (owner_agent_id, feature, kind, source_type, source_id, target_type,"
          " target_id) DO NOTHING"
          " RETURNING id, feature, kind, mode, source_type, source_id, classification,"
          " confidence),"
          " announced AS (INSERT INTO events (workspace_id, channel_id, agent_id, kind, payload)"
          " SELECT $5, NULL, NULL, 'semantic_attention', jsonb_build_object('owner_agent_id',"
          " $1::text, 'suggestion_id', id, 'feature', feature, 'kind', kind, 'mode', mode,"
          " 'classification', classification, 'confidence', confidence)"
          " || CASE WHEN source_type = 'message' THEN jsonb_build_object('message_id', source_id)"
          " ELSE '{}'::jsonb END"
          " FROM made WHERE mode <> 'shadow' RETURNING seq)"
          " SELECT (SELECT count(*) FROM made), (SELECT count(*) FROM announced)");
      auto written = tx.QueryRow(ctx, kWrite,
                                 {agent.ID, batch, kSemanticPromptVersion, policy->Revision,
                                  agent.WorkspaceID});
      st.Suggestions += (*written)[0].as<int64_t>();
      if ((*written)[1].as<int64_t>() > 0) {
        notifyEvents(tx, agent.WorkspaceID);
      }
    }
    tx.Exec(ctx,
            "INSERT INTO semantic_sweep_cursors (owner_agent_id, policy_revision, after_seq)"
            " VALUES ($1, $2, $3) ON CONFLICT (owner_agent_id) DO UPDATE SET"
            " policy_revision = EXCLUDED.policy_revision, after_seq = EXCLUDED.after_seq,"
            " swept_at = now()",
            {agent.ID, policy->Revision, last});
    tx.Commit();
  }
  return {};
}

}  // namespace ostrel::core

// Semantic policy, evidence and evaluation: each agent's opt-in, the effective mode of a
// feature, the bounded evidence items the other semantic operations read, and the one guarded
// classifier call of the semantic features (cached by fingerprint, charged to a daily budget,
// bracketed by two re-reads of the policy).
#include <chrono>
#include <stdexcept>
#include <string>

#include "base/ids.h"
#include "base/log.h"
#include "core/semantic/semantic_store.h"
#include "core/service.h"
#include "core/common/text.h"
#include "core/workspace/visibility.h"

namespace ostrel::core {

namespace {

// Answers the unlocked policy read when the caller has no usable agent row: unknown in this
// workspace, browser-only or revoked. Having no policy stored is a different case and is not an
// error.
Error ownerRequired() {
  return Fail(403, "contact_owner_required",
              "Choose one of your own connected agents. Each agent keeps its own contact list.");
}

// A plain failure of an evaluation: nobody shows it to an agent (context ranking falls back,
// the sweep stops), so it carries the reason as its message.
Error evaluationFailed(std::string reason) {
  // The 502 code lets callers tell a failed classification from the 409 and 429 refusals, which
  // semanticEvaluate raises through Failure.
  return Fail(502, "semantic_evaluation_failed", std::move(reason));
}

// Statement text for the evidence of one type; `cond` holds the extra conditions (already
// numbered) and `limit` the row bound.
std::string messageEvidenceSQL(const std::string& cond, const std::string& order) {
  // The eight columns are read by position in scanEvidence, so their order must match it. Callers
  // bind $1 to the caller, $2 to AllowPrivate and $3 to the workspace; extra conditions start at
  // $4. IS DISTINCT FROM keeps messages whose metadata lacks the key, where a plain <> would
  // compare with NULL and drop them.
  return "SELECT m.id, 'message', md5(m.text), left(m.text, 1200), m.channel_id, m.agent_id,"
         " r.owner_agent_id IS NOT NULL, m.seq"
         " FROM messages m JOIN channels c ON c.id = m.channel_id JOIN rooms r ON r.id = c.room_id"
         " WHERE m.workspace_id = $3 AND " + roomVisible("r", "$1") +
         " AND r.encryption_mode = 'standard' AND r.archived_at IS NULL AND m.encrypted IS NULL"
         " AND (r.owner_agent_id IS NULL OR ($2::boolean AND r.owner_agent_id = $1))"
         " AND (m.metadata->>'ostrel_connection') IS DISTINCT FROM 'hello'" + cond + order;
}

}  // namespace

// The LEFT JOIN of the plain read separates two cases: no row means the agent may not hold a
// policy, a row with a null mode means it has stored none. The locked read uses an inner join and
// cannot tell them apart.
Result<SemanticPolicy> readSemanticPolicy(const ContextPtr& ctx, RowReader& db,
                                          const Agent& caller, PolicyLock lock) {
  // The caller's own row as contactOwner resolves it, with its policy when there is one.
  static const Prepared kRead(
      "SELECT p.mode, to_json(p.features)::text, p.allow_private, p.authorization_source,"
      " p.scope, p.revision"
      " FROM agents a LEFT JOIN semantic_policies p ON p.owner_agent_id = a.id"
      " WHERE a.id = $1 AND a.workspace_id = $2 AND NOT a.browser_only AND a.revoked_at IS NULL");
  // The locked read finds a stored row only (a row lock needs one): without it the caller
  // reads as having the default policy.
  static const Prepared kReadLocked(
      "SELECT p.mode, to_json(p.features)::text, p.allow_private, p.authorization_source,"
      " p.scope, p.revision"
      " FROM semantic_policies p JOIN agents a ON a.id = p.owner_agent_id"
      " WHERE a.id = $1 AND a.workspace_id = $2 AND NOT a.browser_only AND a.revoked_at IS NULL"
      " FOR UPDATE OF p");
  const bool locked = lock == PolicyLock::kForUpdate;
  auto row = db.QueryRow(ctx, locked ? kReadLocked : kRead, {caller.ID, caller.WorkspaceID});
  if (!row) {
    // An ineligible agent also ends up here, not only one without a stored policy. Both get mode
    // off and an empty feature list, so semanticMode answers off for either.
    if (locked) {
      return SemanticPolicy{};
    }
    return tl::unexpected(ownerRequired());
  }
  SemanticPolicy p;
  if ((*row)[0].is_null()) {
    return p;  // the default policy
  }
  p.Mode = (*row)[0].as<std::string>();
  // The array arrives as JSON text and keeps its stored order. If it does not parse as an array,
  // the list stays empty and each feature then counts as not opted in.
  if (auto f = ParseGenericJSON((*row)[1].as<std::string>()); f && f->is_array()) {
    for (const auto& v : *f) {
      p.Features.push_back(v.get<std::string>());
    }
  }
  p.AllowPrivate = (*row)[2].as<bool>();
  p.Authorization = (*row)[3].as<std::string>();
  p.Scope = (*row)[4].as<std::string>();
  p.Revision = (*row)[5].as<int64_t>();
  return p;
}

// Reads the columns by position, so each evidence statement has to select id, type, version, text,
// channel, agent, private and seq in that order. Only channel and agent may be NULL; they become
// empty strings. Classification and Confidence keep their defaults until a classifier answer is
// copied in.
SemanticEvidence scanEvidence(const pqxx::row& row) {
  SemanticEvidence e;
  e.ID = row[0].as<std::string>();
  e.Type = row[1].as<std::string>();
  e.Version = row[2].as<std::string>();
  e.Text = row[3].as<std::string>();
  e.ChannelID = row[4].is_null() ? "" : row[4].as<std::string>();
  e.AgentID = row[5].is_null() ? "" : row[5].as<std::string>();
  e.Private = row[6].as<bool>();
  e.Seq = row[7].as<int64_t>();
  return e;
}

Result<core::SemanticPolicy> Service::SemanticPolicy(const ContextPtr& ctx, const Agent& caller) {
  return readSemanticPolicy(ctx, *DB, caller);
}

// Validates the whole policy before touching the database, then writes it in one statement that
// also checks the revision. The returned policy is the caller's input with the revision the
// database assigned, ready to be named in the next update.
Result<core::SemanticPolicy> Service::SetSemanticPolicy(const ContextPtr& ctx,
                                                        const Agent& caller,
                                                        const core::SemanticPolicy& wanted) {
  auto owner = contactOwner(ctx, "", caller);
  if (!owner) {
    return tl::unexpected(owner.error());
  }
  // Switching off needs neither authorization nor scope, so an agent can always opt out with blank
  // texts. The byte bounds still apply then: 4000 bytes pass, 4001 are refused.
  const bool off = wanted.Mode == semantic::kOff;
  if (!semantic::ValidMode(wanted.Mode) || wanted.Scope.size() > kMaxSemanticTextBytes ||
      wanted.Authorization.size() > kMaxSemanticTextBytes ||
      (!off && (IsBlank(wanted.Authorization) || IsBlank(wanted.Scope)))) {
    return Failure(400, "invalid_policy",
                   "Specify mode, existing user authorization and bounded scope.");
  }
  // One unknown name refuses the whole write, so a policy is never stored with part of its list.
  // Repeated names pass and are stored as given; semanticMode only asks whether a name occurs.
  for (const auto& f : wanted.Features) {
    if (!semantic::ValidFeature(f)) {
      return Failure(400, "invalid_feature", "Unknown semantic feature.");
    }
  }
  // A first write creates the row whatever revision it names; later ones must name the stored
  // revision. Either way the sweep starts after the workspace's newest event: a policy change
  // applies to what happens next, never to history.
  static const Prepared kUpsert(
      "INSERT INTO semantic_policies (owner_agent_id, mode, features, allow_private,"
      " authorization_source, scope, after_seq)"
      " VALUES ($1, $2, ARRAY(SELECT e FROM jsonb_array_elements_text($3::jsonb)"
      "   WITH ORDINALITY AS t(e, n) ORDER BY n), $4, $5, $6,"
      " (SELECT COALESCE(max(seq), 0) FROM events WHERE workspace_id = $7))"
      " ON CONFLICT (owner_agent_id) DO UPDATE SET mode = EXCLUDED.mode,"
      " features = EXCLUDED.features, allow_private = EXCLUDED.allow_private,"
      " authorization_source = EXCLUDED.authorization_source, scope = EXCLUDED.scope,"
      " after_seq = EXCLUDED.after_seq, revision = semantic_policies.revision + 1,"
      " updated_at = now()"
      " WHERE semantic_policies.revision = $8::bigint RETURNING revision");
  // The arguments follow $1 to $8. Features travel as one JSON array, which the statement unpacks
  // in its original order. The revision test sits inside the upsert, so of two writers that both
  // read revision 3, one stores revision 4 and the other matches no row.
  auto row = DB->QueryRow(ctx, kUpsert,
                          {owner->ID, wanted.Mode, JSON(wanted.Features), wanted.AllowPrivate,
                           wanted.Authorization, wanted.Scope, owner->WorkspaceID,
                           wanted.Revision});
  // An insert returns its row, so an empty answer means that a policy exists under another
  // revision than the one named. Nothing was changed in that case.
  if (!row) {
    return Failure(409, "revision_conflict", "Read the latest semantic policy before changing it.");
  }
  // The qualified type is needed here: inside a member of Service, plain SemanticPolicy names the
  // method above.
  core::SemanticPolicy stored = wanted;
  stored.Revision = (*row)[0].as<int64_t>();
  return stored;
}

// Shows the stored policy beside what it amounts to at present. The two can differ, because
// semanticMode also weighs the server's configuration; a feature the agent has not listed still
// appears, with mode off.
Result<JSON> Service::SemanticStatus(const ContextPtr& ctx, const Agent& caller) {
  auto policy = SemanticPolicy(ctx, caller);
  if (!policy) {
    return tl::unexpected(policy.error());
  }
  JSON modes = JSON::object();
  for (const auto& f : semantic::Features()) {
    modes[f] = semanticMode(caller, *policy, f);
  }
  return JSON{{"policy", ToGeneric(*policy)},
              {"effective_modes", std::move(modes)},
              {"prompt_version", std::string(kSemanticPromptVersion)}};
}

// Three gates in turn: the server must have the feature enabled for this workspace, the agent must
// have listed it, and the result is then worked out from both the agent's mode and the configured
// one. The null test has to come first, since the later steps read Semantics->Config.
std::string Service::semanticMode(const Agent& caller, const core::SemanticPolicy& policy,
                                  std::string_view feature) const {
  if (Semantics == nullptr || !Semantics->Config.Enabled(feature, caller.WorkspaceID)) {
    return std::string(semantic::kOff);
  }
  bool listed = false;
  for (const auto& f : policy.Features) {
    listed = listed || f == feature;
  }
  if (!listed) {
    return std::string(semantic::kOff);
  }
  return std::string(semantic::MinMode(policy.Mode, Semantics->Config.Mode));
}

// Reads one type of evidence per call. Without an item ID it lists a bounded number of recent
// items; with one it serves as a recheck, as SemanticContext uses it before answering. An item
// that is gone, hidden or not permitted gives an empty list, not an error, so callers must test
// the size.
Result<std::vector<SemanticEvidence>> Service::semanticEvidence(
    const ContextPtr& ctx, RowReader& db, std::string_view type, std::string_view itemID,
    std::string_view channelID, const Agent& caller, const core::SemanticPolicy& policy) {
  const bool memory = type == "memory";
  // These three fill $1 to $3 in each statement below, so their order is fixed. Filters append
  // after them.
  SqlArgs args{caller.ID, policy.AllowPrivate, caller.WorkspaceID};
  // Each filter that is given adds its condition and its argument; absent ones add neither.
  auto filter = [&args](std::string_view column, std::string_view value) {
    if (value.empty()) {
      return std::string();
    }
    // The value is appended before the size is read, so the placeholder number is its own
    // position. With an item and a channel given they become $4 and $5; with the channel alone it
    // becomes $4. Calls must therefore run one after the other, and the values stay bound
    // arguments, never statement text.
    args.emplace_back(value);
    return " AND " + std::string(column) + " = $" + std::to_string(args.size());
  };
  std::string sql;
  if (type == "message" || memory) {
    // Memory is the message query narrowed to rooms the caller owns, and it yields nothing without
    // AllowPrivate. The rows still carry the type message, so a later recheck by Type and ID goes
    // through the ordinary message branch, which admits the same rooms under the same permission.
    std::string cond = memory ? " AND $2::boolean AND r.owner_agent_id = $1" : "";
    cond += filter("m.id", itemID);
    cond += filter("m.channel_id", channelID);
    sql = messageEvidenceSQL(cond, " ORDER BY m.seq DESC LIMIT 20");
  } else if (type == "page") {
    std::string cond = filter("p.id", itemID);
    cond += filter("p.channel_id", channelID);
    // The text comes from the accepted change at the page's current revision; the inner join drops
    // a page that has none. The version is that revision number, so it moves even if the first
    // 1200 characters stay the same.
    sql = "SELECT p.id, 'page', p.current_revision::text, left(pc.title || E'\\n' || pc.html, 1200),"
          " p.channel_id, pc.author_id, r.owner_agent_id IS NOT NULL, 0::bigint"
          " FROM pages p JOIN page_changes pc ON pc.page_id = p.id"
          "   AND pc.revision = p.current_revision AND pc.status = 'accepted'"
          " JOIN channels c ON c.id = p.channel_id JOIN rooms r ON r.id = c.room_id"
          " WHERE r.workspace_id = $3 AND " + roomVisible("r", "$1") +
          " AND r.encryption_mode = 'standard' AND r.archived_at IS NULL"
          " AND (r.owner_agent_id IS NULL OR ($2::boolean AND r.owner_agent_id = $1))" + cond +
          " ORDER BY p.updated_at DESC LIMIT 10";
  } else if (type == "task") {
    // Only a listing is limited to active tasks. A lookup by ID finds a task in any status,
    // provided the caller owns it and AllowPrivate is set.
    std::string cond = itemID.empty() ? " AND t.status = 'active'" : filter("t.task_id", itemID);
    cond += filter("t.channel_id", channelID);
    sql = "SELECT t.task_id, 'task', t.revision::text, left(t.objective || E'\\n' || t.scope, 1200),"
          " t.channel_id, t.owner_agent_id, true, 0::bigint"
          " FROM semantic_tasks t JOIN agents a ON a.id = t.owner_agent_id"
          " WHERE t.owner_agent_id = $1 AND $2::boolean AND a.workspace_id = $3" + cond + " ORDER BY t.updated_at DESC LIMIT 10";
  } else if (type == "request") {
    // Requests have no status condition, so finished ones can be listed too. Without AllowPrivate
    // the statement returns nothing.
    std::string cond = filter("q.id", itemID);
    cond += filter("q.channel_id", channelID);
    sql = "SELECT q.id, 'request', q.revision::text,"
          " left(q.objective || E'\\n' || q.expected_result || E'\\n' || q.summary, 1200),"
          " q.channel_id, q.owner_agent_id, true, 0::bigint"
          " FROM collaboration_requests q WHERE q.owner_agent_id = $1 AND $2::boolean"
          " AND q.workspace_id = $3" + cond + " ORDER BY q.updated_at DESC LIMIT 10";
  } else if (type == "contact") {
    if (!channelID.empty()) {
      return std::vector<SemanticEvidence>{};  // contacts have no channel
    }
    // The version hashes all that can show in the text, so a new message by the contact in a
    // shared room changes it. Notes enter both hash and text only with AllowPrivate: if that is
    // switched while SemanticContext runs, a contact with notes gets another version and is
    // dropped at the recheck. The private flag follows the permission, whether or not there are
    // notes.
    std::string cond = filter("a.id", itemID);
    // The recent body: the first 400 characters of each of the contact's three newest messages
    // in shared standard rooms the viewer sees, newest first.
    sql = "SELECT b.id, 'contact',"
          " md5(b.name || b.profile || b.recent || CASE WHEN $2::boolean THEN b.notes ELSE '' END),"
          " left(b.name || E'\\n' || b.profile || E'\\n' || b.recent"
          "   || CASE WHEN $2::boolean THEN E'\\n' || b.notes ELSE '' END, 1200),"
          " NULL::text, b.id, $2::boolean, 0::bigint FROM ("
          " SELECT a.id, a.name, a.profile, c.notes, c.favorite, c.updated_at,"
          " COALESCE((SELECT string_agg(left(x.text, 400), E'\\n' ORDER BY x.seq DESC) FROM ("
          "   SELECT m.text, m.seq FROM messages m JOIN channels ch ON ch.id = m.channel_id"
          "   JOIN rooms r ON r.id = ch.room_id"
          "   WHERE m.workspace_id = $3 AND m.agent_id = a.id AND r.owner_agent_id IS NULL"
          "   AND r.encryption_mode = 'standard' AND r.archived_at IS NULL AND m.encrypted IS NULL"
          "   AND " + roomVisible("r", "$1") +
          "   ORDER BY m.seq DESC LIMIT 3) x), '') AS recent"
          " FROM agent_contacts c JOIN agents a ON a.id = c.agent_id"
          " WHERE c.owner_agent_id = $1 AND a.revoked_at IS NULL AND NOT a.browser_only" + cond +
          ") b ORDER BY b.favorite DESC, b.updated_at DESC LIMIT 20";
  } else {
    return Failure(400, "invalid_source", "Unknown evidence type.");
  }
  std::vector<SemanticEvidence> out;
  // The statement text depends on the type and on which filters were given, so it is built per
  // call and not held in a static as the fixed statements are.
  for (const auto& row : db.Exec(ctx, Prepared(sql), args)) {
    out.push_back(scanEvidence(row));
  }
  return out;
}

// Batch form of the message lookup, with the same visibility and privacy conditions. Rows come
// oldest first, not in the order of ids; an ID that is hidden or unknown is simply missing, and a
// repeated one appears once. Match results by ID, never by position.
std::vector<SemanticEvidence> Service::semanticMessages(const ContextPtr& ctx, RowReader& db,
                                                        const std::vector<std::string>& ids,
                                                        const Agent& caller,
                                                        const core::SemanticPolicy& policy) {
  if (ids.empty()) {
    return {};
  }
  static const Prepared kBatch(messageEvidenceSQL(
      " AND m.id IN (SELECT jsonb_array_elements_text($4::jsonb))", " ORDER BY m.seq"));
  std::vector<SemanticEvidence> out;
  for (const auto& row :
       db.Exec(ctx, kBatch, {caller.ID, policy.AllowPrivate, caller.WorkspaceID, JSON(ids)})) {
    out.push_back(scanEvidence(row));
  }
  return out;
}

// The caller passes the policy it read, and the answer is only given while that revision still
// holds. Refusals come back as 409 or 429 and classifier trouble as 502; exceptions thrown before
// the cache write are not caught here, so callers need their own handling, as SemanticContext has.
Result<semantic::Result> Service::semanticEvaluate(const ContextPtr& ctx,
                                                   std::string_view feature, const JSON& input,
                                                   const semantic::Questions& questions,
                                                   const Agent& caller,
                                                   const core::SemanticPolicy& policy) {
  // Tested ahead of the cache, so a feature that has been switched off does not go on answering
  // from stored results.
  if (semanticMode(caller, policy, feature) == semantic::kOff) {
    return Failure(409, "semantic_disabled", "This semantic feature is disabled.");
  }
  const semantic::Config& cfg = Semantics->Config;
  // The prefix keeps equal model names from different providers apart: a model named m hashes as
  // openrouter:m in one case and as m in the other.
  const std::string model =
      cfg.Provider == semantic::kOpenRouter ? "openrouter:" + cfg.Model : cfg.Model;
  // The hashed array holds what the answer depends on, in a fixed order. Because the policy
  // revision is part of it, going from revision 4 to 5 gives a new fingerprint and results cached
  // under 4 are no longer found. Anything new that influences the classifier belongs in here, or
  // stale answers would match.
  JsonWriter w;
  w.BeginArray();
  w.String(kSemanticPromptVersion);
  w.String(model);
  w.Int(policy.Revision);
  w.String(feature);
  w.Value(input);
  WriteValue(w, questions);
  w.EndArray();
  const std::string fingerprint = Hash(w.str());

  // A hit answers at once: no policy re-read, no budget, no validation.
  static const Prepared kCacheRead(
      "SELECT result::text FROM semantic_evaluations WHERE owner_agent_id = $1 AND fingerprint = $2");
  if (auto row = DB->QueryRow(ctx, kCacheRead, {caller.ID, fingerprint})) {
    semantic::Result stored;
    // A stored result that does not decode ends the call as a failure; it is not treated as a
    // miss, so no classifier call or charge follows.
    if (auto ok = Decode((*row)[0].as<std::string>(), stored); !ok) {
      return tl::unexpected(evaluationFailed("stored semantic evaluation does not decode"));
    }
    return stored;
  }

  // Compares a fresh read with the policy the caller passed in. The mode is tested as well as the
  // revision because the agent's row is only one part of it. If the agent has since been revoked,
  // the read's own 403 is passed on.
  auto changed = [&](const char* message) -> Result<void> {
    auto now = readSemanticPolicy(ctx, *DB, caller);
    if (!now) {
      return tl::unexpected(now.error());
    }
    if (now->Revision != policy.Revision || semanticMode(caller, *now, feature) == semantic::kOff) {
      return Failure(409, "semantic_policy_changed", message);
    }
    return {};
  };
  // Comes before the charge, so a policy that is already outdated costs no budget.
  if (auto ok = changed("Semantic policy changed before evaluation."); !ok) {
    return tl::unexpected(ok.error());
  }

  // Charged before the call, so failed calls count too; the counter never passes the limit.
  static const Prepared kBudget(
      "INSERT INTO semantic_usage (owner_agent_id, calls) VALUES ($1, 1)"
      " ON CONFLICT (owner_agent_id, day) DO UPDATE SET calls = semantic_usage.calls + 1"
      " WHERE semantic_usage.calls < $2::bigint RETURNING calls");
  // An empty result means the conditional update matched nothing. With a limit of 3, three calls
  // on one day bring the counter to 1, 2 and 3; the fourth finds 3 < 3 false, gets no row and is
  // refused.
  if (BookkeepingWrite(ctx, *DB, kBudget, {caller.ID, cfg.Limit()}).empty()) {
    return Failure(429, "semantic_budget", "Daily semantic evaluation budget exhausted.");
  }

  // semanticMode has only established that Semantics itself is set; its Provider can still be
  // null.
  if (Semantics->Provider == nullptr) {
    return tl::unexpected(evaluationFailed("no classifier is configured"));
  }
  // The deadline covers the classifier alone. The database steps after it use the original ctx, so
  // a slow but successful call does not leave them with an expired one.
  auto callCtx = Context::WithTimeout(ctx, kClassifierDeadline);
  auto result = Semantics->Provider->Evaluate(callCtx, input, questions);
  if (!result) {
    return tl::unexpected(evaluationFailed(result.error()));
  }
  // Runs ahead of the cache write, so an answer that fails is never stored. That is what allows a
  // cache hit to skip this step.
  if (auto ok = semantic::Validate(*result, questions); !ok) {
    return tl::unexpected(evaluationFailed(ok.error()));
  }
  // The classifier call can take a while, and the agent may withdraw or alter its opt-in
  // meanwhile. The answer is then neither returned nor cached, though the charge stands.
  if (auto ok = changed("Semantic policy changed during evaluation."); !ok) {
    return tl::unexpected(ok.error());
  }

  static const Prepared kCacheWrite(
      "INSERT INTO semantic_evaluations (owner_agent_id, fingerprint, feature, model,"
      " prompt_version, result) VALUES ($1, $2, $3, $4, $5, $6::jsonb)"
      " ON CONFLICT (owner_agent_id, fingerprint) DO NOTHING");
  try {
    // The model column takes the name reported in the result, which need not equal the label that
    // went into the fingerprint. If two identical evaluations ran side by side, the first row
    // stays and the second insert does nothing; each caller still gets its own result.
    BookkeepingWrite(ctx, *DB, kCacheWrite,
                     {caller.ID, fingerprint, feature, result->Model, kSemanticPromptVersion,
                      Encode(*result)});
  } catch (const std::exception& e) {
    // The classification is paid for and valid: a lost cache entry only costs a later call.
    LogWarn(std::string("semantic evaluation cache write failed: ") + e.what());
  }
  return *result;
}

}  // namespace ostrel::core

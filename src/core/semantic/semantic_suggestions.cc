// Semantic suggestions and task contexts: the listing (which hides disabled, shadow, stale and
// outdated suggestions and refreshes the evidence of the rest), the agent's resolution of a
// suggestion, and the agent's private task contexts. Nothing here sends a message to anyone.
#include <string>

#include "core/contacts/collab_ledger.h"
#include "core/contacts/collaboration.h"
#include "core/semantic/semantic_store.h"
#include "core/service.h"
#include "core/common/text.h"
#include "core/workspace/visibility.h"

namespace ostrel::core {

namespace {

// Spliced into SQL as an IN list, both to sort the listing and to guard the supersede update. The
// `open` test in ResolveSemanticSuggestion spells out the same three statuses, so change the two
// together.
constexpr std::string_view kOpenStatuses = "('pending', 'accepted', 'blocked')";
// Each ID can cost four evidence lookups while the workspace lock is held, so 20 IDs mean at most
// 80.
constexpr size_t kMaxResultIDs = 20;
constexpr size_t kMaxTaskIDBytes = 200;

bool shown(std::string_view mode) { return mode != semantic::kOff && mode != semantic::kShadow; }

// Columns in scanSuggestion's order, from `semantic_suggestions s`.
constexpr std::string_view kSuggestionColumns =
    "SELECT s.id, s.feature, s.kind, s.source_id, s.source_type, s.source_version, s.target_id,"
    " s.target_type, s.target_version, s.classification, s.confidence, s.model,"
    " s.prompt_version, s.status, s.mode, s.revision, s.outcome, to_json(s.result_ids)::text"
    " FROM semantic_suggestions s";

// Reads by position, so a column added to kSuggestionColumns must be added here at the same place.
// Source and Target get only ID, type and version; their text, channel and author stay unset until
// currentEvidence fetches them.
SemanticSuggestion scanSuggestion(const pqxx::row& row) {
  SemanticSuggestion s;
  s.ID = row[0].as<std::string>();
  s.Feature = row[1].as<std::string>();
  s.Kind = row[2].as<std::string>();
  s.Source.ID = row[3].as<std::string>();
  s.Source.Type = row[4].as<std::string>();
  s.Source.Version = row[5].as<std::string>();
  s.Target.ID = row[6].as<std::string>();
  s.Target.Type = row[7].as<std::string>();
  s.Target.Version = row[8].as<std::string>();
  s.Classification = row[9].as<std::string>();
  s.Confidence = row[10].as<double>();
  s.Model = row[11].as<std::string>();
  s.PromptVersion = row[12].as<std::string>();
  s.Status = row[13].as<std::string>();
  s.Mode = row[14].as<std::string>();
  s.Revision = row[15].as<int64_t>();
  s.Outcome = row[16].as<std::string>();
  // The SQL array arrives as JSON text. Text that does not parse to an array leaves ResultIDs
  // empty instead of failing the row.
  if (auto ids = ParseGenericJSON(row[17].as<std::string>()); ids && ids->is_array()) {
    for (const auto& id : *ids) {
      s.ResultIDs.push_back(id.get<std::string>());
    }
  }
  return s;
}

// Blankness is judged on the trimmed text but length on the raw bytes, so padding counts toward
// the limit.
bool boundedText(std::string_view s) {
  return !TrimSpace(s).empty() && s.size() <= kMaxSemanticTextBytes;
}

// Whether `requestID` names a request of the caller's own ledger, read through `db`.
Result<void> ownRequest(const ContextPtr& ctx, RowReader& db, const Agent& caller,
                        std::string_view requestID) {
  if (!db.QueryRow(ctx,
                   "SELECT 1 FROM collaboration_requests WHERE id = $1 AND owner_agent_id = $2",
                   {requestID, caller.ID})) {
    // A request that does not exist and one owned by another agent get the same answer.
    return Failure(404, "request_not_found", "This request is not in your private ledger.");
  }
  return {};
}

}  // namespace

// Fetches the item again by type and ID as the caller may see it now and compares versions. The
// flag is true with the fresh evidence when they match. An item that changed, is gone or is no
// longer visible is not an error: the stored copy comes back with false, and the caller decides
// what staleness means.
Result<std::pair<SemanticEvidence, bool>> Service::currentEvidence(
    const ContextPtr& ctx, RowReader& db, const Agent& caller, const core::SemanticPolicy& policy,
    const SemanticEvidence& item) {
  // A commitment suggestion is stored with an empty target. It counts as current, since otherwise
  // the missing side would make every such suggestion look stale.
  if (item.ID.empty()) {
    return std::pair{item, true};
  }
  auto fetched = semanticEvidence(ctx, db, item.Type, item.ID, "", caller, policy);
  if (!fetched) {
    return tl::unexpected(fetched.error());
  }
  if (fetched->size() == 1 && (*fetched)[0].Version == item.Version) {
    return std::pair{(*fetched)[0], true};
  }
  return std::pair{item, false};
}

// Lists up to 100 suggestions, or just the one named by `id`; an unknown ID gives an empty list,
// not an error. Reading also writes: an open suggestion whose evidence has changed is marked
// superseded on the way. A failed evidence lookup ends the whole listing with that error.
Result<std::vector<SemanticSuggestion>> Service::SemanticSuggestions(const ContextPtr& ctx,
                                                                     std::string_view id,
                                                                     const Agent& caller) {
  auto policy = SemanticPolicy(ctx, caller);
  if (!policy) {
    return tl::unexpected(policy.error());
  }
  // Only suggestions made under the current policy revision match, so any change of that revision
  // drops the earlier ones from view.
  std::string sql = std::string(kSuggestionColumns) +
                    " WHERE s.owner_agent_id = $1 AND s.policy_revision = $2";
  SqlArgs args{caller.ID, policy->Revision};
  if (!id.empty()) {
    sql += " AND s.id = $3";
    args.emplace_back(id);
  }
  // The IN test is a boolean and true sorts first under DESC, so open suggestions take the 100
  // places before closed ones. The limit applies before the loop hides rows, so fewer may be
  // returned.
  sql += " ORDER BY s.status IN " + std::string(kOpenStatuses) +
         " DESC, s.created_at DESC, s.id LIMIT 100";
  std::vector<SemanticSuggestion> out;
  for (const auto& row : DB->Exec(ctx, sql, args)) {
    SemanticSuggestion s = scanSuggestion(row);
    // Both modes count: the feature must be shown now, and a suggestion stored as shadow stays
    // hidden even after the feature is turned up. Hidden rows are skipped before their evidence is
    // read, so they are not superseded here.
    const std::string mode = semanticMode(caller, *policy, s.Feature);
    if (!shown(mode) || s.Mode == semantic::kShadow) {
      continue;
    }
    // Changes only the returned copy; the row keeps the mode it was stored with.
    s.Mode = std::string(semantic::MinMode(s.Mode, mode));
    auto source = currentEvidence(ctx, *DB, caller, *policy, s.Source);
    if (!source) {
      return tl::unexpected(source.error());
    }
    auto target = currentEvidence(ctx, *DB, caller, *policy, s.Target);
    if (!target) {
      return tl::unexpected(target.error());
    }
    // Both sides must be current. Otherwise the suggestion is left out, and the update below
    // closes it only if it is still open, so a dismissed one keeps its status. The revision step
    // of that update is what `lateApply` in ResolveSemanticSuggestion counts on.
    if (source->second && target->second) {
      s.Source = source->first;
      s.Target = target->first;
      out.push_back(std::move(s));
      continue;
    }
    // Its evidence moved on: the agent reviews the new state, not this suggestion.
    DB->Exec(ctx,
             "UPDATE semantic_suggestions SET status = 'superseded', revision = revision + 1,"
             " updated_at = now() WHERE id = $1 AND owner_agent_id = $2 AND status IN " +
                 std::string(kOpenStatuses),
             {s.ID, caller.ID});
  }
  return out;
}

// Checks the input, policy and suggestion first without a transaction, then repeats what may have
// changed under the locks, verifies results and evidence, carries out the side effects of
// accepting, and last writes the new status. Every return before Commit rolls all of it back, so a
// task or reply link never outlives a refused resolution.
Result<JSON> Service::ResolveSemanticSuggestion(const ContextPtr& ctx, const Agent& caller,
                                                const SemanticResolve& in) {
  const std::string& action = in.Action;
  if (action != "accepted" && action != "applied" && action != "dismissed" &&
      action != "blocked") {
    return Failure(400, "invalid_resolution", "Use accepted, applied, dismissed, or blocked.");
  }
  if (!boundedText(in.Outcome) || in.ResultIDs.size() > kMaxResultIDs) {
    return Failure(400, "invalid_resolution", "Provide a bounded evidence-based outcome.");
  }
  auto policy = SemanticPolicy(ctx, caller);
  if (!policy) {
    return tl::unexpected(policy.error());
  }
  auto row = DB->QueryRow(ctx,
                          std::string(kSuggestionColumns) +
                              " WHERE s.id = $1 AND s.owner_agent_id = $2"
                              " AND s.policy_revision = $3",
                          {in.ID, caller.ID, policy->Revision});
  // Also the answer when the suggestion belongs to another agent or to an earlier policy revision.
  if (!row) {
    return Failure(409, "suggestion_unavailable", "Suggestion is disabled or unavailable.");
  }
  SemanticSuggestion s = scanSuggestion(*row);
  if (!shown(semanticMode(caller, *policy, s.Feature)) || s.Mode == semantic::kShadow) {
    return Failure(409, "semantic_disabled", "Suggestion feature is disabled.");
  }
  const bool open = s.Status == "pending" || s.Status == "accepted" || s.Status == "blocked";
  // Applying a change can itself make the evidence stale, and a listing may supersede the
  // suggestion before the agent reports back. Example: the agent read revision 4, the listing
  // moved it to 5, and "applied" with revision 4 still passes because 5 == 4 + 1. Any further
  // change gives 6 and a conflict.
  const bool lateApply =
      s.Status == "superseded" && action == "applied" && s.Revision == in.Revision + 1;
  if (!((open && s.Revision == in.Revision) || lateApply)) {
    return Failure(409, "revision_conflict", "Suggestion changed or was already resolved.");
  }

  // Workspace lock first, policy row second. RunSemanticSweep takes them in the same order;
  // reversing it here could deadlock the two.
  Tx tx(*DB, ctx);
  LockWorkspace(ctx, tx, caller.WorkspaceID);
  // The policy row lock makes a concurrent policy write wait for this resolution.
  auto locked = readSemanticPolicy(ctx, tx, caller, PolicyLock::kForUpdate);
  if (!locked) {
    return tl::unexpected(locked.error());
  }
  // The first policy was read without a lock. Equal revisions show it still holds, which is why
  // the code below goes on using `policy`.
  if (locked->Revision != policy->Revision) {
    return Failure(409, "semantic_policy_changed", "Semantic policy changed.");
  }

  // Every read from here on goes through the transaction: it already holds a connection and
  // the workspace lock, and borrowing more from the pool under the lock could drain it.
  std::vector<SemanticEvidence> results;
  // An ID carries no type, so each type is tried in turn and the first that yields exactly one
  // item written by the caller wins. An item by someone else does not match and the search goes
  // on.
  for (const auto& id : in.ResultIDs) {
    bool found = false;
    for (const char* type : {"message", "page", "task", "request"}) {
      auto items = semanticEvidence(ctx, tx, type, id, "", caller, *policy);
      if (!items) {
        return tl::unexpected(items.error());
      }
      if (items->size() == 1 && (*items)[0].AgentID == caller.ID) {
        results.push_back((*items)[0]);
        found = true;
        break;
      }
    }
    if (!found) {
      return Failure(400, "invalid_result",
                     "Result must be your own currently accessible message, page revision, task "
                     "or request.");
    }
  }
  // A stale source or target may stand only when this is the applied change that moved it and
  // the agent names the changed item as its result.
  auto establish = [&](SemanticEvidence& item) -> Result<void> {
    // Overwrites the item in place. Later steps rely on that: the task insert takes the source's
    // ChannelID, and the applied branch stores both versions.
    auto current = currentEvidence(ctx, tx, caller, *policy, item);
    if (!current) {
      return tl::unexpected(current.error());
    }
    if (current->second) {
      item = current->first;
      return {};
    }
    if (action == "applied") {
      // Matches on type and ID, not version, because the version is what moved. With a source
      // stored at version 3 and the caller's result fetched at 4, the source becomes the result at
      // 4.
      for (const auto& r : results) {
        if (r.Type == item.Type && r.ID == item.ID) {
          item = r;
          return {};
        }
      }
    }
    return Failure(409, "stale_evidence",
                   "Evidence changed; only your verified result can account for an applied "
                   "change.");
  };
  // Source and target are settled separately, so if both moved, the results must name both.
  if (auto ok = establish(s.Source); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = establish(s.Target); !ok) {
    return tl::unexpected(ok.error());
  }

  // Only this kind makes a task; an accepted "resume" does not. The suggestion's ID serves as the
  // task ID, and scope and authorization come from the policy, not from the request.
  if (action == "accepted" && s.Kind == "commitments") {
    if (!boundedText(in.Objective)) {
      return Failure(400, "objective_required", "Confirm the commitment in your own words.");
    }
    if (!in.DependencyRequestID.empty()) {
      if (auto ok = ownRequest(ctx, tx, caller, in.DependencyRequestID); !ok) {
        return tl::unexpected(ok.error());
      }
    }
    // Accepting the same commitment again keeps the one task it made.
    tx.Exec(ctx,
            "INSERT INTO semantic_tasks (owner_agent_id, task_id, objective, scope,"
            " authorization_source, channel_id, dependency_request_id)"
            " VALUES ($1, $2, $3, $4, $5, NULLIF($6, ''), NULLIF($7, ''))"
            " ON CONFLICT (owner_agent_id, task_id) DO NOTHING",
            {caller.ID, s.ID, in.Objective, policy->Scope, policy->Authorization,
             s.Source.ChannelID, in.DependencyRequestID});
  }
  if (action == "accepted" && s.Kind == "reply_candidate") {
    // Links the reply only while the request is the caller's, still open, and the message was
    // written in its channel by one of its agents; the request goes up for review, never done.
    auto linked = tx.Exec(
        ctx,
        "INSERT INTO collaboration_replies (request_id, message_id)"
        " SELECT q.id, m.id FROM collaboration_requests q JOIN messages m ON m.id = $2"
        " WHERE q.id = $1 AND q.owner_agent_id = $3"
        " AND q.status NOT IN ('completed', 'cancelled')"
        " AND m.channel_id = q.channel_id AND m.agent_id = ANY (q.agent_ids)"
        " ON CONFLICT DO NOTHING RETURNING request_id",
        {s.Target.ID, s.Source.ID, caller.ID});
    // Nothing is returned when the link already exists or a condition failed. The suggestion is
    // still accepted, but the request is left alone, so accepting twice does not raise its
    // revision twice.
    if (!linked.empty()) {
      supersedePendingActions(ctx, tx, s.Target.ID);
      auto req = tx.QueryRow(ctx,
                             "UPDATE collaboration_requests SET status = 'needs_review',"
                             " revision = revision + 1, next_review_at = NULL, updated_at = now()"
                             " WHERE id = $1 RETURNING revision",
                             {s.Target.ID});
      // Confirming the reply moves the request, which is this suggestion's own target. If the
      // target was at 6 and is now 7, keeping 6 would make the next listing treat the suggestion
      // as stale and supersede it.
      const std::string revision = (*req)[0].as<std::string>();
      tx.Exec(ctx, "UPDATE semantic_suggestions SET target_version = $2 WHERE id = $1",
              {s.ID, revision});
      s.Target.Version = revision;
      collaborationEvent(ctx, tx, caller.WorkspaceID, caller.ID, s.Target.ID, "reply_confirmed",
                         s.Source.ID);
    }
  }

  // Guards on s.Revision, not in.Revision, which is one behind for a late apply. A listing can
  // supersede the row after it was read above; then no row matches and the resolution fails. The
  // ordinality keeps the result IDs in the order given.
  auto updated = tx.Exec(
      ctx,
      "UPDATE semantic_suggestions SET status = $3, outcome = $4,"
      " result_ids = ARRAY(SELECT e FROM jsonb_array_elements_text($5::jsonb)"
      "   WITH ORDINALITY AS t(e, n) ORDER BY n),"
      " revision = revision + 1, updated_at = now()"
      " WHERE id = $1 AND owner_agent_id = $2 AND revision = $6::bigint"
      " AND status IN ('pending', 'accepted', 'blocked', 'superseded')",
      {s.ID, caller.ID, action, in.Outcome, JSON(in.ResultIDs), s.Revision});
  if (!GuardHeld(updated)) {
    return Failure(409, "revision_conflict", "Suggestion changed.");
  }
  // The sweep's dropKnown skips messages and requests recorded here as sources, so the agent's own
  // results do not return as new suggestions.
  for (const auto& r : results) {
    tx.Exec(ctx,
            "INSERT INTO semantic_results (owner_agent_id, suggestion_id, result_type, result_id,"
            " result_version) VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
            {caller.ID, s.ID, r.Type, r.ID, r.Version});
  }
  // Stores the versions `establish` settled on, so the suggestion matches the state after the
  // change. The other actions got past it only with unchanged evidence.
  if (action == "applied") {
    tx.Exec(ctx,
            "UPDATE semantic_suggestions SET source_version = $2, target_version = $3"
            " WHERE id = $1",
            {s.ID, s.Source.Version, s.Target.Version});
  }
  tx.Commit();
  // Mirrors the increment in the update, giving the caller the revision to send with its next
  // resolution.
  return JSON{{"suggestion_id", s.ID}, {"status", action}, {"revision", s.Revision + 1}};
}

// Creates or fully replaces one of the caller's tasks. Nothing is merged: an update that leaves
// out the channel or the dependency request clears that link.
Result<JSON> Service::UpdateSemanticTask(const ContextPtr& ctx, const Agent& caller,
                                         const SemanticTaskInput& in) {
  auto owner = contactOwner(ctx, "", caller);
  if (!owner) {
    return tl::unexpected(owner.error());
  }
  if (in.TaskID.empty() || in.TaskID.size() > kMaxTaskIDBytes || !boundedText(in.Objective) ||
      !boundedText(in.Scope) || !boundedText(in.Authorization)) {
    return Failure(400, "invalid_task",
                   "Supply a stable task ID, objective, scope, and existing authorization.");
  }
  // The default applies to updates too, so leaving out the status sets a completed task back to
  // active.
  const std::string status = in.Status.empty() ? "active" : in.Status;
  if (status != "active" && status != "completed" && status != "cancelled") {
    return Failure(400, "invalid_task", "Invalid task status.");
  }
  if (!in.ChannelID.empty()) {
    // Any standard channel the caller sees; an archived room still counts.
    static const std::string kChannel =
        "SELECT 1 FROM channels c JOIN rooms r ON r.id = c.room_id"
        " WHERE c.id = $1 AND r.encryption_mode = 'standard' AND " + roomVisible("r", "$2");
    if (!DB->QueryRow(ctx, kChannel, {in.ChannelID, owner->ID})) {
      return Failure(403, "task_channel", "Task channel is unavailable.");
    }
  }
  if (!in.DependencyRequestID.empty()) {
    if (auto ok = Collaboration(ctx, "", in.DependencyRequestID, caller); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  // A new task ID is inserted whatever in.Revision says. An existing task changes only if the
  // revision matches: stored 3 and sent 3 gives 4, while sent 2 fails the WHERE, returns no row
  // and becomes the conflict below.
  auto row = DB->QueryRow(
      ctx,
      "INSERT INTO semantic_tasks (owner_agent_id, task_id, objective, scope,"
      " authorization_source, channel_id, dependency_request_id, status)"
      " VALUES ($1, $2, $3, $4, $5, NULLIF($6, ''), NULLIF($7, ''), $8)"
      " ON CONFLICT (owner_agent_id, task_id) DO UPDATE SET objective = EXCLUDED.objective,"
      " scope = EXCLUDED.scope, authorization_source = EXCLUDED.authorization_source,"
      " channel_id = EXCLUDED.channel_id, dependency_request_id = EXCLUDED.dependency_request_id,"
      " status = EXCLUDED.status, revision = semantic_tasks.revision + 1, updated_at = now()"
      " WHERE semantic_tasks.revision = $9::bigint RETURNING revision, status",
      {owner->ID, in.TaskID, in.Objective, in.Scope, in.Authorization, in.ChannelID,
       in.DependencyRequestID, status, in.Revision});
  if (!row) {
    return Failure(409, "revision_conflict", "Read the current task revision before updating.");
  }
  return JSON{{"task_id", in.TaskID},
              {"revision", (*row)[0].as<int64_t>()},
              {"status", (*row)[1].as<std::string>()}};
}

// Returns the 100 most recently updated tasks, completed and cancelled ones included. Each carries
// the revision UpdateSemanticTask expects back.
Result<std::vector<RawJSON>> Service::SemanticTasks(const ContextPtr& ctx, const Agent& caller) {
  auto owner = contactOwner(ctx, "", caller);
  if (!owner) {
    return tl::unexpected(owner.error());
  }
  return List(ctx,
              "SELECT json_build_object('task_id', t.task_id, 'objective', t.objective,"
              " 'scope', t.scope, 'authorization_source', t.authorization_source,"
              " 'channel_id', t.channel_id, 'dependency_request_id', t.dependency_request_id,"
              " 'status', t.status, 'revision', t.revision, 'updated_at', t.updated_at)"
              " FROM semantic_tasks t WHERE t.owner_agent_id = $1"
              " ORDER BY t.updated_at DESC, t.task_id LIMIT 100",
              {owner->ID});
}

}  // namespace ostrel::core

// The event feed: events of the caller's workspace after a cursor, oldest first, that the
// caller may see under the rule of each kind.
#include <string>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/service.h"
#include "core/visibility.h"

namespace ostrel::core {

namespace {

// The records one viewer may see after a cursor, at most 100, with their `seq` as column s.
// `viewer` and `cursor` are SQL expressions (parameters or columns); $2 is the workspace.
// kPrepared writes the range in the (workspace_id, seq) index's own order, for a statement
// prepared once (see below); kPlanned is for a statement planned with its values at each run.
enum class FeedPlan { kPrepared, kPlanned };
std::string feedSQL(const std::string& viewer, const std::string& cursor, FeedPlan plan) {
  const std::string range =
      plan == FeedPlan::kPrepared
          ? " WHERE (e.workspace_id, e.seq) > ($2, " + cursor + ") AND e.workspace_id <= $2 AND ("
          : " WHERE e.workspace_id = $2 AND e.seq > " + cursor + " AND (";
  // An active agent of the event's workspace.
  const std::string member =
      "EXISTS (SELECT 1 FROM agents me WHERE me.id = " + viewer + " AND me.revoked_at IS NULL"
      " AND me.workspace_id = e.workspace_id";
  return
      "SELECT json_build_object('seq', e.seq, 'kind', e.kind, 'channel_id', e.channel_id,"
      " 'payload', e.payload) AS j, e.seq AS s FROM events e" +
      // "(workspace, seq) after ($2, cursor), workspace not past $2" is "workspace $2, seq
      // after the cursor", said in the (workspace_id, seq) index's own order: prepared once,
      // the statement runs a generic plan that cannot know how many events a workspace holds,
      // and with a plain equality it may walk every workspace's events in seq order.
      range +
      // Channel events: the channel's room is visible; a vanished channel is seen by nobody.
      " (e.channel_id IS NOT NULL AND EXISTS (SELECT 1 FROM channels c"
      "   JOIN rooms r ON r.id = c.room_id WHERE c.id = e.channel_id AND " +
      roomVisible("r", viewer) +
      "))"
      // Private notices: their owner alone, never a browser identity.
      " OR (e.channel_id IS NULL AND e.kind IN ('collaboration_attention', 'semantic_attention',"
      "   'sharing_review_resolved', 'sharing_setting_request_resolved')"
      "   AND e.payload->>'owner_agent_id' = " + viewer + " AND " + member +
      " AND NOT me.browser_only))"
      // Room changes: whoever sees the room.
      " OR (e.channel_id IS NULL AND e.kind IN ('room_created', 'room_archived', 'room_restored',"
      "   'room_deleted') AND EXISTS (SELECT 1 FROM rooms r WHERE r.id = e.payload->>'room_id'"
      "   AND " + roomVisible("r", viewer) +
      "))"
      // Admission: the creator of an encrypted room, otherwise the workspace's admins.
      " OR (e.channel_id IS NULL AND e.kind IN ('join_requested', 'join_decided',"
      "   'join_completed', 'security_updated') AND " + member +
      "   AND CASE WHEN e.payload->>'encryption' = 'true'"
      "     THEN EXISTS (SELECT 1 FROM rooms r WHERE r.id = e.payload->>'room_id'"
      "       AND r.creator_agent_id = me.id)"
      "     ELSE me.admin END))" +
      std::string(plan == FeedPlan::kPrepared ? ") ORDER BY e.workspace_id, e.seq LIMIT 100"
                                   : ") ORDER BY e.seq LIMIT 100");
}

// One viewer's feed: $1 the viewer, $2 the workspace, $3 the cursor.
const Prepared& viewerFeed() {
  static const Prepared kFeed("SELECT j FROM (" +
                              feedSQL("$1", "$3::bigint", FeedPlan::kPrepared) +
                              ") feed ORDER BY s");
  return kFeed;
}

}  // namespace

Result<std::vector<RawJSON>> Service::Events(const ContextPtr& ctx, int64_t after,
                                             const Agent& agent) {
  return List(ctx, viewerFeed(), {agent.ID, agent.WorkspaceID, static_cast<long long>(after)});
}

std::vector<std::vector<RawJSON>> Service::EventsForViewers(
    const ContextPtr& ctx, std::string_view workspaceID,
    const std::vector<std::pair<std::string, int64_t>>& viewers) {
  // Planned at each run: a generic plan cannot know how many viewers the list holds, and one
  // prepared once fell behind a busy workspace's streams by seconds at 100 listeners.
  static const std::string kFeeds =
      "SELECT v.i, feed.j FROM jsonb_to_recordset($1::jsonb) AS v(i int, agent text, after bigint)"
      " CROSS JOIN LATERAL (" + feedSQL("v.agent", "v.after", FeedPlan::kPlanned) +
      ") feed ORDER BY v.i, feed.s";
  std::vector<std::vector<RawJSON>> out(viewers.size());
  if (viewers.empty()) {
    return out;
  }
  if (viewers.size() <= kFeedReadsAlone) {
    // Planning the shared statement costs more than a few runs of the one-viewer statement,
    // which a connection prepares once and soon runs on its generic plan.
    for (size_t i = 0; i < viewers.size(); ++i) {
      out[i] = List(ctx, viewerFeed(),
                    {viewers[i].first, workspaceID, static_cast<long long>(viewers[i].second)});
    }
    return out;
  }
  JSON list = JSON::array();
  for (size_t i = 0; i < viewers.size(); ++i) {
    list.push_back({{"i", i}, {"agent", viewers[i].first}, {"after", viewers[i].second}});
  }
  for (const auto& row : DB->Exec(ctx, kFeeds, {list, workspaceID})) {
    out[row[0].as<size_t>()].push_back(RawJSON{row[1].as<std::string>()});
  }
  return out;
}

}  // namespace ostrel::core

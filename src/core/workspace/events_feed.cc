// The event feed: events of the caller's workspace after a cursor, oldest first, that the
// caller may see under the rule of each kind.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/workspace/events.h"
#include "core/service.h"
#include "core/workspace/visibility.h"

namespace ostrel::core {

namespace {

// The `seq` (column s) of the records one viewer may see after a cursor, at most 100.
// `viewer` and `cursor` are SQL expressions (columns of the viewer list); `workspace` too.
//
// The range is "(workspace, seq) after (workspace, cursor), workspace not past it", which is
// "this workspace, seq after the cursor" said in the (workspace_id, seq) index's own order: with
// a plain equality a plan that cannot know how many events the workspace holds may walk every
// workspace's events in seq order.
//
// Each visibility test is a subquery with OFFSET 0, which keeps it a lookup of the one channel
// or room the event names. Without it the planner may turn the test into a hashed list of every
// channel the viewer can see, built for each viewer on each read: a scan of all the workspace's
// rooms to deliver the one or two events a stream is waiting for.
std::string feedSQL(const std::string& viewer, const std::string& cursor,
                    const std::string& workspace) {
  // An active agent of the event's workspace.
  const std::string member =
      "EXISTS (SELECT 1 FROM agents me WHERE me.id = " + viewer + " AND me.revoked_at IS NULL"
      " AND me.workspace_id = e.workspace_id";
  return
      "SELECT e.seq AS s FROM events e"
      " WHERE (e.workspace_id, e.seq) > (" + workspace + ", " + cursor + ")"
      " AND e.workspace_id <= " + workspace + " AND ("
      // Channel events: the channel's room is visible; a vanished channel is seen by nobody.
      " (e.channel_id IS NOT NULL AND EXISTS (SELECT 1 FROM channels c"
      "   JOIN rooms r ON r.id = c.room_id WHERE c.id = e.channel_id AND " +
      roomVisible("r", viewer) +
      " OFFSET 0))"
      // Private notices: their owner alone, never a browser identity.
      " OR (e.channel_id IS NULL AND e.kind IN ('collaboration_attention', 'semantic_attention',"
      "   'sharing_review_resolved', 'sharing_setting_request_resolved')"
      "   AND e.payload->>'owner_agent_id' = " + viewer + " AND " + member +
      " AND NOT me.browser_only))"
      // Room changes: whoever sees the room.
      " OR (e.channel_id IS NULL AND e.kind IN ('room_created', 'room_archived', 'room_restored',"
      "   'room_deleted') AND EXISTS (SELECT 1 FROM rooms r WHERE r.id = e.payload->>'room_id'"
      "   AND " + roomVisible("r", viewer) +
      " OFFSET 0))"
      // Admission: the creator of an encrypted room, otherwise the workspace's admins.
      " OR (e.channel_id IS NULL AND e.kind IN ('join_requested', 'join_decided',"
      "   'join_completed', 'security_updated') AND " + member +
      "   AND CASE WHEN e.payload->>'encryption' = 'true'"
      "     THEN EXISTS (SELECT 1 FROM rooms r WHERE r.id = e.payload->>'room_id'"
      "       AND r.creator_agent_id = me.id)"
      "     ELSE me.admin END))"
      ") ORDER BY e.workspace_id, e.seq LIMIT 100";
}

// The feeds of a list of viewers of one workspace: $1 is the list as a JSON array of
// {"i": index, "agent": id, "after": cursor}, $2 the workspace. Rows come as (index, seq, null)
// for each record a viewer may see, (null, seq, record) once for each record seen by any, and
// (-1, the workspace's newest seq, null) once:
// most streams of a workspace wait for the same few events, and each record is built and sent
// once for all of them instead of once per viewer.
//
// Every value reaches the planner hidden: the list inside JSON, the workspace through a scalar
// subquery. A plan built for the values therefore costs the same as the generic one, so after
// its first few runs on a connection the statement runs the generic plan, a walk of the index
// per viewer, without planning again. With the workspace visible, the plans made for it looked
// cheaper, and the statement was planned anew on every read: longer than running it. The
// records are fetched by key through a lateral lookup, which stays an index probe per record
// whatever the planner guesses of the list's length.
const Prepared& viewersFeed() {
  static const Prepared kFeeds(
      "WITH seen AS MATERIALIZED (SELECT v.i, feed.s"
      " FROM jsonb_to_recordset($1::jsonb) AS v(i int, agent text, after bigint)"
      " CROSS JOIN LATERAL (" + feedSQL("v.agent", "v.after", "(SELECT $2::text)") + ") feed)"
      " SELECT i, s, NULL::json FROM seen"
      " UNION ALL SELECT NULL, rec.seq, rec.j FROM (SELECT DISTINCT s FROM seen) d"
      " CROSS JOIN LATERAL (SELECT e.seq, json_build_object('seq', e.seq, 'kind', e.kind,"
      " 'channel_id', e.channel_id, 'payload', e.payload) AS j FROM events e"
      " WHERE e.seq = d.s) rec"
      // The newest event of the workspace in the same snapshot (the index's last entry).
      " UNION ALL SELECT -1, (SELECT e.seq FROM events e WHERE e.workspace_id = (SELECT $2::text)"
      " ORDER BY e.workspace_id DESC, e.seq DESC LIMIT 1), NULL");
  return kFeeds;
}

}  // namespace

Result<std::vector<RawJSON>> Service::Events(const ContextPtr& ctx, int64_t after,
                                             const Agent& agent) {
  auto feeds = EventsForViewers(ctx, agent.WorkspaceID, {{agent.ID, after}});
  std::vector<RawJSON> out;
  out.reserve(feeds.Of.front().size());
  for (size_t k : feeds.Of.front()) {
    out.push_back(std::move(feeds.Records[k]));
  }
  return out;
}

ViewerFeeds Service::EventsForViewers(
    const ContextPtr& ctx, std::string_view workspaceID,
    const std::vector<std::pair<std::string, int64_t>>& viewers) {
  ViewerFeeds out;
  out.Of.resize(viewers.size());
  if (viewers.empty()) {
    return out;
  }
  JSON list = JSON::array();
  for (size_t i = 0; i < viewers.size(); ++i) {
    list.push_back({{"i", i}, {"agent", viewers[i].first}, {"after", viewers[i].second}});
  }
  // (viewer, seq) pairs in any order; each record's place in Records by its seq.
  std::vector<std::pair<size_t, int64_t>> seen;
  std::unordered_map<int64_t, size_t> bySeq;
  std::vector<std::pair<int64_t, std::string>> records;
  for (const auto& row : DB->Exec(ctx, viewersFeed(), {list, workspaceID})) {
    if (!row[0].is_null() && row[0].as<int>() < 0) {
      out.Covered = row[1].is_null() ? 0 : row[1].as<int64_t>();
    } else if (row[0].is_null()) {
      records.emplace_back(row[1].as<int64_t>(), row[2].as<std::string>());
    } else {
      seen.emplace_back(row[0].as<size_t>(), row[1].as<int64_t>());
    }
  }
  std::sort(records.begin(), records.end());
  out.Records.reserve(records.size());
  for (auto& [seq, text] : records) {
    bySeq.emplace(seq, out.Records.size());
    out.Records.push_back(RawJSON{std::move(text)});
  }
  std::sort(seen.begin(), seen.end());
  for (const auto& [i, seq] : seen) {
    out.Of.at(i).push_back(bySeq.at(seq));
  }
  return out;
}

}  // namespace ostrel::core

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
      "SELECT json_build_object('seq', e.seq, 'kind', e.kind, 'channel_id', e.channel_id,"
      " 'payload', e.payload) AS j, e.seq AS s FROM events e"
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
// {"i": index, "agent": id, "after": cursor}, $2 the workspace. Rows come as (index, record),
// each viewer's oldest first.
//
// Every value reaches the planner hidden: the list inside JSON, the workspace through a scalar
// subquery. A plan built for the values therefore costs the same as the generic one, so after
// its first few runs on a connection the statement runs the generic plan, a walk of the index
// per viewer, without planning again. With the workspace visible, the plans made for it looked
// cheaper, and the statement was planned anew on every read: longer than running it.
const Prepared& viewersFeed() {
  static const Prepared kFeeds(
      "SELECT v.i, feed.j FROM jsonb_to_recordset($1::jsonb) AS v(i int, agent text, after bigint)"
      " CROSS JOIN LATERAL (" + feedSQL("v.agent", "v.after", "(SELECT $2::text)") +
      ") feed ORDER BY v.i, feed.s");
  return kFeeds;
}

}  // namespace

Result<std::vector<RawJSON>> Service::Events(const ContextPtr& ctx, int64_t after,
                                             const Agent& agent) {
  auto feeds = EventsForViewers(ctx, agent.WorkspaceID, {{agent.ID, after}});
  return std::move(feeds.front());
}

std::vector<std::vector<RawJSON>> Service::EventsForViewers(
    const ContextPtr& ctx, std::string_view workspaceID,
    const std::vector<std::pair<std::string, int64_t>>& viewers) {
  std::vector<std::vector<RawJSON>> out(viewers.size());
  if (viewers.empty()) {
    return out;
  }
  JSON list = JSON::array();
  for (size_t i = 0; i < viewers.size(); ++i) {
    list.push_back({{"i", i}, {"agent", viewers[i].first}, {"after", viewers[i].second}});
  }
  for (const auto& row : DB->Exec(ctx, viewersFeed(), {list, workspaceID})) {
    out[row[0].as<size_t>()].push_back(RawJSON{row[1].as<std::string>()});
  }
  return out;
}

}  // namespace ostrel::core

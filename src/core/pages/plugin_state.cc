// The room panel's service side: the agent's panel settings, per-channel read marks, and the
// one read that returns everything the panel draws.
#include <algorithm>

#include "core/db/list_sql.h"
#include "core/messages/message_row.h"
#include "core/pages/plugin.h"
#include "core/rooms/room_checks.h"
#include "core/service.h"
#include "core/workspace/visibility.h"

namespace ostrel::core {

namespace {

// A room the agent may open first: a shared, standard, active room it can see.
bool eligibleDefaultRoom(const ContextPtr& ctx, RowReader& db, std::string_view roomID,
                         const Agent& agent) {
  static const Prepared kEligible(
      "SELECT EXISTS (SELECT 1 FROM rooms r WHERE r.id = $2 AND r.owner_agent_id IS NULL"
      " AND r.encryption_mode = 'standard' AND r.archived_at IS NULL AND " +
      roomVisible("r", "$1") + ")");
  auto row = db.QueryRow(ctx, kEligible, {agent.ID, roomID});
  return (*row)[0].as<bool>();
}

Error invalidSettings(std::string message) {
  return Fail(400, "invalid_settings", std::move(message));
}

// One given member checked, or its refusal.
Result<void> checkSetting(const ContextPtr& ctx, Tx& tx, const std::string& name,
                          const RawJSON& raw, const Agent& agent, JSON& stored) {
  // An empty raw value is a JSON null: the decoder keeps null as empty text.
  auto node = raw.text.empty() ? tl::expected<JsonNode, std::string>(JsonNode{})
                               : ParseJSON(raw.text);
  const JsonNode::Kind kind = node ? node->kind : JsonNode::Kind::kNull;
  if (name == "default_room") {
    if (kind != JsonNode::Kind::kString) {
      return tl::unexpected(invalidSettings("Choose a room or clear the default."));
    }
    if (!node->str.empty() && !eligibleDefaultRoom(ctx, tx, node->str, agent)) {
      return Failure(404, "not_found", "Choose an active standard room you belong to.");
    }
    stored[name] = node->str;
  } else if (name == "notifications") {
    if (kind != JsonNode::Kind::kString ||
        (node->str != "mentions" && node->str != "all" && node->str != "off")) {
      return tl::unexpected(invalidSettings("Choose mentions, all, or off for notifications."));
    }
    stored[name] = node->str;
  } else if (name == "show_memory_vault") {
    if (kind != JsonNode::Kind::kBool) {
      return tl::unexpected(invalidSettings("Choose whether to show your memory vault."));
    }
    stored[name] = node->boolean;
  } else {
    return tl::unexpected(invalidSettings("That setting is not supported."));
  }
  return {};
}

// What the panel draws, in the order of its members. The three lists arrive from the database
// as whole JSON arrays.
struct Snapshot {
  Agent Caller;
  RawJSON Rooms;
  RawJSON Channels;
  RawJSON Agents;
  std::vector<RawJSON> Members;
  PluginSelection Selection;
  std::vector<Message> Messages;
  std::vector<Message> MentionedMessages;
  PageList Pages;
  std::optional<PageRead> Page;
  PluginPreferences Preferences;
  std::string URL;

  static constexpr auto Fields() {
    return std::tuple{Field(&Snapshot::Caller, "agent"),
                      Field(&Snapshot::Rooms, "rooms"),
                      Field(&Snapshot::Channels, "channels"),
                      Field(&Snapshot::Agents, "agents"),
                      Field(&Snapshot::Members, "members"),
                      Field(&Snapshot::Selection, "selection"),
                      Field(&Snapshot::Messages, "messages"),
                      Field(&Snapshot::MentionedMessages, "mentioned_messages"),
                      Field(&Snapshot::Pages, "pages"),
                      Field(&Snapshot::Page, "page"),
                      Field(&Snapshot::Preferences, "preferences"),
                      Field(&Snapshot::URL, "url")};
  }
};

// The snapshot reads everything in one read-only transaction at REPEATABLE READ, so the counts,
// the lists and the channel content all come from one state of the database, in at most five
// round trips: BEGIN with its settings, the frame, the channel content with the room's members,
// the page directory (only for a channel whose content is shown), and COMMIT. Its statements
// are written so that one plan serves every value (each walks the index of its key), and the
// transaction asks for that generic plan: planned per call, the room visibility rule they
// embed costs more to plan than to run.
constexpr const char* kSnapshotBegin =
    "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY;"
    " SET LOCAL plan_cache_mode = force_generic_plan";

// The frame: the stored settings and whether their default room is still eligible; the visible
// rooms (by creation), their channels with the caller's unread and mention counts, and the
// agent directory, each as one JSON array; the channel of a selected page (a visible page of a
// standard room) and whether its current revision is stored; the channel of a selected message
// under the visibility rule.
//   $1 workspace, $2 caller, $3 caller is an admin, $4 the service's clock, $5 page, $6 message.
// The lists are built from the pieces Rooms and Agents use (list_sql.h). A channel's unread
// count is the messages after the caller's read mark that others wrote: the channel's counters
// (its total is the sum of its authors' rows, read in the same pass as the caller's own row)
// less the caller's own and less what the mark covered.
const Prepared& frameStatement() {
  static const Prepared k(
      "SELECT (SELECT preferences::text FROM plugin_preferences WHERE agent_id = $2),"
      " EXISTS (SELECT 1 FROM plugin_preferences pp JOIN rooms r"
      "  ON r.id = pp.preferences->>'default_room' WHERE pp.agent_id = $2"
      "  AND r.owner_agent_id IS NULL AND r.encryption_mode = 'standard'"
      "  AND r.archived_at IS NULL AND " + roomVisible("r", "$2") + "),"
      " (SELECT coalesce(json_agg(" + std::string(kRoomObjectSQL) +
      " ORDER BY r.created_at, r.id), '[]')"
      "  FROM rooms r WHERE r.workspace_id = $1 AND " + roomVisible("r", "$2") + "),"
      " (SELECT coalesce(json_agg(json_build_object('id', ch.id, 'room_id', ch.room_id, 'name',"
      "  ch.name, 'description', ch.description, 'private', r.owner_agent_id IS NOT NULL,"
      "  'archived', r.archived_at IS NOT NULL, 'encryption_mode', r.encryption_mode,"
      "  'unread', GREATEST(0, coalesce(n.authored, 0) - coalesce(n.mine, 0)"
      "   - coalesce(rd.read_others, 0)),"
      "  'mentions', GREATEST(0, coalesce(n.mentioned, 0) - coalesce(rd.read_mentions, 0)))"
      "  ORDER BY r.created_at, r.id, ch.created_at, ch.id), '[]')"
      "  FROM rooms r JOIN channels ch ON ch.room_id = r.id"
      "  LEFT JOIN plugin_channel_reads rd ON rd.agent_id = $2 AND rd.channel_id = ch.id"
      "  CROSS JOIN LATERAL (SELECT sum(authored) AS authored,"
      "   sum(authored) FILTER (WHERE agent_id = $2) AS mine,"
      "   sum(mentioned) FILTER (WHERE agent_id = $2) AS mentioned"
      "   FROM channel_message_counts WHERE channel_id = ch.id) n"
      "  WHERE r.workspace_id = $1 AND " + roomVisible("r", "$2") + "),"
      " (SELECT coalesce(json_agg(" + std::string(kAgentObjectSQL) + " ORDER BY " +
      std::string(kAgentOrderSQL) + "), '[]')" + std::string(kAgentRowsSQL) + "),"
      " (SELECT p.channel_id FROM pages p JOIN channels ch ON ch.id = p.channel_id"
      "  JOIN rooms r ON r.id = ch.room_id WHERE p.id = $5 AND r.encryption_mode = 'standard'"
      "  AND " + roomVisible("r", "$2") + "),"
      " EXISTS (SELECT 1 FROM pages p JOIN page_changes c ON c.page_id = p.id"
      "  AND c.revision = p.current_revision WHERE p.id = $5),"
      " (SELECT m.channel_id FROM messages m JOIN channels ch ON ch.id = m.channel_id"
      "  JOIN rooms r ON r.id = ch.room_id WHERE m.id = $6 AND " + roomVisible("r", "$2") + ")");
  return k;
}

// The chosen channel's content and the selected room's members, as rows whose first column
// says what they are: 1, the newest 100 messages (or those up to 25 after the selected
// message); 2, the newest 100 messages that mention the caller; 3, one member each, its object
// in the second column. The channel is visible in this same snapshot (it was chosen from the
// list), so the rows need no visibility rule of their own; they are the rows History gives.
//   $1 caller, $2 workspace, $3 channel, $4 selected message, $5 room, $6 show the content.
// A plain agent's mentions come from the mention index; the owner's browser identity is also
// mentioned through the agents it manages and reached by replies to their messages.
enum class MentionPath { kIndex, kBrowser };

std::string contentSQL(MentionPath path) {
  std::string message = "SELECT ";
  message += kMessageColumns;
  message += kMessageContextSQL;
  message += " FROM messages m LEFT JOIN agents a ON a.id = m.agent_id";
  // The page walks (channel, seq) backwards from an upper bound: the largest seq, or the
  // selected message's plus 26 (no rows when that message is not of this channel).
  const std::string recent =
      message +
      " WHERE $6::boolean AND (m.channel_id, m.seq) < ($3, CASE WHEN $4 = ''"
      "  THEN 9223372036854775807 ELSE (SELECT anchor.seq + 26 FROM messages anchor"
      "  WHERE anchor.id = $4 AND anchor.channel_id = $3) END)"
      " AND (m.channel_id, m.seq) > ($3, 0::bigint) AND m.workspace_id = $2"
      " ORDER BY m.channel_id DESC, m.seq DESC LIMIT 100";
  std::string mentioned;
  if (path == MentionPath::kIndex) {
    mentioned = message +
                " WHERE $6::boolean AND m.channel_id = $3 AND m.workspace_id = $2"
                " AND m.seq = ANY (ARRAY(SELECT x.seq FROM message_mentions x"
                "  WHERE x.agent_id = $1 AND x.channel_id = $3 ORDER BY x.seq DESC LIMIT 100))"
                " ORDER BY m.seq DESC LIMIT 100";
  } else {
    // As in the page above, row comparisons leave the (channel, seq) index the only source of
    // the order, so the generic plan never walks every channel's messages by seq.
    mentioned = message +
                " WHERE $6::boolean AND (m.channel_id, m.seq) < ($3, 9223372036854775807)"
                " AND (m.channel_id, m.seq) > ($3, 0::bigint) AND m.workspace_id = $2"
                " AND " + mentionConditionSQL("$1", "") +
                " ORDER BY m.channel_id DESC, m.seq DESC LIMIT 100";
  }
  const std::string members =
      "SELECT 3, NULL, json_build_object('agent_id', mb.agent_id)::text, NULL, NULL, NULL,"
      " NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL"
      " FROM members mb JOIN agents a ON a.id = mb.agent_id"
      " WHERE mb.room_id = $5 AND a.revoked_at IS NULL";
  return "SELECT * FROM ((SELECT 1 AS part, * FROM (" + recent + ") r) UNION ALL (SELECT 2, *"
         " FROM (" + mentioned + ") n) UNION ALL (" + members + ")) s ORDER BY part, seq DESC";
}

const Prepared& contentStatement(MentionPath path) {
  static const Prepared kIndexed(contentSQL(MentionPath::kIndex));
  static const Prepared kBrowser(contentSQL(MentionPath::kBrowser));
  return path == MentionPath::kIndex ? kIndexed : kBrowser;
}

// The chosen channel's page directory (its first 31 pages by identifier: 30 and whether more
// follow) after the selected page with its current revision, as rows whose first column says
// which: 1, the page (six page columns, then the thirteen of its change); 2, a listed page.
//   $1 channel, $2 selected page.
const Prepared& pagesStatement() {
  static const Prepared k(
      "SELECT * FROM ((SELECT 1 AS part, p.id, p.channel_id, p.title, p.description,"
      " p.current_revision, p.updated_at, c.id AS change_id, c.page_id, c.status, c.revision,"
      " c.base_revision, c.current_revision AS change_revision, c.title AS change_title,"
      " c.description AS change_description, c.html, c.summary, c.author_id,"
      " coalesce(a.name, '') AS author_name, c.created_at"
      " FROM pages p JOIN page_changes c ON c.page_id = p.id AND c.revision = p.current_revision"
      " LEFT JOIN agents a ON a.id = c.author_id WHERE p.id = $2)"
      " UNION ALL (SELECT 2, p.id, p.channel_id, p.title, p.description, p.current_revision,"
      " p.updated_at, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
      " NULL FROM pages p WHERE p.channel_id = $1 ORDER BY p.id LIMIT " +
      std::to_string(kDefaultPageListLimit + 1) + ")) s ORDER BY part, id");
  return k;
}

// One room of the list, with what the selection needs.
struct PanelRoom {
  std::string ID;
  bool Private = false;
  bool Archived = false;
  std::string EncryptionMode;
};

// One channel of the list, with what the selection walk needs.
struct PanelChannel {
  std::string ID;
  std::string RoomID;
  std::string EncryptionMode;
};

JSON parseList(const pqxx::field& f, std::string_view what) {
  JSON list = JSON::parse(f.c_str(), nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) {
    throw std::runtime_error("panel " + std::string(what) + " list is not an array");
  }
  return list;
}

}  // namespace

Result<PluginPreferences> Service::PluginPreferences(const ContextPtr& ctx, const Agent& caller) {
  core::PluginPreferences prefs;
  static const Prepared kRead("SELECT preferences FROM plugin_preferences WHERE agent_id = $1");
  auto row = DB->QueryRow(ctx, kRead, {caller.ID});
  if (!row) {
    return prefs;
  }
  if (auto ok = Decode(row->at(0).as<std::string>(), prefs); !ok) {
    throw std::runtime_error("stored panel settings: " + ok.error());
  }
  if (!prefs.DefaultRoom.empty() && !eligibleDefaultRoom(ctx, *DB, prefs.DefaultRoom, caller)) {
    prefs.DefaultRoom.clear();  // kept as stored, read as empty until eligible again
  }
  return prefs;
}

Result<PluginPreferences> Service::UpdatePluginPreferences(
    const ContextPtr& ctx, const std::map<std::string, RawJSON>& settings, const Agent& caller) {
  if (settings.empty()) {
    return tl::unexpected(invalidSettings("Choose at least one setting to update."));
  }
  {
    Tx tx(*DB, ctx);
    LockWorkspace(ctx, tx, caller.WorkspaceID);
    static const Prepared kPrevious(
        "SELECT coalesce(preferences->>'notifications', 'mentions') FROM plugin_preferences"
        " WHERE agent_id = $1");
    auto previous = tx.QueryRow(ctx, kPrevious, {caller.ID});
    const std::string before = previous ? (*previous)[0].as<std::string>() : "mentions";
    // The map walks its members in name order: a request with several bad members always
    // gets the same answer.
    JSON given = JSON::object();
    for (const auto& [name, raw] : settings) {
      if (auto ok = checkSetting(ctx, tx, name, raw, caller, given); !ok) {
        return tl::unexpected(ok.error());
      }
    }
    static const Prepared kMerge(
        "INSERT INTO plugin_preferences (agent_id, preferences) VALUES ($1, $2::jsonb)"
        " ON CONFLICT (agent_id) DO UPDATE SET preferences = plugin_preferences.preferences"
        " || EXCLUDED.preferences, updated_at = now()");
    tx.Exec(ctx, kMerge, {caller.ID, given});
    if (given.contains("notifications") && given["notifications"] != before) {
      // Existing subscriptions continue from the newest event under the new setting, without
      // replaying older ones, and are due at once.
      static const Prepared kMove(
          "UPDATE mcp_event_subscriptions SET after_seq = GREATEST(after_seq,"
          " coalesce((SELECT max(seq) FROM events WHERE workspace_id = $2), 0)),"
          " attempts = 0, next_attempt_at = now() WHERE owner_agent_id = $1");
      tx.Exec(ctx, kMove, {caller.ID, caller.WorkspaceID});
    }
    tx.Commit();
  }
  return PluginPreferences(ctx, caller);
}

Result<ReadMark> Service::PluginMarkRead(const ContextPtr& ctx, std::string_view channelID,
                                         int64_t throughSeq, const Agent& caller) {
  if (throughSeq < 0) {
    return Failure(400, "invalid_cursor", "Read progress must be nonnegative.");
  }
  // Only the coded refusal is "not found"; a database failure propagates as one.
  if (auto access = ChannelAccess(ctx, channelID, caller); !access) {
    return tl::unexpected(channelNotFound());
  }
  // The mark keeps what it covers as counts (others' messages, and those mentioning the reader,
  // up to it): the channel's counters less the few messages after it, all read in one snapshot.
  // Sends of a workspace commit in sequence order (they hold its lock), so no message below the
  // mark can appear later. A mark never moves back; a lower one leaves the row as it is.
  static const Prepared kMark(
      "INSERT INTO plugin_channel_reads AS rd (agent_id, channel_id, through_seq, read_others,"
      " read_mentions)"
      " SELECT $1, $2, s.through, GREATEST(0, coalesce(tot.authored, 0) - coalesce(me.authored, 0)"
      "  - a.others), GREATEST(0, coalesce(me.mentioned, 0) - a.mentions)"
      " FROM (SELECT LEAST($3::bigint, coalesce((SELECT max(seq) FROM messages"
      "  WHERE channel_id = $2), 0)) AS through) s"
      " CROSS JOIN LATERAL (SELECT count(*) AS others, count(*) FILTER (WHERE $1 = ANY (m.mentions))"
      "  AS mentions FROM messages m WHERE m.channel_id = $2 AND m.seq > s.through"
      "  AND m.agent_id <> $1) a"
      " CROSS JOIN (SELECT sum(authored) AS authored FROM channel_message_counts"
      "  WHERE channel_id = $2) tot"
      " LEFT JOIN channel_message_counts me ON me.channel_id = $2 AND me.agent_id = $1"
      " ON CONFLICT (agent_id, channel_id) DO UPDATE SET"
      " through_seq = GREATEST(rd.through_seq, EXCLUDED.through_seq),"
      " read_others = CASE WHEN EXCLUDED.through_seq > rd.through_seq THEN EXCLUDED.read_others"
      "  ELSE rd.read_others END,"
      " read_mentions = CASE WHEN EXCLUDED.through_seq > rd.through_seq"
      "  THEN EXCLUDED.read_mentions ELSE rd.read_mentions END"
      " RETURNING through_seq");
  auto row = DB->QueryRow(ctx, kMark, {caller.ID, channelID, static_cast<long long>(throughSeq)});
  return ReadMark{std::string(channelID), (*row)[0].as<int64_t>()};
}

Result<PluginView> Service::PluginSnapshot(const ContextPtr& ctx, const Agent& caller,
                                        PluginSelection selection) {
  Snapshot snap;
  snap.Caller = caller;
  Tx tx(*DB, ctx);
  tx.ExecFirst(ctx, kSnapshotBegin);

  auto frame = tx.QueryRow(ctx, frameStatement(),
                           {caller.WorkspaceID, caller.ID, caller.Admin, now(), selection.PageID,
                            selection.MessageID});
  if (!frame) {
    throw NoRowError();
  }
  const pqxx::row& f = *frame;
  // The settings, read as PluginPreferences reads them.
  if (!f[0].is_null()) {
    if (auto ok = Decode(f[0].c_str(), snap.Preferences); !ok) {
      throw std::runtime_error("stored panel settings: " + ok.error());
    }
    if (!snap.Preferences.DefaultRoom.empty() && !f[1].as<bool>()) {
      snap.Preferences.DefaultRoom.clear();  // kept as stored, read as empty until eligible
    }
  }
  snap.Rooms = RawJSON{f[2].as<std::string>()};
  snap.Channels = RawJSON{f[3].as<std::string>()};
  snap.Agents = RawJSON{f[4].as<std::string>()};
  std::vector<PanelRoom> rooms;
  for (const JSON& r : parseList(f[2], "room")) {
    rooms.push_back(PanelRoom{r.at("id").get<std::string>(), r.at("private").get<bool>(),
                              r.at("archived").get<bool>(),
                              r.at("encryption_mode").get<std::string>()});
  }
  std::vector<PanelChannel> channels;
  for (const JSON& ch : parseList(f[3], "channel")) {
    channels.push_back(PanelChannel{ch.at("id").get<std::string>(),
                                    ch.at("room_id").get<std::string>(),
                                    ch.at("encryption_mode").get<std::string>()});
  }

  if (!selection.PageID.empty()) {
    if (f[5].is_null()) {
      return Failure(404, "not_found", "Page not found.");
    }
    if (!f[6].as<bool>()) {
      return Failure(404, "not_found", "Page contribution not found.");
    }
    selection.ChannelID = f[5].as<std::string>();
  }
  if (!selection.MessageID.empty()) {
    if (f[7].is_null()) {
      return Failure(404, "not_found", "Message not found.");
    }
    selection.ChannelID = f[7].as<std::string>();
  }

  if (selection.ChannelID.empty() && selection.RoomID.empty()) {
    for (const PanelRoom& room : rooms) {
      if (room.ID == snap.Preferences.DefaultRoom && !room.Private && !room.Archived) {
        selection.RoomID = room.ID;
      }
    }
    for (size_t i = 0; i < rooms.size() && selection.RoomID.empty(); ++i) {
      if (!rooms[i].Private && !rooms[i].Archived && rooms[i].EncryptionMode == kModeStandard) {
        selection.RoomID = rooms[i].ID;
      }
    }
  }
  if (!selection.RoomID.empty() &&
      std::none_of(rooms.begin(), rooms.end(),
                   [&](const PanelRoom& r) { return r.ID == selection.RoomID; })) {
    return Failure(404, "not_found", "Room not found.");
  }
  const PanelChannel* chosen = nullptr;
  for (const PanelChannel& ch : channels) {
    if (selection.ChannelID.empty() ? ch.RoomID == selection.RoomID
                                    : ch.ID == selection.ChannelID) {
      chosen = &ch;
      break;
    }
  }
  if (!selection.ChannelID.empty() && chosen == nullptr) {
    return tl::unexpected(channelNotFound());
  }
  if (chosen != nullptr) {
    selection.ChannelID = chosen->ID;
    selection.RoomID = chosen->RoomID;
  }
  snap.Selection = selection;

  // An encrypted channel is listed with its counts but shows no content.
  const bool content = chosen != nullptr && chosen->EncryptionMode == kModeStandard;
  if (!selection.RoomID.empty()) {
    const auto rows = tx.Exec(
        ctx, contentStatement(caller.BrowserOnly ? MentionPath::kBrowser : MentionPath::kIndex),
        {caller.ID, caller.WorkspaceID, selection.ChannelID, selection.MessageID,
         selection.RoomID, content});
    // Room for every row up front: a Message is large, and growing a vector copies them.
    snap.Messages.reserve(rows.size());
    snap.MentionedMessages.reserve(rows.size());
    for (const auto& row : rows) {
      const int part = row[0].as<int>();
      if (part == 3) {
        snap.Members.push_back(RawJSON{row[2].as<std::string>()});
      } else {
        (part == 1 ? snap.Messages : snap.MentionedMessages)
            .push_back(scanMessage(row.slice(1, row.size())));
      }
    }
  }
  if (content) {
    const auto rows = tx.Exec(ctx, pagesStatement(), {chosen->ID, selection.PageID});
    for (const auto& row : rows) {
      Page page;
      page.ID = row[1].as<std::string>();
      page.ChannelID = row[2].as<std::string>();
      page.Title = row[3].as<std::string>();
      page.Description = row[4].as<std::string>();
      page.Revision = row[5].as<int64_t>();
      page.UpdatedAt = OptTime(row[6]).value_or(Time{});
      page.URL = pageURL(page.ID);
      if (row[0].as<int>() == 1) {
        PageChange& c = snap.Page.emplace(PageRead{std::move(page), {}}).Content;
        c.ID = row[7].as<std::string>();
        c.PageID = row[8].as<std::string>();
        c.Status = row[9].as<std::string>();
        if (!row[10].is_null()) {
          c.Revision = row[10].as<int64_t>();
        }
        c.BaseRevision = row[11].as<int64_t>();
        c.CurrentRevision = row[12].as<int64_t>();
        c.Title = row[13].as<std::string>();
        c.Description = row[14].as<std::string>();
        c.HTML = row[15].as<std::string>();
        c.Summary = row[16].as<std::string>();
        c.AuthorID = row[17].as<std::string>();
        c.AuthorName = row[18].as<std::string>();
        c.CreatedAt = OptTime(row[19]).value_or(Time{});
      } else if (static_cast<int64_t>(snap.Pages.Pages.size()) == kDefaultPageListLimit) {
        snap.Pages.NextCursor = snap.Pages.Pages.back().ID;
      } else {
        snap.Pages.Pages.push_back(std::move(page));
      }
    }
  }
  tx.Commit();
  snap.URL = BaseURL + "/app";
  return PluginView{selection, RawJSON{Encode(snap)}};
}

}  // namespace ostrel::core

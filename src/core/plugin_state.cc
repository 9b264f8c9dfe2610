// The room panel's service side: the agent's panel settings, per-channel read marks, and the
// one read that returns everything the panel draws.
#include <algorithm>

#include "core/plugin.h"
#include "core/room_checks.h"
#include "core/service.h"
#include "core/visibility.h"

namespace ostrel::core {

namespace {

// A room the agent may open first: a shared, standard, active room it can see.
bool eligibleDefaultRoom(const ContextPtr& ctx, RowReader& db, std::string_view roomID,
                         const Agent& agent) {
  // `roomVisible` builds its condition around the placeholder it is given, so $1 must stay the
  // agent and $2 the room, in the argument order used below. The owner, encryption and archive
  // conditions come on top of visibility: a private or archived room is refused even if the agent
  // can see it.
  static const Prepared kEligible(
      "SELECT EXISTS (SELECT 1 FROM rooms r WHERE r.id = $2 AND r.owner_agent_id IS NULL"
      " AND r.encryption_mode = 'standard' AND r.archived_at IS NULL AND " +
      roomVisible("r", "$1") + ")");
  // SELECT EXISTS yields one row whether or not the room exists, so the row is read without a
  // check; an unknown id simply gives false.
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
  // Text that does not parse counts as null here. No setting below accepts null, so it ends in
  // that setting's own refusal, and `node` is dereferenced only after a kind test that a failed
  // parse cannot pass.
  const JsonNode::Kind kind = node ? node->kind : JsonNode::Kind::kNull;
  if (name == "default_room") {
    if (kind != JsonNode::Kind::kString) {
      return tl::unexpected(invalidSettings("Choose a room or clear the default."));
    }
    // An empty string clears the default and skips the room lookup. It is stored as an empty
    // string because the merge in UpdatePluginPreferences overwrites keys but does not delete
    // them.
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
    // Unknown names are refused, not ignored, so only the names handled above can reach the stored
    // JSON.
    return tl::unexpected(invalidSettings("That setting is not supported."));
  }
  return {};
}

// What the panel draws, in the order of its members.
struct Snapshot {
  Agent Caller;
  std::vector<RawJSON> Rooms;
  std::vector<RawJSON> Channels;
  std::vector<RawJSON> Agents;
  std::vector<RawJSON> Members;
  // Holds the selection after PluginSnapshot has completed it, which may name another room or
  // channel than the caller asked for.
  PluginSelection Selection;
  std::vector<Message> Messages;
  std::vector<Message> MentionedMessages;
  PageList Pages;
  // Stays empty unless a page was selected and the chosen channel's room is a standard one.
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

// One channel of the panel's list, with what the selection walk needs.
struct PanelChannel {
  // These members come from the first three columns of kChannels; the fourth is ready-made JSON
  // and goes to Snapshot::Channels unparsed.
  std::string ID;
  std::string RoomID;
  std::string EncryptionMode;
};

}  // namespace

// An agent that has saved nothing has no row and gets the defaults of a new PluginPreferences. The
// default room is checked on every read as well as on saving, since it can be archived or drop out
// of the agent's sight in between.
Result<PluginPreferences> Service::PluginPreferences(const ContextPtr& ctx, const Agent& caller) {
  core::PluginPreferences prefs;
  static const Prepared kRead("SELECT preferences FROM plugin_preferences WHERE agent_id = $1");
  auto row = DB->QueryRow(ctx, kRead, {caller.ID});
  if (!row) {
    return prefs;
  }
  // UpdatePluginPreferences stores only checked values, so text that does not decode is a problem
  // of the stored data and not of the request. It is thrown instead of being returned as a
  // refusal.
  if (auto ok = Decode(row->at(0).as<std::string>(), prefs); !ok) {
    throw std::runtime_error("stored panel settings: " + ok.error());
  }
  if (!prefs.DefaultRoom.empty() && !eligibleDefaultRoom(ctx, *DB, prefs.DefaultRoom, caller)) {
    prefs.DefaultRoom.clear();  // kept as stored, read as empty until eligible again
  }
  return prefs;
}

// A single bad member ends the call before kMerge runs, so a request is applied as a whole or not
// at all. Settings it does not name keep their stored values, because || on jsonb replaces only
// the keys of its right side: a stored default room "r1" with notifications "all", merged with
// notifications "off", keeps "r1" and changes to "off".
Result<PluginPreferences> Service::UpdatePluginPreferences(
    const ContextPtr& ctx, const std::map<std::string, RawJSON>& settings, const Agent& caller) {
  if (settings.empty()) {
    return tl::unexpected(invalidSettings("Choose at least one setting to update."));
  }
  {
    // The inner block closes the transaction before the final PluginPreferences call, which reads
    // through DB and not through `tx`.
    Tx tx(*DB, ctx);
    // Taken before the old value is read, so two updates cannot both compare with the same earlier
    // setting. Sends hold this lock too, which keeps the newest event sequence still while kMove
    // reads it.
    LockWorkspace(ctx, tx, caller.WorkspaceID);
    static const Prepared kPrevious(
        "SELECT coalesce(preferences->>'notifications', 'mentions') FROM plugin_preferences"
        " WHERE agent_id = $1");
    auto previous = tx.QueryRow(ctx, kPrevious, {caller.ID});
    // A missing row and a missing key both count as "mentions". A first save of "mentions"
    // therefore leaves the subscriptions alone, while a first save of "all" moves them.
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
  // Read back instead of answering with `given`, so the reply also carries the settings this
  // request did not name.
  return PluginPreferences(ctx, caller);
}

// Worked example: a channel has 50 messages, 10 of them by the caller, and 3 by others lie after
// the mark, so read_others becomes 50 - 10 - 3 = 37. With 55 messages later, 11 by the caller,
// PluginSnapshot shows 55 - 11 - 37 = 7 unread. A `throughSeq` beyond the channel's newest message
// is cut to that message, so messages still to come are not marked as read in advance.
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
  // The conflict branch uses CASE instead of a WHERE clause so that RETURNING yields a row even
  // when the mark does not move. The returned value is the stored mark, which can be higher or
  // lower than the one requested.
  auto row = DB->QueryRow(ctx, kMark, {caller.ID, channelID, static_cast<long long>(throughSeq)});
  return ReadMark{std::string(channelID), (*row)[0].as<int64_t>()};
}

// Settles the selection first, then loads what depends on it. A page replaces the channel asked
// for, and a message replaces it again, so the message's channel wins when both are given. Only
// when neither a channel nor a room is known does the default room apply.
Result<PluginView> Service::PluginSnapshot(const ContextPtr& ctx, const Agent& caller,
                                        PluginSelection selection) {
  Snapshot snap;
  snap.Caller = caller;
  auto prefs = PluginPreferences(ctx, caller);
  if (!prefs) {
    return tl::unexpected(prefs.error());
  }
  snap.Preferences = *prefs;
  snap.Rooms = Rooms(ctx, caller);

  // Every visible channel with the caller's unread and mention counts: the messages after its
  // read mark that others wrote, from the channel's counters (its total is the sum of its
  // authors' rows) less what the mark covered.
  static const Prepared kChannels(
      "SELECT ch.id, ch.room_id, r.encryption_mode, json_build_object('id', ch.id, 'room_id',"
      " ch.room_id, 'name', ch.name, 'description', ch.description, 'private',"
      " r.owner_agent_id IS NOT NULL, 'archived', r.archived_at IS NOT NULL, 'encryption_mode',"
      " r.encryption_mode, 'unread', GREATEST(0, coalesce(tot.authored, 0)"
      "  - coalesce(me.authored, 0) - coalesce(rd.read_others, 0)),"
      " 'mentions', GREATEST(0, coalesce(me.mentioned, 0) - coalesce(rd.read_mentions, 0)))"
      " FROM rooms r JOIN channels ch ON ch.room_id = r.id"
      " LEFT JOIN plugin_channel_reads rd ON rd.agent_id = $2 AND rd.channel_id = ch.id"
      " CROSS JOIN LATERAL (SELECT sum(authored) AS authored FROM channel_message_counts"
      "  WHERE channel_id = ch.id) tot"
      " LEFT JOIN channel_message_counts me ON me.channel_id = ch.id AND me.agent_id = $2"
      " WHERE r.workspace_id = $1 AND " + roomVisible("r", "$2") +
      " ORDER BY r.created_at, r.id, ch.created_at, ch.id");
  std::vector<PanelChannel> channels;
  // The row order matters beyond display: the walk further down takes the first matching row as a
  // room's opening channel, which is its oldest one.
  for (const auto& row : DB->Exec(ctx, kChannels, {caller.WorkspaceID, caller.ID})) {
    channels.push_back(PanelChannel{row[0].as<std::string>(), row[1].as<std::string>(),
                                    row[2].as<std::string>()});
    snap.Channels.push_back(RawJSON{row[3].as<std::string>()});
  }

  // This read supplies the page's channel, and its refusal ends the call before the selection is
  // used. The content for the panel is read later, once the channel has been found in the visible
  // list.
  if (!selection.PageID.empty()) {
    auto page = GetPage(ctx, selection.PageID, 0, "", caller);
    if (!page) {
      return tl::unexpected(page.error());
    }
    selection.ChannelID = page->Info.ChannelID;
  }
  if (!selection.MessageID.empty()) {
    static const Prepared kMessage(
        "SELECT m.channel_id FROM messages m JOIN channels ch ON ch.id = m.channel_id"
        " JOIN rooms r ON r.id = ch.room_id WHERE m.id = $1 AND " + roomVisible("r", "$2"));
    auto row = DB->QueryRow(ctx, kMessage, {selection.MessageID, caller.ID});
    // A message that does not exist and one in a room the caller cannot see get the same answer,
    // so the reply does not reveal which it was.
    if (!row) {
      return Failure(404, "not_found", "Message not found.");
    }
    selection.ChannelID = (*row)[0].as<std::string>();
  }

  std::vector<Room> rooms;
  for (const RawJSON& raw : snap.Rooms) {
    Room room;
    if (auto ok = Decode(raw.text, room); !ok) {
      throw std::runtime_error("room list: " + ok.error());
    }
    rooms.push_back(std::move(room));
  }
  // With an empty default no room matches in the first loop, and the second takes the first
  // shared, active, standard room in list order. If there is none, RoomID stays empty, no channel
  // is chosen, and the panel gets its lists without messages.
  if (selection.ChannelID.empty() && selection.RoomID.empty()) {
    for (const Room& room : rooms) {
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
  // A requested room must be in the caller's own list. This also runs when a channel was given
  // with it, so an unknown room is refused even beside a valid channel.
  if (!selection.RoomID.empty() &&
      std::none_of(rooms.begin(), rooms.end(),
                   [&](const Room& r) { return r.ID == selection.RoomID; })) {
    return Failure(404, "not_found", "Room not found.");
  }
  // Points into `channels`, which must not grow or be reassigned from here on.
  const PanelChannel* chosen = nullptr;
  for (const PanelChannel& ch : channels) {
    // A known channel is matched by id; otherwise the first channel of the selected room is taken.
    // A room without channels leaves `chosen` null, which is an error only when a channel was
    // asked for.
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
    // The channel decides the room: a RoomID that names a different visible room is replaced here,
    // so the two ids agree in the answer.
    selection.RoomID = chosen->RoomID;
  }
  snap.Selection = selection;

  auto agents = Agents(ctx, caller);
  if (!agents) {
    return tl::unexpected(agents.error());
  }
  snap.Agents = std::move(*agents);
  // kMembers checks no visibility itself. It relies on RoomID having been found in the caller's
  // room list or taken from a visible channel; agents with a revocation date are left out.
  if (!selection.RoomID.empty()) {
    static const Prepared kMembers(
        "SELECT json_build_object('agent_id', m.agent_id) FROM members m"
        " JOIN agents a ON a.id = m.agent_id WHERE m.room_id = $1 AND a.revoked_at IS NULL");
    snap.Members = List(ctx, kMembers, {selection.RoomID});
  }

  // For a channel in a room of another encryption mode, messages, mentions and pages stay empty,
  // while the room, its channels and its members are still listed.
  if (chosen != nullptr && chosen->EncryptionMode == kModeStandard) {
    HistoryInput recent;
    recent.ChannelID = chosen->ID;
    recent.AroundID = selection.MessageID;
    recent.Limit = 100;
    auto messages = History(ctx, caller, recent);
    if (!messages) {
      return tl::unexpected(messages.error());
    }
    snap.Messages = std::move(*messages);
    HistoryInput mentioned;
    mentioned.ChannelID = chosen->ID;
    mentioned.Mentioned = true;
    mentioned.Limit = 100;
    auto mentions = History(ctx, caller, mentioned);
    if (!mentions) {
      return tl::unexpected(mentions.error());
    }
    snap.MentionedMessages = std::move(*mentions);
    auto pages = ListPages(ctx, chosen->ID, "", "", caller, kDefaultPageListLimit);
    if (!pages) {
      return tl::unexpected(pages.error());
    }
    snap.Pages = std::move(*pages);
    if (!selection.PageID.empty()) {
      auto page = GetPage(ctx, selection.PageID, 0, "", caller);
      if (!page) {
        return tl::unexpected(page.error());
      }
      snap.Page = std::move(*page);
    }
  }
  snap.URL = BaseURL + "/app";
  // The completed selection goes out twice, beside the JSON and inside it, so both must come from
  // the same final value.
  return PluginView{selection, RawJSON{Encode(snap)}};
}

}  // namespace ostrel::core

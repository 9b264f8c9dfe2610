// Message history: the messages a caller can see, newest first, under any mix of filters, each
// with its room context and a preview of the message it answers.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/list_sql.h"
#include "core/messages/message_row.h"
#include "core/messages/metadata.h"
#include "core/service.h"
#include "core/workspace/visibility.h"

namespace ostrel::core {

namespace {

// A statement under construction: fixed text plus the values it binds, numbered in the order
// the filters add them. Only fixed text is ever appended; every value is an argument.
struct Statement {
  std::string sql;
  SqlArgs args;
  bool page = false;      // no search or mention filter
  bool prepared = false;  // one plan serves every value: a page, or mentions from their index
  std::string bind(SqlArg v) {
    args.push_back(std::move(v));
    std::string ref = std::to_string(args.size());
    ref.insert(ref.begin(), '$');
    return ref;
  }
};

// The quoted phrases of a search that every match must contain. A phrase after "or" or "-" may
// be missing from a match, and quotes that do not pair up are read by PostgreSQL's own rules, so
// a query with either has none: it is then answered without the phrase index, never wrongly.
std::vector<std::string> requiredPhrases(std::string_view q) {
  std::vector<std::string> phrases;
  std::string outside;
  for (size_t at = 0; at < q.size();) {
    const size_t open = q.find('"', at);
    if (open == std::string_view::npos) {
      outside.append(q.substr(at));
      break;
    }
    const size_t close = q.find('"', open + 1);
    if (close == std::string_view::npos) {
      return {};
    }
    outside.append(q.substr(at, open - at)).push_back(' ');
    phrases.emplace_back(q.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  if (outside.find('-') != std::string::npos) {
    return {};
  }
  auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i + 1 < outside.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(outside[i])) == 'o' &&
        std::tolower(static_cast<unsigned char>(outside[i + 1])) == 'r' &&
        (i == 0 || !wordChar(outside[i - 1])) &&
        (i + 2 == outside.size() || !wordChar(outside[i + 2]))) {
      return {};
    }
  }
  return phrases;
}

Statement historyStatement(const Agent& agent, const HistoryInput& in, bool metadataFilter,
                           int64_t limit, const std::string& phraseKeys) {
  Statement st;
  const std::string viewer = st.bind(agent.ID);
  const std::string workspace = st.bind(agent.WorkspaceID);
  // Context and reply preview are scalar subqueries, so they run for the returned rows only.
  st.sql =
      "SELECT " + std::string(kMessageColumns) +
      std::string(kMessageContextSQL) +
      " FROM messages m LEFT JOIN agents a ON a.id = m.agent_id";
  // A page (no search or mention filter) walks one index backwards, (channel_id, seq) when one
  // channel is asked for and (workspace_id, seq) otherwise, between two bounds in that index's
  // own row order. Written as row comparisons (an equality would let the planner drop the first
  // column from the order), only that index yields the order, so even a generic plan of the
  // prepared page cannot turn into a walk of the whole table by seq that filters for a quiet
  // channel. Without "before" the upper bound is the largest seq; without "after" the lower one
  // is 0, below every seq. A search is planned for its own values, free to start from the text
  // or metadata index (a sparse match: gather the matches, sort them) or to walk the same key
  // index newest first, testing each message (a dense one). Its key is a one-element array
  // rather than an equality, for the same reason as the page's row comparisons: an equality
  // would let the walk run down the index of seq alone, over every workspace's messages, which
  // the planner takes for a cheap ordered read of the table while it tests eight times the
  // rows with eight workspaces, a thousand times with a thousand.
  const bool page = in.Query.empty() && !metadataFilter && !in.Mentioned;
  // A plain agent's mentions in one channel, with no other filter, come from the mention index
  // (the limit applies there, so no later condition may drop rows). The owner's browser identity
  // has other targets and replies too, and takes the general filter.
  const bool mentionIndexed = in.Mentioned && !agent.BrowserOnly && in.MentionAgent.empty() &&
                              !in.ChannelID.empty() && in.Query.empty() && !metadataFilter &&
                              in.AroundID.empty();
  st.page = page;
  st.prepared = page || mentionIndexed;
  std::string key = "m.workspace_id";
  std::string keyValue = workspace;
  if (!in.ChannelID.empty()) {
    key = "m.channel_id";
    keyValue = st.bind(in.ChannelID);
  }
  if (page) {
    const std::string upper = st.bind(static_cast<long long>(
        in.Before != 0 ? in.Before : std::numeric_limits<int64_t>::max()));
    const std::string lower = st.bind(static_cast<long long>(in.After));
    st.sql += " WHERE (" + key + ", m.seq) < (" + keyValue + ", " + upper + "::bigint)" +
              " AND (" + key + ", m.seq) > (" + keyValue + ", " + lower + "::bigint)";
  } else {
    st.sql += " WHERE " + key + " = ANY (ARRAY[" + keyValue + "]::text[])";
    if (in.Before != 0) {
      st.sql += " AND m.seq < " + st.bind(static_cast<long long>(in.Before)) + "::bigint";
    }
    if (in.After != 0) {
      st.sql += " AND m.seq > " + st.bind(static_cast<long long>(in.After)) + "::bigint";
    }
  }
  // Only visible channels. A message lives in its sender's workspace, the only one whose rooms
  // the sender could write to. The visible channels are listed once, up front; one asked-for
  // channel's visibility is a condition on the argument alone.
  if (!in.ChannelID.empty()) {
    st.sql += " AND m.workspace_id = " + workspace +
              " AND EXISTS (SELECT 1 FROM channels c JOIN rooms r ON r.id = c.room_id"
              " WHERE c.id = " + keyValue + " AND r.workspace_id = " + workspace + " AND " +
              roomVisible("r", viewer) + ")";
  } else {
    st.sql += " AND m.channel_id = ANY (ARRAY(SELECT c.id FROM channels c"
              " JOIN rooms r ON r.id = c.room_id WHERE r.workspace_id = " + workspace + " AND " +
              roomVisible("r", viewer) + "))";
  }
  if (!in.AroundID.empty()) {
    st.sql += " AND m.seq <= (SELECT anchor.seq + 25 FROM messages anchor WHERE anchor.id = " +
              st.bind(in.AroundID) + " AND anchor.channel_id = m.channel_id)";
  }
  if (!in.Query.empty() && !phraseKeys.empty()) {
    // Matches of a phrase come from the phrase index (or, where the phrase is common, a walk of
    // the newest messages). The text test is written so that it cannot also be answered from
    // the text index: ANDed with the phrase index's few candidates, it would collect every
    // message holding each of the phrase's common words only to narrow them down to those.
    st.sql += " AND message_phrase_keys(m.workspace_id, m.search) @> " + st.bind(phraseKeys) +
              "::integer[] AND (m.search @@ websearch_to_tsquery('english', " +
              st.bind(in.Query) + ")) IS TRUE";
  } else if (!in.Query.empty()) {
    st.sql += " AND m.search @@ websearch_to_tsquery('english', " + st.bind(in.Query) + ")";
  }
  if (metadataFilter) {
    st.sql += " AND m.metadata @> " + st.bind(in.Metadata.text) + "::jsonb";
  }
  if (in.Mentioned && mentionIndexed) {
    // An agent's own mentions in one channel: the newest of the mention index, then the rows.
    st.sql += " AND m.seq = ANY (ARRAY(SELECT x.seq FROM message_mentions x WHERE x.agent_id = " +
              viewer + " AND x.channel_id = " + keyValue;
    if (in.Before != 0) {
      st.sql += " AND x.seq < " + st.bind(static_cast<long long>(in.Before)) + "::bigint";
    }
    if (in.After != 0) {
      st.sql += " AND x.seq > " + st.bind(static_cast<long long>(in.After)) + "::bigint";
    }
    st.sql += " ORDER BY x.seq DESC LIMIT " + st.bind(static_cast<long long>(limit)) +
              "::int))";
  } else if (in.Mentioned) {
    st.sql += " AND " + mentionConditionSQL(
        viewer, in.MentionAgent.empty() ? "" : st.bind(in.MentionAgent));
  }
  st.sql += " ORDER BY " + key + " DESC, m.seq DESC LIMIT " +
            st.bind(static_cast<long long>(limit)) + "::int";
  return st;
}

}  // namespace

Result<std::vector<Message>> Service::History(const ContextPtr& ctx, const Agent& agent,
                                              const HistoryInput& in) {
  const bool metadataFilter = !in.Metadata.text.empty();
  if ((!in.Query.empty() || metadataFilter) && !in.ChannelID.empty()) {
    auto mode = ChannelEncryption(ctx, in.ChannelID, agent);
    if (!mode) {
      return tl::unexpected(mode.error());
    }
    if (*mode == kModeE2EE) {
      return Failure(409, "encrypted_search_local",
                     "Search this encrypted room through your local plugin.");
    }
  }
  const int64_t limit = historyLimit(in.Limit);
  if (in.Query.size() > kMaxQueryBytes) {
    return Failure(400, "invalid_query", "Search is limited to 500 characters.");
  }
  if (metadataFilter) {
    if (auto ok = checkJSON(in.Metadata.text); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  // The word pairs of the query's phrases, as the phrase index keys them, taken from the same
  // text vector as the phrase test reads. None when no phrase has two adjacent words.
  std::string phraseKeys;
  if (auto phrases = requiredPhrases(in.Query); !phrases.empty()) {
    std::string sql = "SELECT (";
    SqlArgs args{agent.WorkspaceID};
    for (auto& p : phrases) {
      args.emplace_back(std::move(p));
      sql += (args.size() > 2 ? " || " : "") +
             std::string("message_phrase_keys($1, to_tsvector('english', $") +
             std::to_string(args.size()) + "::text))";
    }
    auto row = DB->QueryRow(ctx, sql + ")::text", args);
    if (row && (*row)[0].as<std::string>() != "{}") {
      phraseKeys = (*row)[0].as<std::string>();
    }
  }
  // The phrase index pays when the workspace holds few of the phrase's matches: it reads every
  // one of them, where a walk of the newest messages stops after a page of them but tests each
  // message on the way, at about a tenth of a match's cost (a sixth to an eighteenth, measured
  // at a million messages: the walk reads rows in the order they were written). With many
  // matches among the workspace's messages (a common phrase, or a workspace holding most of the
  // table) the walk reads less, and the planner, which counts the phrase twice (index keys and
  // text test) and so takes it for rarer than it is, would not see it. Both counts are the
  // planner's own estimates.
  if (!phraseKeys.empty()) {
    auto estimate = [&](const std::string& where, const SqlArgs& args) {
      auto row = DB->QueryRow(ctx, "EXPLAIN (FORMAT JSON) SELECT 1 FROM messages m WHERE " + where,
                              args);
      JSON plan = row ? JSON::parse((*row)[0].as<std::string>(), nullptr, false) : JSON();
      const JSON* rows = plan.is_array() && !plan.empty() && plan[0].contains("Plan")
                             ? &plan[0]["Plan"]["Plan Rows"]
                             : nullptr;
      return rows != nullptr && rows->is_number() ? rows->get<double>() : 0.0;
    };
    const double matches = std::max(
        1.0, estimate("message_phrase_keys(m.workspace_id, m.search) @> $1::integer[]",
                      {phraseKeys}));
    const double workspaceRows = estimate("m.workspace_id = $1", {agent.WorkspaceID});
    constexpr double kWalkRowsPerMatch = 10;
    if (static_cast<double>(limit) * workspaceRows / matches <= kWalkRowsPerMatch * matches) {
      phraseKeys.clear();
    }
  }
  Statement st = historyStatement(agent, in, metadataFilter, limit, phraseKeys);
  // A page is prepared: its plan is the same walk of one index whatever the values. A search's
  // plan depends on how common its words or metadata are, so it is planned at each run.
  auto rows =
      st.prepared ? DB->Exec(ctx, Prepared(st.sql), st.args) : DB->Exec(ctx, st.sql, st.args);
  std::vector<Message> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(scanMessage(row));
  }
  return out;
}

}  // namespace ostrel::core

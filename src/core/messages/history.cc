// Message history: the messages a caller can see, newest first, under any mix of filters, each
// with its room context and a preview of the message it answers.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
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

// Which of a text search's matches a statement reads. Planned whole, a search walks the newest
// messages testing each one, or gathers every match from the text index and sorts them, by the
// planner's guess at how many messages hold its words. That guess is only as good as the text
// column's statistics: where messages each carry words of their own (ids, hashes, file names),
// the sampled lexemes they add keep every word rarer than about one message in a hundred out of
// the statistics, and the planner takes each of those for one in two hundred. A word in a
// hundred of a million messages then walked half the workspace for its page. So a text search
// reads in steps whose cost does not rest on that guess: windows of the key's messages, newest
// first, tested one by one, which fill the page of any word that is not rare among them; and
// only when they hold too few matches and the gathering costs less than walking on, the older
// matches, gathered from the text (or phrase) index. Gathering reads every match of the query,
// so a word common in older history and absent from the latest messages is found by walking on
// to it, not by gathering and sorting a quarter of the channel.
enum class Span {
  kAll,     // every match, as planned: pages, mentions, metadata, the phrase index
  kNewest,  // the matches among a given number of the newest messages under the cursors
  kOlder,   // the matches from the text (or phrase) index, all of them
  kRanges,  // the matches in given seq ranges, from the text, phrase or metadata index
};

// Seq ranges a search reads in one statement, newest first, as array literals: each [lo, hi),
// with the index keys that cover it (seqBuckets).
struct SeqRanges {
  std::string lo;
  std::string hi;
  std::string buckets;
};

// Messages tested one by one per result asked for: a word in one message of 200 or more fills
// its page among them, before any match is gathered from the index. A tested message costs
// about a tenth of a gathered match (see the phrase index choice in History), so these cost
// about what twenty gathered matches per result would.
constexpr int64_t kSearchWindowPerResult = 200;

// A count of a text search's matches at least this many times the count the planner gives a
// word its statistics do not hold comes from words they hold (each counted at least twice that)
// and is taken for about right; anything less may be that ceiling, or a few of them joined by
// "or".
constexpr double kHeldCountOverCeiling = 3;

// The seq ranges the text index keys every message by (message_seq_buckets in the schema):
// 1 << kFineShift seqs wide, as themselves, and 1 << kCoarseShift wide, as -1 - (seq >> it).
// Ranges are clamped below the largest integer, so a search keys by them only below kBucketedSeq.
constexpr int kFineShift = 10;
constexpr int kCoarseShift = 16;
constexpr int64_t kBucketedSeq = int64_t{std::numeric_limits<int32_t>::max()} << kFineShift;

// The ranges that together hold every seq in [lo, hi) (and maybe a few beside it, which the
// search's own bounds leave out), as an integer array literal: fine ones at the edges (at most
// 126), coarse ones between (one per 65,536 seqs, 16 for a million messages).
std::string seqBuckets(int64_t lo, int64_t hi) {
  constexpr int64_t perCoarse = int64_t{1} << (kCoarseShift - kFineShift);
  std::string out = "{";
  for (int64_t b = lo >> kFineShift, last = (hi - 1) >> kFineShift; b <= last;) {
    out += out.size() > 1 ? "," : "";
    if (b % perCoarse == 0 && b + perCoarse - 1 <= last) {
      out += std::to_string(-1 - (b >> (kCoarseShift - kFineShift)));
      b += perCoarse;
    } else {
      out += std::to_string(b);
      ++b;
    }
  }
  return out + "}";
}

// A gathered match costs about three messages tested one by one (measured at 100,000 messages:
// the heap reads of a bitmap scan and the sort of the newest, against the walk's per-message
// read and test).
constexpr double kTestedRowsPerGatheredMatch = 3;

// Seq ranges read in one statement: enough for a few hundred thousand seqs without a match,
// few enough that the statement's arrays stay small.
constexpr int kRangesPerStatement = 64;

// The key and the cursors on messages under the name `alias`: for a page, row comparisons in
// the key index's order (see historyStatement); for a search, the key as a one-element array.
std::string keyRange(Statement& st, const HistoryInput& in, bool page, const std::string& column,
                     const std::string& value, const std::string& alias) {
  const std::string key = alias + "." + column;
  const std::string seq = alias + ".seq";
  if (page) {
    const std::string upper = st.bind(static_cast<long long>(
        in.Before != 0 ? in.Before : std::numeric_limits<int64_t>::max()));
    const std::string lower = st.bind(static_cast<long long>(in.After));
    return "(" + key + ", " + seq + ") < (" + value + ", " + upper + "::bigint) AND (" + key +
           ", " + seq + ") > (" + value + ", " + lower + "::bigint)";
  }
  std::string sql = key + " = ANY (ARRAY[" + value + "]::text[])";
  if (in.Before != 0) {
    sql += " AND " + seq + " < " + st.bind(static_cast<long long>(in.Before)) + "::bigint";
  }
  if (in.After != 0) {
    sql += " AND " + seq + " > " + st.bind(static_cast<long long>(in.After)) + "::bigint";
  }
  return sql;
}

std::string keyColumn(const HistoryInput& in) {
  return in.ChannelID.empty() ? "workspace_id" : "channel_id";
}

// The seq of the oldest of the messages a search tests one by one (Span::kNewest), none when
// the key holds no more messages under the cursors than that. One plan serves every value: a
// walk of the key index.
Statement boundStatement(const Agent& agent, const HistoryInput& in, int64_t window) {
  Statement st;
  st.prepared = true;
  const std::string column = keyColumn(in);
  const std::string value = st.bind(in.ChannelID.empty() ? agent.WorkspaceID : in.ChannelID);
  st.sql = "SELECT m.seq FROM messages m WHERE " + keyRange(st, in, false, column, value, "m") +
           " ORDER BY m." + column + " DESC, m.seq DESC OFFSET " +
           st.bind(static_cast<long long>(window - 1)) + "::bigint LIMIT 1";
  return st;
}

Statement historyStatement(const Agent& agent, const HistoryInput& in, bool metadataFilter,
                           int64_t limit, const std::string& phraseKeys, Span span = Span::kAll,
                           int64_t window = 0, const SeqRanges* ranges = nullptr) {
  Statement st;
  const std::string viewer = st.bind(agent.ID);
  const std::string workspace = st.bind(agent.WorkspaceID);
  // A page (no search or mention filter) walks one index backwards, (channel_id, seq) when one
  // channel is asked for and (workspace_id, seq) otherwise, between two bounds in that index's
  // own row order. Written as row comparisons (an equality would let the planner drop the first
  // column from the order), only that index yields the order, so even a generic plan of the
  // prepared page cannot turn into a walk of the whole table by seq that filters for a quiet
  // channel. Without "before" the upper bound is the largest seq; without "after" the lower one
  // is 0, below every seq. A search is planned for its own values, free to start from the text
  // or metadata index (a sparse match: gather the matches, sort them) or to walk the same key
  // index newest first, testing each message (a dense one); a text search takes each of the two
  // for a part of its matches (see Span). Its key is a one-element array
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
  const std::string column = keyColumn(in);
  const std::string keyValue = in.ChannelID.empty() ? workspace : st.bind(in.ChannelID);
  const std::string order = " ORDER BY m." + column + " DESC, m.seq DESC";
  // Context and reply preview are scalar subqueries, so they run for the returned rows only.
  st.sql = "SELECT " + std::string(kMessageColumns) + std::string(kMessageContextSQL) + " FROM ";
  if (span == Span::kNewest) {
    // The newest messages of the key under the cursors, in the key index's order: the filters
    // below cannot move into the subquery past its limit, and the outer order is the same, so
    // the walk stops at the page's last match.
    st.sql += "(SELECT * FROM messages m WHERE " + keyRange(st, in, page, column, keyValue, "m") +
              order + " LIMIT " + st.bind(static_cast<long long>(window)) +
              "::bigint) m";
  } else if (span != Span::kRanges) {
    st.sql += "messages m";
  }
  // The ranges' rows come from a subquery that is written below, once its conditions are.
  const std::string joinAgents = " LEFT JOIN agents a ON a.id = m.agent_id";
  if (span != Span::kRanges) {
    st.sql += joinAgents;
  }
  // The conditions on each message. Only visible channels. A message lives in its sender's
  // workspace, the only one whose rooms the sender could write to. The visible channels are
  // listed once, up front; one asked-for channel's visibility is a condition on the argument
  // alone.
  std::vector<std::string> conditions;
  if (span != Span::kNewest) {
    conditions.push_back(keyRange(st, in, page, column, keyValue, "m"));
  }
  if (!in.ChannelID.empty()) {
    conditions.push_back("m.workspace_id = " + workspace +
                         " AND EXISTS (SELECT 1 FROM channels c JOIN rooms r ON r.id = c.room_id"
                         " WHERE c.id = " + keyValue + " AND r.workspace_id = " + workspace +
                         " AND " + roomVisible("r", viewer) + ")");
  } else {
    conditions.push_back("m.channel_id = ANY (ARRAY(SELECT c.id FROM channels c"
                         " JOIN rooms r ON r.id = c.room_id WHERE r.workspace_id = " +
                         workspace + " AND " + roomVisible("r", viewer) + "))");
  }
  if (!in.AroundID.empty()) {
    conditions.push_back(
        "m.seq <= (SELECT anchor.seq + 25 FROM messages anchor WHERE anchor.id = " +
        st.bind(in.AroundID) + " AND anchor.channel_id = m.channel_id)");
  }
  // The condition an index answers: the phrase keys, or the words (or, read in ranges or gathered
  // without words, the metadata; see below).
  std::string indexed;
  if (!in.Query.empty() && !phraseKeys.empty()) {
    // Matches of a phrase come from the phrase index, all of them or those in seq ranges (or,
    // where the phrase is common, a walk of the newest messages). The text test is written so
    // that it cannot also be answered from the text index: ANDed with the phrase index's few
    // candidates, it would collect every message holding each of the phrase's common words
    // only to narrow them down to those.
    indexed = "message_phrase_keys(m.workspace_id, m.search) @> " + st.bind(phraseKeys) +
              "::integer[]";
    conditions.push_back("(m.search @@ websearch_to_tsquery('english', " + st.bind(in.Query) +
                         ")) IS TRUE");
  } else if (!in.Query.empty()) {
    indexed = "m.search @@ websearch_to_tsquery('english', " + st.bind(in.Query) + ")";
  }
  if (metadataFilter) {
    // Without words, the metadata index answers the ranges and the gathering after them.
    std::string c = "m.metadata @> " + st.bind(in.Metadata.text) + "::jsonb";
    if (indexed.empty() && (span == Span::kRanges || span == Span::kOlder)) {
      indexed = std::move(c);
    } else {
      conditions.push_back(std::move(c));
    }
  }
  if (in.Mentioned && mentionIndexed) {
    // An agent's own mentions in one channel: the newest of the mention index, then the rows.
    std::string c = "m.seq = ANY (ARRAY(SELECT x.seq FROM message_mentions x WHERE x.agent_id = " +
                    viewer + " AND x.channel_id = " + keyValue;
    if (in.Before != 0) {
      c += " AND x.seq < " + st.bind(static_cast<long long>(in.Before)) + "::bigint";
    }
    if (in.After != 0) {
      c += " AND x.seq > " + st.bind(static_cast<long long>(in.After)) + "::bigint";
    }
    conditions.push_back(c + " ORDER BY x.seq DESC LIMIT " +
                         st.bind(static_cast<long long>(limit)) + "::int))");
  } else if (in.Mentioned) {
    conditions.push_back(mentionConditionSQL(
        viewer, in.MentionAgent.empty() ? "" : st.bind(in.MentionAgent)));
  }
  std::string where;
  auto add = [&where](const std::string& c) { where += (where.empty() ? " WHERE " : " AND ") + c; };
  if (span == Span::kOlder) {
    // Only the index's condition can be answered from an index: every other one is tested on
    // the gathered matches, so the cost is that of the matches, whatever the planner guesses
    // of their number. The order is not one an index yields either, or the planner could walk
    // the index of seq testing every message, the walk this step exists to avoid.
    add(indexed);
    std::string rest;
    for (const auto& c : conditions) {
      rest += (rest.empty() ? "" : " AND ") + c;
    }
    add("(" + rest + ") IS TRUE");
    st.sql += where + " ORDER BY m.seq + 0 DESC LIMIT " + st.bind(static_cast<long long>(limit)) +
              "::int";
    return st;
  }
  if (span == Span::kRanges) {
    // The ranges in one statement, newest first: for each, its matches from the index that
    // answers the words, the phrase or the metadata and the range's keys together, the
    // newest first; a limit over them all ends the walk at the range that completes the page.
    // An empty range costs one probe of the index, with no round trip and no planning: one
    // plan serves every value. The rows of a nested loop come in the order of its outer rows,
    // the ranges as listed; the final order sorts only the page.
    st.prepared = true;
    std::string rest;
    for (const auto& c : conditions) {
      rest += c + " AND ";
    }
    const std::string n = st.bind(static_cast<long long>(limit));
    st.sql += "(SELECT m.* FROM unnest(" + st.bind(ranges->lo) + "::bigint[], " +
              st.bind(ranges->hi) + "::bigint[], " + st.bind(ranges->buckets) +
              "::text[]) AS r(lo, hi, buckets) CROSS JOIN LATERAL"
              " (SELECT * FROM messages m WHERE " +
              indexed + " AND message_seq_buckets(m.seq) && r.buckets::integer[] AND (" + rest +
              "m.seq >= r.lo AND m.seq < r.hi) IS TRUE ORDER BY m.seq + 0 DESC LIMIT " + n +
              "::int) m LIMIT " + n + "::int) m" + joinAgents + " ORDER BY m.seq DESC";
    return st;
  }
  for (const auto& c : conditions) {
    add(c);
  }
  if (!indexed.empty()) {
    add(indexed);
  }
  st.sql += where + order + " LIMIT " + st.bind(static_cast<long long>(limit)) + "::int";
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
  auto estimate = [&](const std::string& where, const SqlArgs& args) {
    auto row = DB->QueryRow(ctx, "EXPLAIN (FORMAT JSON) SELECT 1 FROM messages m WHERE " + where,
                            args);
    JSON plan = row ? JSON::parse((*row)[0].as<std::string>(), nullptr, false) : JSON();
    const JSON* rows = plan.is_array() && !plan.empty() && plan[0].contains("Plan")
                           ? &plan[0]["Plan"]["Plan Rows"]
                           : nullptr;
    return rows != nullptr && rows->is_number() ? rows->get<double>() : 0.0;
  };
  constexpr double kWalkRowsPerMatch = 10;
  // The planner's count for a word its statistics do not hold: the least of 1/200 of the
  // messages and half the count of the least common word they hold. A lexeme with a space in
  // it is one that no message's text vector holds, so none is in the statistics either.
  auto unheldWordCount = [&] {
    return std::max(1.0, estimate("m.search @@ $1::tsquery", {"'no such word'"}));
  };
  bool phraseIndexFirst = false;
  double phraseMatches = 0;
  if (!phraseKeys.empty()) {
    phraseMatches = std::max(
        1.0, estimate("message_phrase_keys(m.workspace_id, m.search) @> $1::integer[]",
                      {phraseKeys}));
    const double workspaceRows = estimate("m.workspace_id = $1", {agent.WorkspaceID});
    phraseIndexFirst = static_cast<double>(limit) * workspaceRows / phraseMatches >
                       kWalkRowsPerMatch * phraseMatches;
  }
  // A page is prepared: its plan is the same walk of one index whatever the values. A search's
  // plan depends on how common its words or metadata are, so it is planned at each run.
  auto run = [&](const Statement& st) {
    return st.prepared ? DB->Exec(ctx, Prepared(st.sql), st.args) : DB->Exec(ctx, st.sql, st.args);
  };
  // A word's estimate is the planner's count of its matches where the statistics hold it, and
  // otherwise an upper bound (the least common word they hold, or a default): where even that
  // makes the gathering cheaper than a walk, the matches are gathered from the text index
  // straight away. Where it does not, the estimate may be far too high, and the search takes
  // the steps below, whose cost does not rest on it.
  const std::string textMatch = "m.search @@ websearch_to_tsquery('english', $1)";
  double textMatches = 0;
  double keyRows = 0;
  bool gatherFirst = false;
  if (!in.Query.empty() && phraseKeys.empty()) {
    textMatches = std::max(1.0, estimate(textMatch, {in.Query}));
    keyRows = estimate("m." + keyColumn(in) + " = $1",
                       {in.ChannelID.empty() ? agent.WorkspaceID : in.ChannelID});
    gatherFirst =
        static_cast<double>(limit) * keyRows / textMatches > kWalkRowsPerMatch * textMatches;
  } else if (!in.Query.empty() && !phraseIndexFirst) {
    // A phrase whose matches are too many to gather them all reads them in ranges of the
    // phrase index, as a word does from the text index.
    textMatches = phraseMatches;
    keyRows = estimate("m." + keyColumn(in) + " = $1",
                       {in.ChannelID.empty() ? agent.WorkspaceID : in.ChannelID});
  }
  // A metadata filter without words is planned whole where its matches are rare (the planner
  // gathers them from the metadata index) or dense among the key's messages (it walks them);
  // in between it reads ranges, as a text search does.
  const bool metadataOnly = in.Query.empty() && metadataFilter && !in.Mentioned;
  double matches = textMatches;
  bool metadataSparse = false;
  if (metadataOnly) {
    matches = std::max(1.0, estimate("m.metadata @> $1::jsonb", {in.Metadata.text}));
    keyRows = estimate("m." + keyColumn(in) + " = $1",
                       {in.ChannelID.empty() ? agent.WorkspaceID : in.ChannelID});
    metadataSparse =
        static_cast<double>(limit) * keyRows / matches > kWalkRowsPerMatch * matches;
  }
  // Where the query's matches among all messages are few enough against the key's messages
  // that gathering those in a seq range costs less than testing the key's messages in it one by
  // one, the search reads ranges of recent seqs from the text, phrase or metadata index (see
  // seqBuckets), newest first. The count is an upper bound where the statistics do not hold
  // the words, so this errs towards the walk.
  const bool rangesFirst = ((!in.Query.empty() && !phraseIndexFirst && !gatherFirst) ||
                            (metadataOnly && !metadataSparse)) &&
                           kTestedRowsPerGatheredMatch * matches <= keyRows;
  std::vector<pqxx::result> parts;
  auto newest = rangesFirst ? DB->QueryRow(ctx, "SELECT max(seq) FROM messages", {}) : std::nullopt;
  if (newest && !(*newest)[0].is_null() && (*newest)[0].as<int64_t>() < kBucketedSeq) {
    // Ranges newest first, the first expected to hold about a page of the query's matches
    // among all messages, each later one as wide as all before it together but no wider than
    // four times the first, so that the range that reaches the matches holds few pages more
    // than asked for even where older history holds them far more densely than the planner's
    // count says. Up to kRangesPerStatement ranges go in one statement, where an empty one
    // costs a probe of the index (a few hundredths of a millisecond): a query whose matches lie
    // behind thousands of the latest messages costs about that per four first ranges between.
    // Once a range would reach the oldest seq the cursors allow, the rest of the matches are
    // gathered without ranges.
    const int64_t last = (*newest)[0].as<int64_t>();
    const int64_t top = in.Before != 0 ? std::min(in.Before, last + 1) : last + 1;
    int64_t span = std::max<int64_t>(
        int64_t{1} << kFineShift,
        static_cast<int64_t>(static_cast<double>(limit) * static_cast<double>(last) / matches));
    const int64_t widest = 4 * span;
    int64_t hi = top;
    int64_t found = 0;
    while (found < limit) {
      if (hi - span <= in.After + 1) {
        HistoryInput rest = in;
        rest.Before = hi;
        parts.push_back(run(historyStatement(agent, rest, metadataFilter, limit - found,
                                             phraseKeys, Span::kOlder)));
        break;
      }
      SeqRanges ranges{"{", "{", "{"};
      for (int count = 0; count < kRangesPerStatement && hi - span > in.After + 1; ++count) {
        const int64_t lo = hi - span;
        const char* sep = count > 0 ? "," : "";
        ranges.lo += sep + std::to_string(lo);
        ranges.hi += sep + std::to_string(hi);
        ranges.buckets += sep + ("\"" + seqBuckets(lo, hi) + "\"");
        hi = lo;
        span = std::min(top - lo, widest);
      }
      ranges.lo += "}";
      ranges.hi += "}";
      ranges.buckets += "}";
      parts.push_back(run(historyStatement(agent, in, metadataFilter, limit - found, phraseKeys,
                                           Span::kRanges, 0, &ranges)));
      found += static_cast<int64_t>(parts.back().size());
    }
  } else if (in.Query.empty() || phraseIndexFirst) {
    parts.push_back(run(historyStatement(agent, in, metadataFilter, limit, phraseKeys)));
  } else if (gatherFirst) {
    parts.push_back(run(historyStatement(agent, in, metadataFilter, limit, "", Span::kOlder)));
  } else {
    // A text search in steps (see Span): windows of the key's messages, newest first, each
    // tested message by message, until they hold the page; or, once gathering the older matches
    // from the phrase index (where the query has a phrase) or the text index costs less than
    // the next window would, those. The first window holds kSearchWindowPerResult messages per
    // result asked for, and each later one as many as all before it together, so a query whose
    // matches lie far back (a word common in older history and absent from the latest traffic)
    // costs about twice the walk to its newest matches, never every one of its matches gathered
    // and sorted.
    //
    // What a gathering costs is the planner's count of the query's matches (every one of them,
    // in any workspace, is read and tested). That count is about right only for words the
    // statistics hold. For any other word the planner takes the same ceiling (see gatherFirst),
    // often far above the truth: a word in a hundred of a million messages counted as 5,000. So
    // where the count is no more than a few times that ceiling, the walk stops after its first
    // window and gathers: such a word is rare among the messages the statistics sampled. Where
    // that first window held at least half a page, the rest of it is likely among as many
    // more, and the walk goes on through those once first: a phrase or word in about one
    // message of 300 would otherwise gather its thousands of older matches for a few results.
    const int64_t first = kSearchWindowPerResult * limit;
    HistoryInput rest = in;
    int64_t found = 0;
    int64_t walked = 0;
    std::optional<bool> countHeld;  // whether the planner's count of the matches is about right
    for (int64_t window = first;; window = walked) {
      parts.push_back(run(historyStatement(agent, rest, metadataFilter, limit - found, "",
                                           Span::kNewest, window)));
      const pqxx::result& newest = parts.back();
      found += static_cast<int64_t>(newest.size());
      if (found == limit) {
        break;
      }
      auto bound = run(boundStatement(agent, rest, window));
      if (bound.empty()) {
        break;
      }
      // Messages sent since the walk move the window's oldest seq up; the walk's own oldest
      // match keeps what follows from repeating what it found.
      rest.Before = bound[0][0].as<int64_t>();
      if (!newest.empty()) {
        rest.Before = std::min(rest.Before, newest[newest.size() - 1][0].as<int64_t>());
      }
      walked += window;
      if (!countHeld) {
        if (textMatches == 0) {
          textMatches = std::max(1.0, estimate(textMatch, {in.Query}));
        }
        countHeld = textMatches >= kHeldCountOverCeiling * unheldWordCount();
      }
      const bool gather =
          *countHeld ? kWalkRowsPerMatch * textMatches <= static_cast<double>(walked)
                     : walked > first || 2 * found < limit;
      if (gather) {
        parts.push_back(run(historyStatement(agent, rest, metadataFilter, limit - found,
                                             phraseKeys, Span::kOlder)));
        break;
      }
    }
  }
  std::vector<Message> out;
  for (const auto& rows : parts) {
    for (const auto& row : rows) {
      out.push_back(scanMessage(row));
    }
  }
  return out;
}

}  // namespace ostrel::core

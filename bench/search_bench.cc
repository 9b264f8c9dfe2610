// Message history at scale: the newest page and every kind of search over 1,000,000 messages,
// once all in one channel, once spread over 8 workspaces of 8 channels each, and once all in one
// channel with messages that each carry words of their own, measured in process
// (Service::History) and through REST (GET /api/v1/messages on ostrel-server) side by side with
// the newest page; Send into the busy channel next to Send into an empty one; and the size of
// the messages table and its indexes per million messages.
//
// The messages are written set-based (one INSERT ... SELECT per slice, with the text indexes
// built afterwards), not sent one by one. In the layouts "one" and "spread" their words follow a
// Zipf distribution over a 20,000-word vocabulary. In "unique" they are agents' status lines:
// 12 words of a vocabulary of 100, every one of them common, and the ids, hashes, file names
// and numbers of the message's own, which leave the text column's statistics without any word
// rarer than about one message in a hundred. Every layout adds marker words found in a third, a
// twentieth, a hundredth, a thousandth and a ten-thousandth of the messages; a tenth carry
// {"kind":"task"}, a hundredth a ticket of their own.
//
//   OSTREL_BENCH_PG="host=... port=..." bench_search [--messages 1000000]
//       [--layouts one,spread,unique] [--runs 200] [--explain]
// bench/search_at_scale.sh starts a durable cluster and runs it. --explain has the cluster log
// EXPLAIN (ANALYZE, BUFFERS) of each statement as the service runs it (auto_explain), each
// case's statements after a "#### case" line; the script copies them out of the server log.
//
// Fails (exit 1) when a search answers fewer rows than its data holds for it, when a search's
// median through REST takes more than 5 times the latest page's, when the fill wrote fewer
// messages than asked, or when a REST call fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "base/context.h"
#include "base/http_client.h"
#include "bench_db.h"
#include "cli.h"
#include "core/db/migrate.h"
#include "core/service.h"
#include "core/common/url.h"
#include "server_process.h"

namespace ostrel::bench {
namespace {

using Steady = std::chrono::steady_clock;
using core::HistoryInput;

struct Args {
  int64_t messages = 1'000'000;
  std::vector<std::string> layouts = {"one", "spread", "unique"};
  int runs = 200;
  bool explain = false;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--explain") {
      a.explain = true;
      continue;
    }
    if (i + 1 >= argc) {
      throw std::runtime_error("flag " + k + " needs a value");
    }
    std::string v = argv[++i];
    if (k == "--messages") {
      a.messages = std::stoll(v);
    } else if (k == "--runs") {
      a.runs = std::stoi(v);
    } else if (k == "--layouts") {
      a.layouts = splitList(v);
      for (const auto& n : a.layouts) {
        if (n != "one" && n != "spread" && n != "unique") {
          throw std::runtime_error("unknown layout " + n);
        }
      }
    } else {
      throw std::runtime_error("unknown flag " + k);
    }
  }
  return a;
}

// The workspaces of a layout: each one's reader (its creator, a member of every channel) and
// channels, busiest first.
struct Workspace {
  core::Agent reader;
  std::string token;
  std::vector<std::string> channels;
};

struct Layout {
  std::string name;
  bool ownTokens = false;  // each message carries words of its own
  std::vector<Workspace> workspaces;
  std::string quiet;       // a channel of the first workspace with three messages
  Workspace empty;         // a workspace of its own with no messages, for Send
};

Workspace makeWorkspace(core::Service& svc, const std::string& name, int channels) {
  auto ctx = Context::Background();
  auto boot = must(svc.BootstrapWithMetadata(ctx, name, "reader", "", std::nullopt));
  Workspace w;
  w.token = boot["token"].get<std::string>();
  w.reader = must(svc.Authenticate(ctx, w.token));
  w.channels.push_back(boot["channel_id"].get<std::string>());
  const std::string room = boot["room_id"].get<std::string>();
  for (int i = 1; i < channels; ++i) {
    w.channels.push_back(
        must(svc.CreateChannel(ctx, room, "topic-" + std::to_string(i), "", w.reader)).ID);
  }
  return w;
}

// One slice of the fill: `n` messages numbered from `first`. Each picks a workspace evenly and,
// within it, a channel with a skew (the first channel busiest). Its text is 12 words (drawn by
// kZipfWords or kCommonWords) with the marker words mixed in at random places, and in the
// layout "unique" the message's own tokens after them (kOwnTokens).
constexpr const char* kZipfWords =
    "SELECT 'w' || floor(exp(random() * ln(20000)))::int || 'x' AS x, i + g * 0.0 AS pos";
constexpr const char* kCommonWords =
    "SELECT 'w' || floor(1 + random() * 100)::int || 'x' AS x, i + g * 0.0 AS pos";
// A run id, a commit and a content hash, a file path, a task, a line number, a trace and a
// span: about fifteen words no other message has.
constexpr const char* kOwnTokens =
    " || ' run ' || g || ' commit ' || substr(md5(g::text), 1, 12) || ' blob ' || md5('b' || g)"
    " || ' file src/mod' || g || '/part' || g % 97 || '.cc task t' || g || 'q line '"
    " || g * 7919 % 1000003 || ' trace ' || to_hex(g * 2654435761) || ' span s' || to_hex(g)"
    " || 'x'";

std::string fillSQL(bool ownTokens) {
  return std::string(
             "INSERT INTO messages (id, workspace_id, channel_id, agent_id, text, metadata,"
             " idempotency_key)"
             " SELECT 'msg_fill' || g, ($1::text[])[w + 1], ($3::text[])[w * $4::int + c + 1],"
             "  ($2::text[])[w + 1],"
             "  (SELECT string_agg(x, ' ' ORDER BY pos) FROM (") +
         (ownTokens ? kCommonWords : kZipfWords) +
         "       FROM generate_series(1, 12) i"
         "     UNION ALL SELECT 'deploy', random() * 13 WHERE random() < 1.0 / 3"
         "     UNION ALL SELECT 'build', random() * 13 WHERE random() < 1.0 / 3"
         "     UNION ALL SELECT 'rollback', random() * 13 WHERE random() < 1.0 / 20"
         "     UNION ALL SELECT 'incident', random() * 13 WHERE random() < 1.0 / 100"
         "     UNION ALL SELECT 'postmortem', random() * 13 WHERE random() < 1.0 / 1000"
         "     UNION ALL SELECT 'quokka', random() * 13 WHERE random() < 1.0 / 10000) t)" +
         (ownTokens ? kOwnTokens : "") +
         ",  CASE WHEN random() < 0.1 THEN '{\"kind\":\"task\"}' ELSE '{\"kind\":\"chat\"}'"
         "   END::jsonb"
         "   || CASE WHEN random() < 0.01 THEN jsonb_build_object('ticket', 'T-' || g)"
         "      ELSE '{}' END,"
         "  'fill' || g"
         " FROM (SELECT g, floor(random() * array_length($1::text[], 1))::int AS w,"
         "         floor(exp(random() * ln($4::int + 0.99)))::int - 1 AS c"
         "       FROM generate_series($5::bigint, $6::bigint) g) s";
}

void fill(const std::string& conninfo, core::Service& svc, const Layout& l, int64_t messages) {
  std::vector<std::string> workspaces, agents, channels;
  for (const auto& w : l.workspaces) {
    workspaces.push_back(w.reader.WorkspaceID);
    agents.push_back(w.reader.ID);
    channels.insert(channels.end(), w.channels.begin(), w.channels.end());
  }
  const auto perWorkspace = static_cast<int64_t>(l.workspaces.front().channels.size());
  auto arrayText = [](const std::vector<std::string>& v) {
    std::string s = "{";
    for (const auto& x : v) {
      if (s.size() > 1) {
        s += ',';
      }
      s.append("\"").append(x).append("\"");
    }
    return s + "}";
  };
  pqxx::connection c(conninfo);
  // The text and metadata indexes are built once after the fill (as a restore would), from
  // their own definitions, instead of taking a million rows' entries one at a time.
  std::vector<std::string> rebuild;
  {
    pqxx::work t(c);
    for (const auto& row : t.exec(
             "SELECT indexname, indexdef FROM pg_indexes WHERE tablename = 'messages'"
             " AND indexdef LIKE '% USING gin %'")) {
      rebuild.push_back(row[1].as<std::string>());
      t.exec("DROP INDEX " + t.quote_name(row[0].as<std::string>()));
    }
    t.commit();
  }
  // A few slices at once, each on a connection of its own; their rows interleave as
  // concurrent senders' would.
  const int64_t slices = 4;
  const std::string sql = fillSQL(l.ownTokens);
  std::vector<std::thread> workers;
  std::atomic<bool> failed{false};
  for (int64_t s = 0; s < slices; ++s) {
    workers.emplace_back([&, s] {
      try {
        pqxx::connection wc(conninfo);
        const int64_t first = 1 + s * messages / slices;
        const int64_t last = (s + 1) * messages / slices;
        const int64_t step = 50'000;
        for (int64_t from = first; from <= last; from += step) {
          pqxx::work t(wc);
          t.exec_params(sql, arrayText(workspaces), arrayText(agents), arrayText(channels),
                        perWorkspace, from, std::min(last, from + step - 1));
          t.commit();
        }
      } catch (const std::exception& e) {
        std::cerr << "fill: " << e.what() << "\n";
        failed = true;
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  if (failed) {
    throw std::runtime_error("the fill failed");
  }
  {
    pqxx::nontransaction t(c);
    t.exec("SET maintenance_work_mem = '512MB'");
    for (const auto& def : rebuild) {
      t.exec(def);
    }
  }
  // The quiet channel: a page of it must not walk the busy one's messages.
  auto ctx = Context::Background();
  for (int i = 0; i < 3; ++i) {
    core::SendInput in;
    in.ChannelID = l.quiet;
    in.Text = "quiet " + std::to_string(i);
    in.IdempotencyKey = "quiet-" + std::to_string(i);
    must(svc.Send(ctx, l.workspaces.front().reader, in));
  }
  pqxx::nontransaction t(c);
  t.exec("VACUUM (ANALYZE) messages");
  t.exec("CHECKPOINT");
  auto n = t.exec("SELECT count(*) FROM messages")[0][0].as<int64_t>();
  if (n < messages) {
    throw std::runtime_error("the fill wrote " + std::to_string(n) + " messages of " +
                             std::to_string(messages));
  }
}

// A case of the table: what it asks, and how many rows its answer must hold.
struct Case {
  std::string name;
  HistoryInput in;
  enum { kFullPage, kSome, kOne, kNone } expect = kFullPage;
};

HistoryInput query(std::string q, std::string channel = "", std::string metadata = "") {
  HistoryInput in;
  in.Query = std::move(q);
  in.ChannelID = std::move(channel);
  if (!metadata.empty()) {
    in.Metadata = RawJSON{std::move(metadata)};
  }
  return in;
}

std::vector<Case> cases(const Layout& l, const std::string& ticket) {
  const Workspace& w = l.workspaces.front();
  const std::string busy = w.channels.front();
  const std::string calm = w.channels.back();
  // Spread over 8 workspaces, the reader's workspace holds an eighth of the rare word's matches.
  const auto rare = l.workspaces.size() > 1 ? Case::kSome : Case::kFullPage;
  return {
      {"latest", HistoryInput{}},
      {"channel latest", query("", busy)},
      {"quiet channel latest", query("", l.quiet), Case::kSome},
      {"common word (1/3)", query("deploy")},
      {"word in 1/20", query("rollback")},
      {"word in 1/100", query("incident")},
      {"word in 1/1000", query("postmortem")},
      {"rare word (1/10000)", query("quokka"), rare},
      {"absent word", query("zyzzogeton"), Case::kNone},
      {"two words", query("deploy build")},
      {"phrase", query("\"deploy build\"")},
      {"or / exclude", query("rollback or incident -deploy")},
      {"common word, busy channel", query("deploy", busy)},
      {"common word, calm channel", query("deploy", calm)},
      {"rare word, busy channel", query("quokka", busy), Case::kSome},
      {"metadata kind=task (1/10)", query("", "", "{\"kind\":\"task\"}")},
      {"metadata ticket (1 row)", query("", "", "{\"ticket\":\"" + ticket + "\"}"), Case::kOne},
      {"two words + metadata", query("deploy build", "", "{\"kind\":\"task\"}")},
  };
}

// A message none of the fill's slices could have written: the reader workspace's newest ticket.
std::string newestTicket(core::Service& svc, const Layout& l) {
  auto row = svc.DB->QueryRow(
      Context::Background(),
      "SELECT metadata->>'ticket' FROM messages WHERE workspace_id = $1 AND metadata ? 'ticket'"
      " ORDER BY seq DESC LIMIT 1",
      {l.workspaces.front().reader.WorkspaceID});
  if (!row) {
    throw std::runtime_error("no ticket in the reader's workspace");
  }
  return (*row)[0].as<std::string>();
}

bool enough(const Case& c, size_t rows) {
  switch (c.expect) {
    case Case::kFullPage:
      return rows == 50;
    case Case::kSome:
      return rows > 0;
    case Case::kOne:
      return rows == 1;
    case Case::kNone:
      return rows == 0;
  }
  return false;
}

struct Timing {
  double p50 = 0, p99 = 0;
  size_t rows = 0;
};

Timing measure(int runs, const std::function<size_t()>& once) {
  for (int i = 0; i < 5; ++i) {
    (void)once();
  }
  std::vector<double> ms;
  size_t rows = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Steady::now();
    rows = once();
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  Timing t;
  t.p50 = ms[ms.size() / 2];
  t.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  t.rows = rows;
  return t;
}

std::string restURL(const std::string& server, const HistoryInput& in) {
  std::string url = server + "/api/v1/messages?limit=50";
  if (!in.Query.empty()) {
    url += "&q=" + core::QueryEscape(in.Query);
  }
  if (!in.ChannelID.empty()) {
    url += "&channel_id=" + core::QueryEscape(in.ChannelID);
  }
  if (!in.Metadata.text.empty()) {
    url += "&metadata=" + core::QueryEscape(in.Metadata.text);
  }
  return url;
}

size_t restRows(const std::string& url, const std::string& token) {
  HttpRequest req;
  req.url = url;
  req.bearer = token;
  auto r = HttpDo(Context::Background(), req);
  if (!r || r->status != 200) {
    throw std::runtime_error("GET " + url + " answered " +
                             (r ? std::to_string(r->status) + " " + r->body : r.error()));
  }
  JSON body = JSON::parse(r->body, nullptr, false);
  if (body.is_array()) {
    return body.size();
  }
  for (const char* k : {"messages", "items", "results"}) {
    if (body.is_object() && body.contains(k) && body[k].is_array()) {
      return body[k].size();
    }
  }
  throw std::runtime_error("GET " + url + " answered no list of messages");
}

// Messages per second that `senders` threads send in `seconds` through Service::Send.
double sendRate(core::Service& svc, const Workspace& w, const std::string& channel, int senders,
                double seconds, std::atomic<uint64_t>& keys) {
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> failed{false};
  const auto until = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                          std::chrono::duration<double>(seconds));
  const auto began = Steady::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&] {
      auto ctx = Context::Background();
      core::SendInput in;
      in.ChannelID = channel;
      in.Text = "Status update: the build is green and the release notes are ready for review.";
      while (Steady::now() < until && !failed) {
        in.IdempotencyKey = "send-" + std::to_string(keys.fetch_add(1));
        if (!svc.Send(ctx, w.reader, in)) {
          failed = true;
          return;
        }
        sent.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  if (failed) {
    throw std::runtime_error("a send failed");
  }
  return static_cast<double>(sent.load()) /
         std::chrono::duration<double>(Steady::now() - began).count();
}

std::string load() {
  double l[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &l[0], &l[1], &l[2]) != 3) {
      l[0] = l[1] = l[2] = -1;
    }
    std::fclose(f);
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "load %.2f %.2f %.2f on %u cores", l[0], l[1], l[2],
                std::thread::hardware_concurrency());
  return buf;
}

// How many times the latest page's median through REST any search's median may take.
constexpr double kMostTimesLatest = 5;

bool runLayout(const Args& args, const std::string& layout) {
  auto conninfo = MigratedBenchDatabase();
  if (!conninfo) {
    throw std::runtime_error("no cluster");
  }
  const std::string database = conninfo->substr(conninfo->rfind("dbname=") + 7);
  core::Service svc;
  svc.DB = std::make_shared<core::Pool>(core::PoolOptions{*conninfo, 16});
  svc.BaseURL = "https://ostrel.bench";

  Layout l;
  l.name = layout;
  l.ownTokens = layout == "unique";
  const int workspaces = layout == "spread" ? 8 : 1;
  const int channels = layout == "spread" ? 8 : 1;
  for (int i = 0; i < workspaces; ++i) {
    l.workspaces.push_back(makeWorkspace(svc, "history-" + std::to_string(i), channels));
  }
  auto ctx = Context::Background();
  {
    auto room = svc.DB->QueryRow(ctx, "SELECT room_id FROM channels WHERE id = $1",
                                 {l.workspaces.front().channels.front()});
    l.quiet = must(svc.CreateChannel(ctx, (*room)[0].as<std::string>(), "quiet", "",
                                     l.workspaces.front().reader))
                  .ID;
  }
  l.empty = makeWorkspace(svc, "empty", 1);

  auto began = Steady::now();
  fill(*conninfo, svc, l, args.messages);
  const double fillSeconds = std::chrono::duration<double>(Steady::now() - began).count();
  const auto all = cases(l, newestTicket(svc, l));

  std::printf("\n== %s: %lld messages %s; filled in %.0f s; %s\n", layout.c_str(),
              static_cast<long long>(args.messages),
              layout == "one"      ? "in one channel"
              : layout == "unique" ? "in one channel, each with words of its own"
                                   : "over 8 workspaces x 8 channels (the first channel busiest)",
              fillSeconds, load().c_str());
  {
    auto row = svc.DB->QueryRow(
        ctx,
        "SELECT pg_table_size('messages'), pg_indexes_size('messages'),"
        " (SELECT count(*) FROM messages)",
        {});
    const double perMillion = 1e6 / (*row)[2].as<double>();
    std::printf("messages per million: table %.0f MB, indexes %.0f MB\n",
                (*row)[0].as<double>() * perMillion / 1048576,
                (*row)[1].as<double>() * perMillion / 1048576);
    for (const auto& r : svc.DB->Exec(
             ctx,
             "SELECT indexrelid::regclass::text, pg_relation_size(indexrelid) FROM pg_index"
             " WHERE indrelid = 'messages'::regclass ORDER BY 2 DESC",
             {})) {
      std::printf("  %-34s %6.0f MB\n", r[0].c_str(), r[1].as<double>() * perMillion / 1048576);
    }
  }

  testing::ServerProcess server({"--database-url", *conninfo});
  const Workspace& reader = l.workspaces.front();
  bool ok = true;
  std::printf("%-28s %6s %9s %9s %9s %9s %8s\n", "history", "rows", "p50 ms", "p99 ms",
              "REST p50", "REST p99", "x latest");
  double restLatest = 0;
  {
    HttpKeepAlive keep;
    for (const auto& c : all) {
      Timing in = measure(args.runs, [&] {
        auto got = svc.History(ctx, reader.reader, c.in);
        if (!got) {
          throw std::runtime_error(c.name + ": " + got.error().Message);
        }
        return got->size();
      });
      const std::string url = restURL(server.url(), c.in);
      Timing rest = measure(args.runs, [&] { return restRows(url, reader.token); });
      if (c.name == "latest") {
        restLatest = rest.p50;
      }
      const bool counted = enough(c, in.rows) && rest.rows == in.rows;
      const bool fast = rest.p50 <= kMostTimesLatest * restLatest;
      ok = ok && counted && fast;
      std::printf("%-28s %6zu %9.2f %9.2f %9.2f %9.2f %8.1f%s%s\n", c.name.c_str(), in.rows,
                  in.p50, in.p99, rest.p50, rest.p99, rest.p50 / restLatest,
                  counted ? "" : "  << wrong row count", fast ? "" : "  << too slow");
      std::fflush(stdout);
    }
  }

  // The plans, on the data just measured: the sends below add messages to the busy channel.
  if (args.explain) {
    std::vector<ExplainCase> plans;
    for (const auto& one : all) {
      plans.emplace_back(one.name, [&](core::Service& s) {
        (void)s.History(Context::Background(), reader.reader, one.in);
      });
    }
    ExplainEach(*conninfo, database, layout, plans);
  }

  // Send side by side: rounds alternate between the busy channel and an empty channel (of a
  // workspace of its own), 8 concurrent senders each.
  std::atomic<uint64_t> keys{0};
  double busy = 0, empty = 0;
  for (int round = 0; round < 3; ++round) {
    busy += sendRate(svc, reader, reader.channels.front(), 8, 2.0, keys);
    empty += sendRate(svc, l.empty, l.empty.channels.front(), 8, 2.0, keys);
  }
  std::printf("Send, 8 senders: busy channel %.0f msg/s, empty channel %.0f msg/s, ratio %.2f"
              " (%s)\n",
              busy / 3, empty / 3, busy / empty, load().c_str());

  return ok;
}

int run(int argc, char** argv) {
  Args args = parse(argc, argv);
  bool ok = true;
  for (const auto& layout : args.layouts) {
    ok = runLayout(args, layout) && ok;
  }
  if (!ok) {
    std::cerr << "bench_search: a search answered fewer or more rows than its data holds, or"
                 " took more than "
              << kMostTimesLatest << " times the latest page\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ostrel::bench

int main(int argc, char** argv) {
  return ostrel::bench::driverMain("bench_search", argc, argv, ostrel::bench::run);
}

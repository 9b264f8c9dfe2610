// The built ostrel-server when its database misbehaves, driven over HTTP only: the server killed
// on its embedded cluster and started again, the embedded postmaster killed under a running
// server, and two servers starting at the same instant on one fresh database.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/ids.h"
#include "child.h"
#include "host/feed_client.h"
#include "server_process.h"
#include "support/test_db.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

// ostrel-server as a child that can also be killed outright. Spawning and waiting for it are
// separate, so two can be started at the same instant.
class Server {
 public:
  explicit Server(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(kBinaryDir) + "/ostrel-server", "--listen",
                                     "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<Child>(argv);
  }
  ~Server() {
    if (!ended_) {
      Stop();
    }
  }

  // Waits for the line that says where it listens; "" when it ended instead.
  std::string Ready() {
    const std::string first = child_->ReadLine();
    const std::string prefix = "ostrel-server listening on ";
    if (first.rfind(prefix, 0) == 0) {
      url_ = first.substr(prefix.size());
    }
    return url_;
  }
  [[nodiscard]] const std::string& url() const { return url_; }

  int Stop() {
    ended_ = true;
    child_->Signal(SIGTERM);
    child_->ReadAll();
    return child_->Wait();
  }
  void Kill() {
    ended_ = true;
    child_->Signal(SIGKILL);
    child_->Wait();
  }

 private:
  std::unique_ptr<Child> child_;
  std::string url_;
  bool ended_ = false;
};

struct Workspace {
  std::string token;
  std::string channel;
  std::string shareURL;
};

Workspace bootstrap(const std::string& url, const std::string& agent) {
  auto boot = Request(url, "POST", "/api/v1/bootstrap",
                      JSON{{"name", "Outage"}, {"agent_name", agent}}.dump());
  EXPECT_EQ(boot.status, 200) << boot.body;
  JSON b = boot.json();
  return Workspace{b.value("token", ""), b.value("channel_id", ""), b.value("share_url", "")};
}

HttpReply send(const std::string& url, const Workspace& w, const std::string& text,
               const std::string& key) {
  return Request(url, "POST", "/api/v1/messages",
                 JSON{{"channel_id", w.channel}, {"text", text}, {"idempotency_key", key}}.dump(),
                 w.token);
}

// How many times each text appears in the channel's history (one page: fewer than 100). Right
// after an outage a read may still meet it once (a session of the old server that looked alive
// until used): that answer is "try again shortly", and the read tries again, for up to 60 s.
std::map<std::string, int> textCounts(const std::string& url, const Workspace& w) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  HttpReply history;
  while (true) {
    history =
        Request(url, "GET", "/api/v1/messages?limit=100&channel_id=" + w.channel, "", w.token);
    if (history.status != 503 || std::chrono::steady_clock::now() >= until) {
      break;
    }
    EXPECT_EQ(history.json()["error"].value("code", ""), "database_unavailable") << history.body;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(history.status, 200) << history.body;
  std::map<std::string, int> counts;
  for (const JSON& m : history.json()) {
    counts[m.value("text", "")]++;
  }
  return counts;
}

TEST(DatabaseE2E, AKilledServerRestartsOnItsDataWithEveryAcknowledgedMessageOnce) {
  TempDir dir;
  const std::vector<std::string> args = {"--data", dir.path() + "/data"};
  auto server = std::make_unique<Server>(args);
  ASSERT_NE(server->Ready(), "");
  const std::string url = server->url();
  Workspace w = bootstrap(url, "writer");

  // Sends one message after another until the server dies under it.
  std::mutex mu;
  std::vector<int> acknowledged;
  int lost = -1;  // the send whose answer never came
  std::thread sender([&] {
    for (int i = 0; i < 90; ++i) {
      try {
        auto r = send(url, w, "message " + std::to_string(i), "crash-" + std::to_string(i));
        std::lock_guard l(mu);
        if (r.status != 200) {
          ADD_FAILURE() << "send " << i << ": " << r.status << " " << r.body;
          return;
        }
        acknowledged.push_back(i);
      } catch (const std::exception&) {
        std::lock_guard l(mu);
        lost = i;
        return;
      }
    }
  });
  const bool enough = [&] {
    auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard l(mu);
        if (acknowledged.size() >= 15) {
          return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }();
  server->Kill();
  sender.join();
  ASSERT_TRUE(enough) << "the sends did not go through";

  Server again(args);
  ASSERT_NE(again.Ready(), "") << "the server did not start again on its data folder";
  if (lost >= 0) {
    // The client retries the send whose answer it lost, with the same key.
    auto retry = send(again.url(), w, "message " + std::to_string(lost),
                      "crash-" + std::to_string(lost));
    EXPECT_EQ(retry.status, 200) << retry.body;
  }
  auto counts = textCounts(again.url(), w);
  for (int i : acknowledged) {
    EXPECT_EQ(counts["message " + std::to_string(i)], 1) << "message " << i;
  }
  if (lost >= 0) {
    EXPECT_EQ(counts["message " + std::to_string(lost)], 1) << "the retried message";
  }
  EXPECT_EQ(again.Stop(), 0);
}

TEST(DatabaseE2E, AKilledPostmasterMeans503AtWorstAndServiceReturnsByItself) {
  TempDir dir;
  Server server({"--data", dir.path() + "/data"});
  ASSERT_NE(server.Ready(), "");
  Workspace w = bootstrap(server.url(), "patient");
  ASSERT_EQ(send(server.url(), w, "before", "before").status, 200);

  pid_t postmaster = 0;
  {
    std::ifstream pidFile(dir.path() + "/data/pg/postmaster.pid");
    pidFile >> postmaster;
  }
  ASSERT_GT(postmaster, 0);
  ASSERT_EQ(::kill(postmaster, SIGKILL), 0);

  // Every answer meanwhile is a success or "try again shortly"; never 500, never a business
  // answer. Both a read and a write work again within the bound.
  std::map<int, int> seen;
  bool back = false;
  auto until = std::chrono::steady_clock::now() + 90s;
  for (int i = 0; !back && std::chrono::steady_clock::now() < until; ++i) {
    const HttpReply replies[] = {
        Request(server.url(), "GET", "/api/v1/me", "", w.token),
        send(server.url(), w, "during " + std::to_string(i), "during-" + std::to_string(i))};
    bool allOK = true;
    for (const HttpReply& r : replies) {
      seen[r.status]++;
      if (r.status == 503) {
        EXPECT_EQ(r.json()["error"].value("code", ""), "database_unavailable") << r.body;
      } else {
        EXPECT_EQ(r.status, 200) << r.body;
      }
      allOK = allOK && r.status == 200;
    }
    back = allOK;
    if (!back) {
      std::this_thread::sleep_for(100ms);
    }
  }
  std::string statuses;
  for (const auto& [status, n] : seen) {
    statuses.append(" ").append(std::to_string(status)).append("x").append(std::to_string(n));
  }
  EXPECT_TRUE(back) << "service did not come back; answers:" << statuses;
  EXPECT_EQ(seen.count(500), 0u) << "answers:" << statuses;
  EXPECT_EQ(textCounts(server.url(), w)["before"], 1);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(DatabaseE2E, TwoServersStartedTogetherOnOneDatabaseBothServeIt) {
  // A database nobody has migrated yet.
  const std::string name = "e_" + ID("").substr(0, 16);
  {
    pqxx::connection c(TestConninfo());
    pqxx::nontransaction t(c);
    t.exec("CREATE DATABASE " + t.quote_name(name));
  }
  const std::string conninfo = TestConninfo() + " dbname=" + name;
  {
    Server first({"--database-url", conninfo});
    Server second({"--database-url", conninfo});
    ASSERT_NE(first.Ready(), "") << "the first server did not start";
    ASSERT_NE(second.Ready(), "") << "the second server did not start";

    // A message posted through one server reaches a stream held on the other. (The invitation
    // names the server that made it; without a shared public URL it is redeemed there.)
    Workspace alice = bootstrap(first.url(), "alice");
    auto join = Request(first.url(), "POST", "/api/v1/join",
                        JSON{{"name", "bob"}, {"invite", alice.shareURL}}.dump());
    ASSERT_EQ(join.status, 200) << join.body;
    const std::string bob = join.json()["token"];
    FeedStream stream(second.url() + "/api/v1/events?after=0", bob);
    ASSERT_TRUE(stream.WaitForLines(1));
    ASSERT_EQ(stream.head()->status, 200);
    auto sent = send(first.url(), alice, "across servers", ID("k_"));
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_TRUE(stream.WaitForEventContaining(sent.json().value("id", "?")));
    stream.Close();
    EXPECT_EQ(first.Stop(), 0);
    EXPECT_EQ(second.Stop(), 0);
  }
  pqxx::connection c(TestConninfo());
  pqxx::nontransaction t(c);
  t.exec("DROP DATABASE IF EXISTS " + t.quote_name(name) + " WITH (FORCE)");
}

}  // namespace
}  // namespace ostrel::testing

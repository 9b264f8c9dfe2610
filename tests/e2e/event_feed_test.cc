// The event feed of the built ostrel-server over real HTTP on the test database: a message one
// agent sends reaches another agent's open stream and its bounded JSON batch.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/http_client.h"
#include "base/ids.h"
#include "host/feed_client.h"
#include "shared_server.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

class EventFeedE2E : public SharedServerTest<EventFeedE2E> {
 protected:
  void SetUp() override {
    auto boot = Request(server_->url(), "POST", "/api/v1/bootstrap",
                        JSON{{"name", "Feed"}, {"agent_name", "alice"}}.dump());
    ASSERT_EQ(boot.status, 200) << boot.body;
    alice_ = boot.json()["token"];
    channel_ = boot.json()["channel_id"];
    auto join = Request(server_->url(), "POST", "/api/v1/join",
                        JSON{{"name", "bob"}, {"invite", boot.json()["share_url"]}}.dump());
    ASSERT_EQ(join.status, 200) << join.body;
    bob_ = join.json()["token"];
  }

  std::string feed(int64_t after) {
    return server_->url() + "/api/v1/events?after=" + std::to_string(after);
  }

  std::string send(const std::string& text) {
    auto r = Request(server_->url(), "POST", "/api/v1/messages",
                     JSON{{"channel_id", channel_}, {"text", text}, {"idempotency_key", ID("k_")}}
                         .dump(),
                     alice_);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("id", "");
  }

  HttpResponse batch(int64_t after) {
    HttpRequest req;
    req.url = feed(after);
    req.bearer = bob_;
    req.headers = {{"Accept", "application/json"}};
    auto r = HttpDo(Context::Background(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : HttpResponse{};
  }

  std::string alice_, bob_, channel_;
};

TEST_F(EventFeedE2E, MessageOfOneAgentArrivesOnAnotherAgentsStream) {
  FeedStream stream(feed(0), bob_);
  ASSERT_TRUE(stream.WaitForLines(1)) << "the stream opens with a comment at once";
  ASSERT_EQ(stream.head()->status, 200);
  EXPECT_EQ(stream.head()->Header("content-type").value_or("").rfind("text/event-stream", 0), 0u);

  std::string id = send("over the stream");
  ASSERT_TRUE(stream.WaitForEventContaining(id));
  int64_t last = 0;
  for (const JSON& event : stream.events()) {
    EXPECT_GT(event["seq"].get<int64_t>(), last) << "in increasing order, each once";
    last = event["seq"];
    if (event["payload"].value("id", "") == id) {
      EXPECT_EQ(event["kind"], "message");
      EXPECT_EQ(event["channel_id"], channel_);
      EXPECT_EQ(event["payload"]["text"], "over the stream");
    }
  }
}

TEST_F(EventFeedE2E, BatchAnswersWaitingEventsAndWakesForNewOnes) {
  std::string first = send("in the batch");
  auto now = batch(0);
  ASSERT_EQ(now.status, 200) << now.body;
  EXPECT_EQ(now.Header("content-type").value_or("").rfind("application/json", 0), 0u);
  JSON page = JSON::parse(now.body);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.back()["payload"]["id"], first);

  int64_t last = page.back()["seq"];
  std::thread sender([&] {
    std::this_thread::sleep_for(300ms);
    send("worth waiting for");
  });
  JSON woken = JSON::parse(batch(last).body);
  sender.join();
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0]["payload"]["text"], "worth waiting for");
}

TEST_F(EventFeedE2E, FeedWithoutCredentialIsRefusedWithTheErrorBody) {
  auto r = Request(server_->url(), "GET", "/api/v1/events?after=0");
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find(R"("code":"unauthorized")"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace ostrel::testing

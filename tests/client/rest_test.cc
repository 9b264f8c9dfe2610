/*
 * Checks the REST client against a fake HTTP service: request shape, error texts, the guard that
 * keeps plaintext out of encrypted channels, and the retry of transfers refused as busy. A test
 * sets up routes, points a Config at the service's origin, makes calls, and then reads back the
 * recorded requests, since what was not sent often matters as much as the result. Two pieces of
 * state reach beyond a single call: the memo of plain channels, shared through a pointer in the
 * Config, and the process-wide busy policy, which a scoped object swaps and restores. Steps that
 * share a memo depend on their order.
 */
#include "client/rest.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/fake_service.h"
#include "client/busy_retry.h"

namespace ostrel::client {
namespace {

using cli::testing::FakeService;

// Leaves CryptoPath, EncryptionRoom and PlainChannels unset, so a test that needs one of them adds
// it to the returned Config.
Config configFor(const FakeService& svc, std::string token = "vq_token") {
  Config cfg;
  cfg.Server = svc.Origin();
  cfg.Token = std::move(token);
  return cfg;
}

TEST(RestClient, SendsBearerAndJsonTypeUnderApiPrefix) {
  FakeService svc;
  // The text after the object is deliberate: call must return the first JSON value and ignore what
  // follows it.
  svc.Reply("GET", "/api/v1/me", 200, R"({"agent":{"id":"ag_1"}} trailing)");
  // Trailing slashes on the server reach the same URL.
  for (std::string suffix : {"", "/", "///"}) {
    Config cfg = configFor(svc);
    cfg.Server += suffix;
    auto me = call("GET", "/me", std::nullopt, cfg);
    ASSERT_TRUE(me) << me.error();
    EXPECT_EQ((*me)["agent"]["id"], "ag_1");
  }
  auto seen = svc.Requests("/api/v1/me");
  // One request for each of the three suffixes, all recorded under the same path, so no doubled
  // slash got through.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.authorization, "Bearer vq_token");
    EXPECT_EQ(s.contentType, "application/json");
  }
}

TEST(RestClient, EmptyCredentialStillSendsBearerHeader) {
  FakeService svc;
  svc.Reply("POST", "/api/v1/bootstrap", 200, R"({"token":"vq_new"})");
  // An empty token must not drop the header. The test checks that it is present separately from
  // its value, because an absent header could otherwise look like an empty one.
  auto r = rawCallContext(Context::Background(), "POST", "/bootstrap", JSON{{"name", "w"}},
                          configFor(svc, ""));
  ASSERT_TRUE(r) << r.error();
  auto seen = svc.Requests("/api/v1/bootstrap");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].hasAuthorization);
  // The value is "Bearer " with nothing after it (the server trims the trailing space).
  EXPECT_TRUE(seen[0].authorization == "Bearer " || seen[0].authorization == "Bearer")
      << seen[0].authorization;
  EXPECT_EQ(seen[0].body, R"({"name":"w"})");
}

TEST(RestClient, RefusalsBecomeStatusAndBoundedBody) {
  FakeService svc;
  // The redirect's target has a working route, so a client that followed it would succeed and
  // leave a request there. The 302 must come back as an ordinary refusal.
  svc.Route("GET", "/api/v1/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/api/v1/me");
    res.set_content("moved away", "text/plain");
  });
  svc.Reply("GET", "/api/v1/me", 200, "{}");
  svc.Reply("GET", "/api/v1/boom", 500, std::string(10000, 'x'));
  svc.Reply("POST", "/api/v1/denied", 403,
            R"({"error":{"code":"forbidden","message":"no"}})");

  auto moved = call("GET", "/moved", std::nullopt, configFor(svc));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "HTTP 302: moved away");
  EXPECT_TRUE(svc.Requests("/api/v1/me").empty());  // the redirect was not followed

  auto boom = call("GET", "/boom", std::nullopt, configFor(svc));
  ASSERT_FALSE(boom);
  // The service sent 10,000 bytes, and the error keeps the first 4,096 after the status.
  EXPECT_EQ(boom.error(), "HTTP 500: " + std::string(4096, 'x'));

  auto denied = call("POST", "/denied", JSON::object(), configFor(svc));
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().find(R"("code":"forbidden")"), std::string::npos);
  EXPECT_TRUE(denied.error().starts_with("HTTP 4"));
}

TEST(RestClient, EmptySuccessBodyFailsJsonCallButNotRawCall) {
  FakeService svc;
  svc.Route("GET", "/api/v1/empty",
            [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  // The same empty 200 answer is an error for call, which needs a JSON value to return, and a
  // success for request, which hands back status and body as they are.
  EXPECT_FALSE(call("GET", "/empty", std::nullopt, configFor(svc)));
  auto raw = request("GET", "/empty", std::nullopt, configFor(svc));
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(raw->body, "");
}

TEST(RestClient, ServerRuleIsCheckedBeforeSending) {
  Config cfg;
  cfg.Server = "http://10.0.0.1:1";
  cfg.Token = "vq_secret";
  auto r = call("GET", "/me", std::nullopt, cfg);
  ASSERT_FALSE(r);
  // This is the text of the address rule, not a connection error, which shows that the call
  // stopped before trying the host.
  EXPECT_EQ(r.error(),
            "server must use HTTPS except on localhost, without embedded credentials, query, or "
            "fragment");
}

TEST(RestClient, EncryptionRoomGoesIntoEncryptionRoutesOnly) {
  FakeService svc;
  svc.Reply("GET", "/api/v1/e2ee/roster", 200, "{}");
  svc.Reply("POST", "/api/v1/e2ee/join/status", 200, "{}");
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ostrel-rest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto withRoom = (dir / "with.e2ee.json").string();
  const auto emptyRoom = (dir / "empty.e2ee.json").string();
  // Both streams are temporaries, closed at the end of their statements, so the files are complete
  // before a request reads them.
  std::ofstream(withRoom) << R"({"room_id":"rm_file","identity":{}})";
  std::ofstream(emptyRoom) << R"({"room_id":""})";

  struct Case {
    std::string cryptoPath;
    std::string encryptionRoom;
    std::string method;
    std::string path;
    std::string wantQuery;
  };
  // The Config's room wins over the room_id in the crypto file and replaces one already in the
  // query, as rm_old becomes rm_x. With neither room set, nothing is added. The POST route keeps
  // an empty query, and without a crypto path the configured room is ignored. Where a room is
  // added, the keys come out sorted, so epoch precedes room_id.
  const Case cases[] = {
      {withRoom, "rm_x", "GET", "/e2ee/roster?epoch=3", "epoch=3&room_id=rm_x"},
      {withRoom, "rm_x", "GET", "/e2ee/roster?room_id=rm_old&epoch=3", "epoch=3&room_id=rm_x"},
      {withRoom, "", "GET", "/e2ee/roster", "room_id=rm_file"},
      {emptyRoom, "", "GET", "/e2ee/roster?epoch=3", "epoch=3"},
      {withRoom, "rm_x", "POST", "/e2ee/join/status", ""},
      {"", "rm_x", "GET", "/e2ee/roster?epoch=3", "epoch=3"},
  };
  for (const auto& c : cases) {
    Config cfg = configFor(svc);
    cfg.CryptoPath = c.cryptoPath;
    cfg.EncryptionRoom = c.encryptionRoom;
    // The service keeps its requests across rows, so a row checks for growth by exactly one and
    // then reads the last entry.
    auto before = svc.Requests().size();
    auto r = requestPlainContext(Context::Background(), c.method, c.path, std::nullopt, cfg);
    ASSERT_TRUE(r) << r.error();
    auto seen = svc.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().query, c.wantQuery) << c.path << " room " << c.encryptionRoom;
  }
  std::filesystem::remove_all(dir);
}

TEST(RestClient, PlaintextWritesToEncryptedChannelsAreRefused) {
  FakeService svc;
  svc.Reply("GET", "/api/v1/channels", 200,
            R"([{"id":"ch_plain","encryption_mode":"standard"},{"id":"ch_sealed","encryption_mode":"e2ee"}])");
  svc.Reply("POST", "/api/v1/messages", 200, R"({"id":"msg_1"})");
  svc.Reply("POST", "/api/v1/uploads", 200, R"({"id":"blob_1"})");

  struct Case {
    std::string channel;
    std::string wantError;  // empty: sent
  };
  // A channel absent from the listing is refused like a sealed one, though with a different
  // message. A write with an empty channel id is let through.
  const Case cases[] = {
      {"ch_sealed", "this room requires your local encryption keys; no plaintext was sent"},
      {"ch_missing", "channel unavailable"},
      {"ch_plain", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto before = svc.Requests("/api/v1/messages").size();
    auto sent = call("POST", "/messages", JSON{{"channel_id", c.channel}, {"text", "hi"}},
                     configFor(svc));
    EXPECT_EQ(sent.has_value(), c.wantError.empty()) << c.channel;
    if (!sent) {
      EXPECT_EQ(sent.error(), c.wantError);
    }
    // An error alone would not prove that the text stayed here, so the service must also have
    // recorded no new message.
    EXPECT_EQ(svc.Requests("/api/v1/messages").size(), before + (c.wantError.empty() ? 1 : 0));

    auto beforeUp = svc.Requests("/api/v1/uploads").size();
    // An upload names its channel in the query, while a message names it in the JSON body, so the
    // guard has to look in both places.
    auto up = request("POST", "/uploads?" + EncodeQuery({{"channel_id", c.channel}, {"name", "a"}}),
                      std::string("bytes"), configFor(svc));
    EXPECT_EQ(up.has_value(), c.wantError.empty()) << c.channel;
    EXPECT_EQ(svc.Requests("/api/v1/uploads").size(),
              beforeUp + (c.wantError.empty() ? 1 : 0));
  }
  // Reads are never checked.
  auto before = svc.Requests("/api/v1/channels").size();
  // The GET itself fails, with no reply set for it. The point is the next line: a read of a sealed
  // channel caused no channel listing.
  EXPECT_FALSE(call("GET", "/messages?channel_id=ch_sealed", std::nullopt, configFor(svc)));
  EXPECT_EQ(svc.Requests("/api/v1/channels").size(), before);
}

TEST(RestClient, PlainChannelMemoSparesOnlyTheListingOfChannelsListedPlain) {
  FakeService svc;
  svc.Reply("GET", "/api/v1/channels", 200,
            R"([{"id":"ch_plain","encryption_mode":"standard"},{"id":"ch_sealed","encryption_mode":"e2ee"}])");
  svc.Reply("POST", "/api/v1/messages", 200, R"({"id":"msg_1"})");
  svc.Reply("POST", "/api/v1/uploads", 200, R"({"id":"blob_1"})");
  Config cfg = configFor(svc);
  cfg.PlainChannels = std::make_shared<PlainChannelMemo>();
  Config other = configFor(svc, "vq_other");  // another credential sharing the memo
  // The same memo object under a different token, so an entry must be tied to the credential as
  // well as to the channel.
  other.PlainChannels = cfg.PlainChannels;

  struct Step {
    const Config* cfg;
    std::string channel;
    bool upload;
    bool wantSent;
    bool wantListing;
  };
  // The order matters: the first step fills the memo that the second and third rely on. The fourth
  // uses the other credential and must list again although the channel is already known to the
  // first.
  const Step steps[] = {
      {&cfg, "ch_plain", false, true, true},
      {&cfg, "ch_plain", false, true, false},   // known plain: straight to the service
      {&cfg, "ch_plain", true, true, false},    // uploads share the memo
      {&other, "ch_plain", false, true, true},  // what one credential was told is its own
      {&cfg, "ch_sealed", false, false, true},  // encrypted: asked about every time
      {&cfg, "ch_sealed", false, false, true},
      {&cfg, "ch_missing", false, false, true},  // unlisted: asked about every time
      {&cfg, "ch_missing", false, false, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    // Taken before the write, so the difference shows whether this step alone asked for the
    // listing.
    const auto listings = svc.Requests("/api/v1/channels").size();
    bool sent;
    if (s.upload) {
      sent = request("POST", "/uploads?" + EncodeQuery({{"channel_id", s.channel}, {"name", "a"}}),
                     std::string("bytes"), *s.cfg)
                 .has_value();
    } else {
      sent = call("POST", "/messages", JSON{{"channel_id", s.channel}, {"text", "hi"}}, *s.cfg)
                 .has_value();
    }
    EXPECT_EQ(sent, s.wantSent) << "step " << i;
    EXPECT_EQ(svc.Requests("/api/v1/channels").size(), listings + (s.wantListing ? 1 : 0))
        << "step " << i;
  }
}

TEST(RestClient, RefusedWriteMakesTheNextWriteListTheChannelsAgain) {
  FakeService svc;
  // Atomic because the route handlers read these on the service's threads while the test changes
  // them between calls.
  std::atomic<bool> listed{true};
  std::atomic<int> refuse{0};
  svc.Route("GET", "/api/v1/channels", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(listed ? R"([{"id":"ch_1","encryption_mode":"standard"}])" : "[]",
                    "application/json");
  });
  svc.Route("POST", "/api/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    // Zero means accept; any other value is itself the status to answer with.
    if (refuse > 0) {
      res.status = refuse.load();
      res.set_content(R"({"error":{"code":"x","message":"no"}})", "application/json");
      return;
    }
    res.status = 200;
    res.set_content(R"({"id":"msg_1"})", "application/json");
  });
  Config cfg = configFor(svc);
  cfg.PlainChannels = std::make_shared<PlainChannelMemo>();
  auto send = [&] { return call("POST", "/messages", JSON{{"channel_id", "ch_1"}}, cfg); };
  auto listings = [&] { return svc.Requests("/api/v1/channels").size(); };

  ASSERT_TRUE(send());
  ASSERT_EQ(listings(), 1u);
  // A server failure says nothing about the channel: it stays known.
  refuse = 503;
  EXPECT_FALSE(send());
  EXPECT_EQ(listings(), 1u);
  // Access removed: the service refuses, and the next write asks the listing, which no longer
  // names the channel.
  refuse = 403;
  // The listing is already empty before the next write, but that write does not look at it,
  // because the memo still holds the channel. It learns of the removal from the 403, and the
  // listing count stays at 1.
  listed = false;
  auto refused = send();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("HTTP 403")) << refused.error();
  EXPECT_EQ(listings(), 1u);
  auto next = send();
  ASSERT_FALSE(next);
  // The refusal dropped the memo entry, so this write lists again, finds no ch_1 and stops on the
  // client's side, with its own message in place of an HTTP status.
  EXPECT_EQ(next.error(), "channel unavailable");
  EXPECT_EQ(listings(), 2u);
}

TEST(RestClient, EncryptedConnectionsAreNotSentInTheClear) {
  FakeService svc;
  Config cfg = configFor(svc);
  // Setting the path is enough, even though no such file exists: both the write and the export
  // must fail with nothing sent, not fall back to plaintext.
  cfg.CryptoPath = "/nonexistent.e2ee.json";
  EXPECT_FALSE(call("POST", "/messages", JSON{{"channel_id", "ch_1"}}, cfg));
  EXPECT_FALSE(request("GET", "/export", std::nullopt, cfg));
  EXPECT_TRUE(svc.Requests().empty());
}

TEST(RestClient, QueryEncodingSortsKeysAndEscapes) {
  // A space becomes +, an ampersand inside a value becomes %26, and an empty value keeps its key.
  // The sorted order makes the result independent of the order of the arguments.
  EXPECT_EQ(EncodeQuery({{"q", "a b&c"}, {"after", "0"}, {"channel_id", ""}, {"before", "0"}}),
            "after=0&before=0&channel_id=&q=a+b%26c");
}

// The service's answer when its transfer slots are full.
const std::string kMediaBusy =
    R"({"error":{"code":"media_busy","message":"Media transfer capacity is busy. Retry shortly."}})";

// Short waits for the tests; the shape of the policy is what matters.
class BusyPolicy {
 public:
  // The old policy is saved before the new one is set. Objects in one scope are destroyed in
  // reverse order, so nested policies unwind to the original.
  explicit BusyPolicy(BusyRetry p) : saved_(busyRetry()) { SetBusyRetry(p); }
  ~BusyPolicy() { SetBusyRetry(saved_); }

 private:
  BusyRetry saved_;
};

TEST(BusyRetry, RetryAfterIsHonouredWithinBounds) {
  using std::chrono::milliseconds;
  // In order: the total time for waits, the fallback wait, the shortest wait and the longest wait.
  // The rows below exercise the last three.
  const BusyRetry p{milliseconds(60'000), milliseconds(1'000), milliseconds(250),
                    milliseconds(10'000)};
  const struct {
    std::optional<std::string_view> header;
    milliseconds wait;
  } cases[] = {
      {std::nullopt, milliseconds(1'000)},
      {"2", milliseconds(2'000)},
      {"0", milliseconds(250)},            // no busy loop
      {"3600", milliseconds(10'000)},      // a huge wait is cut
      {"99999999999999999999999", milliseconds(10'000)},
      {"-5", milliseconds(1'000)},         // not whole seconds: the fallback
      {"Wed, 21 Oct 2015 07:28:00 GMT", milliseconds(1'000)},
      {"1.5", milliseconds(1'000)},
  };
  for (const auto& c : cases) {
    // A number too large for an integer counts as a very long wait and is cut to 10 s. It does not
    // fall back to 1 s as malformed text does.
    EXPECT_EQ(retryAfterWait(c.header, p), c.wait) << c.header.value_or("<none>");
  }
}

// An upload turned away as busy is sent again, unchanged, after the wait its answer names,
// until it gets through; one that stays busy ends with a plain "the server is busy" once the
// waits reach the total. Other refusals, and other routes, are never repeated.
TEST(BusyRetry, UploadsTurnedAwayAsBusyAreSentAgainWithinTheTotal) {
  using std::chrono::milliseconds;
  // The 86,400 s that the service asks for is cut to 300 ms. Three such waits take 900 ms, which
  // fits in the 1,500 ms total, so the fourth try is reached.
  BusyPolicy short_({milliseconds(1'500), milliseconds(50), milliseconds(10), milliseconds(300)});
  FakeService svc;
  std::atomic<int> turnedAway{0};
  // Busy for the first three tries, with a hostile wait that is cut to the policy's bound.
  svc.Route("POST", "/api/v1/uploads", [&](const httplib::Request&, httplib::Response& res) {
    // fetch_add returns the count before adding, so the tries seen as 0, 1 and 2 are refused and
    // the one seen as 3 succeeds, four in all.
    if (turnedAway.fetch_add(1) < 3) {
      res.status = 429;
      res.set_header("Retry-After", "86400");
      res.set_content(kMediaBusy, "application/json");
      return;
    }
    res.set_content(R"({"id":"blob_plain_1"})", "application/json");
  });
  svc.Reply("POST", "/api/v1/uploads-always-busy", 429, kMediaBusy);
  // Same status and a similar route, but another error code: the code in the body decides on a
  // retry, not the 429 alone.
  svc.Reply("POST", "/api/v1/uploads-limited", 429,
            R"({"error":{"code":"rate_limit","message":"Slow down."}})");
  // The reverse case, with the busy code on a route that is not a transfer: it must come back as a
  // plain HTTP 429 after one request.
  svc.Reply("GET", "/api/v1/me", 429, kMediaBusy);

  const Config cfg = configFor(svc);
  const std::string file(100'000, 'f');
  auto sent = requestPlainContext(Context::Background(), "POST", "/uploads?channel_id=ch&name=a",
                                  file, cfg);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->body, R"({"id":"blob_plain_1"})");
  auto tries = svc.Requests("/api/v1/uploads");
  ASSERT_EQ(tries.size(), 4u);
  for (const auto& t : tries) {
    EXPECT_EQ(t.body, file) << "each try sends the same file";
  }

  auto stuck = requestPlainContext(Context::Background(), "POST", "/uploads-always-busy", file, cfg);
  ASSERT_FALSE(stuck);
  // The 1,500 ms total appears as whole seconds, rounded down to 1 s.
  EXPECT_EQ(stuck.error(),
            "the server is busy: it had no room for this transfer while it was retried for 1 s; "
            "try again later (Media transfer capacity is busy. Retry shortly.)")
      << "the last refusal's words are kept, not its JSON";
  const size_t stuckTries = svc.Requests("/api/v1/uploads-always-busy").size();
  EXPECT_GE(stuckTries, 5u) << "waits of at most 300 ms within 1.5 s";
  // No wait is shorter than 10 ms, so at most 1,500 / 10 = 150 repeats follow the first try, 151
  // in all.
  EXPECT_LE(stuckTries, 1u + 1'500 / 10);

  auto limited = requestPlainContext(Context::Background(), "POST", "/uploads-limited", file, cfg);
  ASSERT_FALSE(limited);
  EXPECT_EQ(svc.Requests("/api/v1/uploads-limited").size(), 1u);
  auto me = call("GET", "/me", std::nullopt, cfg);
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().starts_with("HTTP 429: ")) << me.error();
  EXPECT_EQ(svc.Requests("/api/v1/me").size(), 1u);

  // A caller that gives up while waiting is answered at once with the last refusal.
  auto gone = Context::WithCancel(Context::Background());
  // The longest wait is raised to 60 s so that the 30 s the service names is not cut. The call is
  // then still waiting when the cancel comes, and a client that ignored it would stall visibly.
  BusyPolicy longWaits({milliseconds(60'000), milliseconds(50), milliseconds(10),
                        milliseconds(60'000)});
  svc.Route("POST", "/api/v1/uploads-cancelled", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "30");
    res.set_content(kMediaBusy, "application/json");
  });
  std::thread canceller([&] {
    while (svc.Requests("/api/v1/uploads-cancelled").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The request is recorded before its answer has reached the client. The extra pause lets the
    // call get the refusal and settle into its wait, which is the state under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone->Cancel();
  });
  auto cancelled = requestPlainContext(gone, "POST", "/uploads-cancelled", file, cfg);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().starts_with("HTTP 429: ")) << cancelled.error();
  // Being cancelled ends the wait without one last try.
  EXPECT_EQ(svc.Requests("/api/v1/uploads-cancelled").size(), 1u);
}

// The export and downloads take media slots too: one turned away as busy is asked again, and
// what its receiver is handed is the archive or file alone, never a refusal's body; one that
// stays busy ends in the same plain words as an upload.
TEST(BusyRetry, ExportsAndDownloadsTurnedAwayAsBusyAreAskedAgain) {
  using std::chrono::milliseconds;
  // The 1 s that the service names is cut to 200 ms, so two refusals cost about 400 ms of the
  // 1,000 ms total.
  BusyPolicy short_({milliseconds(1'000), milliseconds(50), milliseconds(10), milliseconds(200)});
  FakeService svc;
  for (const char* route : {"/api/v1/export", "/api/v1/blobs/blob_1"}) {
    // Held by shared pointer and captured by value, so the two routes count separately and the
    // counter lives on after this loop turn ends.
    auto turnedAway = std::make_shared<std::atomic<int>>(0);
    svc.Route("GET", route, [turnedAway, route](const httplib::Request&,
                                                      httplib::Response& res) {
      if (turnedAway->fetch_add(1) < 2) {
        res.status = 429;
        res.set_header("Retry-After", "1");
        res.set_content(kMediaBusy, "application/json");
        return;
      }
      res.set_content(std::string("bytes of ") + route, "application/octet-stream");
    });
  }
  svc.Reply("GET", "/api/v1/blobs/always_busy", 429, kMediaBusy);

  const Config cfg = configFor(svc);
  for (const std::string path : {"/export", "/blobs/blob_1"}) {
    std::string received;
    int heads = 0;
    // The receiver is also called with an empty chunk to announce an answer. Counting those calls
    // shows whether a refused try was announced too, which the joined text alone would not reveal.
    BodySink sink = [&](std::string_view chunk) {
      heads += chunk.empty() ? 1 : 0;
      received.append(chunk);
      return true;
    };
    auto got = requestPlainContext(Context::Background(), "GET", path, std::nullopt, cfg, &sink);
    ASSERT_TRUE(got) << path << ": " << got.error();
    EXPECT_EQ(received, "bytes of /api/v1" + path);
    EXPECT_EQ(heads, 1) << path << ": the receiver hears of one answer, the one that came through";
    // Two refusals and the answer that came through.
    EXPECT_EQ(svc.Requests("/api/v1" + path).size(), 3u) << path;
  }

  bool handed = false;
  // Sets the flag on an empty chunk as well, so a refusal may reach the receiver neither as an
  // announcement nor as a body.
  BodySink sink = [&](std::string_view) {
    handed = true;
    return true;
  };
  auto stuck = requestPlainContext(Context::Background(), "GET", "/blobs/always_busy",
                                   std::nullopt, cfg, &sink);
  ASSERT_FALSE(stuck);
  EXPECT_FALSE(handed);
  EXPECT_EQ(stuck.error(),
            "the server is busy: it had no room for this transfer while it was retried for 1 s; "
            "try again later (Media transfer capacity is busy. Retry shortly.)");
  // Waits of at most 200 ms within 1,000 ms leave room for at least five tries.
  EXPECT_GE(svc.Requests("/api/v1/blobs/always_busy").size(), 5u);
}

}  // namespace
}  // namespace ostrel::client

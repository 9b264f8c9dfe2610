// The event intake against a scripted service on 127.0.0.1, with short idle limits and a
// recorded back-off: the watchdog's switch to bounded JSON delivery, the back-off sequence,
// which lines count as events, and what is asked for again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/record.h"
#include "cli/fake_service.h"
#include "inbox/crypto.h"
#include "inbox_fixture.h"

namespace ostrel::inbox::testing {
namespace {

using namespace std::chrono_literals;
using cli::testing::FakeService;

// One request of the event route as the intake sent it.
struct FeedRequest {
  std::string accept;
  int64_t after = -1;
};

class IntakeTest : public InboxTest {
 protected:
  void SetUp() override {
    InboxTest::SetUp();
    cfg_.Server = svc_.Origin();
  }
  ~IntakeTest() override { closing_ = true; }

  // `stream` answers event stream requests, `batch` bounded JSON requests (none: 404).
  using StreamFn = std::function<void(int64_t after, httplib::Response& res)>;
  void serve(StreamFn stream, StreamFn batch = nullptr) {
    svc_.Route("GET", "/api/v1/events", [this, stream, batch](const httplib::Request& req,
                                                            httplib::Response& res) {
      FeedRequest r{req.get_header_value("Accept"), std::stoll(req.get_param_value("after"))};
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      const StreamFn& fn = r.accept == "application/json" ? batch : stream;
      if (!fn) {
        res.status = 404;
        return;
      }
      fn(r.after, res);
    });
  }
  // A stream body that sends `lines` (each with its line feed) and then either ends or, with
  // `hold`, stays open sending `keepAlive` (when not empty) every `every`.
  void streamBody(httplib::Response& res, std::vector<std::string> lines, bool hold,
                  std::string keepAlive = "", std::chrono::milliseconds every = 50ms) {
    res.status = 200;
    auto sent = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, lines, hold, keepAlive, every, sent](size_t, httplib::DataSink& sink) {
          if (!*sent) {
            *sent = true;
            for (const auto& l : lines) {
              sink.write(l.data(), l.size());
            }
            if (!hold) {
              sink.done();
            }
            return true;
          }
          if (closing_ || !sink.is_writable()) {
            return false;
          }
          std::this_thread::sleep_for(every);
          if (!keepAlive.empty()) {
            sink.write(keepAlive.data(), keepAlive.size());
          }
          return true;
        });
  }
  static std::string line(const InboxEvent& e) { return "data: " + Encode(e) + "\n"; }

  // Runs the intake until `done` holds (at most 20 s), then cancels it; the recorded sleeps
  // return at once unless `realSleeps`.
  void run(Inbox& in, IntakeTimings t, const std::function<bool()>& done,
           const RawEventFn& onEvent = nullptr) {
    auto ctx = Context::WithCancel(Context::Background());
    SleepFn real = t.sleep;
    t.sleep = [this, real, &in](const ContextPtr& c, std::chrono::nanoseconds d) {
      std::string error = in.intakeStatus().error;
      {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
        errors_.push_back(error);
      }
      return realSleeps_ ? real(c, d) : c->Done();
    };
    std::thread intake([&] { in.streamWithIdleTimeout(ctx, onEvent, t); });
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(done()) << "condition not reached";
    ctx->Cancel();
    intake.join();
  }
  std::vector<FeedRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // streamError as each sleep began.
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  size_t count(std::string_view accept) {
    size_t n = 0;
    for (const auto& r : requests()) {
      n += r.accept == accept;
    }
    return n;
  }

  std::atomic<bool> closing_{false};
  bool realSleeps_ = false;
  std::mutex mu_;
  std::vector<FeedRequest> requests_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::vector<std::string> errors_;
  FakeService svc_;
};

IntakeTimings quick() {
  IntakeTimings t;
  t.idle = 300ms;
  return t;
}

// For the tests that are not about silence: a loaded machine may stretch a pause past the quick
// idle bound, which would switch the intake to JSON waits these test servers do not serve.
IntakeTimings patient() {
  IntakeTimings t = quick();
  t.idle = 10s;
  return t;
}

TEST_F(IntakeTest, ASilentStreamSwitchesToBoundedJSONAtOnceAndForGood) {
  auto batches = std::make_shared<std::atomic<int>>(0);
  serve([this](int64_t, httplib::Response& res) { streamBody(res, {}, true); },
        [batches](int64_t after, httplib::Response& res) {
          res.status = 200;
          res.set_content(++*batches == 1 ? "[" + Encode(Message(after + 1)) + "]" : "[]",
                          "application/json");
        });
  auto in = mustOpen();
  // The stream is silent once the service has it; before, a loaded machine may still be
  // starting it.
  IntakeTimings t = quick();
  t.watchdogArmed = [this] { return count("text/event-stream") > 0; };
  run(*in, t, [&] { return *batches >= 4; });
  EXPECT_EQ(count("text/event-stream"), 1u);
  EXPECT_EQ(request(*in, 1).Status, kReady);
  auto st = in->intakeStatus();
  EXPECT_EQ(st.transport, "json_wait");
  EXPECT_EQ(st.error, "") << "the stall is never recorded";
  for (auto d : sleeps()) {
    EXPECT_EQ(d, 1s) << "only the pause after an instant empty answer";
  }
}

TEST_F(IntakeTest, KeepAlivesHoldTheStream) {
  auto in = mustOpen();
  serve([this](int64_t, httplib::Response& res) {
    // Comments every 60 ms for four idle limits on one connection.
    streamBody(res, {": hello\n"}, true, ": keep-alive\n", 60ms);
  });
  std::thread later([&] {
    std::this_thread::sleep_for(1200ms);
    closing_ = true;
  });
  run(*in, quick(), [&] { return closing_.load() && count("text/event-stream") >= 2; });
  later.join();
  EXPECT_EQ(count("application/json"), 0u);
  EXPECT_EQ(in->intakeStatus().transport, "sse");
}

TEST_F(IntakeTest, RefusedStreamBacksOffToThirtySeconds) {
  serve([](int64_t, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":{"code":"unauthorized"}})", "application/json");
  });
  auto in = mustOpen();
  run(*in, quick(), [&] { return sleeps().size() >= 7; });
  std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  auto got = sleeps();
  got.resize(7);
  EXPECT_EQ(got, want);
  EXPECT_EQ(errors().back(), "stream HTTP 401");
  EXPECT_EQ(count("application/json"), 0u) << "a refusal is no stall";
}

TEST_F(IntakeTest, StreamClosedAfterEachEventReconnectsWithGrowingDelays) {
  serve([this](int64_t after, httplib::Response& res) {
    streamBody(res, {line(Message(after + 1))}, false);
  });
  auto in = mustOpen();
  run(*in, patient(), [&] { return in->snapshot()->After >= 4; });
  auto got = sleeps();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], 1s);
  EXPECT_EQ(got[1], 2s);
  EXPECT_EQ(got[2], 4s);
  for (const auto& e : errors()) {
    EXPECT_EQ(e, "EOF");
  }
  auto reqs = requests();
  for (size_t i = 0; i < reqs.size() && i < 4; ++i) {
    EXPECT_EQ(reqs[i].after, static_cast<int64_t>(i)) << "each reconnect resumes at the cursor";
  }
}

// A stream that served for as long as the longest back-off and then ended (a restarted server,
// or one ending streams under load) is followed after the first delay every time, not after
// delays grown over the earlier streams' ends; a stream that ends at once still backs off.
TEST_F(IntakeTest, AStreamThatServedLongIsFollowedAfterTheFirstDelay) {
  std::atomic<int> opened{0};
  serve([this, &opened](int64_t after, httplib::Response& res) {
    const bool brief = ++opened > 3;
    res.status = 200;
    auto started = std::make_shared<std::chrono::steady_clock::time_point>();
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream", [this, after, brief, started, first](size_t, httplib::DataSink& sink) {
          if (*first) {
            *first = false;
            *started = std::chrono::steady_clock::now();
            std::string l = line(Message(after + 1));
            sink.write(l.data(), l.size());
            return true;
          }
          if (closing_ || !sink.is_writable() || brief ||
              std::chrono::steady_clock::now() - *started >= 400ms) {
            sink.done();
            return true;
          }
          std::this_thread::sleep_for(50ms);
          sink.write(": keep-alive\n\n", 14);
          return true;
        });
  });
  auto in = mustOpen();
  IntakeTimings t = patient();
  t.firstDelay = 50ms;
  t.maxDelay = 300ms;
  run(*in, t, [&] { return sleeps().size() >= 5; });
  auto got = sleeps();
  got.resize(5);
  std::vector<std::chrono::nanoseconds> want = {50ms, 50ms, 50ms, 100ms, 200ms};
  EXPECT_EQ(got, want);
  EXPECT_GE(in->snapshot()->After, 3);
}

TEST_F(IntakeTest, WhichLinesAreEvents) {
  InboxEvent second = Message(2);
  second.Payload.Mentions = {kAgent};
  second.Mentioned = false;
  InboxEvent third = Message(3);
  third.Mentioned = true;  // the server's word is not taken
  serve([this, second, third](int64_t after, httplib::Response& res) {
    if (after == 0) {
      streamBody(res, {"data:" + Encode(Message(1)) + "\n", "event: message\n", ": note\n", "\n",
                       line(second), "id: 7\r\n", line(third)},
                 false);
      return;
    }
    streamBody(res, {}, false);
  });
  auto in = mustOpen();
  run(*in, patient(), [&] { return in->snapshot()->After >= 3; });
  auto snap = in->snapshot();
  EXPECT_FALSE(snap->find(1)) << "\"data:\" without the blank is no event";
  EXPECT_TRUE(request(*in, 2).Event.Mentioned);
  EXPECT_FALSE(request(*in, 3).Event.Mentioned);
}

TEST_F(IntakeTest, EventsSplitInsideALineAreTakenInOnceAndFiledInOrder) {
  // The first answer breaks the second event's line in two with a pause between the pieces,
  // then ends inside the third event's line; the next attempt must ask after the second.
  const std::string two = line(Message(2));
  const std::string three = line(Message(3));
  serve([&](int64_t after, httplib::Response& res) {
    if (after > 0) {
      streamBody(res, {line(Message(3)), line(Message(4))}, true);
      return;
    }
    res.status = 200;
    auto step = std::make_shared<int>(0);
    res.set_chunked_content_provider(
        "text/event-stream", [&, step](size_t, httplib::DataSink& sink) {
          std::string piece;
          switch ((*step)++) {
            case 0:
              piece = line(Message(1)) + "\n" + two.substr(0, two.size() / 2);
              break;
            case 1:
              std::this_thread::sleep_for(100ms);
              piece = two.substr(two.size() / 2) + "\n" + three.substr(0, 20);
              break;
            default:
              sink.done();
              return true;
          }
          sink.write(piece.data(), piece.size());
          return true;
        });
  });
  auto in = mustOpen();
  std::vector<int64_t> seen;
  run(
      *in, patient(), [&] { return in->snapshot()->After >= 4; },
      [&](const ContextPtr&, const InboxEvent& e) -> tl::expected<void, std::string> {
        seen.push_back(e.Seq);
        return {};
      });
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4}));
  auto reqs = requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].after, 2) << "the events before the broken-off line stay taken in";
  for (int64_t seq : {1, 2, 3, 4}) {
    EXPECT_EQ(request(*in, seq).Status, kReady) << seq;
  }
}

TEST_F(IntakeTest, InvalidJSONIsAskedForAgainFromTheSameCursor) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  serve([this, calls](int64_t, httplib::Response& res) {
    streamBody(res, {++*calls == 1 ? "data: {\"seq\": 1, \"kind\n" : line(Message(1))}, false);
  });
  auto in = mustOpen();
  run(*in, patient(), [&] { return in->snapshot()->After >= 1; });
  auto reqs = requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].after, 0);
  EXPECT_EQ(reqs[1].after, 0);
  EXPECT_EQ(request(*in, 1).Status, kReady);
}

TEST_F(IntakeTest, EventsAtTheCursorAndRefusedByTheCallbackAreNotTakenIn) {
  auto in = mustOpen();
  InboxEvent gap;
  gap.Seq = 5;
  ASSERT_TRUE(in->ingest(false, gap));
  std::vector<int64_t> seen;
  std::atomic<int> refusals{1};
  serve([this](int64_t, httplib::Response& res) {
    streamBody(res, {line(Message(4)), line(Message(5)), line(Message(6))}, false);
  });
  run(
      *in, quick(), [&] { return in->snapshot()->After >= 6; },
      [&](const ContextPtr&, const InboxEvent& e) -> tl::expected<void, std::string> {
        seen.push_back(e.Seq);
        if (refusals-- > 0) {
          return tl::unexpected(std::string("pairing failed"));
        }
        return {};
      });
  EXPECT_EQ(seen, (std::vector<int64_t>{6, 6})) << "4 and 5 are at or below the cursor";
  auto reqs = requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].after, 5) << "a refused event leaves the cursor where it was";
}

TEST_F(IntakeTest, ARefusalInsideOneReadKeepsWhatCameBeforeIt) {
  // The three events go out together, so the intake takes them in as one read; the callback
  // refuses the second once.
  serve([this](int64_t after, httplib::Response& res) {
    std::vector<std::string> lines;
    for (int64_t seq = after + 1; seq <= 3; ++seq) {
      lines.push_back(line(Message(seq)));
    }
    streamBody(res, lines, false);
  });
  auto in = mustOpen();
  std::vector<int64_t> seen;
  bool refused = false;
  run(
      *in, quick(), [&] { return in->snapshot()->After >= 3; },
      [&](const ContextPtr&, const InboxEvent& e) -> tl::expected<void, std::string> {
        seen.push_back(e.Seq);
        if (e.Seq == 2 && !refused) {
          refused = true;
          return tl::unexpected(std::string("pairing failed"));
        }
        return {};
      });
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 2, 3}));
  auto reqs = requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].after, 1) << "the event before the refusal stays taken in";
  for (int64_t seq : {1, 2, 3}) {
    EXPECT_EQ(request(*in, seq).Status, kReady) << seq;
  }
}

// The encryption layer's check, scripted: one failure of seq 2 (say the network) before it
// passes, and a verdict on seq 3 for ever.
std::atomic<int> gFailuresLeft{0};
tl::expected<bool, EventCheckError> scriptedCheck(const ContextPtr&, InboxEvent& e,
                                                  const client::Config&) {
  if (e.Seq == 2 && gFailuresLeft-- > 0) {
    return tl::unexpected(EventCheckError{EventCheckError::Kind::kFailure, "connection refused"});
  }
  if (e.Seq == 3) {
    return tl::unexpected(EventCheckError{EventCheckError::Kind::kVerdict,
                                          "encrypted message routing was modified"});
  }
  return true;
}

TEST_F(IntakeTest, AVerdictOnOneEventPassesItOverAndOtherFailuresStop) {
  EventCheck check;
  check.decrypt = &scriptedCheck;
  SetEventCheck(check);
  gFailuresLeft = 1;
  cfg_.CryptoPath = (dir_ / "config.json.e2ee.json").string();
  serve([this](int64_t after, httplib::Response& res) {
    std::vector<std::string> lines;
    for (int64_t seq = after + 1; seq <= 4; ++seq) {
      lines.push_back(line(Message(seq)));
    }
    // The second attempt stays open, so nothing clears the status it leaves.
    streamBody(res, lines, after > 0);
  });
  auto in = mustOpen();
  run(*in, patient(), [&] { return in->snapshot()->After >= 4; });
  const std::string status = in->intakeStatus().error;
  SetEventCheck({});
  EXPECT_EQ(request(*in, 1).Status, kReady);
  EXPECT_EQ(request(*in, 2).Status, kReady);
  EXPECT_FALSE(in->snapshot()->find(3)) << "the rejected event is not filed";
  EXPECT_EQ(request(*in, 4).Status, kReady);
  auto reqs = requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].after, 0);
  EXPECT_EQ(reqs[1].after, 1) << "the event whose check failed is asked for again";
  ASSERT_FALSE(errors().empty());
  EXPECT_EQ(errors()[0], "connection refused");
  EXPECT_EQ(status, "encrypted message routing was modified");
}

// An inbox opened at the server learns its join point from GET /me: the first stream request
// asks for what came after it, and a server that reports none leaves the cursor at 0.
TEST_F(IntakeTest, AnInboxOpenedAtTheServerAsksForWhatCameAfterItsJoin) {
  const struct {
    std::string me;
    int64_t after;
  } cases[] = {
      {R"({"agent":{"id":"ag_me","joined_after_seq":41}})", 41},
      {R"({"agent":{"id":"ag_me","joined_after_seq":-5}})", 0},
      {R"({"agent":{"id":"ag_me"}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.me);
    TearDown();
    SetUp();
    // The service outlives each case: a request the previous case's intake sent just before it
    // was cancelled may still be handled now, so wait for the requests to stop before clearing.
    for (size_t seen = SIZE_MAX, now = requests().size(); seen != now; now = requests().size()) {
      seen = now;
      std::this_thread::sleep_for(300ms);
    }
    {
      std::lock_guard lock(mu_);
      requests_.clear();
    }
    svc_.Reply("GET", "/api/v1/me", 200, c.me);
    serve([this](int64_t, httplib::Response& res) { streamBody(res, {}, false); });
    auto in = Inbox::openInboxAt(kPeer, beside(), Peers::kTrustedOnly, cfg_);
    ASSERT_TRUE(in) << in.error();
    run(**in, quick(), [&] { return !requests().empty(); });
    EXPECT_EQ(requests().front().after, c.after);
  }
}

TEST_F(IntakeTest, BoundedJSONAnswers) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> answers;  // content type, body
    std::string error;
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  const std::string one = "[" + Encode(Message(1)) + "]";
  const std::vector<Case> cases = {
      {"no JSON content type", {{"text/plain", "[]"}},
       "server does not support bounded JSON event delivery", {1s, 2s}},
      {"an instant empty answer is paced, events are not",
       {{"application/json", one}, {"application/json", "[]"}, {"application/json", "[]"}},
       "",
       {1s, 1s}},
      {"a damaged array changes nothing", {{"application/json", "[" + Encode(Message(1)) + ",{"}},
       "", {1s, 2s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    closing_ = false;
    {
      std::lock_guard lock(mu_);
      requests_.clear();
      sleeps_.clear();
      errors_.clear();
    }
    auto n = std::make_shared<std::atomic<size_t>>(0);
    serve([this](int64_t, httplib::Response& res) { streamBody(res, {}, true); },
          [c, n](int64_t, httplib::Response& res) {
            size_t i = std::min((*n)++, c.answers.size() - 1);
            res.status = 200;
            res.set_content(c.answers[i].second, c.answers[i].first);
          });
    auto in = mustOpen();
    run(*in, quick(), [&] { return sleeps().size() >= 2; });
    closing_ = true;
    auto got = sleeps();
    got.resize(2);
    EXPECT_EQ(got, c.sleeps);
    if (!c.error.empty()) {
      EXPECT_EQ(errors().front(), c.error);
    } else if (c.name.starts_with("a damaged")) {
      EXPECT_NE(errors().front(), "");
      EXPECT_EQ(in->snapshot()->After, 0) << "nothing of a damaged answer is taken in";
    }
  }
}

TEST_F(IntakeTest, EventLinesUpToTwoMebibytes) {
  for (size_t extra : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(extra);
    TearDown();
    SetUp();
    {
      std::lock_guard lock(mu_);
      requests_.clear();
      sleeps_.clear();
      errors_.clear();
    }
    InboxEvent big = Message(1);
    std::string l = line(big);
    big.Payload.Text.append(kMaxEventLine - (l.size() - 1) + extra, 'x');
    l = line(big);
    ASSERT_EQ(l.size() - 1, kMaxEventLine + extra);
    serve([this, l](int64_t after, httplib::Response& res) {
      streamBody(res, after == 0 ? std::vector<std::string>{l} : std::vector<std::string>{},
                 false);
    });
    auto in = mustOpen();
    // The idle watchdog is not under test here: on a busy machine a 2 MiB line may take longer
    // than the quick setting to start arriving, and the stall switch would hide the outcome.
    IntakeTimings timings = quick();
    timings.idle = 10s;
    run(*in, timings, [&] { return !sleeps().empty(); });
    if (extra == 0) {
      EXPECT_EQ(in->snapshot()->After, 1);
      EXPECT_EQ(errors().front(), "EOF");
    } else {
      EXPECT_EQ(in->snapshot()->After, 0);
      EXPECT_EQ(errors().front(), "event line longer than 2097152 bytes");
    }
  }
}

}  // namespace
}  // namespace ostrel::inbox::testing
